#pragma once

#include <cstddef>

// A text built in a caller-owned fixed buffer without allocation, locks or
// locale, so a signal handler can format what it writes. Text that does not
// fit is cut off; the buffer always stays zero-terminated.
class SignalSafeText
{
public:
    SignalSafeText(char *buffer, std::size_t capacity);

    SignalSafeText &append(const char *text);
    SignalSafeText &append(const char *text, std::size_t size);
    SignalSafeText &appendDecimal(unsigned long long value, int minDigits = 1);
    SignalSafeText &appendSignedDecimal(long long value);
    SignalSafeText &appendHex(unsigned long long value, int minDigits = 1);
    // "yyyy-MM-ddThh:mm:ss.zzz" of a count of milliseconds since
    // 1970-01-01T00:00:00.000 (already shifted to the wanted zone).
    SignalSafeText &appendTimestamp(long long msecsSinceEpoch);

    const char *data() const { return m_buffer; }
    std::size_t size() const { return m_size; }
    bool truncated() const { return m_truncated; }

    // Writes the whole text to a file descriptor with write(2), retrying on
    // short writes and interruptions. Returns false on an error.
    bool writeTo(int fd) const;
    // The same for any bytes: size bytes of data, retried on short writes
    // and interruptions; false when a write fails or writes nothing.
    static bool writeAll(int fd, const char *data, std::size_t size) noexcept;

private:
    char *m_buffer;
    std::size_t m_capacity;
    std::size_t m_size = 0;
    bool m_truncated = false;
};
