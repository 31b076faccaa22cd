/*
 * Reads memory, uptime, per-interface byte counters and IPv4 default gateways on Linux. Each
 * reader loads a file under ProcStat::procRoot() and passes the text to a pure parser, so tests
 * can feed fixture text. Memory and uptime fall back to sysinfo when the file is missing or does
 * not parse. For gateways the first source present wins: the AGENT_GATEWAY variable, then the
 * routing table, then the ip command's output.
 */
#include "systemmetrics.h"

#include "procstat.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <sys/sysinfo.h>

namespace Platform {
namespace SystemMetrics {

namespace {

bool readText(const QString &path, QString *text)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // /proc files report a size of 0: read until the end.
    *text = QString::fromUtf8(file.readAll());
    return true;
}

QString procFile(const QString &name)
{
    return QDir(ProcStat::procRoot()).filePath(name);
}

// A dotted IPv4 address other than 0.0.0.0.
bool isUsableAddress(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    uint sum = 0;
    for (const QString &part : parts) {
        bool ok = false;
        const uint value = part.toUInt(&ok, 10);
        if (!ok || part.isEmpty() || part.size() > 3 || value > 255)
            return false;
        sum += value;
    }
    return sum != 0;
}

// Keeps the order in which values were first seen, and drops empty and repeated ones.
void appendUnique(QStringList *list, const QString &value)
{
    if (!value.isEmpty() && !list->contains(value))
        list->append(value);
}

} // namespace

Memory parseMeminfo(const QString &text)
{
    Memory memory;
    bool haveTotal = false, haveAvailable = false;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // "MemTotal: 16384 kB" splits into name, number and unit. The number is in KiB, giving
        // 16384 * 1024 = 16777216 bytes.
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.size() < 2)
            continue;
        bool ok = false;
        const quint64 kib = fields.at(1).toULongLong(&ok);
        if (!ok)
            continue;
        if (fields.at(0) == QLatin1String("MemTotal:")) {
            memory.totalBytes = kib * 1024;
            haveTotal = true;
        } else if (fields.at(0) == QLatin1String("MemAvailable:")) {
            memory.availableBytes = kib * 1024;
            haveAvailable = true;
        }
    }
    // Both entries must be present and available may not exceed total; otherwise every field is
    // reset, so ok = false comes with zeros.
    memory.ok = haveTotal && haveAvailable && memory.availableBytes <= memory.totalBytes;
    if (!memory.ok)
        memory = Memory();
    return memory;
}

Memory memory()
{
    QString text;
    if (readText(procFile(QStringLiteral("meminfo")), &text)) {
        const Memory fromFile = parseMeminfo(text);
        if (fromFile.ok)
            return fromFile;
    }
    struct sysinfo info {};
    Memory memory;
    if (sysinfo(&info) != 0)
        return memory;
    // sysinfo reports RAM in units of mem_unit bytes; a zero unit is taken as one byte.
    const quint64 unit = info.mem_unit ? info.mem_unit : 1;
    memory.ok = true;
    memory.totalBytes = quint64(info.totalram) * unit;
    // Free plus buffer memory stands in for MemAvailable here, capped at the total.
    memory.availableBytes = (quint64(info.freeram) + quint64(info.bufferram)) * unit;
    if (memory.availableBytes > memory.totalBytes)
        memory.availableBytes = memory.totalBytes;
    return memory;
}

qint64 parseUptime(const QString &text)
{
    // Only the first number counts: "12345.67 54321.00" gives 12345670 ms. A negative or
    // non-numeric value gives -1, so the caller falls back to sysinfo.
    const QString first = text.simplified().section(QLatin1Char(' '), 0, 0);
    bool ok = false;
    const double seconds = first.toDouble(&ok);
    if (!ok || seconds < 0)
        return -1;
    return qint64(seconds * 1000.0);
}

qint64 uptimeMilliseconds()
{
    QString text;
    if (readText(procFile(QStringLiteral("uptime")), &text)) {
        const qint64 ms = parseUptime(text);
        if (ms >= 0)
            return ms;
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0)
        return -1;
    // sysinfo counts whole seconds, so this path drops the fraction.
    return qint64(info.uptime) * 1000;
}

QList<InterfaceCounters> parseNetDev(const QString &text)
{
    QList<InterfaceCounters> list;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        const QString name = line.left(colon).trimmed();
        // Loopback is left out, and so is any name holding a '|'.
        if (name.isEmpty() || name.contains(QLatin1Char('|')) || name == QLatin1String("lo"))
            continue;
        const QStringList fields = line.mid(colon + 1).simplified().split(QLatin1Char(' '));
        // Eight receive columns come before the transmit ones, so field 0 is bytes received and
        // field 8 bytes sent. A line with fewer than nine fields or an unparsable count is
        // dropped.
        if (fields.size() < 9)
            continue;
        bool okReceived = false, okSent = false;
        InterfaceCounters counters;
        counters.name = name;
        counters.receivedBytes = fields.at(0).toULongLong(&okReceived);
        counters.sentBytes = fields.at(8).toULongLong(&okSent);
        if (okReceived && okSent)
            list.append(counters);
    }
    return list;
}

bool networkInterfaces(QList<InterfaceCounters> *interfaces)
{
    QString text;
    if (!readText(procFile(QStringLiteral("net/dev")), &text))
        return false;
    *interfaces = parseNetDev(text);
    return true;
}

QStringList parseProcNetRoute(const QString &text)
{
    constexpr uint RtfUp = 0x1, RtfGateway = 0x2;
    QStringList gateways;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QStringList f = line.simplified().split(QLatin1Char(' '));
        // Field 1 is the destination, 2 the gateway, 3 the flags and 7 the mask; the heading line
        // starting with "Iface" is skipped.
        if (f.size() < 8 || f.at(0) == QLatin1String("Iface"))
            continue;
        bool okDest = false, okGw = false, okFlags = false, okMask = false;
        const uint destination = f.at(1).toUInt(&okDest, 16);
        const uint gateway = f.at(2).toUInt(&okGw, 16);
        const uint flags = f.at(3).toUInt(&okFlags, 16);
        const uint mask = f.at(7).toUInt(&okMask, 16);
        // Only an up default route through a gateway counts: destination and mask both 0, a
        // nonzero gateway, and both flag bits set.
        if (!okDest || !okGw || !okFlags || !okMask || destination != 0 || mask != 0 || gateway == 0
            || (flags & (RtfUp | RtfGateway)) != (RtfUp | RtfGateway))
            continue;
        // The kernel writes the address in memory order (network order read
        // as a little-endian number).
        const QString address = QStringLiteral("%1.%2.%3.%4")
                                    .arg(gateway & 0xff)
                                    .arg((gateway >> 8) & 0xff)
                                    .arg((gateway >> 16) & 0xff)
                                    .arg((gateway >> 24) & 0xff);
        // For the field "0101A8C0", the number 0x0101A8C0 gives bytes C0, A8, 01, 01 from low to
        // high, which is 192.168.1.1.
        appendUnique(&gateways, address);
    }
    return gateways;
}

QStringList parseIpRouteDefault(const QString &text)
{
    QStringList gateways;
    static const QRegularExpression via(QStringLiteral("^default\\s+via\\s+(\\S+)"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = via.match(line.trimmed());
        if (m.hasMatch() && isUsableAddress(m.captured(1)))
            appendUnique(&gateways, m.captured(1));
    }
    return gateways;
}

QStringList parseGatewayList(const QString &text)
{
    QStringList gateways;
    const QStringList parts = text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (isUsableAddress(part))
            appendUnique(&gateways, part);
    }
    return gateways;
}

QStringList defaultGateways()
{
    // A set variable wins even when it holds no usable address, in which case the list is empty.
    if (qEnvironmentVariableIsSet("AGENT_GATEWAY"))
        return parseGatewayList(qEnvironmentVariable("AGENT_GATEWAY"));
    QString text;
    if (readText(procFile(QStringLiteral("net/route")), &text))
        return parseProcNetRoute(text);
    if (qEnvironmentVariableIsSet("AGENT_PROC_ROOT"))
        return {};  // a fixture /proc without a routing table has no gateway
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show"),
                                    QStringLiteral("default")});
    // Every wait is bounded, so a missing or stuck ip command cannot block the caller. A hung one
    // is killed and given one more second to end.
    if (!ip.waitForStarted(3000))
        return {};
    if (!ip.waitForFinished(3000)) {
        ip.kill();
        ip.waitForFinished(1000);
        return {};
    }
    return parseIpRouteDefault(QString::fromUtf8(ip.readAllStandardOutput()));
}

} // namespace SystemMetrics
} // namespace Platform
