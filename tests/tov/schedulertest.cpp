// The scheduler with real timers: firing on the manager's thread, the end
// of a timeline, removal, and times far ahead or already past.

#include "msgtypes.pb.h"
#include "scheduler.h"
#include "scheduleworker.h"
#include "timetrigger.h"
#include "tovlogtail.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QtTest>

#include <functional>
#include <mutex>

using TovProtoMessage::MsgSchedule;
using TovProtoMessage::MsgScheduledTask;

namespace {

MsgScheduledTask makeTask(const QString &taskId, const QString &procedureSetId)
{
    MsgScheduledTask task;
    task.set_scheduledtaskid(taskId.toStdString());
    task.mutable_msgprocedureset()->set_proceduresetid(procedureSetId.toStdString());
    return task;
}

// What a scheduler emitted, recorded on the emitting thread. Standard
// mutexes here and below, so that thread checkers see every hand-over.
struct Recorder
{
    std::mutex mutex;
    QStringList triggered;          // task ids, in order
    QStringList deleted;            // procedure-set ids
    QList<QThread *> threads;       // thread of each emission
    QStringList order;              // "trigger:<task>" and "delete:<set>"

    void watch(TOV::Scheduler *scheduler)
    {
        QObject::connect(scheduler, &TOV::Scheduler::signalDeleteProcedureSet, scheduler,
                         [this](const QString &id) { record(QStringLiteral("delete"), id); },
                         Qt::DirectConnection);
    }
    void watch(TOV::ScheduleEventObject *eventObject)
    {
        QObject::connect(eventObject, &TOV::ScheduleEventObject::triggerProcedureSet,
                         eventObject,
                         [this](const QString &id) { record(QStringLiteral("trigger"), id); },
                         Qt::DirectConnection);
    }
    void record(const QString &kind, const QString &id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        (kind == QLatin1String("trigger") ? triggered : deleted) << id;
        threads << QThread::currentThread();
        order << kind + QLatin1Char(':') + id;
    }
    QStringList orderCopy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size();
    }
};

// Runs a function on the thread of an object and waits for it.
class ThreadRunner : public QObject
{
    Q_OBJECT
public:
    void run(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_job = std::move(job);
        }
        QMetaObject::invokeMethod(this, "execute", Qt::BlockingQueuedConnection);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_job = nullptr;
    }

private slots:
    void execute()
    {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            job = m_job;
        }
        job();
        std::lock_guard<std::mutex> lock(m_mutex);
    }

private:
    std::mutex m_mutex;
    std::function<void()> m_job;
};

} // namespace

class SchedulerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void neverFiresOnTheManagersThread();
    void pastTimesFireAtOnceAndEndTheTimeline();
    void farTimeIsArmedInBoundedChunks();
    void refusedSchedules();
    void removeAndClearEmitNothing();
    void addingATaskAgainReplacesIt();
};

void SchedulerTest::initTestCase()
{
    TovLogTail::setup(QStringLiteral("SchedulerTest_tov.log"));
}

void SchedulerTest::cleanup()
{
    TOV::TimeTrigger::setMaxChunkMs(60 * 1000);
}

void SchedulerTest::neverFiresOnTheManagersThread()
{
    // Short chunks: the wait of about 3 s is re-armed several times.
    TOV::TimeTrigger::setMaxChunkMs(400);

    QThread managerThread;
    // Created and initialised on this (the host's) thread, used on the manager's.
    auto *scheduler = new TOV::Scheduler;
    scheduler->init();
    scheduler->moveToThread(&managerThread);
    ThreadRunner onManager;
    onManager.moveToThread(&managerThread);
    managerThread.start();

    Recorder recorder;
    recorder.watch(scheduler);
    QElapsedTimer clock;
    int maxInterval = -1;
    onManager.run([&] {
        MsgScheduledTask kept = makeTask("task-1", "{set-as-received}");
        kept.mutable_msgschedule()->set_repeat(MsgSchedule::NEVER);
        TOV::ScheduleEventObject *e = scheduler->addSchedule(&kept);
        QVERIFY(e);
        recorder.watch(e);
        maxInterval = scheduler->worker()->armedInterval("task-1");

        // Removed before it fires: never heard of again.
        MsgScheduledTask removed = makeTask("task-2", "{other}");
        removed.mutable_msgschedule()->set_repeat(MsgSchedule::NEVER);
        TOV::ScheduleEventObject *e2 = scheduler->addSchedule(&removed);
        QVERIFY(e2);
        recorder.watch(e2);
        QVERIFY(scheduler->removeSchedule("task-2"));
        QVERIFY(!scheduler->removeSchedule("task-2"));
        clock.start();
    });
    QVERIFY(maxInterval > 0 && maxInterval <= 400);

    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 2, 10000);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(recorder.orderCopy(),
             QStringList({"trigger:task-1", "delete:{set-as-received}"}));
    QVERIFY2(elapsed >= 1500, qPrintable(QString::number(elapsed)));
    for (QThread *t : recorder.threads)
        QCOMPARE(t, &managerThread);

    onManager.run([&] {
        QVERIFY(!scheduler->isScheduled("task-1"));
        QCOMPARE(scheduler->worker()->armedDueMsecs("task-1"), qint64(-1));
        delete scheduler;
    });
    // Nothing late from the removed task.
    QTest::qWait(200);
    QCOMPARE(recorder.count(), 2);
    managerThread.quit();
    managerThread.wait();
}

void SchedulerTest::pastTimesFireAtOnceAndEndTheTimeline()
{
    // The timeline is computed from a "now" two days back, so its times lie
    // in the past of the real clock, as after a sleep of the machine: they
    // fire one after the other at once, and the schedule does not stall.
    TOV::Scheduler scheduler;
    scheduler.init();
    const QDateTime fakeNow(QDate(2024, 3, 6), QTime(10, 0));
    scheduler.worker()->setClock([fakeNow] { return fakeNow; });
    Recorder recorder;
    recorder.watch(&scheduler);

    MsgScheduledTask task = makeTask("daily", "{daily-set}");
    MsgSchedule *s = task.mutable_msgschedule();
    s->set_repeat(MsgSchedule::WEEKLY);
    s->set_time("11:00");
    s->add_day(MsgSchedule::WEDNESDAY);
    s->add_day(MsgSchedule::WEDNESDAY);   // listed twice: fires twice
    s->add_day(MsgSchedule::THURSDAY);
    s->set_finish(static_cast<quint32>(fakeNow.addDays(2).toSecsSinceEpoch()));
    TOV::ScheduleEventObject *e = scheduler.addSchedule(&task);
    QVERIFY(e);
    recorder.watch(e);
    QPointer<TOV::ScheduleEventObject> watched(e);
    QCOMPARE(scheduler.worker()->waitingTimes("daily"), 2);

    QTRY_COMPARE(recorder.count(), 4);
    QCOMPARE(recorder.orderCopy(), QStringList({"trigger:daily", "trigger:daily",
                                                "trigger:daily", "delete:{daily-set}"}));
    // The event object is gone with the end of its timeline.
    QVERIFY(watched.isNull());
    QVERIFY(!scheduler.isScheduled("daily"));
}

void SchedulerTest::farTimeIsArmedInBoundedChunks()
{
    TOV::Scheduler scheduler;
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime due(now.date().addDays(40), QTime(12, 0));

    MsgScheduledTask task = makeTask("far", "{far-set}");
    MsgSchedule *s = task.mutable_msgschedule();
    s->set_repeat(MsgSchedule::NEVER);
    s->set_start(static_cast<quint32>(QDateTime(due.date(), QTime(0, 0)).toSecsSinceEpoch()));
    s->set_time("12:00");
    QVERIFY(scheduler.addSchedule(&task));

    // 40 days are more than a 32-bit millisecond delay holds: the moment is
    // kept in 64 bits and only one chunk is armed.
    QCOMPARE(scheduler.worker()->armedDueMsecs("far"), due.toMSecsSinceEpoch());
    QCOMPARE(scheduler.worker()->armedInterval("far"), TOV::TimeTrigger::maxChunkMs());

    MsgScheduledTask monthly = makeTask("monthly", "{m}");
    monthly.mutable_msgschedule()->set_repeat(MsgSchedule::MONTHLY);
    monthly.mutable_msgschedule()->add_dayofmonth(MsgSchedule::DAY_LAST);
    QVERIFY(scheduler.addSchedule(&monthly));
    QVERIFY(scheduler.worker()->armedInterval("monthly") > 0);
    QVERIFY(scheduler.worker()->armedInterval("monthly") <= TOV::TimeTrigger::maxChunkMs());

    QVERIFY(scheduler.removeSchedule("far"));
    QCOMPARE(scheduler.worker()->armedDueMsecs("far"), qint64(-1));
}

void SchedulerTest::refusedSchedules()
{
    TOV::Scheduler scheduler;
    Recorder recorder;
    recorder.watch(&scheduler);

    const QString refused = QStringLiteral("there is no valid timeline to be scheduled");
    const QString noRepeat = QStringLiteral("Missing repeat value for MsgSchedule");
    const QString badRepeat = QStringLiteral("invalid repeat value in MsgSchedule");

    // No schedule at all: an empty one is placed into the task and refused.
    TovLogTail log;
    MsgScheduledTask none = makeTask("none", "{s}");
    QVERIFY(!scheduler.addSchedule(&none));
    QVERIFY(none.has_msgschedule());
    QVERIFY(!scheduler.isScheduled("none"));
    QCOMPARE(log.count(noRepeat), 1);
    QCOMPARE(log.count(refused), 1);
    QVERIFY(log.text().indexOf(noRepeat) < log.text().indexOf(refused));

    log = TovLogTail();
    MsgScheduledTask unknown = makeTask("unknown", "{s}");
    unknown.mutable_msgschedule()->set_repeat(MsgSchedule::REPEAT_UNKNOWN);
    QVERIFY(!scheduler.addSchedule(&unknown));
    QCOMPARE(log.count(badRepeat), 1);
    QCOMPARE(log.count(refused), 1);
    QVERIFY(log.text().indexOf(badRepeat) < log.text().indexOf(refused));

    // Nothing ahead: the general line only.
    log = TovLogTail();
    MsgScheduledTask past = makeTask("past", "{s}");
    past.mutable_msgschedule()->set_repeat(MsgSchedule::NEVER);
    past.mutable_msgschedule()->set_start(1000);
    past.mutable_msgschedule()->set_finish(2000);
    QVERIFY(!scheduler.addSchedule(&past));
    QCOMPARE(log.count(refused), 1);
    QCOMPARE(log.count(noRepeat) + log.count(badRepeat), 0);

    QVERIFY(!scheduler.addSchedule(nullptr));
    QVERIFY(!scheduler.removeSchedule("none"));
    QCOMPARE(recorder.count(), 0);
}

void SchedulerTest::removeAndClearEmitNothing()
{
    TOV::Scheduler scheduler;
    const QDateTime fakeNow(QDate(2024, 3, 6), QTime(10, 0));
    scheduler.worker();   // not created before init or the first add
    Recorder recorder;
    recorder.watch(&scheduler);

    QList<QPointer<TOV::ScheduleEventObject>> objects;
    for (const char *id : {"a", "b", "c"}) {
        MsgScheduledTask task = makeTask(id, QString("{%1}").arg(id));
        task.mutable_msgschedule()->set_repeat(MsgSchedule::DAILY);
        TOV::ScheduleEventObject *e = scheduler.addSchedule(&task);
        QVERIFY(e);
        recorder.watch(e);
        objects << e;
    }
    // Past times of a fourth task would fire at the next event-loop pass.
    scheduler.worker()->setClock([fakeNow] { return fakeNow; });
    MsgScheduledTask past = makeTask("d", "{d}");
    past.mutable_msgschedule()->set_repeat(MsgSchedule::DAILY);
    past.mutable_msgschedule()->set_finish(
        static_cast<quint32>(fakeNow.addDays(3).toSecsSinceEpoch()));
    TOV::ScheduleEventObject *e = scheduler.addSchedule(&past);
    QVERIFY(e);
    recorder.watch(e);

    QVERIFY(scheduler.removeSchedule("b"));
    QVERIFY(objects.at(1).isNull());
    scheduler.clear();
    for (const auto &o : objects)
        QVERIFY(o.isNull());
    QTest::qWait(100);
    QCOMPARE(recorder.count(), 0);
    for (const char *id : {"a", "b", "c", "d"})
        QVERIFY(!scheduler.isScheduled(id));
}

void SchedulerTest::addingATaskAgainReplacesIt()
{
    TOV::Scheduler scheduler;
    scheduler.init();
    const QDateTime fakeNow(QDate(2024, 3, 6), QTime(10, 0));
    Recorder recorder;
    recorder.watch(&scheduler);

    MsgScheduledTask first = makeTask("t", "{first}");
    first.mutable_msgschedule()->set_repeat(MsgSchedule::DAILY);
    QPointer<TOV::ScheduleEventObject> old = scheduler.addSchedule(&first);
    QVERIFY(old);
    recorder.watch(old);

    // The second one has one past time: it fires at once and ends.
    scheduler.worker()->setClock([fakeNow] { return fakeNow; });
    MsgScheduledTask second = makeTask("t", "{second}");
    second.mutable_msgschedule()->set_repeat(MsgSchedule::NEVER);
    second.mutable_msgschedule()->set_time("11:00");
    TOV::ScheduleEventObject *e = scheduler.addSchedule(&second);
    QVERIFY(e);
    QVERIFY(old.isNull());
    recorder.watch(e);
    QTRY_COMPARE(recorder.count(), 2);
    QCOMPARE(recorder.orderCopy(), QStringList({"trigger:t", "delete:{second}"}));
}

QTEST_GUILESS_MAIN(SchedulerTest)
#include "schedulertest.moc"
