// The processor-load monitor's worker, driven tick by tick against a
// scripted /proc/stat.

#include "loadgaugeworker.h"
#include "monitortestsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace TovProtoMessage;
using TOV::LoadGaugeWorker;

namespace {

// A /proc/stat whose counters advance by 1000 jiffies per step, busy for the
// given share of them.
class ScriptedStat
{
public:
    // Writing the file at construction gives the worker a first sample with both counters at 1000.
    // Each test's init() builds a new ScriptedStat, so this also restores the file after the "no
    // counters" row of initCodes deletes it.
    explicit ScriptedStat(const QString &root) : m_path(root + QStringLiteral("/stat")) { write(); }

    // The next sample reads load percent (in tenths, so 49.5 % is 495).
    void next(int loadTenths)
    {
        // Every step adds exactly 1000 jiffies, split between busy and idle. The load between two
        // samples is therefore loadTenths/1000. For example, next(495) adds 495 busy and 505 idle,
        // which is 49.5 %.
        m_busy += quint64(loadTenths);
        m_idle += quint64(1000 - loadTenths);
        write();
    }

private:
    void write()
    {
        QFile file(m_path);
        // Truncate makes each sample replace the previous line instead of appending a second "cpu"
        // line.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write the scripted stat file");
        // Only the aggregate "cpu" line is written, with user time in the first field and idle
        // time in the fourth. Every other field is zero, so busy time is user time alone.
        file.write(QStringLiteral("cpu  %1 0 0 %2 0 0 0 0 0 0\n").arg(m_busy).arg(m_idle).toLatin1());
    }

    QString m_path;
    // Both counters start at 1000, so even the first sample has a non-zero total.
    quint64 m_busy = 1000;
    quint64 m_idle = 1000;
};

// Builds the CPU monitor "cpu-1". The tests show that duration is in seconds, while each tick adds
// interval milliseconds to the accumulated true time. Duration 10 at interval 1000 therefore needs
// ten true ticks.
MsgMonitor loadMonitor(int relation, quint32 threshold, quint32 duration, quint32 interval = 1000)
{
    MsgMonitor monitor = MonitorTest::monitor(CPU_Monitor, "cpu-1");
    MsgMonitorRule *rule = monitor.mutable_msgmonitorrule();
    rule->set_interval(interval);
    MsgLoadGaugeRule *load = rule->mutable_msgloadgaugerule();
    load->set_threshold(threshold);
    load->set_duration(duration);
    // The relation int is cast without a range check, so rows can pass unknown values such as 9 or
    // 0.
    load->set_relationalcondition(TovRelationalOperator(relation));
    return monitor;
}

} // namespace

class LoadGaugeTest : public QObject
{
    Q_OBJECT

private:
    // Its path is exported as AGENT_PROC_ROOT, so the worker reads the scripted file root/stat.
    QTemporaryDir m_root;
    std::unique_ptr<ScriptedStat> m_stat;
    std::unique_ptr<LoadGaugeWorker> m_worker;
    EventRecorder m_recorder;

    // Resetting the unique_ptr destroys the previous worker, and clearing the recorder makes event
    // counts start from zero for each new worker.
    void makeWorker(MsgMonitor monitor)
    {
        m_worker.reset(new LoadGaugeWorker);
        m_recorder.clear();
        // The worker is created in the test's thread, so these auto connections are direct. Events
        // and readings are recorded inside slotTimeOut and can be checked right after tick().
        connect(m_worker.get(), &TOV::MonitorWorker::signalEvent, &m_recorder, &EventRecorder::takeEvent);
        connect(m_worker.get(), &TOV::MonitorWorker::signalMonitorData, &m_recorder,
                &EventRecorder::takeReading);
        m_worker->setMonitor(&monitor);
    }

    // One tick that reads the given load (in tenths of a percent).
    void tick(int loadTenths)
    {
        // The file is advanced before the timeout, so each tick measures exactly one 1000-jiffy
        // step.
        m_stat->next(loadTenths);
        m_worker->slotTimeOut();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // This must be set before any worker exists, because every worker in this file reads its
        // counters under this root.
        qputenv("AGENT_PROC_ROOT", m_root.path().toLocal8Bit());
        LogCapture::instance();
    }

    void init() { m_stat.reset(new ScriptedStat(m_root.path())); }

    // shape selects which part of the monitor is removed: 0 none, 1 the monitor rule, 2 the load
    // rule, 3 the stat file, 4 the running type. A missing running type is only logged and still
    // yields code 0.
    void initCodes_data()
    {
        QTest::addColumn<int>("shape");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("logged");
        QTest::newRow("ready") << 0 << 0 << QString();
        QTest::newRow("no monitor rule") << 1 << 11 << "Monitor rule could not found.";
        QTest::newRow("no load rule") << 2 << 12 << "Cpu monitor rule could not found.";
        QTest::newRow("no counters") << 3 << 13 << "Cpu load instance could not be initialized.";
        QTest::newRow("no running type") << 4 << 0
            << "Monitor rule does not have a running type variable, default type will be used.";
    }

    void initCodes()
    {
        QFETCH(int, shape);
        QFETCH(int, code);
        QFETCH(QString, logged);
        MsgMonitor monitor = loadMonitor(OP_EQUALS_TO, 50, 1);
        if (shape == 1)
            monitor.clear_msgmonitorrule();
        if (shape == 2)
            monitor.mutable_msgmonitorrule()->clear_msgloadgaugerule();
        if (shape == 3)
            QFile::remove(m_root.filePath(QStringLiteral("stat")));
        if (shape == 4)
            monitor.mutable_msgmonitorrule()->clear_runningtype();
        makeWorker(monitor);
        // Cleared after makeWorker, so only lines written by init() are searched.
        LogCapture::instance().clear();
        QCOMPARE(int(m_worker->init()), code);
        QCOMPARE(m_worker->isReady(), code == 0);
        if (!logged.isEmpty())
            QVERIFY2(LogCapture::instance().contains(logged), qPrintable(LogCapture::instance().text()));
        if (code == 0) {
            // With no running type set, the worker is not real-time, and the interval is the 1000
            // ms that loadMonitor sets.
            QCOMPARE(m_worker->isRealTime(), false);
            QCOMPARE(m_worker->interval(), 1000u);
        }
    }

    // The count starts again after a tick at another value, and the event
    // text carries the rounded usage.
    void equalsForDuration()
    {
        // Duration 10 s at a 1000 ms interval means the tenth consecutive true tick turns the
        // monitor ON.
        makeWorker(loadMonitor(OP_EQUALS_TO, 50, 10));
        QCOMPARE(int(m_worker->init()), 0);
        for (int i = 0; i < 5; ++i)
            tick(500);
        // After five true ticks the sum is 5000 ms. A single false tick resets it to 0 rather than
        // pausing it.
        tick(494); // 49.4 % rounds to 49: the count starts again
        QCOMPARE(m_worker->accumulatedTrueTime(), 0u);
        // The ticks alternate 495 and 500, and both round to 50. Nine ticks give 9000 ms, below
        // the 10000 ms needed, so no event yet.
        for (int i = 0; i < 9; ++i)
            tick(i % 2 ? 500 : 495); // 49.5 % rounds to 50
        QCOMPARE(m_recorder.count(), 0);
        QCOMPARE(m_worker->accumulatedTrueTime(), 9000u);
        tick(500); // the tenth in a row
        QCOMPARE(m_recorder.count(), 1);
        const MsgMonitorEvent &on = m_recorder.last();
        QCOMPARE(on.status(), STATUS_ON);
        QCOMPARE(on.plugintype(), CPU_Monitor);
        QCOMPARE(on.monitorid(), std::string("cpu-1"));
        QVERIFY(on.monitordata().has_msgloadgaugedata());
        QCOMPARE(MonitorTest::eventText(on), QStringLiteral("Threshold is EQUALS TO 50 % - Usage is 50 %"));
        QVERIFY(on.has_eventtime() && on.eventtime().eventtime().size() == 23);

        tick(500); // still true: no second event, the sum keeps growing
        QCOMPARE(m_recorder.count(), 1);
        // The sum keeps growing past the duration: 11 true ticks give 11000 ms.
        QCOMPARE(m_worker->accumulatedTrueTime(), 11000u);

        // The first false tick after ON emits one OFF event carrying the current usage.
        tick(700);
        QCOMPARE(m_recorder.count(), 2);
        QCOMPARE(m_recorder.last().status(), STATUS_OFF);
        QCOMPARE(MonitorTest::eventText(m_recorder.last()),
                 QStringLiteral("Threshold is EQUALS TO 50 % - Usage is 70 %"));
        tick(700); // OFF stays OFF without an event
        QCOMPARE(m_recorder.count(), 2);
        // A false tick leaves the sum at 0, while the state stays OFF without a new event.
        QCOMPARE(m_worker->accumulatedTrueTime(), 0u);
    }

    // relation values as the row names show: 2 greater, 3 less, 4 greater or equal, 5 less or
    // equal; 9 and 0 match nothing. The comparisons use rounded usage against threshold 40. 394
    // rounds to 39, which is less. 404 rounds to 40, which is not less. 395 rounds to 40, which is
    // greater or equal. 405 rounds to 41, which is not less or equal.
    void operators_data()
    {
        QTest::addColumn<int>("relation");
        QTest::addColumn<int>("loadTenths");
        QTest::addColumn<bool>("on");
        QTest::addColumn<QString>("text");
        QTest::newRow("greater, above") << 2 << 411 << true << "Threshold is GREATER THAN 40 % - Usage is 41 %";
        QTest::newRow("greater, equal") << 2 << 400 << false << QString();
        QTest::newRow("less, below") << 3 << 394 << true << "Threshold is LESS THAN 40 % - Usage is 39 %";
        QTest::newRow("less, equal") << 3 << 404 << false << QString();
        QTest::newRow("greater or equal, equal") << 4 << 395 << true
            << "Threshold is GREATER THAN OR EQUAL TO 40 % - Usage is 40 %";
        QTest::newRow("greater or equal, below") << 4 << 394 << false << QString();
        QTest::newRow("less or equal, equal") << 5 << 404 << true
            << "Threshold is LESS THAN OR EQUAL TO 40 % - Usage is 40 %";
        QTest::newRow("less or equal, above") << 5 << 405 << false << QString();
        QTest::newRow("unknown operator") << 9 << 400 << false << QString();
        QTest::newRow("no operator") << 0 << 400 << false << QString();
    }

    // Duration 0: the first true tick turns the monitor ON.
    void operators()
    {
        QFETCH(int, relation);
        QFETCH(int, loadTenths);
        QFETCH(bool, on);
        QFETCH(QString, text);
        makeWorker(loadMonitor(relation, 40, 0));
        QCOMPARE(int(m_worker->init()), 0);
        tick(loadTenths);
        QCOMPARE(m_recorder.count(), on ? 1 : 0);
        if (on)
            QCOMPARE(MonitorTest::eventText(m_recorder.last()), text);
    }

    void realTimeReportsReadingsOnly()
    {
        // In real-time mode the threshold is cleared and only readings are expected. Format 'g'
        // drops trailing zeros: 123 tenths gives 12.3, 70 gives 7 and 1000 gives 100.
        MsgMonitor monitor = loadMonitor(OP_GREATER_THAN_OR_EQUAL_TO, 0, 0);
        monitor.mutable_msgmonitorrule()->set_runningtype(RUN_REALTIME);
        monitor.mutable_msgmonitorrule()->mutable_msgloadgaugerule()->clear_threshold();
        makeWorker(monitor);
        QCOMPARE(int(m_worker->init()), 0);
        QVERIFY(m_worker->isRealTime());
        tick(123);
        tick(70);
        tick(1000);
        QCOMPARE(m_recorder.count(), 0);
        QCOMPARE(m_recorder.readings,
                 QStringList({"LoadGauge - Usage: 12.3", "LoadGauge - Usage: 7", "LoadGauge - Usage: 100"}));
    }

    // Only the 'g', 6-digit formatting is checked here, because 1000-jiffy steps can produce
    // nothing finer than tenths.
    void readingWithSixDigits()
    {
        // 1/3 busy: 33.3333 with six significant digits.
        QCOMPARE(QStringLiteral("LoadGauge - Usage: %1").arg(100.0 / 3.0, 0, 'g', 6),
                 QStringLiteral("LoadGauge - Usage: 33.3333"));
    }

    // Failed ticks neither reset nor advance the accumulated time. The final tick(900) still
    // reaches 2000 ms against duration 2 and turns ON. That tick measures 900 of 1000 jiffies,
    // since the failed reads left the file unchanged.
    void failedTicksChangeNothing()
    {
        MsgMonitor monitor = loadMonitor(OP_GREATER_THAN, 10, 2);
        makeWorker(monitor);
        LogCapture::instance().clear();
        m_worker->slotTimeOut(); // before init
        QVERIFY(LogCapture::instance().contains("Monitor is not initialized correctly."));

        QCOMPARE(int(m_worker->init()), 0);
        tick(900);
        QCOMPARE(m_worker->accumulatedTrueTime(), 1000u);
        LogCapture::instance().clear();
        // With no step written, the busy and idle deltas are both zero, so no load value can be
        // formed.
        m_worker->slotTimeOut(); // the counters did not move: no reading
        QVERIFY(LogCapture::instance().contains("Cpu load value failed."));
        QVERIFY(LogCapture::instance().contains("PdhGetFormattedCounterValue failed. Error is "));
        QCOMPARE(m_worker->accumulatedTrueTime(), 1000u);

        // The counters cannot be read: no reading either.
        const QString stat = m_root.filePath(QStringLiteral("stat"));
        QVERIFY(QFile::rename(stat, stat + QStringLiteral(".away")));
        LogCapture::instance().clear();
        m_worker->slotTimeOut();
        QVERIFY(QFile::rename(stat + QStringLiteral(".away"), stat));
        QVERIFY(LogCapture::instance().contains("PdhCollectQueryData failed. Error is "));
        QVERIFY(LogCapture::instance().contains("Cpu load value failed."));
        QCOMPARE(m_worker->accumulatedTrueTime(), 1000u);
        QCOMPARE(m_recorder.count(), 0);

        tick(900);
        QCOMPARE(m_recorder.count(), 1);
    }

    // init() still succeeds without a duration. The missing setting is only found at the first
    // tick, which logs, emits nothing and leaves the sum at 0.
    void missingThresholdOrDuration()
    {
        MsgMonitor monitor = loadMonitor(OP_GREATER_THAN, 10, 0);
        monitor.mutable_msgmonitorrule()->mutable_msgloadgaugerule()->clear_duration();
        makeWorker(monitor);
        QCOMPARE(int(m_worker->init()), 0);
        LogCapture::instance().clear();
        tick(900);
        QVERIFY(LogCapture::instance().contains("Cpu monitor rule setting is missing."));
        QCOMPARE(m_recorder.count(), 0);
        QCOMPARE(m_worker->accumulatedTrueTime(), 0u);
    }

    // Durations whose milliseconds pass 32 bits count correctly: the
    // monitor does not turn ON early.
    void longDuration()
    {
        // 5,000,000 s is 5e9 ms, above 2^32. A 32-bit product would wrap to 705032704, which the
        // first 2147483647 ms tick would already pass.
        const quint32 duration = 5000000; // 57.9 days, 5e9 ms
        makeWorker(loadMonitor(OP_GREATER_THAN, 10, duration, 0x7fffffff));
        QCOMPARE(int(m_worker->init()), 0);
        tick(900);
        tick(900);
        QCOMPARE(m_recorder.count(), 0);
        // Two ticks give 4294967294 ms, still below 5e9. The third gives 6442450941, which no
        // longer fits in 32 bits.
        QCOMPARE(m_worker->accumulatedTrueTime(), 2ull * 0x7fffffff);
        tick(900); // 6.4e9 ms >= 5e9 ms
        QCOMPARE(m_recorder.count(), 1);
        QCOMPARE(m_recorder.last().status(), STATUS_ON);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(LoadGaugeTest)
#include "loadgaugetest.moc"
