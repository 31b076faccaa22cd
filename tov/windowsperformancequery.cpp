/*
 * Answers performance-counter paths from two sources: a ProcStat sample for total processor time,
 * and the change in an interface's sent or received byte count over elapsed time. addCounter
 * parses the path and checks that the interface exists. init opens the query and takes a first,
 * baseline reading, and value turns each later reading into a rate.
 */
#include "windowsperformancequery.h"

#include "logger.h"
#include "procstat.h"
#include "systemmetrics.h"

#include <QRegularExpression>

namespace TOV {
namespace WindowsUtils {

namespace {

// Interface names must match exactly. Returns false when the list can't be read or no interface
// matches.
bool interfaceBytes(const QString &name, bool sent, quint64 *bytes)
{
    QList<Platform::SystemMetrics::InterfaceCounters> interfaces;
    if (!Platform::SystemMetrics::networkInterfaces(&interfaces))
        return false;
    for (const auto &counters : interfaces) {
        if (counters.name == name) {
            *bytes = sent ? counters.sentBytes : counters.receivedBytes;
            return true;
        }
    }
    return false;
}

} // namespace

WindowsPerformanceQuery::WindowsPerformanceQuery(const QString &counterPath) : m_path(counterPath) {}

WindowsPerformanceQuery::~WindowsPerformanceQuery() = default;

quint32 WindowsPerformanceQuery::addCounter()
{
    static const QRegularExpression processor(
        QStringLiteral("^\\\\Processor\\(_Total\\)\\\\% Processor Time$"));
    static const QRegularExpression network(
        QStringLiteral("^\\\\Network Interface\\((.+)\\)\\\\Bytes (Sent|Received)/sec$"));
    if (processor.match(m_path).hasMatch()) {
        m_kind = Processor;
        return Success;
    }
    const QRegularExpressionMatch m = network.match(m_path);
    if (!m.hasMatch())
        return NoCounter;
    m_interface = m.captured(1);
    m_kind = m.captured(2) == QLatin1String("Sent") ? BytesSent : BytesReceived;
    quint64 bytes = 0;
    // Reading the counter once only confirms the interface exists now; the byte count is
    // discarded.
    if (!interfaceBytes(m_interface, m_kind == BytesSent, &bytes)) {
        m_kind = NoKind;
        return NoObject;
    }
    return Success;
}

quint32 WindowsPerformanceQuery::collect(bool *haveRate, double *rate)
{
    *haveRate = false;
    if (!m_open || m_kind == NoKind)
        return NoData;
    if (m_kind == Processor) {
        // The first processor collect only opens ProcStat and yields no rate; rates start with the
        // next call.
        if (!m_procStat) {
            m_procStat.reset(new Platform::ProcStat());
            return m_procStat->open() ? quint32(Success) : quint32(NoData);
        }
        const double share = m_procStat->sample();
        if (share >= 0.0) {
            *haveRate = true;
            *rate = share;
        }
        return Success;
    }
    quint64 bytes = 0;
    if (!interfaceBytes(m_interface, m_kind == BytesSent, &bytes))
        return NoData;
    if (m_haveSample) {
        const qint64 nanoseconds = m_lastSample.nsecsElapsed();
        // For example, 1000 more bytes after 5e8 ns gives 1000 * 1e9 / 5e8 = 2000 bytes per
        // second. If the count went down or no time elapsed, no rate is given, but the new count
        // still becomes the baseline.
        if (nanoseconds > 0 && bytes >= m_lastBytes) {
            *haveRate = true;
            *rate = double(bytes - m_lastBytes) * 1e9 / double(nanoseconds);
        }
    }
    m_lastBytes = bytes;
    m_lastSample.start();
    m_haveSample = true;
    return Success;
}

bool WindowsPerformanceQuery::init()
{
    // Set before the first collect, which returns NoData while the query is not open.
    m_open = true;
    quint32 status = addCounter();
    if (status != Success) {
        LOG_ERROR() << "PdhAddCounterfailed. Error is " << qint32(status);
        return false;
    }
    bool haveRate = false;
    double rate = 0.0;
    // This reading only sets the baseline: a network counter has no earlier count to compare with
    // yet.
    status = collect(&haveRate, &rate);
    if (status != Success) {
        LOG_ERROR() << "PdhCollectQueryData failed. Error is " << qint32(status);
        return false;
    }
    return true;
}

bool WindowsPerformanceQuery::value(double &reading)
{
    bool haveRate = false;
    double rate = 0.0;
    const quint32 status = collect(&haveRate, &rate);
    if (status == NoMoreData) {
        reading = 0.0;
        return true;
    }
    if (status != Success) {
        LOG_ERROR() << "PdhCollectQueryData failed. Error is " << qint32(status);
        return false;
    }
    if (!haveRate) {
        LOG_ERROR() << "PdhGetFormattedCounterValue failed. Error is " << qint32(InvalidData);
        return false;
    }
    reading = rate;
    return true;
}

} // namespace WindowsUtils
} // namespace TOV
