#include "signalsafetext.h"

#include <cerrno>
#include <unistd.h>

SignalSafeText::SignalSafeText(char *buffer, std::size_t capacity)
    : m_buffer(buffer), m_capacity(capacity)
{
    if (m_capacity > 0)
        m_buffer[0] = '\0';
}

SignalSafeText &SignalSafeText::append(const char *text, std::size_t size)
{
    if (m_capacity == 0)
        return *this;
    for (std::size_t i = 0; i < size; ++i) {
        if (m_size + 1 >= m_capacity) {
            m_truncated = true;
            break;
        }
        m_buffer[m_size++] = text[i];
    }
    m_buffer[m_size] = '\0';
    return *this;
}

SignalSafeText &SignalSafeText::append(const char *text)
{
    if (!text)
        return *this;
    std::size_t size = 0;
    while (text[size] != '\0')
        ++size;
    return append(text, size);
}

SignalSafeText &SignalSafeText::appendDecimal(unsigned long long value, int minDigits)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < int(sizeof digits));
    while (count < minDigits && count < int(sizeof digits))
        digits[count++] = '0';
    char ordered[24];
    for (int i = 0; i < count; ++i)
        ordered[i] = digits[count - 1 - i];
    return append(ordered, std::size_t(count));
}

SignalSafeText &SignalSafeText::appendSignedDecimal(long long value)
{
    if (value < 0) {
        append("-", 1);
        // Negate in unsigned arithmetic so the smallest value does not overflow.
        return appendDecimal(0ULL - static_cast<unsigned long long>(value));
    }
    return appendDecimal(static_cast<unsigned long long>(value));
}

SignalSafeText &SignalSafeText::appendHex(unsigned long long value, int minDigits)
{
    static const char hexDigits[] = "0123456789abcdef";
    char digits[20];
    int count = 0;
    do {
        digits[count++] = hexDigits[value & 0xf];
        value >>= 4;
    } while (value != 0 && count < int(sizeof digits));
    while (count < minDigits && count < int(sizeof digits))
        digits[count++] = '0';
    char ordered[20];
    for (int i = 0; i < count; ++i)
        ordered[i] = digits[count - 1 - i];
    return append(ordered, std::size_t(count));
}

SignalSafeText &SignalSafeText::appendTimestamp(long long msecsSinceEpoch)
{
    // Floor division, so times before 1970 keep a positive time of day.
    long long days = msecsSinceEpoch / 86400000LL;
    long long msOfDay = msecsSinceEpoch % 86400000LL;
    if (msOfDay < 0) {
        msOfDay += 86400000LL;
        --days;
    }

    // Civil date from a day count (proleptic Gregorian calendar, eras of
    // 400 years starting on 1 March).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long dayOfEra = z - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    if (year < 0)
        append("-", 1);
    appendDecimal(static_cast<unsigned long long>(year < 0 ? -year : year), 4);
    append("-", 1);
    appendDecimal(static_cast<unsigned long long>(month), 2);
    append("-", 1);
    appendDecimal(static_cast<unsigned long long>(day), 2);
    append("T", 1);
    appendDecimal(static_cast<unsigned long long>(msOfDay / 3600000), 2);
    append(":", 1);
    appendDecimal(static_cast<unsigned long long>(msOfDay / 60000 % 60), 2);
    append(":", 1);
    appendDecimal(static_cast<unsigned long long>(msOfDay / 1000 % 60), 2);
    append(".", 1);
    return appendDecimal(static_cast<unsigned long long>(msOfDay % 1000), 3);
}

bool SignalSafeText::writeTo(int fd) const
{
    return writeAll(fd, m_buffer, m_size);
}

bool SignalSafeText::writeAll(int fd, const char *data, std::size_t size) noexcept
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += std::size_t(written);
    }
    return true;
}
