#pragma once

// The peak resident memory of this process over a window: reset() starts
// the window, peakBytes() is the highest resident size since (Linux
// /proc/self/clear_refs and VmHWM). For checks that a step stays within a
// multiple of its input, never for timing.

#include <QFile>
#include <QtGlobal>

namespace PeakMemory {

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
