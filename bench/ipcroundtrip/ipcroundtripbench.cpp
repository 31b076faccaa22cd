// Round trips of one frame over a kept-open loopback connection: the client
// transport against an echo peer that uses the same frame reader, beside a
// plain blocking-socket ping-pong of the same size (a fresh connection for
// each size), at payload sizes from 64 B to 16 MiB. Prints p50 and p99 of
// each, their ratios and whether the targets are met:
//   p50 within 3x of the plain socket at every size (4 and 16 MiB included),
//   p99 within 5x of the plain socket at every size,
//   p99 under 1 ms up to 256 KiB,
// whatever order the sizes run in (--order, --start-at).
//
//   ipcroundtripbench [--order ascending|descending|given] [--start-at bytes]
//                     [round trips] [payload bytes...]
//   (default sizes: 64 4096 65536 262144 1048576 4194304 16777216; default
//   round trips 2000 per size, fewer above 2 MiB so that no size moves more
//   than 4 GiB each way, and at least 100)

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
    explicit PingClient(TcpClient *client) : m_client(client) {}
    void start(int rounds, int size)
    {
        m_payload = QByteArray(size, 'p');
        m_rounds = rounds;
        m_samples.clear();
        m_samples.reserve(size_t(rounds));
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
    int m_rounds = 0;
    QElapsedTimer m_timer;
    std::vector<qint64> m_samples;
};

struct Quantiles
{
    double p50 = 0; // microseconds
    double p99 = 0;
};

Quantiles quantiles(std::vector<qint64> samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[size_t(q * double(samples.size() - 1))] / 1000.0; };
    return {at(0.50), at(0.99)};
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
constexpr qint64 BytesPerSize = qint64(4) * 1024 * 1024 * 1024;

int defaultRounds(int size)
{
    return int(qBound<qint64>(100, BytesPerSize / qMax(size, 1), 2000));
}

// The targets a size missed, or "met".
QString verdict(int size, const Quantiles &ours, double r50, double r99)
{
    QStringList missed;
    if (r50 > 3.0)
        missed << QStringLiteral("p50>3x");
    if (r99 > 5.0)
        missed << QStringLiteral("p99>5x");
    if (size <= 256 * 1024 && ours.p99 >= 1000.0)
        missed << QStringLiteral("p99>=1ms");
    return missed.isEmpty() ? QStringLiteral("met") : QStringLiteral("missed ") + missed.join(',');
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ipcroundtripbench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("IPC frame round trips beside a plain socket ping-pong."));
    const QCommandLineOption orderOption(
        QStringLiteral("order"),
        QStringLiteral("The order the sizes run in: ascending (the default for the default sizes), "
                       "descending, or given (the default for sizes on the command line)."),
        QStringLiteral("order"));
    const QCommandLineOption startOption(
        QStringLiteral("start-at"),
        QStringLiteral("Start at this size (one of the sizes) and go on in order from there, "
                       "the sizes before it last."),
        QStringLiteral("bytes"));
    parser.addOption(orderOption);
    parser.addOption(startOption);
    parser.addPositionalArgument(QStringLiteral("rounds"), QStringLiteral("Round trips per size (default 2000, fewer above 2 MiB)."), QStringLiteral("[rounds]"));
    parser.addPositionalArgument(QStringLiteral("sizes"), QStringLiteral("Payload bytes (default 64 4096 65536 262144 1048576 4194304 16777216)."), QStringLiteral("[sizes...]"));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, -1);
    if (status != AgentCommandLine::Continue)
        return status;
    const QStringList args = parser.positionalArguments();
    bool ok = true;
    const int rounds = args.isEmpty() ? 0 : args.first().toInt(&ok);
    if (!ok || (!args.isEmpty() && rounds < 1))
        return AgentCommandLine::refuse(parser, QStringLiteral("rounds must be a positive number"));
    std::vector<int> sizes;
    for (int i = 1; i < args.size(); ++i) {
        const int size = args.at(i).toInt(&ok);
        if (!ok || size < 0 || size > IpcBinaryExtension::MaxPayload)
            return AgentCommandLine::refuse(parser, QStringLiteral("a size must be a number of bytes up to 64 MiB"));
        sizes.push_back(size);
    }
    QString order = parser.value(orderOption);
    if (order.isEmpty())
        order = sizes.empty() ? QStringLiteral("ascending") : QStringLiteral("given");
    if (sizes.empty())
        sizes = {64, 4096, 65536, 262144, 1048576, 4194304, 16777216};
    if (order == QLatin1String("ascending"))
        std::sort(sizes.begin(), sizes.end());
    else if (order == QLatin1String("descending"))
        std::sort(sizes.begin(), sizes.end(), std::greater<int>());
    else if (order != QLatin1String("given"))
        return AgentCommandLine::refuse(parser, QStringLiteral("--order is ascending, descending or given"));
    if (parser.isSet(startOption)) {
        const int start = parser.value(startOption).toInt(&ok);
        const auto at = std::find(sizes.begin(), sizes.end(), start);
        if (!ok || at == sizes.end())
            return AgentCommandLine::refuse(parser, QStringLiteral("--start-at must name one of the sizes"));
        std::rotate(sizes.begin(), at, sizes.end());
    }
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
    PingClient ping(&client);
    client.setDelegate(&ping);
    client.open("127.0.0.1", echo.server->serverPort());
    if (ping.loop.exec() != 0)
        return 1;

    QStringList orderText;
    for (const int size : sizes)
        orderText << QString::number(size);
    std::printf("round trips over loopback, sizes in this order: %s; microseconds\n",
                qPrintable(orderText.join(QLatin1Char(' '))));
    std::printf("%10s %6s | %9s %9s | %9s %9s | %7s %7s | %s\n", "payload", "rounds", "ours p50",
                "ours p99", "plain p50", "plain p99", "p50 x", "p99 x", "targets");
    bool allMet = true;
    for (const int size : sizes) {
        const int n = rounds > 0 ? rounds : defaultRounds(size);
        ping.start(n, size);
        if (ping.loop.exec() != 0)
            return 1;
        const Quantiles ours = quantiles(ping.samples());
        const Quantiles plain = quantiles(plainSocketPingPong(n, size));
        const double r50 = plain.p50 > 0 ? ours.p50 / plain.p50 : 0;
        const double r99 = plain.p99 > 0 ? ours.p99 / plain.p99 : 0;
        const QString met = verdict(size, ours, r50, r99);
        allMet = allMet && met == QLatin1String("met");
        std::printf("%10d %6d | %9.1f %9.1f | %9.1f %9.1f | %7.2f %7.2f | %s\n", size, n, ours.p50,
                    ours.p99, plain.p50, plain.p99, r50, r99, qPrintable(met));
    }
    std::printf("targets (p50 <= 3x and p99 <= 5x the plain socket at every size; p99 < 1000 us "
                "up to 256 KiB): %s\n",
                allMet ? "met" : "missed");
    client.setDelegate(nullptr);
    client.close();

    QMetaObject::invokeMethod(&echo, [&echo] { delete echo.server; }, Qt::BlockingQueuedConnection);
    echoThread.quit();
    echoThread.wait();
    return allMet ? 0 : 1;
}
