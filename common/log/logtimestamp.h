#pragma once

// The local time stamp of log lines, "yyyy-MM-ddThh:mm:ss.zzz", without a
// system call per line. The offset of local time from UTC is asked of the
// time-zone code (tzset, which also notices a changed TZ or zone file, and
// localtime_r) once for each minute of the UTC clock in which a line is
// stamped; every stamp of that minute is formatted from the UTC clock
// (clock_gettime, served without entering the kernel) plus that offset.
// Zone and daylight-saving changes fall on whole minutes, so the text is
// the one the time-zone code gives for each instant; a change of TZ or of
// the zone file shows from the next minute on.
//
// Each module that links the logger has its own cache; it is one atomic
// word, so any thread may stamp, and a signal handler may read the offset.

#include <QtGlobal>

#include <cstddef>

class LogTimestamp
{
public:
    // "yyyy-MM-ddThh:mm:ss.zzz" is 23 characters for the years 0 to 9999;
    // other years take a sign or more digits.
    static constexpr std::size_t kMaxLength = 32;

    // Milliseconds since 1970-01-01T00:00:00Z now.
    static qint64 currentUtcMsecs();

    // The offset of local time from UTC, in seconds, at the instant (from
    // the cache when the instant falls in the minute last asked for).
    static int utcOffsetSeconds(qint64 utcMsecs);
    // The offset last taken, for a signal handler: no time-zone code, no
    // lock, no allocation. 0 before the first stamp.
    static int lastUtcOffsetSeconds() noexcept;

    // Writes the local time stamp of the instant into out, which holds
    // kMaxLength bytes, zero-terminated; returns its length.
    static std::size_t format(qint64 utcMsecs, char *out);
};
