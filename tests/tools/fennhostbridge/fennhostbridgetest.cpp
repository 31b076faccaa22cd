// End to end through the bridge stand-in program: tasks in as text, the
// manager's messages out with token and sub-domain, a discovery round trip,
// the reboot request after a procedure, sync messages of a scan, the
// version gate, and every end of the program reporting a task that still
// waits for the database file. The program is linked into this test's
// folder so that its database and the stand-in plug-ins' scripts stay here.

#include "bridgelock.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "heldsqlitefile.h"
#include "logtail.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <google/protobuf/text_format.h>

#include <csignal>
#include <unistd.h>

namespace {

// The manager's log beside the program.
QString hostLog()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("fennlogs/FennHost.log"));
}

// What the program printed, one entry a message: "<task> <update>
// <launcher>: failed, database is locked" for a log-collector report of a
// patch operation that failed on the held file, its text otherwise.
QStringList printedReports(const QString &out)
{
    QStringList reports;
    const QStringList blocks = out.split(QStringLiteral("---\n"), Qt::SkipEmptyParts);
    for (const QString &block : blocks) {
        const int headEnd = block.indexOf(QLatin1Char('\n'));
        const QString head = block.left(headEnd);
        FENNProtoMessage::MsgFENNReply reply;
        if (!head.startsWith(QLatin1String("# log-collector "))
            || !google::protobuf::TextFormat::ParseFromString(block.mid(headEnd + 1).toStdString(), &reply)) {
            reports << block;
            continue;
        }
        const auto &operation = reply.patchoperationreply();
        const bool failed = operation.patchoperationstatus()
                == FENNProtoMessage::MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL
            && QString::fromStdString(operation.patchoperationresult()).contains(QLatin1String("database is locked"))
            && !reply.executionid().empty();
        reports << QStringLiteral("%1 %2 %3: %4")
                       .arg(QString::fromStdString(reply.taskid()), QString::fromStdString(operation.updateid()))
                       .arg(reply.launcherid())
                       .arg(failed ? QStringLiteral("failed, database is locked") : block);
    }
    return reports;
}

} // namespace

class BridgeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void procedureAndPatchOperation();
    void scanSyncMessages();
    void refusedOnOldWindows();
    void everyEndReportsTheTaskWaiting_data();
    void everyEndReportsTheTaskWaiting();
    void aStopDuringAnInstallKeepsItsResult();
    void nothingStartsBesideABridge();

private:
    void start(QProcess &p, const QStringList &args, const QByteArray &version = QByteArray(),
               const QString &appDir = QString());
    QString run(const QStringList &args, const QByteArray &version = QByteArray(), int *exitCode = nullptr,
                const QString &appDir = QString());
    QString m_program;
};

void BridgeTest::initTestCase()
{
    const QString dir = QCoreApplication::applicationDirPath();
    m_program = QDir(dir).filePath("fennhostbridge");
    QFile::remove(m_program);
    QVERIFY2(::link(FENN_BRIDGE_PROGRAM, QFile::encodeName(m_program).constData()) == 0
                 || QFile::copy(FENN_BRIDGE_PROGRAM, m_program),
             "cannot place the bridge program");
}

void BridgeTest::init()
{
    QFile::remove(QDir(QCoreApplication::applicationDirPath()).filePath("fenn.db"));
    QFile::remove(QDir(QCoreApplication::applicationDirPath()).filePath("fakepatch-200.json"));
}

void BridgeTest::start(QProcess &p, const QStringList &args, const QByteArray &version, const QString &appDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_LIBRARY_PATH", AGENT_BIN_DIR);
    if (!version.isEmpty())
        env.insert("AGENT_WINDOWS_VERSION", version);
    if (!appDir.isEmpty())
        env.insert("AGENT_APP_DIR", appDir);
    p.setProcessEnvironment(env);
    p.start(m_program, QStringList{"-p", FENN_TEST_PLUGIN_DIR, "--token", "bridge-test-token-0123456789",
                                   "--subdomain", "tenant.portal.localhost"}
                           + args);
}

QString BridgeTest::run(const QStringList &args, const QByteArray &version, int *exitCode, const QString &appDir)
{
    QProcess p;
    start(p, args, version, appDir);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
    }
    if (exitCode)
        *exitCode = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput());
}

void BridgeTest::procedureAndPatchOperation()
{
    int code = -1;
    const QString out = run({"--discovery", "k1,k2", "-n", "10", "-d", "30", FENN_EXAMPLES_DIR "/procedure.txt",
                             FENN_EXAMPLES_DIR "/patchoperation.txt"},
                            QByteArray(), &code);
    QCOMPARE(code, 0);
    // procedure: started, discovery, resolved, in progress, two updates,
    // final report, reboot; patch operation: two updates
    QCOMPARE(out.count("# discovery-request"), 1);
    QCOMPARE(out.count("# reboot"), 1);
    QCOMPARE(out.count("# log-collector"), 8);
    QCOMPARE(out.count("(token as given)"), 9);
    QVERIFY(out.contains("subDomain: \"tenant.portal.localhost\""));
    QVERIFY(!out.contains("bridge-test-token-0123456789"));
    QVERIFY(out.contains("procedureResult: \"Patches that belong to Procedure are installed succesfully.\""));
    QVERIFY(out.contains("reason: \"Patches were installed\""));
    QVERIFY(out.indexOf("installed succesfully") < out.indexOf("# reboot"));
}

void BridgeTest::scanSyncMessages()
{
    const QString out = run({"--scan", "-n", "2", "-d", "30"});
    QCOMPARE(out.count("# sync"), 2);
    QCOMPARE(out.count("(token as given)"), 2);
    QVERIFY(out.contains("scanType: MISSING_OS_PATCH"));
    QVERIFY(out.contains("scanType: INSTALLED_OS_PATCH"));
}

void BridgeTest::refusedOnOldWindows()
{
    int code = -1;
    const QString out = run({"-n", "1", "-d", "3", FENN_EXAMPLES_DIR "/patchoperation.txt"}, "0x30", &code);
    QCOMPARE(code, 1); // nothing went out in time
    QCOMPARE(out.count("# "), 0);
    QFile log(QDir(QCoreApplication::applicationDirPath()).filePath("fennlogs/FennHost.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("not supported for Windows XP."));
}

void BridgeTest::everyEndReportsTheTaskWaiting_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("signal"); // 0: none
    QTest::newRow("its time ends") << QStringList{"-d", "2"} << 0;
    QTest::newRow("SIGTERM (a service manager's stop)") << QStringList() << int(SIGTERM);
    QTest::newRow("SIGINT") << QStringList() << int(SIGINT);
}

// Another process holds the manager's "fenn.db" while a patch task waits to
// be filed, and the program ends before the file frees: however it ends,
// the manager stops normally and the task is printed as reported failed
// once, with its ids and the reason, before the program exits with 0.
void BridgeTest::everyEndReportsTheTaskWaiting()
{
    QFETCH(QStringList, args);
    QFETCH(int, signal);
    QTemporaryDir app;
    QFile taskFile(QDir(app.path()).filePath("task.txt"));
    QVERIFY(taskFile.open(QIODevice::WriteOnly));
    taskFile.write("taskId: \"held-task\"\ntaskType: TASK_DEPLOY\nlauncherId: 21\npatchOperation {\n"
                   "  patchOperationDataList {\n"
                   "    updateId: \"h1\" patchType: OS_PATCH patchOperationType: PATCH_INSTALL\n"
                   "  }\n"
                   "  launchType: RUNOVER\n}\n");
    taskFile.close();
    // the manager makes its file; then another process holds it
    int code = -1;
    QCOMPARE(run({"-d", "1"}, QByteArray(), &code, app.path()), QString());
    QCOMPARE(code, 0);
    HeldSqliteFile other(QDir(app.path()).filePath("fenn.db"));
    QVERIFY(other.hold(HeldSqliteFile::Lock::Write));

    LogTail log(hostLog());
    QProcess p;
    start(p, args + QStringList{taskFile.fileName()}, QByteArray(), app.path());
    QVERIFY(p.waitForStarted());
    if (signal) {
        // the task's filing has met the held file (once the manager's busy
        // time-out of 5 s has passed)
        QTRY_VERIFY_WITH_TIMEOUT(log.text().contains("The filing of the task held-task could not be stored"), 30000);
        QCOMPARE(::kill(p.processId(), signal), 0);
    }
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(printedReports(QString::fromUtf8(p.readAllStandardOutput())),
             QStringList{"held-task h1 21: failed, database is locked"});
}

// SIGTERM comes while the stand-in installer installs a task's update (the
// install lasts until the test lets it end, once the stop waits for it).
// The program's stop waits for the install, stores its result and prints
// its report once before it exits with 0; started again, it installs and
// reports nothing.
void BridgeTest::aStopDuringAnInstallKeepsItsResult()
{
    QTemporaryDir app;
    const QString starts = QDir(app.path()).filePath("installer-starts");
    const QString release = QDir(app.path()).filePath("the-install-may-end");
    QFile script(QDir(QCoreApplication::applicationDirPath()).filePath("fakepatch-200.json"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("{\"startsFile\": \"%1\", \"holdUntil\": \"%2\"}").arg(starts, release).toUtf8());
    script.close();
    QFile taskFile(QDir(app.path()).filePath("task.txt"));
    QVERIFY(taskFile.open(QIODevice::WriteOnly));
    taskFile.write("taskId: \"install-t\"\ntaskType: TASK_DEPLOY\nlauncherId: 22\npatchOperation {\n"
                   "  patchOperationDataList {\n"
                   "    updateId: \"i1\" patchType: OS_PATCH patchOperationType: PATCH_INSTALL\n"
                   "  }\n"
                   "  launchType: RUNOVER\n}\n");
    taskFile.close();
    auto installs = [&starts] {
        QFile f(starts);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                           : QStringList();
    };

    LogTail log(hostLog());
    QProcess p;
    start(p, {taskFile.fileName()}, QByteArray(), app.path());
    QVERIFY(p.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(installs(), QStringList({"i1"}), 30000);
    QCOMPARE(::kill(p.processId(), SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(log.text().contains("ends its install first"), 30000);
    QFile mayEnd(release);
    QVERIFY(mayEnd.open(QIODevice::WriteOnly));
    mayEnd.close();
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    QCOMPARE(out.count("# log-collector"), 1);
    QCOMPARE(out.count("patchOperationStatus: PATCHOPERATION_FINISHED_SUCCESS"), 1);
    QVERIFY(out.contains("updateID: \"i1\""));

    // started again: the job is due at once if it was left to run again
    int code = -1;
    QCOMPARE(run({"-d", "5"}, QByteArray(), &code, app.path()), QString());
    QCOMPARE(code, 0);
    QCOMPARE(installs(), QStringList({"i1"}));
    QFile::remove(script.fileName());
}

// A patch bridge (here: this test's process) holds the agent's files: the
// program starts no manager beside it, which would take the bridge's run
// under way for one a dead process left, report it failed and install its
// updates again. It says why and exits with 2, its task untouched.
void BridgeTest::nothingStartsBesideABridge()
{
    QTemporaryDir app;
    QVERIFY(app.isValid());
    qputenv("AGENT_APP_DIR", QFile::encodeName(app.path()));
    QString reason;
    const auto held = Platform::BridgeLock::tryTake(QStringLiteral("fenn"), &reason);
    qunsetenv("AGENT_APP_DIR");
    QVERIFY2(held == Platform::BridgeLock::Attempt::Taken, qPrintable(reason));
    const QString starts = QDir(app.path()).filePath("installer-starts");
    QFile script(QDir(QCoreApplication::applicationDirPath()).filePath("fakepatch-200.json"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("{\"startsFile\": \"%1\"}").arg(starts).toUtf8());
    script.close();

    QProcess p;
    start(p, {"-d", "5", FENN_EXAMPLES_DIR "/patchoperation.txt"}, QByteArray(), app.path());
    QVERIFY(p.waitForFinished(60000));
    QFile::remove(script.fileName());
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QString());
    const QString said = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(said.contains(QStringLiteral("another patch bridge works the agent's files (it holds %1)")
                               .arg(QDir(app.path()).filePath("fenn.lock"))),
             qPrintable(said));
    QVERIFY(!QFile::exists(starts));
    QVERIFY(!QFile::exists(QDir(app.path()).filePath("fenn.db")));
}

QTEST_GUILESS_MAIN(BridgeTest)
#include "fennhostbridgetest.moc"
