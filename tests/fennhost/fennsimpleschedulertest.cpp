// The one-shot scheduler: one timeout per arming, re-arming replaces the
// deadline, and a delay longer than one timer step is waited out whole.

#include "simplescheduler.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using FENN::SimpleScheduler;

class SimpleSchedulerTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { SimpleScheduler::setMaxStepForTesting(0); }
    void zeroDelayFiresOnce();
    void rearmingReplaces();
    void longDelayInSteps();
    void hugeDelayArmsFirstStep();
    void destroyWhileArmed();
};

void SimpleSchedulerTest::zeroDelayFiresOnce()
{
    SimpleScheduler s;
    QSignalSpy spy(&s, &SimpleScheduler::signalTimeout);
    s.slotStartTime(0);
    QVERIFY(spy.wait(5000));
    QTest::qWait(100);
    QCOMPARE(spy.count(), 1);
}

void SimpleSchedulerTest::rearmingReplaces()
{
    SimpleScheduler s;
    QSignalSpy spy(&s, &SimpleScheduler::signalTimeout);
    QElapsedTimer clock;
    clock.start();
    s.slotStartTime(50);
    s.slotStartTime(300);
    QVERIFY(spy.wait(5000));
    QVERIFY(clock.elapsed() >= 300);
    QTest::qWait(200);
    QCOMPARE(spy.count(), 1);
}

void SimpleSchedulerTest::longDelayInSteps()
{
    // Steps of 40 ms stand for the longest timer interval.
    SimpleScheduler::setMaxStepForTesting(40);
    SimpleScheduler s;
    QSignalSpy spy(&s, &SimpleScheduler::signalTimeout);
    QElapsedTimer clock;
    clock.start();
    s.slotStartTime(250);
    QTRY_COMPARE_WITH_TIMEOUT(s.worker().currentInterval(), 40, 2000);
    QVERIFY(spy.wait(5000));
    QVERIFY(clock.elapsed() >= 250);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(s.worker().currentInterval(), -1);
}

void SimpleSchedulerTest::hugeDelayArmsFirstStep()
{
    // 60 days: beyond 32 bits; the first step is the longest interval.
    SimpleScheduler s;
    QSignalSpy spy(&s, &SimpleScheduler::signalTimeout);
    s.slotStartTime(5184000000LL);
    QTRY_COMPARE_WITH_TIMEOUT(s.worker().currentInterval(), INT_MAX, 2000);
    QTest::qWait(50);
    QCOMPARE(spy.count(), 0);
}

void SimpleSchedulerTest::destroyWhileArmed()
{
    auto *s = new SimpleScheduler;
    s->slotStartTime(100000);
    QTRY_VERIFY_WITH_TIMEOUT(s->worker().currentInterval() > 0, 2000);
    delete s; // stops the timer on its thread and ends the thread
}

QTEST_GUILESS_MAIN(SimpleSchedulerTest)
#include "fennsimpleschedulertest.moc"
