/*
 * Finds the owner uid of the service's end of a loopback connection by matching both endpoints,
 * written as the kernel writes them, against the rows of the tcp and tcp6 socket tables. The peer
 * is allowed only when that uid is root or this process's effective user.
 */
#include "ipcpeercheck.h"

#include <QFile>
#include <QList>

#include <cstring>
#include <unistd.h>

QByteArray IpcPeerCheck::tableAddress(const QHostAddress &address, bool ipv6Table)
{
    QByteArray text;
    auto appendWord = [&text](const quint8 *bytes) {
        quint32 word = 0;
        std::memcpy(&word, bytes, 4); // the kernel prints the raw word
        text += QByteArray::number(word, 16).rightJustified(8, '0').toUpper();
    };
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (!ipv6Table) {
        if (!isV4)
            return QByteArray();
        quint8 bytes[4] = {quint8(v4 >> 24), quint8(v4 >> 16), quint8(v4 >> 8), quint8(v4)};
        appendWord(bytes);
        return text;
    }
    Q_IPV6ADDR v6;
    // An IPv4 address is written in its IPv4-mapped form (::ffff:a.b.c.d), the way a tcp6 row
    // shows an IPv4 connection on a dual-stack socket.
    if (isV4) {
        std::memset(&v6, 0, sizeof v6);
        v6[10] = 0xff;
        v6[11] = 0xff;
        v6[12] = quint8(v4 >> 24);
        v6[13] = quint8(v4 >> 16);
        v6[14] = quint8(v4 >> 8);
        v6[15] = quint8(v4);
    } else {
        v6 = address.toIPv6Address();
    }
    for (int i = 0; i < 16; i += 4)
        appendWord(&v6[i]);
    return text;
}

qint64 IpcPeerCheck::peerOwner(const QHostAddress &local, quint16 localPort,
                               const QHostAddress &peer, quint16 peerPort,
                               const QString &procRoot)
{
    // The kernel's own table, also when a test points other readers at a
    // fake /proc: the owner of a connection is never read from a fixture.
    const QString root = procRoot.isEmpty() ? QStringLiteral("/proc") : procRoot;
    // The IPv4 table comes first, then tcp6. A non-IPv4 address yields nothing for the IPv4 table,
    // so only tcp6 is searched.
    for (const bool v6 : {false, true}) {
        const QByteArray peerAddr = tableAddress(peer, v6);
        const QByteArray localAddr = tableAddress(local, v6);
        if (peerAddr.isEmpty() || localAddr.isEmpty())
            continue;
        // The wanted row has the peer as its local end and our side as its remote end. Each is
        // written ADDR:PORT, with the port as 4 upper-case hex digits, so port 20777 becomes 5129.
        const QByteArray wantLocal =
            peerAddr + ':' + QByteArray::number(peerPort, 16).rightJustified(4, '0').toUpper();
        const QByteArray wantRemote =
            localAddr + ':' + QByteArray::number(localPort, 16).rightJustified(4, '0').toUpper();
        QFile table(root + (v6 ? "/net/tcp6" : "/net/tcp"));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        table.readLine(); // column titles
        while (!table.atEnd()) {
            // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ..."
            const QList<QByteArray> cols = table.readLine(4096).simplified().split(' ');
            if (cols.size() < 8)
                continue;
            if (cols.at(1).toUpper() != wantLocal || cols.at(2).toUpper() != wantRemote)
                continue;
            // A matching row without a readable uid does not end the search.
            bool ok = false;
            const qint64 uid = cols.at(7).toLongLong(&ok);
            if (ok && uid >= 0)
                return uid;
        }
    }
    return -1;
}

bool IpcPeerCheck::peerAllowed(const QHostAddress &local, quint16 localPort,
                               const QHostAddress &peer, quint16 peerPort, QString *why,
                               const QString &procRoot)
{
    const qint64 owner = peerOwner(local, localPort, peer, peerPort, procRoot);
    const qint64 self = qint64(geteuid());
    // A -1 result (no owner found) is refused like a foreign uid.
    if (owner == 0 || owner == self)
        return true;
    if (why) {
        *why = owner < 0
            ? QStringLiteral("the owner of the listener at %1:%2 cannot be found")
                  .arg(peer.toString()).arg(peerPort)
            : QStringLiteral("the listener at %1:%2 belongs to uid %3, not to root or uid %4")
                  .arg(peer.toString()).arg(peerPort).arg(owner).arg(self);
    }
    return false;
}
