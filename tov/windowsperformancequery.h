#pragma once

#include "tovexport.h"

#include <QElapsedTimer>
#include <QString>

#include <memory>

namespace Platform {
class ProcStat;
}

namespace TOV {
namespace WindowsUtils {

// One performance-counter query with one counter, read as two samples: the
// first is taken by init(), each value() takes the next and gives the rate
// (or share) since the one before.
//
// Counter paths understood:
//   \Processor(_Total)\% Processor Time      busy share of all processors, %
//   \Network Interface(<name>)\Bytes Sent/sec       bytes per second
//   \Network Interface(<name>)\Bytes Received/sec   bytes per second
// read from /proc/stat and /proc/net/dev (see systemmetrics.h and
// procstat.h for AGENT_PROC_ROOT).
class TOV_EXPORT WindowsPerformanceQuery
{
public:
    // Status numbers of the counter interface, as written to the log.
    enum Status : quint32 {
        Success = 0,
        NoMoreData = 0xC0000BCC,
        NoData = 0x800007D5,
        NoObject = 0xC0000BB8,
        NoCounter = 0xC0000BB9,
        InvalidData = 0xC0000BC6
    };

    explicit WindowsPerformanceQuery(const QString &counterPath);
    ~WindowsPerformanceQuery();

    // Opens the query, adds the counter and takes the first sample; false
    // (logged) when any step fails.
    bool init();
    // Takes a sample and gives the reading since the previous one; false
    // (logged) when it cannot.
    bool value(double &reading);

    QString counterPath() const { return m_path; }

    WindowsPerformanceQuery(const WindowsPerformanceQuery &) = delete;
    WindowsPerformanceQuery &operator=(const WindowsPerformanceQuery &) = delete;

private:
    enum Kind { NoKind, Processor, BytesSent, BytesReceived };
    quint32 addCounter();
    quint32 collect(bool *haveRate, double *rate);

    // the counter
    Kind m_kind = NoKind;
    QString m_interface;
    // the query
    bool m_open = false;
    std::unique_ptr<Platform::ProcStat> m_procStat;
    quint64 m_lastBytes = 0;
    QElapsedTimer m_lastSample;
    bool m_haveSample = false;
    double m_lastProcessor = -1.0;
    QString m_path;
};

} // namespace WindowsUtils
} // namespace TOV
