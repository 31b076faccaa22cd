#pragma once

// Whether this user may send an ICMP echo of its own, as the gateway check
// of the machine metrics does: through an ICMP datagram socket where
// net.ipv4.ping_group_range takes in one of its groups, else through a raw
// socket (root, or CAP_NET_RAW). The service's own account may; a normal
// user often may not, and a test that needs a real echo skips with
// kNoIcmpEcho as its reason.

#include <initializer_list>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace IcmpAccess {

constexpr char kNoIcmpEcho[] = "an ICMP echo needs the service's account here: this user has neither an ICMP "
                               "datagram socket (net.ipv4.ping_group_range) nor a raw one";

inline bool allowed()
{
    for (const int type : {SOCK_DGRAM, SOCK_RAW}) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

} // namespace IcmpAccess
