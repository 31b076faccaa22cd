// Back-off benchmark of the patch bridge's upload queue: a loopback
// listener answers every post with 404 at once, and the wait from each
// answer to the first bytes of the next post is measured after the 1st,
// 10th and 20th failure in a row, whose steps are 1, 5 and 20 units (a unit
// is one second unless given). The failures in between wait a millisecond
// a step, so a run takes about 26 units. Target: every wait within 50 ms
// of its step.
//
//   uploadbackoffbench [unit-ms]

#include "commandline.h"
#include "networkqueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

constexpr double kToleranceMs = 50.0;
const QList<int> kMeasured{1, 10, 20};  // failures in a row whose wait is measured

// Answers each request with 404 (a failure that never drops the queue) as
// soon as it is whole, and notes when each request began to arrive and
// when its answer went out: the request's body may come a delayed
// acknowledgement after its head, which the wait must not count.
class RefusingListener : public QTcpServer
{
public:
    explicit RefusingListener(const QElapsedTimer &clock) : m_clock(clock)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                auto *buffer = new QByteArray;
                connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] { read(socket, buffer); });
            }
        });
    }
    QList<qint64> begun;     // ns, one per request
    QList<qint64> answered;  // ns, one per request
    std::function<void(int)> beforeAnswer;  // with the number of requests so far

private:
    void read(QTcpSocket *socket, QByteArray *buffer)
    {
        if (buffer->isEmpty())
            begun << m_clock.nsecsElapsed();
        *buffer += socket->readAll();
        for (;;) {
            const int headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            qint64 length = 0;
            for (const QByteArray &line : buffer->left(headEnd).split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (buffer->size() < headEnd + 4 + length)
                return;
            buffer->remove(0, int(headEnd + 4 + length));
            if (beforeAnswer)
                beforeAnswer(int(answered.size()) + 1);
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            socket->flush();
            answered << m_clock.nsecsElapsed();
            if (!buffer->isEmpty())
                begun << m_clock.nsecsElapsed();
        }
    }
    const QElapsedTimer &m_clock;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("uploadbackoffbench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The upload queue's back-off waits after 1, 10 and 20 failures against a loopback listener."));
    parser.addPositionalArgument(QStringLiteral("unit-ms"),
                                 QStringLiteral("Length of a back-off unit in ms (default 1000, as shipped)."),
                                 QStringLiteral("[unit-ms]"));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 1);
    if (status != AgentCommandLine::Continue)
        return status;
    bool ok = true;
    const int unit = parser.positionalArguments().isEmpty() ? 1000 : parser.positionalArguments().first().toInt(&ok);
    if (!ok || unit < 1 || unit > 60000)
        return AgentCommandLine::refuse(parser, QStringLiteral("unit-ms must be a number from 1 to 60000"));

    // The queue's own lines (one per post and answer) are not the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    QElapsedTimer clock;
    RefusingListener listener(clock);
    if (!listener.listen(QHostAddress::LocalHost)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 2;
    }
    NetworkQueue queue;
    queue.setDelayUnit(1);
    QEventLoop loop;
    // Before the n-th failure in a row goes out, the unit its wait is
    // chosen with.
    listener.beforeAnswer = [&](int failures) {
        queue.setDelayUnit(kMeasured.contains(failures) ? unit : 1);
        if (failures > kMeasured.last())
            loop.quit();
    };
    queue.setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/patches/log").arg(listener.serverPort())));
    QTimer::singleShot(40 * unit + 30000, &loop, &QEventLoop::quit);
    clock.start();
    queue.enqueue("report");
    loop.exec();
    queue.clear();

    std::printf("upload queue back-off: a loopback listener answers 404 at once; wait from the answer to the "
                "next post, unit %d ms\n",
                unit);
    if (listener.begun.size() <= kMeasured.last() || listener.answered.size() < kMeasured.last()) {
        std::printf("  only %d posts arrived\ntarget: every wait within %.0f ms of its step: missed\n",
                    int(listener.begun.size()), kToleranceMs);
        return 1;
    }
    bool met = true;
    for (int failures : kMeasured) {
        const double step = NetworkQueue::delaySeconds(failures) * double(unit);
        const double wait = (listener.begun.at(failures) - listener.answered.at(failures - 1)) / 1e6;
        const bool within = qAbs(wait - step) <= kToleranceMs;
        met = met && within;
        std::printf("  after failure %2d: %9.1f ms  (step %7.0f ms, %+6.1f ms)%s\n", failures, wait, step,
                    wait - step, within ? "" : "  MISSED");
    }
    std::printf("target: every wait within %.0f ms of its step: %s\n", kToleranceMs, met ? "met" : "missed");
    return met ? 0 : 1;
}
