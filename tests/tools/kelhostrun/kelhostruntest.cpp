// kelhostrun ended by SIGTERM (a service manager's stop) or SIGINT: it ends
// as its run time does, through the runner's normal stop. Another process
// holds the manager's "fenn.db" while a task waits to be stored; the stop
// reports the task failed with the reason (its loopback portal prints the
// report), and the program exits with 0. A second kelhostrun started beside
// one at work never works its file. The program runs from this test's
// folder, so its log folder stays here.

#include "heldsqlitefile.h"
#include "logtail.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

// The manager's log beside the program.
QString hostLog()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kellogs/KelHost.log"));
}

} // namespace

class KelHostRunTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void quitSignalsEndTheRunAsItsTimeDoes_data();
    void quitSignalsEndTheRunAsItsTimeDoes();
    void aSecondManagerNeverWorksTheSameFile();

private:
    void start(QProcess &process, const QString &appDir, const QStringList &arguments);
    QString m_program;
};

void KelHostRunTest::initTestCase()
{
    m_program = QDir(QCoreApplication::applicationDirPath()).filePath("kelhostrun");
    QFile::remove(m_program);
    QVERIFY2(::link(KELHOSTRUN_PROGRAM, QFile::encodeName(m_program).constData()) == 0
                 || QFile::copy(KELHOSTRUN_PROGRAM, m_program),
             "cannot place the program");
}

void KelHostRunTest::start(QProcess &process, const QString &appDir, const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_LIBRARY_PATH", AGENT_BIN_DIR);
    env.insert("AGENT_APP_DIR", appDir);
    process.setProcessEnvironment(env);
    // no plug-ins: nothing runs, the task only waits to be stored
    process.start(m_program, arguments.value(0) == QLatin1String("-p") ? arguments
                                                                        : QStringList{"-p", appDir} + arguments);
}

void KelHostRunTest::quitSignalsEndTheRunAsItsTimeDoes_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void KelHostRunTest::quitSignalsEndTheRunAsItsTimeDoes()
{
    QFETCH(int, signal);
    QTemporaryDir app;
    QFile task(QDir(app.path()).filePath("task.txt"));
    QVERIFY(task.open(QIODevice::WriteOnly));
    task.write("taskType: TASK_DEPLOY\nlauncherId: 5\nsoftwareProcedure {\n  procedureId: \"held-procedure\"\n"
               "  procedureExecutionOption: ALL\n  launchType: RUNOVER\n  alertHandlerId: \"alert-1\"\n}\n");
    task.close();
    // the manager makes its file; then another process holds it
    QProcess first;
    start(first, app.path(), {"--run-for", "0.2"});
    QVERIFY(first.waitForFinished(60000));
    QCOMPARE(first.exitCode(), 0);
    HeldSqliteFile other(QDir(app.path()).filePath("fenn.db"));
    QVERIFY(other.hold(HeldSqliteFile::Lock::Write));

    LogTail log(hostLog());
    QProcess run;
    start(run, app.path(), {"--run-for", "600", task.fileName()});
    QVERIFY(run.waitForStarted());
    // the task's intake has met the held file (once the manager's busy
    // time-out has passed): the run waits, the signal's watch is set
    QTRY_VERIFY_WITH_TIMEOUT(log.text().contains("could not be stored; the step is tried again"), 30000);
    QCOMPARE(::kill(pid_t(run.processId()), signal), 0);
    QVERIFY(run.waitForFinished(60000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
    const QByteArray out = run.readAllStandardOutput();
    QCOMPARE(out.count("# POST /kels/log"), 1);
    QVERIFY2(out.contains("procedureId: \"held-procedure\"") && out.contains("PROCEDURE_OP_FAIL")
                 && out.contains("The reason: database is locked"),
             out.constData());
}

// One package manager at a time works the agent's files, as with the
// bridge: a second kelhostrun started while the first one's install is at
// work ends at once, saying what holds the file (the lock beside it), and
// posts nothing. Neither does it run the first one's task again (its
// start-up would return the running row to the queue), nor report that run
// as left by a process that ended (it would take the first one's mark of a
// running manager for that).
void KelHostRunTest::aSecondManagerNeverWorksTheSameFile()
{
    QTemporaryDir app;
    QFile reply(QDir(app.path()).filePath("hang.txt"));
    QVERIFY(reply.open(QIODevice::WriteOnly));
    // the test installer never answers "hang"
    reply.write("softwareConfiguration {\n  softwareId: \"hang\"\n  softwareName: \"Hang\"\n  publisher: \"P\"\n"
                "  softwareRegex { displayNameRegex: \"Hang.*\" }\n  latestVersion32: \"2.0\"\n"
                "  latestVersion64: \"2.0\"\n  softwareOperationType: SOFTWARE_INSTALL\n  status: FOUND\n}\n");
    reply.close();
    QFile task(QDir(app.path()).filePath("task.txt"));
    QVERIFY(task.open(QIODevice::WriteOnly));
    task.write("taskType: TASK_DEPLOY\nlauncherId: 101\nsoftwareOperation {\n  softwareOperationData {\n"
               "    softwareId: \"hang\"\n    softwareOperationType: SOFTWARE_INSTALL\n  }\n  launchType: RUNOVER\n}\n");
    task.close();
    const QStringList common{"-p", QStringLiteral(KEL_FAKE_PLUGIN_BASE), "--discovery-reply", reply.fileName()};
    const auto journal = [&app] {
        QFile read(QDir(app.path()).filePath("installer-journal"));
        return read.open(QIODevice::ReadOnly) ? QString::fromUtf8(read.readAll()) : QString();
    };
    QProcess first;
    start(first, app.path(), common + QStringList{"--run-for", "600", task.fileName()});
    QVERIFY(first.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(journal(), QStringLiteral("given hang\n"), 30000);

    QProcess second;
    start(second, app.path(), common + QStringList{"--run-for", "8"});
    QVERIFY(second.waitForFinished(60000));
    const QByteArray said = second.readAllStandardError();
    const QByteArray posted = second.readAllStandardOutput();
    QVERIFY2(posted.count("# POST") == 0, posted.constData());
    QVERIFY2(said.contains(QFile::encodeName(QDir(app.path()).filePath("kel.lock"))), said.constData());
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QVERIFY(second.exitCode() != 0);
    QCOMPARE(journal(), QStringLiteral("given hang\n"));

    // the first one stops normally, its run reported once, as cut
    QCOMPARE(::kill(pid_t(first.processId()), SIGTERM), 0);
    QVERIFY(first.waitForFinished(60000));
    QCOMPARE(first.exitCode(), 0);
    const QByteArray out = first.readAllStandardOutput();
    QVERIFY2(out.count("OPERATION_FINISHED_FAIL") == 1 && out.contains("The manager stopped before the run ended"),
             out.constData());
}

QTEST_GUILESS_MAIN(KelHostRunTest)
#include "kelhostruntest.moc"
