#pragma once

// The peak resident memory of this process over a window: reset() starts
// the window, peakBytes() is the highest resident size since (Linux
// /proc/self/clear_refs and VmHWM). For checks that a step stays within a
// multiple of its input, never for timing.

#include <QFile>
#include <QtGlobal>

#if defined(__SANITIZE_ADDRESS__)
#define PEAKMEMORY_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEAKMEMORY_ADDRESS_SANITIZER 1
#endif
#endif

namespace PeakMemory {

// False where the peak says little of the program's own memory: under
// AddressSanitizer, whose quarantine keeps freed blocks resident (up to
// some hundred MiB). Checks held to a few MiB skip there.
inline bool reflectsTheProgram()
{
#if defined(PEAKMEMORY_ADDRESS_SANITIZER)
    return false;
#else
    return true;
#endif
}

// False when the window cannot be reset here; the peak is then the one of
// the whole process.
inline bool reset()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

inline qint64 peakBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

} // namespace PeakMemory
