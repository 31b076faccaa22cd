#pragma once

#include "tovexport.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace TovProtoMessage {
class MsgAdditionalInfo;
}

namespace Platform {
class ProcStat;
}

namespace TOV {

// The snapshot of the machine that goes with every reply of the manager
// (sdTicketInfo): the logged-on user, processor, memory, disks, network
// throughput, time since start and whether a default gateway answers a
// ping. Every call measures afresh and blocks its thread for about half a
// second (the processor and network samples) plus the gateway pings.
class TOV_EXPORT TicketMetrics
{
public:
    // Fills the message; 0, or -1 (nothing done) for a null pointer.
    // Measures afresh: the rates cost half a second of waiting.
    static int fillTicketMetrics(TovProtoMessage::MsgAdditionalInfo *info);

    static QString cpuUsageText();      // "37%"
    static QString memoryUsageText();   // "Free 3012MB / Used 5178MB"
    static QString diskUsageText();     // "/ Free 41.27GB Used 77.70GB - /home Free ..."
    static QString networkUsageText();  // "Upload Speed: 12Kbps - Download Speed: 230Kbps"
    static QString upTimeText();        // "3 Days / 2 Hours / 5 Minutes"
    static bool pingDefaultGateway();

    // --- The texts, from readings (pure) ---

    // Whole percent, halves away from zero; 0% for a reading that is not
    // above 0 or failed.
    static QString formatCpuUsage(double percent, bool ok);
    // Whole MiB, rounded down: "Free <available> MB / Used <total - available>".
    static QString formatMemoryUsage(quint64 availableBytes, quint64 totalBytes);

    struct Volume
    {
        QString rootPath;
        qint64 bytesAvailable = 0;  // to the current user
        qint64 bytesTotal = 0;
        bool ready = true;
        bool readOnly = false;
    };
    // One "<root> Free x.xxGB Used y.yyGB" per ready, writable volume,
    // joined by " - "; empty when there is none.
    static QString formatDiskUsage(const QList<Volume> &volumes);
    // Bytes per second to whole kilobits per second.
    static QString formatNetworkUsage(double sentBytesPerSecond, double receivedBytesPerSecond);
    static QString formatUpTime(qint64 milliseconds);

    // The gateways named by the "Default Gateway" lines of a console text
    // ("Default Gateway . . . : 10.0.0.1"), one per line, in order. A line
    // with nothing after the colon, or less than six characters there (the
    // first group of an IPv6 address), names none.
    static QStringList gatewaysFromConsoleText(const QString &text);

    // --- Where the gateway check gets its data (replaceable for tests) ---

    // The console text with the default gateways. The default source writes
    // one "Default Gateway" line per gateway of the routing table (or of
    // AGENT_GATEWAY, see systemmetrics.h).
    using RouteSource = std::function<QString()>;
    // Pings an address once; true when it answered. The default sends one
    // ICMP echo itself and waits at most two seconds for the answer.
    using Pinger = std::function<bool(const QString &address)>;

    // An empty function restores the default.
    static void setRouteSource(const RouteSource &source);
    static void setPinger(const Pinger &pinger);

    static QString defaultRouteText();
    static bool defaultPing(const QString &address);

    // The block-device volumes of this machine, as formatDiskUsage takes
    // them.
    static QList<Volume> mountedVolumes();
};

// The metrics gatherer for a stream of replies: it keeps the processor and
// network counters of its previous reading, so the next reading takes its
// rates over the time since then when that is at least half a second and at
// most ten seconds, waits only for what is missing of the half second when
// it is younger, and samples afresh (a half-second wait) when it is older
// or there is none. Every other metric is read at each call. One thread at
// a time.
class TOV_EXPORT TicketMetricsSampler
{
public:
    static constexpr qint64 kMinSpanMs = 500;
    static constexpr qint64 kMaxAgeMs = 10000;

    // A monotonic clock in milliseconds and the wait; for tests.
    using Clock = std::function<qint64()>;
    using Sleeper = std::function<void(qint64 milliseconds)>;

    TicketMetricsSampler();
    ~TicketMetricsSampler();

    // As TicketMetrics::fillTicketMetrics, with the rates as above.
    int fillTicketMetrics(TovProtoMessage::MsgAdditionalInfo *info);

    // The processor and network texts of one reading.
    void rates(QString *cpuText, QString *networkText);

    void setClock(const Clock &clock, const Sleeper &sleeper);

    TicketMetricsSampler(const TicketMetricsSampler &) = delete;
    TicketMetricsSampler &operator=(const TicketMetricsSampler &) = delete;

private:
    class Network;
    void restart();

    Clock m_clock;
    Sleeper m_sleep;
    std::unique_ptr<Platform::ProcStat> m_procStat;
    bool m_procOpen = false;
    std::unique_ptr<Network> m_network;
    qint64 m_sampledAt = -1;  // when the counters were last sampled
};

} // namespace TOV
