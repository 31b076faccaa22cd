#pragma once

#include <QHostAddress>
#include <QString>

// Who owns the other end of a loopback TCP connection, from the kernel's
// socket table (<proc>/net/tcp and tcp6). A client of the agent service
// talks only to a listener of root or of its own user: any local user can
// bind the service's port while the service is down.
class IpcPeerCheck
{
public:
    // The owner uid of the socket whose local end is peer:peerPort and whose
    // remote end is local:localPort (the service's side of our connection),
    // or -1 when the table holds no such socket or cannot be read. procRoot
    // empty means /proc.
    static qint64 peerOwner(const QHostAddress &local, quint16 localPort,
                            const QHostAddress &peer, quint16 peerPort,
                            const QString &procRoot = QString());

    // True when the peer belongs to root or to this process's effective
    // user; otherwise false with the reason in *why.
    static bool peerAllowed(const QHostAddress &local, quint16 localPort,
                            const QHostAddress &peer, quint16 peerPort,
                            QString *why = nullptr, const QString &procRoot = QString());

    // The address as the socket table writes it: 8 hex digits for IPv4
    // (tcp), 32 for IPv6 (tcp6), each 32-bit word in the machine's order.
    static QByteArray tableAddress(const QHostAddress &address, bool ipv6Table);
};
