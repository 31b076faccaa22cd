// Round trips of one frame over a kept-open loopback connection: the client
// transport against an echo peer that uses the same frame reader, then a
// plain blocking-socket ping-pong of the same size in the same run.
// Prints p50 and p99 of each; the target is a p99 under 1 ms.
//
//   ipcroundtripbench [round trips, default 10000] [payload bytes, default 256]

#include "commandline.h"
#include "ipcbinaryextension.h"
#include "itransportlayerdelegate.h"
#include "tcpclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr quint8 FrameType = 110;

// The echo peer: sends every frame back as it arrives.
class EchoPeer : public QObject, public ITransportLayerDelegate, public IpcBinaryExtension
{
public:
    void listen()
    {
        server = new QTcpServer(this);
        server->listen(QHostAddress::LocalHost, 0);
        connect(server, &QTcpServer::newConnection, this, [this] {
            socket = server->nextPendingConnection();
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            connect(socket, &QTcpSocket::readyRead, this, &EchoPeer::read);
        });
    }
    void read()
    {
        while (readFrames(socket, this, FrameType) == ReadResult::BoundReached) {
        }
    }
    void dataReceived(const char *data, int length, int) override
    {
        writeFrame(socket, data, length, FrameType);
    }
    void reserved(void *, void *) override {}
    void connected() override {}
    void disconnected() override {}
    void error(const char *, int) override {}

    QTcpServer *server = nullptr;
    QTcpSocket *socket = nullptr;
};

class PingClient : public ITransportLayerDelegate
{
public:
    PingClient(TcpClient *client, int rounds, int size)
        : m_client(client), m_payload(size, 'p'), m_rounds(rounds)
    {
        m_samples.reserve(rounds);
    }
    void start()
    {
        m_timer.start();
        m_client->send(m_payload.constData(), m_payload.size(), FrameType);
    }
    void dataReceived(const char *, int, int) override
    {
        m_samples.push_back(m_timer.nsecsElapsed());
        if (int(m_samples.size()) == m_rounds) {
            loop.quit();
            return;
        }
        m_timer.restart();
        m_client->send(m_payload.constData(), m_payload.size(), FrameType);
    }
    void reserved(void *, void *) override {}
    void connected() override { loop.quit(); }
    void disconnected() override {}
    void error(const char *text, int) override
    {
        std::fprintf(stderr, "connection error: %s\n", text);
        loop.exit(1);
    }
    std::vector<qint64> &samples() { return m_samples; }
    QEventLoop loop;

private:
    TcpClient *m_client;
    QByteArray m_payload;
    int m_rounds;
    QElapsedTimer m_timer;
    std::vector<qint64> m_samples;
};

void report(const char *name, std::vector<qint64> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[size_t(q * (samples.size() - 1))] / 1000.0; };
    std::printf("%-28s p50 %8.1f us   p99 %8.1f us   max %8.1f us  (%zu round trips)\n", name,
                at(0.50), at(0.99), at(1.0), samples.size());
}

bool readAll(int fd, char *buffer, size_t size)
{
    while (size > 0) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got <= 0)
            return false;
        buffer += got;
        size -= size_t(got);
    }
    return true;
}

std::vector<qint64> plainSocketPingPong(int rounds, int size)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    const int frame = 5 + size;

    std::thread echo([listener, frame] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> buffer(static_cast<size_t>(frame));
        while (readAll(fd, buffer.data(), buffer.size())) {
            if (::write(fd, buffer.data(), buffer.size()) != ssize_t(buffer.size()))
                break;
        }
        ::close(fd);
    });

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> out(static_cast<size_t>(frame), 'p');
    std::vector<char> in(static_cast<size_t>(frame));
    std::vector<qint64> samples;
    samples.reserve(size_t(rounds));
    QElapsedTimer timer;
    for (int i = 0; i < rounds; ++i) {
        timer.start();
        if (::write(fd, out.data(), out.size()) != ssize_t(out.size()) || !readAll(fd, in.data(), in.size()))
            break;
        samples.push_back(timer.nsecsElapsed());
    }
    ::close(fd);
    echo.join();
    ::close(listener);
    return samples;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ipcroundtripbench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("IPC frame round trips beside a plain socket ping-pong."));
    parser.addPositionalArgument(QStringLiteral("rounds"), QStringLiteral("Round trips (default 10000)."), QStringLiteral("[rounds]"));
    parser.addPositionalArgument(QStringLiteral("size"), QStringLiteral("Payload bytes (default 256)."), QStringLiteral("[size]"));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 2);
    if (status != AgentCommandLine::Continue)
        return status;
    const QStringList args = parser.positionalArguments();
    const int rounds = args.size() > 0 ? std::max(1, args.at(0).toInt()) : 10000;
    const int size = args.size() > 1 ? std::max(0, args.at(1).toInt()) : 256;
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    qSetMessagePattern(QString());
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    QThread echoThread;
    EchoPeer echo;
    echo.moveToThread(&echoThread);
    echoThread.start();
    QMetaObject::invokeMethod(&echo, [&echo] { echo.listen(); }, Qt::BlockingQueuedConnection);

    TcpClient client(FrameType);
    PingClient ping(&client, rounds, size);
    client.setDelegate(&ping);
    client.open("127.0.0.1", echo.server->serverPort());
    if (ping.loop.exec() != 0)
        return 1;
    client.socket()->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    ping.start();
    if (ping.loop.exec() != 0)
        return 1;
    client.setDelegate(nullptr);
    client.close();

    std::printf("payload %d bytes\n", size);
    report("IPC frame (TcpClient)", ping.samples());
    const std::vector<qint64> plain = plainSocketPingPong(rounds, size);
    report("plain socket ping-pong", plain);

    std::vector<qint64> sorted = ping.samples();
    std::sort(sorted.begin(), sorted.end());
    const double p99 = sorted[size_t(0.99 * (sorted.size() - 1))] / 1e6;
    std::printf("target p99 < 1 ms: %s (%.3f ms)\n", p99 < 1.0 ? "met" : "missed", p99);

    QMetaObject::invokeMethod(&echo, [&echo] { delete echo.server; }, Qt::BlockingQueuedConnection);
    echoThread.quit();
    echoThread.wait();
    return 0;
}
