#pragma once

// Machine readings for the metrics that go with every monitoring reply:
// memory, time since start, network byte counters and the default gateways
// (icmpecho.h pings them).
//
// Sources: <root>/meminfo, <root>/uptime and <root>/net/dev, <root>/net/route
// where root is AGENT_PROC_ROOT (default /proc); sysinfo(2) when meminfo or
// uptime cannot be read. The gateways come from AGENT_GATEWAY when set (one
// or more addresses separated by commas or blanks), else from the routing
// table, else from "ip -4 route show default".

#include <QList>
#include <QString>
#include <QStringList>

namespace Platform {
namespace SystemMetrics {

struct Memory
{
    bool ok = false;
    quint64 totalBytes = 0;
    quint64 availableBytes = 0;  // what programs can still get without swapping
};

struct InterfaceCounters
{
    QString name;
    quint64 receivedBytes = 0;
    quint64 sentBytes = 0;
};

Memory memory();

// Milliseconds since the machine started (64 bits: no wrap), -1 when
// unknown.
qint64 uptimeMilliseconds();

// Byte counters of every network interface except loopback, in the order
// of <root>/net/dev. False when the file cannot be read.
bool networkInterfaces(QList<InterfaceCounters> *interfaces);

// The default gateways (IPv4), in routing-table order, without duplicates.
QStringList defaultGateways();

// Parsers of the sources above (pure; for the readers and the tests).
Memory parseMeminfo(const QString &text);
qint64 parseUptime(const QString &text);
QList<InterfaceCounters> parseNetDev(const QString &text);
// Default routes with a gateway (destination 0, flags with RTF_GATEWAY)
// from the text of /proc/net/route.
QStringList parseProcNetRoute(const QString &text);
// "default via <address> ..." lines of "ip route" output.
QStringList parseIpRouteDefault(const QString &text);
// Addresses of an AGENT_GATEWAY value.
QStringList parseGatewayList(const QString &text);

} // namespace SystemMetrics
} // namespace Platform
