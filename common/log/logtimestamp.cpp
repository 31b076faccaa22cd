#include "logtimestamp.h"

#include "signalsafetext.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ctime>

namespace {

// The minute (UTC milliseconds / 60000) in the high 32 bits, the offset in
// seconds in the low 32 bits; all ones before the first stamp.
constexpr std::uint64_t kEmpty = ~std::uint64_t(0);
std::atomic<std::uint64_t> g_cache{kEmpty};

std::uint64_t pack(std::int64_t minute, int offsetSeconds)
{
    return (std::uint64_t(std::uint32_t(minute)) << 32) | std::uint32_t(offsetSeconds);
}

std::int64_t floorDiv(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

} // namespace

qint64 LogTimestamp::currentUtcMsecs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int LogTimestamp::utcOffsetSeconds(qint64 utcMsecs)
{
    const std::int64_t minute = floorDiv(utcMsecs, 60000);
    const std::uint64_t cached = g_cache.load(std::memory_order_acquire);
    // The minute is compared in its low 32 bits: minutes 2^32 apart (8 000
    // years) would share an entry, which no clock reaches.
    if (cached != kEmpty && std::uint32_t(cached >> 32) == std::uint32_t(minute))
        return int(std::int32_t(std::uint32_t(cached)));
    ::tzset();
    const time_t seconds = time_t(floorDiv(utcMsecs, 1000));
    tm local{};
    int offset = 0;
    if (::localtime_r(&seconds, &local))
        offset = int(local.tm_gmtoff);
    g_cache.store(pack(minute, offset), std::memory_order_release);
    return offset;
}

int LogTimestamp::lastUtcOffsetSeconds() noexcept
{
    const std::uint64_t cached = g_cache.load(std::memory_order_relaxed);
    return cached == kEmpty ? 0 : int(std::int32_t(std::uint32_t(cached)));
}

std::size_t LogTimestamp::format(qint64 utcMsecs, char *out)
{
    const qint64 local = utcMsecs + qint64(utcOffsetSeconds(utcMsecs)) * 1000;
    // The text up to the seconds' point is made once per second and thread.
    thread_local qint64 second = std::numeric_limits<qint64>::min();
    thread_local char secondText[kMaxLength];
    thread_local std::size_t secondLength = 0;
    const qint64 thisSecond = floorDiv(local, 1000);
    if (thisSecond != second) {
        SignalSafeText text(secondText, kMaxLength);
        text.appendTimestamp(thisSecond * 1000);
        secondLength = text.size() - 3;  // without "000"
        second = thisSecond;
    }
    const int msecs = int(local - thisSecond * 1000);
    std::memcpy(out, secondText, secondLength);
    out[secondLength] = char('0' + msecs / 100);
    out[secondLength + 1] = char('0' + msecs / 10 % 10);
    out[secondLength + 2] = char('0' + msecs % 10);
    out[secondLength + 3] = '\0';
    return secondLength + 3;
}
