// The upload queue's back-off against the loopback portal stand-in: each
// failure starts a precise single-shot timer whose interval is the step of
// the failures so far (1, 5 and 20 units), and the wait counts from the
// moment the failure is known, not from the post. How close the real waits
// come to 1, 5 and 20 s is measured by uploadbackoffbench (bench/).

#include "fakeportal.h"
#include "networkqueue.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

class NetworkQueueBackOffTest : public QObject
{
    Q_OBJECT
private slots:
    void retryTimer_data();
    void retryTimer();
    void waitCountsFromTheFailure();
};

void NetworkQueueBackOffTest::retryTimer_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("units");
    QTest::newRow("first") << 1 << 1;
    QTest::newRow("ninth") << 9 << 1;
    QTest::newRow("tenth") << 10 << 5;
    QTest::newRow("nineteenth") << 19 << 5;
    QTest::newRow("twentieth") << 20 << 20;
    QTest::newRow("thirtieth") << 30 << 20;
}

void NetworkQueueBackOffTest::retryTimer()
{
    QFETCH(int, failures);
    QFETCH(int, units);
    constexpr int unit = 1000;
    FakePortal portal;  // answers 404: a failure that never drops the queue
    QVERIFY(portal.start());
    NetworkQueue queue;
    queue.setDelayUnit(1);
    // The failures before the one looked at wait a millisecond a step.
    connect(&portal, &FakePortal::requestReceived, &queue, [&portal, &queue, failures] {
        if (portal.requests().size() == failures)
            queue.setDelayUnit(unit);
    });
    const auto *retry = queue.findChild<QTimer *>(QStringLiteral("retry"));
    QVERIFY(retry);
    queue.setUrl(QUrl(portal.baseUrl() + "/patches/log"));
    queue.enqueue("report");
    QTRY_VERIFY_WITH_TIMEOUT(queue.errorCount() == failures && retry->isActive(), 20000);
    QCOMPARE(retry->interval(), units * unit);
    QCOMPARE(retry->timerType(), Qt::PreciseTimer);
    QVERIFY(retry->isSingleShot());
    QCOMPARE(portal.requests().size(), failures);
    QCOMPARE(queue.size(), 1);
    queue.clear();
    QVERIFY(!retry->isActive());
}

void NetworkQueueBackOffTest::waitCountsFromTheFailure()
{
    // The portal takes 400 ms to answer 404; one unit is 300 ms. Counted
    // from the failure, the next post comes at least 700 ms after the
    // first (less a coarse answer timer's 5 %); counted from the post it
    // would come as soon as the failure is known.
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer slowRefusal;
    slowRefusal.status = 404;
    slowRefusal.delayMs = 400;
    portal.setAnswer("*", slowRefusal);
    QElapsedTimer clock;
    QList<qint64> posts;
    connect(&portal, &FakePortal::requestReceived, this, [&clock, &posts] { posts << clock.elapsed(); });
    NetworkQueue queue;
    queue.setDelayUnit(300);
    queue.setUrl(QUrl(portal.baseUrl() + "/patch/sync"));
    clock.start();
    queue.enqueue("report");
    QTRY_VERIFY_WITH_TIMEOUT(posts.size() >= 2, 20000);
    queue.clear();
    const qint64 wait = posts.at(1) - posts.at(0);
    QVERIFY2(wait >= 300 + 400 - 20, qPrintable(QStringLiteral("%1 ms").arg(wait)));
}

QTEST_GUILESS_MAIN(NetworkQueueBackOffTest)
#include "networkqueuebackofftest.moc"
