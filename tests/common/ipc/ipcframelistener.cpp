// A frame listener under an address-space limit, for the memory tests:
//   ipcframelistener <headroom MiB>
// Listens on 127.0.0.1, then limits its own address space to what it uses
// at that point plus the headroom, and prints "port <port> footprint
// <bytes>". Every frame a connection sends is answered with a frame of the
// same type holding the payload's length in decimal. A connection whose
// reader gives up (bad frame, no memory) is aborted. On "status" from
// standard input it prints "status vmsize=<bytes> peers=<n> pending=<n>
// dropped=<n> frames=<n>", pending being the connections with a frame
// header read and its payload not yet whole.

#include "ipcbinaryextension.h"
#include "itransportlayerdelegate.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

qint64 addressSpace()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int dropped = 0;
int frames = 0;

class Peer : public QObject, public ITransportLayerDelegate, public IpcBinaryExtension
{
public:
    explicit Peer(QTcpSocket *socket) : m_socket(socket)
    {
        m_socket->setParent(this);
        setAcceptAllTypes(true);
        connect(m_socket, &QTcpSocket::readyRead, this, &Peer::read);
    }
    void read()
    {
        ReadResult result;
        do {
            result = readFrames(m_socket, this, 0);
        } while (result == ReadResult::BoundReached);
        if (result == ReadResult::BadFrame) {
            ++dropped;
            m_socket->abort();
        }
    }
    bool pending() const { return m_pendingLength > 0; }
    QTcpSocket *socket() const { return m_socket; }

    void dataReceived(const char *, int length, int type) override
    {
        ++frames;
        const QByteArray answer = QByteArray::number(length);
        writeFrame(m_socket, answer.constData(), answer.size(), quint8(type));
    }
    void reserved(void *, void *) override {}
    void connected() override {}
    void disconnected() override {}
    void error(const char *, int) override {}

private:
    QTcpSocket *m_socket;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    bool ok = false;
    const qint64 headroom = argc > 1 ? QByteArray(argv[1]).toLongLong(&ok) : 0;
    if (!ok || headroom <= 0) {
        std::fprintf(stderr, "usage: ipcframelistener <headroom MiB>\n");
        return 2;
    }
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 3;
    QList<Peer *> peers;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            auto *peer = new Peer(socket);
            peers.append(peer);
            QObject::connect(socket, &QTcpSocket::disconnected, peer, [&peers, peer] {
                peers.removeOne(peer);
                peer->deleteLater();
            });
        }
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
        char line[64];
        const ssize_t got = ::read(STDIN_FILENO, line, sizeof line);
        if (got <= 0) {
            app.quit();
            return;
        }
        int pending = 0;
        for (const Peer *peer : qAsConst(peers))
            pending += peer->pending() ? 1 : 0;
        say("status vmsize=" + QByteArray::number(addressSpace())
            + " peers=" + QByteArray::number(peers.size())
            + " pending=" + QByteArray::number(pending)
            + " dropped=" + QByteArray::number(dropped)
            + " frames=" + QByteArray::number(frames));
    });

    const qint64 footprint = addressSpace();
    const rlimit limit = {rlim_t(footprint + headroom * 1024 * 1024),
                          rlim_t(footprint + headroom * 1024 * 1024)};
    if (footprint <= 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
        return 4;
    say("port " + QByteArray::number(server.serverPort()) + " footprint "
        + QByteArray::number(footprint));
    return app.exec();
}
