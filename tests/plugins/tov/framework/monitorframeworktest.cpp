// The monitor plug-in framework in this process: the factory's table, the
// kept monitor copy, the event of a state change and the worker's thread
// and timer, with the tick-counting test worker.

#include "framegaugeworker.h"
#include "monitorfactory.h"
#include "monitorplugin.h"
#include "monitortestsupport.h"

#include <QRegularExpression>
#include <QtTest>

using namespace TovProtoMessage;
using TOV::FrameGaugeWorker;
using Plugin = TOV::MonitorPlugin<FrameGaugeWorker>;

namespace {

// A RAM_Monitor with id "tick-1". A negative interval leaves the rule without one, so the worker
// keeps its default.
MsgMonitor tickMonitor(qint64 interval)
{
    MsgMonitor monitor = MonitorTest::monitor(RAM_Monitor, "tick-1");
    if (interval >= 0)
        monitor.mutable_msgmonitorrule()->set_interval(quint32(interval));
    return monitor;
}

} // namespace

class MonitorFrameworkTest : public QObject
{
    Q_OBJECT

private:
    // A plug-in in the order the host drives it, its readings recorded.
    std::unique_ptr<Plugin> makePlugin(const MsgMonitor &monitor, EventRecorder *recorder)
    {
        std::unique_ptr<Plugin> plugin(new Plugin("FrameGauge", "1.0.0", RAM_Monitor));
        plugin->setMonitorId(QString::fromStdString(monitor.monitorid()));
        // The worker is connected first, then given a monitor, then initialised.
        plugin->connectWorker();
        // setMonitor gets a local copy that ends with this call. The worker keeps its own copy, as
        // keepsItsOwnMonitorCopy checks.
        MsgMonitor copy = monitor;
        plugin->setMonitor(&copy);
        // Returns null when init fails; callers test for this with QVERIFY.
        if (plugin->init() != TOV::TOV_SUCCESS)
            return nullptr;
        // The recorder is connected only after init.
        connect(plugin.get(), &TOV::MonitorPluginInterface::signalEvent, recorder, &EventRecorder::takeEvent);
        connect(plugin.get(), &TOV::MonitorPluginInterface::signalMonitorData, recorder,
                &EventRecorder::takeReading);
        return plugin;
    }

private slots:
    void factoryKeepsPluginsByTheirOwnId()
    {
        TOV::MonitorFactory<Plugin> factory;
        // Two plug-ins with the same name, version and type still get distinct, non-empty ids.
        QSharedPointer<Plugin> first = factory.create("FrameGauge", "1.0.0", RAM_Monitor);
        QSharedPointer<Plugin> second = factory.create("FrameGauge", "1.0.0", RAM_Monitor);
        QVERIFY(first->getId() != second->getId());
        QVERIFY(!first->getId().isEmpty());
        QCOMPARE(factory.count(), 2);
        QCOMPARE(first->name(), QStringLiteral("FrameGauge"));
        QCOMPARE(first->version(), QStringLiteral("1.0.0"));
        QCOMPARE(first->type(), int(RAM_Monitor));
        first->setMonitorId("m-1"); // the monitor id is not the key
        // find looks a plug-in up by its getId.
        QCOMPARE(factory.find(first->getId()), first.data());

        QPointer<FrameGaugeWorker> firstWorker = first->worker();
        Plugin *released = first.data();
        // The test's reference goes first, so release drops the last one. The plug-in is then
        // destroyed, and its worker with it.
        first.reset();
        factory.release(released);
        QCOMPARE(factory.count(), 1);
        QVERIFY(firstWorker.isNull()); // the last reference went: plug-in and worker gone
        QCOMPARE(second->name(), QStringLiteral("FrameGauge"));

        // Unknown, foreign and null pointers are left alone.
        Plugin stranger("FrameGauge", "1.0.0", RAM_Monitor);
        factory.release(&stranger);
        factory.release(nullptr);
        QCOMPARE(factory.count(), 1);
    }

    // Destroying the factory destroys the plug-ins still in it and ends
    // their running threads.
    void factoryDestructionEndsRunningPlugins()
    {
        QPointer<FrameGaugeWorker> worker;
        EventRecorder recorder;
        {
            TOV::MonitorFactory<Plugin> factory;
            QSharedPointer<Plugin> plugin = factory.create("FrameGauge", "1.0.0", RAM_Monitor);
            connect(plugin.data(), &TOV::MonitorPluginInterface::signalMonitorData, &recorder,
                    &EventRecorder::takeReading);
            connect(plugin.data(), &TOV::MonitorPluginInterface::signalEvent, &recorder,
                    &EventRecorder::takeEvent);
            // At 60000 ms, the only measurement during this test is the one made at start.
            MsgMonitor monitor = tickMonitor(60000);
            plugin->connectWorker();
            plugin->setMonitor(&monitor);
            QCOMPARE(int(plugin->init()), 0);
            plugin->start();
            // Waits for the worker's first tick to arrive from its thread.
            QTRY_COMPARE(recorder.count(), 1);
            worker = plugin->worker();
            QVERIFY(plugin->thread()->isRunning());
        }
        // At the closing brace the test's shared pointer and the factory both end. The worker is
        // gone, even though its thread was running.
        QVERIFY(worker.isNull());
    }

    void keepsItsOwnMonitorCopy()
    {
        FrameGaugeWorker worker;
        MsgMonitor monitor = tickMonitor(5);
        worker.setMonitor(&monitor);
        // Changes made to the caller's message after setMonitor do not reach the worker. Its copy
        // still has the id and the rule, so init succeeds with interval 5.
        monitor.set_monitorid("changed");
        monitor.clear_msgmonitorrule();
        QCOMPARE(worker.monitor()->monitorid(), std::string("tick-1"));
        QCOMPARE(int(worker.init()), 0);
        QCOMPARE(worker.interval(), 5u);

        MsgMonitorEvent notAMonitor;
        // A message of another type, or null, leaves the worker with no monitor.
        worker.setMonitor(&notAMonitor);
        QVERIFY(worker.monitor() == nullptr);
        worker.setMonitor(nullptr);
        QVERIFY(worker.monitor() == nullptr);
    }

    // The running type as every monitor but two reads it: only the two
    // named values change the real-time flag.
    void runningType_data()
    {
        QTest::addColumn<int>("runningType"); // -1: none
        QTest::addColumn<bool>("fromClear");
        QTest::addColumn<bool>("fromSet");
        // A fresh worker is real-time only for RUN_REALTIME. A worker that is already real-time
        // loses it only for RUN_MONITOR, so a missing or unknown type keeps the earlier value.
        QTest::newRow("none") << -1 << false << true;
        QTest::newRow("unknown") << int(RUN_UNKNOWN) << false << true;
        QTest::newRow("monitor") << int(RUN_MONITOR) << false << false;
        QTest::newRow("real time") << int(RUN_REALTIME) << true << true;
    }

    void runningType()
    {
        QFETCH(int, runningType);
        QFETCH(bool, fromClear);
        QFETCH(bool, fromSet);
        MsgMonitor monitor = tickMonitor(5);
        if (runningType < 0)
            monitor.mutable_msgmonitorrule()->clear_runningtype();
        else
            monitor.mutable_msgmonitorrule()->set_runningtype(TovMonitorRunningType(runningType));
        MsgMonitor realTime = tickMonitor(5);
        realTime.mutable_msgmonitorrule()->set_runningtype(RUN_REALTIME);

        FrameGaugeWorker cleared;
        cleared.setMonitor(&monitor);
        QCOMPARE(int(cleared.init()), 0);
        QCOMPARE(cleared.isRealTime(), fromClear);

        FrameGaugeWorker set;
        set.setMonitor(&realTime);
        QCOMPARE(int(set.init()), 0);
        QVERIFY(set.isRealTime());
        // A second init, on the same worker, with the second monitor.
        set.setMonitor(&monitor);
        QCOMPARE(int(set.init()), 0);
        QCOMPARE(set.isRealTime(), fromSet);
    }

    void eventOfAStateChange()
    {
        FrameGaugeWorker worker;
        EventRecorder recorder;
        connect(&worker, &TOV::MonitorWorker::signalEvent, &recorder, &EventRecorder::takeEvent);
        // Interval 0 and no thread: the tick is called directly.
        MsgMonitor monitor = tickMonitor(0);
        worker.setMonitor(&monitor);
        QCOMPARE(int(worker.init()), 0);
        // A worker starts OFF, so its first tick flips it ON.
        QCOMPARE(worker.status(), STATUS_OFF);

        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
        worker.slotTimeOut();
        QCOMPARE(recorder.count(), 1);
        const MsgMonitorEvent &event = recorder.last();
        QCOMPARE(event.plugintype(), RAM_Monitor);
        QCOMPARE(event.monitorid(), std::string("tick-1"));
        QCOMPARE(event.status(), STATUS_ON);
        QCOMPARE(worker.status(), STATUS_ON);
        QCOMPARE(MonitorTest::eventText(event), QStringLiteral("tick 1"));
        const QString time = QString::fromStdString(event.eventtime().eventtime());
        // The stamp is local time to the millisecond, with no zone; the zone is a field of its
        // own.
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$").match(time).hasMatch(),
                 qPrintable(time));
        const QDateTime stamped = QDateTime::fromString(time, "yyyy-MM-ddTHH:mm:ss.zzz");
        // Read back as local time, the stamp lies between just before the tick and now.
        QVERIFY(stamped >= before && stamped <= QDateTime::currentDateTime());
        QVERIFY(!event.eventtime().timezone().empty());
    }

    void firstMeasurementAtStart()
    {
        EventRecorder recorder;
        // With 60000 ms no timer tick comes during the test, so each reading is the one made at
        // start.
        auto plugin = makePlugin(tickMonitor(60000), &recorder);
        QVERIFY(plugin);
        QCOMPARE(plugin->worker()->interval(), 60000u);
        plugin->start();
        QTRY_COMPARE(recorder.readings.size(), 1);
        QTRY_COMPARE(recorder.count(), 1); // the event crossed threads as a queued pointer
        QCOMPARE(recorder.last().status(), STATUS_ON);

        // Stop and start again: a fresh timer and one more measurement at once.
        QVERIFY(plugin->stop());
        // By the time stop returns, the thread has finished.
        QVERIFY(plugin->thread()->isFinished());
        plugin->start();
        QTRY_COMPARE(recorder.readings.size(), 2);
        // The count lives on in the same worker, so the second start reads tick 2.
        QCOMPARE(recorder.readings.last(), QStringLiteral("tick 2"));
        QVERIFY(plugin->stop());
        // 20 ms later nothing more has come, because the stopped timer does not fire.
        QTest::qWait(20);
        QCOMPARE(recorder.readings.size(), 2);
    }

    void intervalZeroNeverMeasures()
    {
        EventRecorder recorder;
        auto plugin = makePlugin(tickMonitor(0), &recorder);
        QVERIFY(plugin);
        // Interval 0 starts the thread but gives no first measurement and no timer: after 300 ms
        // there is no tick and no event.
        plugin->start();
        // Waits for the thread to run, so the 300 ms are counted only from then.
        QTRY_VERIFY(plugin->thread()->isRunning());
        QTest::qWait(300);
        QVERIFY(plugin->stop());
        QCOMPARE(plugin->worker()->ticks(), 0);
        QCOMPARE(recorder.count(), 0);
    }

    void defaultIntervalWithoutOne()
    {
        EventRecorder recorder;
        auto plugin = makePlugin(tickMonitor(-1), &recorder);
        QVERIFY(plugin);
        // With no interval in the rule, the worker keeps kDefaultInterval, which is 200.
        QCOMPARE(plugin->worker()->interval(), FrameGaugeWorker::kDefaultInterval);
        QElapsedTimer clock;
        clock.start();
        plugin->start();
        // Three readings mean two waits of 200 ms after the first one: at least 400 ms, less 20 ms
        // for timer slack, so 380.
        QTRY_COMPARE(recorder.readings.size(), 3);
        // The first tick at once, then one per 200 ms.
        QVERIFY(clock.elapsed() >= 2 * qint64(FrameGaugeWorker::kDefaultInterval) - 20);
        QVERIFY(plugin->stop());
        // Take every event still on its way before the plug-in goes.
        QTRY_COMPARE(recorder.count(), recorder.readings.size());
    }

    // A second plug-in runs on a thread of its own.
    void pluginsRunApart()
    {
        EventRecorder first, second;
        auto a = makePlugin(tickMonitor(60000), &first);
        auto b = makePlugin(tickMonitor(60000), &second);
        QVERIFY(a && b);
        QVERIFY(a->getId() != b->getId());
        // getMonitorId returns the id set from the monitor, tick-1 for both.
        QCOMPARE(a->getMonitorId(), QStringLiteral("tick-1"));
        a->start();
        QTRY_COMPARE(first.count(), 1);
        QCOMPARE(first.readings.size(), 1);
        // b was never started, so its recorder is empty.
        QCOMPARE(second.readings.size(), 0);
        // Each worker has a thread of its own, and neither is the test's thread.
        QVERIFY(a->worker()->thread() != b->worker()->thread());
        QVERIFY(a->worker()->thread() != QThread::currentThread());
        a->stop();
    }
};

// Runs the slots under a QCoreApplication without a GUI. Its event loop delivers the queued
// signals that QTRY_COMPARE waits on.
QTEST_GUILESS_MAIN(MonitorFrameworkTest)
#include "monitorframeworktest.moc"
