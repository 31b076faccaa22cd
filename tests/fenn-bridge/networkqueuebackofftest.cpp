// The upload queue's back-off in real time: against a closed loopback port
// each wait of 1, 5 and 20 s, from the failure to the next post, is kept to
// within 50 ms. A longer test (about 26 s).
//
// Reaching the 5 s and 20 s steps takes 9 and 19 failures. The steps in
// between are cut to a millisecond through the delay unit, set as each
// failure is logged (before its wait is chosen), so only the three measured
// waits run at the real unit of one second.

#include "networkqueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>

namespace {
NetworkQueue *g_queue = nullptr;
QEventLoop *g_loop = nullptr;
QElapsedTimer g_clock;
QList<qint64> g_failures; // ns since start, one per completed request
QList<qint64> g_posts; // ns since start, one per post
QtMessageHandler g_previous = nullptr;
const QList<int> kMeasured{1, 10, 20}; // failure counts whose wait is measured

void watch(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (g_queue && type == QtDebugMsg && QThread::currentThread() == QCoreApplication::instance()->thread()) {
        if (text.contains(QLatin1String("TOV slFinished."))) {
            g_failures << g_clock.nsecsElapsed();
            g_queue->setDelayUnit(kMeasured.contains(g_queue->errorCount() + 1) ? 1000 : 1);
        } else if (text.contains(QLatin1String("request was sent"))) {
            g_posts << g_clock.nsecsElapsed();
            if (g_posts.size() > kMeasured.last())
                QMetaObject::invokeMethod(g_loop, "quit", Qt::QueuedConnection);
        }
        return; // the queue's lines, some hundred of them
    }
    g_previous(type, context, text);
}
} // namespace

class NetworkQueueBackOffTest : public QObject
{
    Q_OBJECT
private slots:
    void waitsOfOneFiveAndTwentySeconds();
};

void NetworkQueueBackOffTest::waitsOfOneFiveAndTwentySeconds()
{
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    NetworkQueue queue;
    queue.setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/patch/sync").arg(port)));
    // A plain event loop: QTest's waits sleep between rounds of events,
    // which would delay the timers being measured.
    QEventLoop loop;
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    g_loop = &loop;
    g_queue = &queue;
    g_previous = qInstallMessageHandler(watch);
    g_clock.start();
    queue.enqueue("report");
    loop.exec();
    queue.clear();
    qInstallMessageHandler(g_previous);
    g_queue = nullptr;

    QVERIFY(g_posts.size() > kMeasured.last());
    QVERIFY(g_failures.size() >= kMeasured.last());
    const QList<double> expected{1000, 5000, 20000};
    QList<double> waits;
    for (int count : kMeasured) {
        // from the failure that brought the count to `count` to the post after it
        waits << (g_posts.at(count) - g_failures.at(count - 1)) / 1e6;
        qInfo("wait after failure %d: %.1f ms", count, waits.last());
    }
    for (int i = 0; i < waits.size(); ++i)
        QVERIFY2(qAbs(waits.at(i) - expected.at(i)) <= 50.0,
                 qPrintable(QStringLiteral("%1 ms in place of %2").arg(waits.at(i)).arg(expected.at(i))));
}

QTEST_GUILESS_MAIN(NetworkQueueBackOffTest)
#include "networkqueuebackofftest.moc"
