#pragma once

#include <QString>

namespace Platform {

// Total processor load of the machine, read from the aggregate "cpu" line of
// /proc/stat (AGENT_PROC_ROOT names another folder to read as /proc).
//
// Like a performance-counter query it needs two samples: open() takes the
// first one, each sample() returns the busy share of the time that passed
// since the previous sample, in percent (0.0 to 100.0). Busy time is
// everything except idle and iowait.
class ProcStat
{
public:
    // Reads <root>/stat, where root is AGENT_PROC_ROOT when set, else /proc.
    ProcStat();
    // Reads <procRoot>/stat.
    explicit ProcStat(const QString &procRoot);

    // Takes the first sample; false when the file cannot be read or parsed.
    bool open();
    // The load since the previous sample, or -1.0 when the file cannot be
    // read or parsed or no time passed (the counters did not advance or ran
    // backwards). An unreadable file keeps the previous sample as the base;
    // counters that ran backwards make the new reading the base.
    double sample();

    // What kind of failure the last failed open() or sample() met: the file
    // could not be read or parsed, or it was read but no time had passed.
    enum Failure { NoFailure, Unreadable, NotAdvanced };
    Failure lastFailure() const { return m_lastFailure; }
    // What went wrong in the last failed open() or sample().
    QString lastError() const { return m_lastError; }
    QString statPath() const { return m_statPath; }

    // AGENT_PROC_ROOT when set and not empty, else "/proc".
    static QString procRoot();

private:
    struct Counters {
        quint64 total = 0;
        quint64 idle = 0;
    };
    bool read(Counters *counters);

    QString m_statPath;
    QString m_lastError;
    Failure m_lastFailure = NoFailure;
    Counters m_previous;
    bool m_open = false;
};

} // namespace Platform
