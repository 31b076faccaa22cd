#pragma once

// One ICMP echo to an address, sent by this process itself: an ICMP datagram
// socket where the system allows it to this user (net.ipv4.ping_group_range),
// else a raw socket (root, or CAP_NET_RAW). One packet, one bounded wait.

#include <QString>

namespace Platform {
namespace IcmpEcho {

// True when the address (IPv4 or IPv6, numeric) answered the echo within
// timeoutMs milliseconds. False for no answer, an address that is not
// numeric, or a socket that cannot be opened; *error then says why (empty
// for a plain time-out).
bool ping(const QString &address, int timeoutMs, QString *error = nullptr);

} // namespace IcmpEcho
} // namespace Platform
