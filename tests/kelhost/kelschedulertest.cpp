// The one-shot scheduler: one expiry per arming, the latest request wins,
// long delays are carried in steps without wrapping, and the expiry arrives
// on the owner's thread.

#include "scheduler.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

class KelSchedulerTest : public QObject
{
    Q_OBJECT
private slots:
    // Setting 0 after each test keeps the 50 ms step of longDelayCarriedInSteps from reaching the
    // tests that follow it.
    void cleanup() { KEL::SchedulerWorker::setMaxInterval(0); }
    void zeroFiresOnceOnTheOwnersThread();
    void laterRequestReplacesPending();
    void longDelayCarriedInSteps();
    void delaysBeyondOneIntervalDoNotWrap_data();
    void delaysBeyondOneIntervalDoNotWrap();
};

void KelSchedulerTest::zeroFiresOnceOnTheOwnersThread()
{
    KEL::Scheduler scheduler;
    QThread *firedOn = nullptr;
    int fired = 0;
    connect(&scheduler, &KEL::Scheduler::signalTimeout, this, [&] {
        ++fired;
        firedOn = QThread::currentThread();
    });
    scheduler.slotStartTime(0);
    QTRY_COMPARE(fired, 1);
    // The extra wait shows that one arming yields one expiry, not a repeating timer.
    QTest::qWait(200);
    QCOMPARE(fired, 1);
    QCOMPARE(firedOn, QThread::currentThread());
    // negative: at once as well
    scheduler.slotStartTime(-500);
    QTRY_COMPARE(fired, 2);
}

void KelSchedulerTest::laterRequestReplacesPending()
{
    KEL::Scheduler scheduler;
    QSignalSpy fired(&scheduler, &KEL::Scheduler::signalTimeout);
    QElapsedTimer clock;
    clock.start();
    scheduler.slotStartTime(600);
    QTest::qWait(200);
    // The 300 ms request at 200 ms replaces the 600 ms one: the expiry comes at 500 ms or later,
    // and the wait up to about 1300 ms shows that the 600 ms one never fires.
    scheduler.slotStartTime(300);
    QVERIFY(fired.wait(3000));
    QVERIFY2(clock.elapsed() >= 500, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(800);
    QCOMPARE(fired.count(), 1);
}

void KelSchedulerTest::longDelayCarriedInSteps()
{
    // 175 ms is longer than the 50 ms maximum, so the delay spans several intervals, yet it
    // expires once and not before 175 ms.
    KEL::SchedulerWorker::setMaxInterval(50);
    KEL::Scheduler scheduler;
    QSignalSpy fired(&scheduler, &KEL::Scheduler::signalTimeout);
    QElapsedTimer clock;
    clock.start();
    scheduler.slotStartTime(175);
    QVERIFY(fired.wait(3000));
    QVERIFY2(clock.elapsed() >= 175, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(300);
    QCOMPARE(fired.count(), 1);
}

void KelSchedulerTest::delaysBeyondOneIntervalDoNotWrap_data()
{
    QTest::addColumn<qint64>("delay");
    // 2147483647 ms is the largest value an int holds; 4294967296 + 10 would become 10 if cut to
    // 32 bits and would then fire within the one-second wait.
    QTest::newRow("largest interval") << qint64(2147483647);
    QTest::newRow("one more") << qint64(2147483648LL);
    QTest::newRow("30 days") << qint64(2592000000LL);
    QTest::newRow("40 days") << qint64(3456000000LL);
    QTest::newRow("wraps to a small number in 32 bits") << qint64(4294967296LL + 10);
}

void KelSchedulerTest::delaysBeyondOneIntervalDoNotWrap()
{
    QFETCH(qint64, delay);
    KEL::Scheduler scheduler;
    QSignalSpy fired(&scheduler, &KEL::Scheduler::signalTimeout);
    scheduler.slotStartTime(delay);
    QTest::qWait(1000);
    QCOMPARE(fired.count(), 0);
}

QTEST_MAIN(KelSchedulerTest)
#include "kelschedulertest.moc"
