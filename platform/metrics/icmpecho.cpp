/*
 * Sends one ICMP echo request to a numeric IPv4 or IPv6 address and waits for its reply until a
 * deadline. ping parses the address, opens a datagram ICMP socket or else a raw one (closed on
 * every return by the Socket guard), and sends one packet with a random identifier and payload. It
 * then polls for the time still left and drops every packet that is not this echo's reply,
 * checking more fields on a raw socket, which sees all ICMP traffic.
 */
#include "icmpecho.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform {
namespace IcmpEcho {

namespace {

// Standard ICMP type codes: an IPv4 echo request is answered by an echo reply, and ICMPv6 has its
// own pair.
constexpr quint8 kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr quint8 kEchoRequest6 = 128, kEchoReply6 = 129;
constexpr int kPayloadSize = 16;
// Eight header bytes (type, code, checksum, identifier, sequence) and then the payload: 24 bytes
// in all.
constexpr int kPacketSize = 8 + kPayloadSize;

// Ones' complement sum of big-endian 16-bit words, then inverted. For bytes 08 00 00 00 00 01 00
// 01 the words add up to 0x0802 and the result is 0xF7FD. An odd last byte counts as the high byte
// of a word padded with zero.
quint16 checksum(const unsigned char *data, int size)
{
    quint32 sum = 0;
    for (int i = 0; i + 1 < size; i += 2)
        sum += quint32(data[i]) << 8 | data[i + 1];
    if (size % 2)
        sum += quint32(data[size - 1]) << 8;
    // Carries above 16 bits are added back until none remain: 0x1FFFE folds to 0xFFFE + 1 =
    // 0xFFFF.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

class Socket
{
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

bool ping(const QString &address, int timeoutMs, QString *error)
{
    // Cleared first, so a plain time-out leaves the text empty.
    setError(error, QString());
    sockaddr_storage target{};
    socklen_t targetSize = 0;
    bool v6 = false;
    // inet_pton accepts only numeric forms, so a host name ends in the error branch below.
    const QByteArray text = address.trimmed().toLatin1();
    auto *in4 = reinterpret_cast<sockaddr_in *>(&target);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&target);
    if (inet_pton(AF_INET, text.constData(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        targetSize = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, text.constData(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        targetSize = sizeof(sockaddr_in6);
        v6 = true;
    } else {
        setError(error, QStringLiteral("not a numeric address: %1").arg(address));
        return false;
    }

    const int family = v6 ? AF_INET6 : AF_INET;
    const int protocol = v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
    // The datagram socket needs no privilege where the system allows it;
    // the kernel then owns the identifier and filters the replies.
    bool raw = false;
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd < 0) {
        const int dgramErrno = errno;
        fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
        if (fd < 0) {
            setError(error, QStringLiteral("no ICMP socket: %1 (datagram), %2 (raw)")
                                .arg(QString::fromLocal8Bit(std::strerror(dgramErrno)),
                                     QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
        raw = true;
    }
    Socket socket(fd);

    // A raw socket sees every ICMP packet of the machine: the identifier
    // and a random payload tell this echo's reply from the others.
    const quint16 identifier = quint16(QRandomGenerator::system()->generate());
    const quint16 sequence = 1;
    // Zero-filled, so the code and the checksum field are zero while the checksum is computed.
    unsigned char packet[kPacketSize] = {};
    packet[0] = v6 ? kEchoRequest6 : kEchoRequest4;
    packet[4] = identifier >> 8;
    packet[5] = identifier & 0xff;
    packet[6] = sequence >> 8;
    packet[7] = sequence & 0xff;
    QElapsedTimer clock;
    clock.start();
    quint32 payload[kPayloadSize / 4];
    QRandomGenerator::system()->fillRange(payload);
    std::memcpy(packet + 8, payload, kPayloadSize);
    if (!v6) {
        const quint16 sum = checksum(packet, kPacketSize);
        packet[2] = sum >> 8;
        packet[3] = sum & 0xff;
    }  // ICMPv6 checksums cover a pseudo-header: the kernel fills them in.

    // A short write fails like an error does; the packet is sent once, with no retry.
    if (::sendto(fd, packet, kPacketSize, 0, reinterpret_cast<sockaddr *>(&target), targetSize) != kPacketSize) {
        setError(error, QStringLiteral("sending the echo failed: %1")
                            .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }

    unsigned char reply[1024];
    for (;;) {
        // The deadline counts from before the packet was built, so unrelated packets shorten the
        // remaining wait and cannot stretch it past timeoutMs.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, int(left));
        // An interrupted poll retries with the time recomputed; a time-out or any other poll
        // failure returns false.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        sockaddr_storage from{};
        socklen_t fromSize = sizeof from;
        const ssize_t size = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
        if (size < 0) {
            // EAGAIN on this non-blocking socket just sends the loop back to poll.
            if (errno == EAGAIN || errno == EINTR)
                continue;
            setError(error, QStringLiteral("receiving the answer failed: %1")
                                .arg(QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
        // A raw IPv4 socket hands over the IP header too.
        const unsigned char *icmp = reply;
        ssize_t icmpSize = size;
        if (raw && !v6) {
            if (size < 20)
                continue;
            // The low nibble of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
            const int headerSize = (reply[0] & 0x0f) * 4;
            if (headerSize < 20 || size < headerSize)
                continue;
            icmp += headerSize;
            icmpSize -= headerSize;
        }
        // Short packets, other types and nonzero codes are skipped rather than failed, so the wait
        // goes on.
        if (icmpSize < kPacketSize || icmp[0] != (v6 ? kEchoReply6 : kEchoReply4) || icmp[1] != 0)
            continue;
        if (std::memcmp(icmp + 8, packet + 8, kPayloadSize) != 0)
            continue;
        if (raw) {
            // Only the raw socket compares identifier and sequence, since on a datagram socket the
            // kernel sets the identifier itself.
            if (icmp[4] != packet[4] || icmp[5] != packet[5] || icmp[6] != packet[6] || icmp[7] != packet[7])
                continue;
            // The reply must come from the address that was pinged.
            const bool sameSender = v6
                ? std::memcmp(&reinterpret_cast<sockaddr_in6 *>(&from)->sin6_addr, &in6->sin6_addr,
                              sizeof(in6_addr)) == 0
                : reinterpret_cast<sockaddr_in *>(&from)->sin_addr.s_addr == in4->sin_addr.s_addr;
            if (!sameSender)
                continue;
        }
        return true;
    }
}

} // namespace IcmpEcho
} // namespace Platform
