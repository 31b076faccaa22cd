// The process monitor's worker against a fixture /proc and against a real
// child process on this machine.

#include "monitorplugin.h"
#include "monitortestsupport.h"
#include "taskwatchworker.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace TovProtoMessage;
using TOV::TaskWatchWorker;

namespace {

MsgMonitor processMonitor(const QString &name, int status)
{
    // The process monitor gets the id "proc-1"; a negative status leaves processstatus unset,
    // which the "no status" row relies on.
    MsgMonitor monitor = MonitorTest::monitor(Process_Monitor, "proc-1");
    MsgTaskWatchRule *rule = monitor.mutable_msgmonitorrule()->mutable_msgtaskwatchrule();
    rule->set_processname(name.toStdString());
    if (status >= 0)
        rule->set_processstatus(MsgTaskWatchRule::TovProcessStatus(status));
    return monitor;
}

// A fixture /proc holding one process whose executable is exe.
void fixtureProcess(const QString &root, const QString &pid, const QString &exe)
{
    // The exe link may point to a path that does not exist: the fixture tests expect the process
    // name to come from the link's target, compared by its last path part only.
    QDir().mkpath(root + "/" + pid);
    QFile::link(exe, root + "/" + pid + "/exe");
}

} // namespace

class TaskWatchTest : public QObject
{
    Q_OBJECT

private:
    // Each test builds its worker through makeWorker, and cleanup destroys it.
    std::unique_ptr<TaskWatchWorker> m_worker;
    EventRecorder m_recorder;

    void makeWorker(const MsgMonitor &monitor)
    {
        // QCOMPARE inside this helper returns only from the helper on failure, so the calling test
        // goes on with whatever worker it has.
        QCOMPARE(int(MonitorTest::initWorker(m_worker, m_recorder, monitor)), 0);
    }

private slots:
    void initTestCase() { LogCapture::instance(); }
    void cleanup()
    {
        // Unsetting the variable sends later tests to the real /proc; the shared snapshot gets a
        // default clock back because monitorsShareOneSnapshot installs one that reads a local
        // variable of that test.
        qunsetenv("AGENT_PROC_ROOT");
        m_worker.reset();
        TOV::SharedProcessSnapshot::instance().setClock(TOV::SharedProcessSnapshot::Clock());
    }

    // First tick against a fixture list holding "notepad.exe".
    void firstTick_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text"); // empty: no event
        // Status 1 asks for "running" and 2 for "not running"; an event comes only when the
        // condition holds on the first tick, and names must match case and all, without a folder.
        QTest::newRow("up, running") << "notepad.exe" << 1
            << "Condition: notepad.exe is running - Status is running";
        QTest::newRow("down, absent") << "calc.exe" << 2
            << "Condition: calc.exe is not running - Status is not running";
        QTest::newRow("up, absent") << "calc.exe" << 1 << QString();
        QTest::newRow("down, running") << "notepad.exe" << 2 << QString();
        QTest::newRow("case differs") << "Notepad.exe" << 1 << QString();
        QTest::newRow("with folder") << "/opt/notepad.exe" << 1 << QString();
        QTest::newRow("no status") << "notepad.exe" << -1 << QString();
        QTest::newRow("unknown status") << "notepad.exe" << 0 << QString();
    }

    void firstTick()
    {
        QFETCH(QString, name);
        QFETCH(int, status);
        QFETCH(QString, text);
        QTemporaryDir root;
        fixtureProcess(root.path(), "42", "/opt/notepad.exe");
        qputenv("AGENT_PROC_ROOT", root.path().toLocal8Bit());
        makeWorker(processMonitor(name, status));
        m_worker->slotTimeOut();
        // An empty expected text means no event; otherwise the one event must be ON and carry this
        // monitor's type and id.
        QCOMPARE(m_recorder.count(), text.isEmpty() ? 0 : 1);
        if (!text.isEmpty()) {
            QCOMPARE(m_recorder.last().status(), STATUS_ON);
            QCOMPARE(m_recorder.last().plugintype(), Process_Monitor);
            QCOMPARE(m_recorder.last().monitorid(), std::string("proc-1"));
            QCOMPARE(MonitorTest::eventText(m_recorder.last()), text);
        }
    }

    // A list that cannot be read changes nothing: no "not running" alarm.
    void unreadableListSkipsTick()
    {
        QTemporaryDir root;
        fixtureProcess(root.path(), "42", "/opt/notepad.exe");
        qputenv("AGENT_PROC_ROOT", root.path().toLocal8Bit());
        makeWorker(processMonitor("notepad.exe", 2));
        // The process is there and the rule asks for not running, so the first tick sends nothing
        // and leaves the state OFF.
        m_worker->slotTimeOut();
        QCOMPARE(m_recorder.count(), 0);

        qputenv("AGENT_PROC_ROOT", QByteArray("/nonexistent/proc-root"));
        LogCapture::instance().clear();
        // Two ticks over an unreadable list still send no alarm, log the read failure and keep the
        // status at OFF.
        m_worker->slotTimeOut();
        m_worker->slotTimeOut();
        QCOMPARE(m_recorder.count(), 0);
        QVERIFY(LogCapture::instance().contains("Process list could not be read:"));
        QCOMPARE(m_worker->status(), STATUS_OFF);
    }

    // Process monitors share one snapshot of the list while it is younger
    // than the shortest interval of the live monitors, and each still finds
    // its own process in it; an older one is replaced at the next look.
    void monitorsShareOneSnapshot()
    {
        QTemporaryDir root;
        fixtureProcess(root.path(), "42", "/opt/alpha.exe");
        fixtureProcess(root.path(), "43", "/opt/beta.exe");
        qputenv("AGENT_PROC_ROOT", root.path().toLocal8Bit());
        TOV::SharedProcessSnapshot &shared = TOV::SharedProcessSnapshot::instance();
        qint64 now = 0;
        // The snapshot's clock now reads `now`, so its age is set by hand instead of by real time.
        shared.setClock([&now] { return now; });

        MsgMonitor alpha = processMonitor("alpha.exe", MsgTaskWatchRule::PROCESS_UP);
        alpha.mutable_msgmonitorrule()->set_interval(60000);
        MsgMonitor beta = processMonitor("beta.exe", MsgTaskWatchRule::PROCESS_UP);
        beta.mutable_msgmonitorrule()->set_interval(1000);
        std::unique_ptr<TaskWatchWorker> a, b;
        EventRecorder aEvents, bEvents;
        QCOMPARE(int(MonitorTest::initWorker(a, aEvents, alpha)), 0);
        QCOMPARE(int(MonitorTest::initWorker(b, bEvents, beta)), 0);

        const quint64 scans = shared.scanCount();
        a->slotTimeOut();
        b->slotTimeOut();
        // Both ticks within the same instant share one scan, and each monitor still finds its own
        // process in it.
        QCOMPARE(shared.scanCount(), scans + 1);
        QCOMPARE(aEvents.count(), 1);
        QCOMPARE(MonitorTest::eventText(aEvents.last()), QStringLiteral("Condition: alpha.exe is running - Status is running"));
        QCOMPARE(bEvents.count(), 1);
        QCOMPARE(MonitorTest::eventText(bEvents.last()), QStringLiteral("Condition: beta.exe is running - Status is running"));

        QVERIFY(QDir(root.filePath("42")).removeRecursively());
        // The shortest live interval is beta's 1000: at an age of 999 alpha still reads the old
        // snapshot and sees no change; at 1000 a new scan finds pid 42 gone and alpha reports OFF.
        now += 999;
        a->slotTimeOut();
        QCOMPARE(shared.scanCount(), scans + 1);
        QCOMPARE(aEvents.count(), 1);
        now += 1;
        a->slotTimeOut();
        QCOMPARE(shared.scanCount(), scans + 2);
        QCOMPARE(aEvents.count(), 2);
        QCOMPARE(aEvents.last().status(), STATUS_OFF);

        // With the one-second monitor gone, the minute one's interval holds.
        b.reset();
        // Without beta the shortest interval is 60000; the snapshot taken at 1000 is now 30000
        // old, so no new scan happens.
        now += 30000;
        a->slotTimeOut();
        QCOMPARE(shared.scanCount(), scans + 2);
    }

    // Monitors on threads of their own take their first looks at once and
    // together: one snapshot serves both.
    void monitorThreadsShareOneSnapshot()
    {
        QTemporaryDir root;
        fixtureProcess(root.path(), "42", "/opt/alpha.exe");
        fixtureProcess(root.path(), "43", "/opt/beta.exe");
        qputenv("AGENT_PROC_ROOT", root.path().toLocal8Bit());
        const quint64 scans = TOV::SharedProcessSnapshot::instance().scanCount();
        TOV::MonitorPlugin<TaskWatchWorker> first("TaskWatch", "1.0.0", Process_Monitor);
        TOV::MonitorPlugin<TaskWatchWorker> second("TaskWatch", "1.0.0", Process_Monitor);
        EventRecorder firstEvents, secondEvents;
        MsgMonitor alpha = processMonitor("alpha.exe", MsgTaskWatchRule::PROCESS_UP);
        alpha.mutable_msgmonitorrule()->set_interval(60000);
        MsgMonitor beta = processMonitor("beta.exe", MsgTaskWatchRule::PROCESS_UP);
        // Both monitors use a 60000 interval, so the snapshot from the first look stays fresh for
        // the second, and the scan count rises by one.
        beta.mutable_msgmonitorrule()->set_interval(60000);
        QCOMPARE(int(MonitorTest::initPlugin(first, "proc-a", alpha, firstEvents)), 0);
        QCOMPARE(int(MonitorTest::initPlugin(second, "proc-b", beta, secondEvents)), 0);
        first.start();
        second.start();
        QTRY_COMPARE(firstEvents.count(), 1);
        QTRY_COMPARE(secondEvents.count(), 1);
        QVERIFY(first.stop());
        QVERIFY(second.stop());
        QCOMPARE(MonitorTest::eventText(firstEvents.last()), QStringLiteral("Condition: alpha.exe is running - Status is running"));
        QCOMPARE(MonitorTest::eventText(secondEvents.last()), QStringLiteral("Condition: beta.exe is running - Status is running"));
        QCOMPARE(TOV::SharedProcessSnapshot::instance().scanCount(), scans + 1);
    }

    // A real program that starts and stops, watched by the plug-in on its
    // own thread: the first check runs at once, later ones every interval.
    void startedAndStoppedChild()
    {
        QTemporaryDir dir;
        // A copy of /bin/sleep under this name gives a process that no other program on the
        // machine shares; only the owner may read and run it.
        const QString program = dir.filePath("twacc-probe-proc");
        QVERIFY(QFile::copy("/bin/sleep", program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));

        MsgMonitor monitor = processMonitor("twacc-probe-proc", MsgTaskWatchRule::PROCESS_DOWN);
        // The rule asks for "not running" and ticks every 50, well within QTRY_COMPARE's default
        // wait: absent gives ON, the running child gives OFF, and killing it gives ON again.
        monitor.mutable_msgmonitorrule()->set_interval(50);
        TOV::MonitorPlugin<TaskWatchWorker> plugin("TaskWatch", "1.0.0", Process_Monitor);
        EventRecorder recorder;
        QCOMPARE(int(MonitorTest::initPlugin(plugin, "proc-1", monitor, recorder)), 0);
        plugin.start();
        QTRY_COMPARE(recorder.count(), 1);
        QCOMPARE(recorder.last().status(), STATUS_ON);
        QCOMPARE(MonitorTest::eventText(recorder.last()),
                 QStringLiteral("Condition: twacc-probe-proc is not running - Status is not running"));

        QProcess child;
        // The argument 30 keeps the child alive far longer than the OFF check needs.
        child.start(program, {"30"});
        QVERIFY(child.waitForStarted());
        QTRY_COMPARE(recorder.count(), 2);
        QCOMPARE(recorder.last().status(), STATUS_OFF);
        QCOMPARE(MonitorTest::eventText(recorder.last()),
                 QStringLiteral("Condition: twacc-probe-proc is not running - Status is running"));

        child.kill();
        QVERIFY(child.waitForFinished());
        QTRY_COMPARE(recorder.count(), 3);
        QCOMPARE(recorder.last().status(), STATUS_ON);
        QVERIFY(plugin.stop());
    }

    void initCodes()
    {
        LogCapture::instance().clear();
        MsgMonitor monitor = processMonitor("x", 1);
        monitor.mutable_msgmonitorrule()->clear_runningtype();
        TaskWatchWorker ready;
        ready.setMonitor(&monitor);
        QCOMPARE(int(ready.init()), 0);
        // With no running type this worker falls back to an interval of 10000, not the web-page
        // monitor's 300000.
        QCOMPARE(ready.interval(), 10000u);
        QVERIFY(LogCapture::instance().contains("Monitor rule does not have a running type variable."));
        monitor.mutable_msgmonitorrule()->clear_msgtaskwatchrule();
        TaskWatchWorker noKind;
        noKind.setMonitor(&monitor);
        // Codes match the web-page worker: 12 for a missing process rule, 11 for a missing monitor
        // rule, whose log text here is "Monitor rule could not found."
        QCOMPARE(int(noKind.init()), 12);
        monitor.clear_msgmonitorrule();
        TaskWatchWorker noRule;
        noRule.setMonitor(&monitor);
        QCOMPARE(int(noRule.init()), 11);
        QVERIFY(LogCapture::instance().contains("Monitor rule could not found."));
    }
};

QTEST_GUILESS_MAIN(TaskWatchTest)
#include "taskwatchtest.moc"
