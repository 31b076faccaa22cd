/*
 * Gathers the figures of a ticket's additional info: CPU share, memory, disks, network throughput,
 * up time, whether a default gateway answers a ping, and the logged-in user. The format functions
 * only turn numbers into texts; the reading functions fetch the numbers from the platform helpers.
 * CPU and network figures are rates that need two samples. The one-shot readings take both samples
 * around a fixed sleep. TicketMetricsSampler keeps its second samples as the first ones of its
 * next call.
 */
#include "ticketmetrics.h"

#include "icmpecho.h"
#include "logger.h"
#include "msgtypes.pb.h"
#include "procstat.h"
#include "sessiontokens.h"
#include "systemmetrics.h"
#include "windowsperformancequery.h"

#include <QMutex>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QThread>

#include <chrono>
#include <cmath>
#include <memory>

namespace TOV {

namespace {

using WindowsUtils::WindowsPerformanceQuery;

// Guards routeSource and pinger, which the setters may change on another thread while
// pingDefaultGateway reads them. An empty function means that the default lookup or ping is used.
QMutex seamMutex;
TicketMetrics::RouteSource routeSource;
TicketMetrics::Pinger pinger;

// The session helpers write into this library's log.
Platform::LogSink logSink()
{
    return [](int level, const QString &line) { AGENT_LOG_AT(level).noquote() << line; };
}

// The network throughput as two samples of the byte counters of every
// interface: start() takes the first, text() the second.
class NetworkSample
{
public:
    void start()
    {
        QList<Platform::SystemMetrics::InterfaceCounters> interfaces;
        // When enumeration fails, no queries are made, so text() gives 0Kbps both ways.
        if (!Platform::SystemMetrics::networkInterfaces(&interfaces)) {
            LOG_ERROR() << "PdhEnumObjectItems failed with" << qint32(WindowsPerformanceQuery::NoObject);
            return;
        }
        LOG_INFO() << "Bytes Received/sec";
        LOG_INFO() << "Bytes Sent/sec";
        m_names = namesOf(interfaces);
        // For an interface named eth0, the path reads \Network Interface(eth0)\Bytes Sent/sec.
        addQueries(m_names, QStringLiteral(")\\Bytes Sent/sec"), &m_sent);
        addQueries(m_names, QStringLiteral(")\\Bytes Received/sec"), &m_received);
    }

    // Whether the machine still has the interfaces of start().
    bool sameInterfaces() const
    {
        QList<Platform::SystemMetrics::InterfaceCounters> interfaces;
        // A failed enumeration counts as a change. Names are compared in order, so a reordering
        // also counts as a change.
        return Platform::SystemMetrics::networkInterfaces(&interfaces) && namesOf(interfaces) == m_names;
    }

    QString text()
    {
        return TicketMetrics::formatNetworkUsage(sum(m_sent), sum(m_received));
    }

private:
    using Queries = QList<std::shared_ptr<WindowsPerformanceQuery>>;

    static QStringList namesOf(const QList<Platform::SystemMetrics::InterfaceCounters> &interfaces)
    {
        QStringList names;
        for (const auto &counters : interfaces)
            names << counters.name;
        return names;
    }

    static void addQueries(const QStringList &names, const QString &ending, Queries *queries)
    {
        for (const QString &name : names) {
            const QString path = QStringLiteral("\\Network Interface(") + name + ending;
            auto query = std::make_shared<WindowsPerformanceQuery>(path);
            queries->append(query);
            // A query that fails to initialise is still kept. Its value then counts as 0 bytes per
            // second in sum when it cannot be read.
            if (!query->init())
                LOG_ERROR() << "Performance query could not initialized, interface is " << path;
        }
    }

    static double sum(const Queries &queries)
    {
        double total = 0.0;
        for (const auto &query : queries) {
            double reading = 0.0;
            if (query->value(reading))
                total += reading;
        }
        return total;
    }

    QStringList m_names;
    Queries m_sent;
    Queries m_received;
};

// kSampleWaitMs separates the two samples of a one-shot rate; kPingWaitMs is the wait given to
// each ping.
constexpr int kSampleWaitMs = 500;
constexpr int kPingWaitMs = 2000;

} // namespace

// ------------------------------------------------------------------ texts

QString TicketMetrics::formatCpuUsage(double percent, bool ok)
{
    // A failed reading, or a share of zero or less, gives 0%. Otherwise the share is rounded half
    // away from zero, so 12.5 gives 13%.
    const long whole = ok && percent > 0.0 ? std::lround(percent) : 0;
    return QString::number(whole) + QLatin1Char('%');
}

QString TicketMetrics::formatMemoryUsage(quint64 availableBytes, quint64 totalBytes)
{
    // Shifting by 20 divides by 1 MiB and drops the rest, so 3.5 GiB available gives 3584MB. Used
    // is clamped at 0 when the free figure exceeds the total.
    const quint64 freeMb = availableBytes >> 20;
    const quint64 totalMb = totalBytes >> 20;
    const quint64 usedMb = totalMb >= freeMb ? totalMb - freeMb : 0;
    return QStringLiteral("Free ") + QString::number(freeMb) + QStringLiteral("MB / Used ")
           + QString::number(usedMb) + QStringLiteral("MB");
}

QString TicketMetrics::formatDiskUsage(const QList<Volume> &volumes)
{
    constexpr double GiB = 1024.0 * 1024.0 * 1024.0;
    QString text;
    for (const Volume &volume : volumes) {
        // Volumes that are not ready, or are read-only, are left out; the others are joined with "
        // - ". A 100 GiB volume with 40 GiB available reads "Free 40.00GB Used 60.00GB" after its
        // root path.
        if (!volume.ready || volume.readOnly)
            continue;
        const double freeGb = double(volume.bytesAvailable) / GiB;
        const double usedGb = double(volume.bytesTotal) / GiB - freeGb;
        if (!text.isEmpty())
            text += QStringLiteral(" - ");
        text += volume.rootPath + QStringLiteral(" Free ") + QString::number(freeGb, 'f', 2)
                + QStringLiteral("GB Used ") + QString::number(usedGb, 'f', 2) + QStringLiteral("GB");
    }
    return text;
}

QString TicketMetrics::formatNetworkUsage(double sentBytesPerSecond, double receivedBytesPerSecond)
{
    const auto kbps = [](double bytesPerSecond) {
        // Bytes per second are multiplied by 8, divided by 1024 and rounded to a whole number:
        // 128000 bytes per second gives 1000Kbps.
        return QString::number(bytesPerSecond * 8.0 / 1024.0, 'f', 0);
    };
    return QStringLiteral("Upload Speed: ") + kbps(sentBytesPerSecond) + QStringLiteral("Kbps")
           + QStringLiteral(" - Download Speed: ") + kbps(receivedBytesPerSecond) + QStringLiteral("Kbps");
}

QString TicketMetrics::formatUpTime(qint64 milliseconds)
{
    // Negative times count as 0. For 90061000 ms, minutes is 1501, which gives days 1, hours 1 and
    // mins 1, so the text is "1 Days / 1 Hours / 1 Minutes". Parts of 0 are left out, except that
    // anything under an hour shows its minutes, even "0 Minutes".
    const qint64 minutes = milliseconds > 0 ? milliseconds / 60000 : 0;
    const qint64 days = minutes / 1440;
    const qint64 hours = (minutes - days * 1440) / 60;
    const qint64 mins = minutes % 60;
    QString text;
    if (days > 0) {
        text = QString::number(days) + QStringLiteral(" Days");
        if (hours > 0)
            text += QStringLiteral(" / ") + QString::number(hours) + QStringLiteral(" Hours");
        if (mins > 0)
            text += QStringLiteral(" / ") + QString::number(mins) + QStringLiteral(" Minutes");
    } else if (hours > 0) {
        text = QString::number(hours) + QStringLiteral(" Hours");
        if (mins > 0)
            text += QStringLiteral(" / ") + QString::number(mins) + QStringLiteral(" Minutes");
    } else {
        text = QString::number(mins) + QStringLiteral(" Minutes");
    }
    return text;
}

QStringList TicketMetrics::gatewaysFromConsoleText(const QString &text)
{
    static const QRegularExpression lineBreak(QStringLiteral("[\r\n]"));
    QStringList gateways;
    // Splitting on either CR or LF and skipping empty pieces handles CRLF line ends.
    const QStringList lines = text.split(lineBreak, Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        if (!line.contains(QLatin1String("Default Gateway"), Qt::CaseInsensitive))
            continue;
        const QStringList pieces = line.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (pieces.size() < 2)
            continue;
        const QString value = pieces.at(1);
        if (value.size() >= 6)
            gateways << value.mid(1);
    }
    return gateways;
}

// ------------------------------------------------------------- the readings

QString TicketMetrics::cpuUsageText()
{
    Platform::ProcStat stat;
    // open takes the first sample. After the wait, sample gives the share since then, or a
    // negative value on failure, which is shown as 0%.
    if (!stat.open())
        return formatCpuUsage(0.0, false);
    QThread::msleep(kSampleWaitMs);
    const double share = stat.sample();
    return formatCpuUsage(share, share >= 0.0);
}

QString TicketMetrics::memoryUsageText()
{
    const Platform::SystemMetrics::Memory memory = Platform::SystemMetrics::memory();
    // An unreadable memory figure is shown as "Free 0MB / Used 0MB".
    return memory.ok ? formatMemoryUsage(memory.availableBytes, memory.totalBytes) : formatMemoryUsage(0, 0);
}

QList<TicketMetrics::Volume> TicketMetrics::mountedVolumes()
{
    QList<Volume> volumes;
    const QList<QStorageInfo> mounted = QStorageInfo::mountedVolumes();
    for (const QStorageInfo &info : mounted) {
        // The volumes of a machine are its mounted block devices; memory
        // and kernel file systems are not disks.
        if (!info.device().startsWith("/dev/"))
            continue;
        Volume volume;
        volume.rootPath = info.rootPath();
        volume.bytesAvailable = info.bytesAvailable();
        volume.bytesTotal = info.bytesTotal();
        volume.ready = info.isReady() && info.isValid();
        volume.readOnly = info.isReadOnly();
        volumes << volume;
    }
    return volumes;
}

QString TicketMetrics::diskUsageText()
{
    return formatDiskUsage(mountedVolumes());
}

QString TicketMetrics::networkUsageText()
{
    NetworkSample sample;
    sample.start();
    QThread::msleep(kSampleWaitMs);
    return sample.text();
}

QString TicketMetrics::upTimeText()
{
    return formatUpTime(Platform::SystemMetrics::uptimeMilliseconds());
}

QString TicketMetrics::defaultRouteText()
{
    QString text;
    const QStringList gateways = Platform::SystemMetrics::defaultGateways();
    for (const QString &gateway : gateways)
        text += QStringLiteral("   Default Gateway . . . . . . . . . : ") + gateway + QStringLiteral("\r\n");
    return text;
}

bool TicketMetrics::defaultPing(const QString &address)
{
    QString error;
    const bool answered = Platform::IcmpEcho::ping(address, kPingWaitMs, &error);
    // The answer and the error are separate: any error text is logged, whatever the answer.
    if (!error.isEmpty())
        LOG_WARN() << "Ping of" << address << "failed:" << error;
    return answered;
}

void TicketMetrics::setRouteSource(const RouteSource &source)
{
    QMutexLocker lock(&seamMutex);
    routeSource = source;
}

void TicketMetrics::setPinger(const Pinger &ping)
{
    QMutexLocker lock(&seamMutex);
    pinger = ping;
}

bool TicketMetrics::pingDefaultGateway()
{
    RouteSource source;
    Pinger ping;
    {
        QMutexLocker lock(&seamMutex);
        source = routeSource;
        ping = pinger;
    }
    const QString text = source ? source() : defaultRouteText();
    bool answered = false;
    const QStringList gateways = gatewaysFromConsoleText(text);
    for (const QString &gateway : gateways) {
        LOG_INFO() << "Default Gateway:" << gateway;
        // Every gateway is pinged, even after one has answered. The result is true when any
        // gateway answered, and false when none was found.
        if (ping ? ping(gateway) : defaultPing(gateway))
            answered = true;
    }
    return answered;
}

int TicketMetrics::fillTicketMetrics(TovProtoMessage::MsgAdditionalInfo *info)
{
    // A fresh sampler has no earlier samples, so this call restarts them and waits the full
    // kMinSpanMs.
    TicketMetricsSampler sampler;
    return sampler.fillTicketMetrics(info);
}

// ------------------------------------------------------------- the sampler

class TicketMetricsSampler::Network : public NetworkSample
{
};

TicketMetricsSampler::TicketMetricsSampler()
    : m_clock([] {
          return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
      }),
      m_sleep([](qint64 ms) { QThread::msleep(static_cast<unsigned long>(ms)); })
{
}

TicketMetricsSampler::~TicketMetricsSampler() = default;

void TicketMetricsSampler::setClock(const Clock &clock, const Sleeper &sleeper)
{
    m_clock = clock;
    m_sleep = sleeper;
}

void TicketMetricsSampler::restart()
{
    m_procStat.reset(new Platform::ProcStat());
    m_procOpen = m_procStat->open();
    m_network.reset(new Network);
    m_network->start();
    // The time of the first samples, from which rates measures its span.
    m_sampledAt = m_clock();
}

void TicketMetricsSampler::rates(QString *cpuText, QString *networkText)
{
    const qint64 now = m_clock();
    // Samples are taken anew when none exist (a negative time), when they are older than
    // kMaxAgeMs, when the CPU counters did not open, or when the network interfaces changed.
    if (m_sampledAt < 0 || now - m_sampledAt > kMaxAgeMs || !m_procOpen || !m_network->sameInterfaces())
        restart();
    const qint64 age = m_clock() - m_sampledAt;
    // The span between samples is at least kMinSpanMs. Samples taken 200 ms ago wait kMinSpanMs -
    // 200 ms more; older samples do not wait at all.
    if (age < kMinSpanMs)
        m_sleep(kMinSpanMs - age);
    // The second samples are the first ones of the next reading.
    double share = -1.0;
    if (m_procOpen)
        share = m_procStat->sample();
    *cpuText = TicketMetrics::formatCpuUsage(share, share >= 0.0);
    *networkText = m_network->text();
    // The next call measures its age, and so its span, from this moment.
    m_sampledAt = m_clock();
}

int TicketMetricsSampler::fillTicketMetrics(TovProtoMessage::MsgAdditionalInfo *info)
{
    // Returns -1 for a null info; any other call returns 0, whatever the readings gave.
    if (!info)
        return -1;

    const Platform::UserToken token = GetLoggedInUserToken(logSink());
    const QString userName = GetUserNameFromToken(token);
    // An empty user name leaves loggedinuser unset.
    if (!userName.isEmpty())
        info->set_loggedinuser(userName.toStdString());

    QString cpu;
    QString network;
    rates(&cpu, &network);
    info->set_cpuusage(cpu.toStdString());
    info->set_ramusage(TicketMetrics::memoryUsageText().toStdString());
    info->set_diskusage(TicketMetrics::diskUsageText().toStdString());
    info->set_networkusage(network.toStdString());
    info->set_uptime(TicketMetrics::upTimeText().toStdString());
    info->set_pinggateway(TicketMetrics::pingDefaultGateway());

    LOG_INFO() << "SD Ticket Metrics is gathered";
    return 0;
}

} // namespace TOV
