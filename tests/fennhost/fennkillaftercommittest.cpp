// The patch manager in a process of its own (this program run as a child,
// hosting the manager as the bridge does) is killed with SIGKILL right after
// a commit that ends a run, before anything else of the process runs; then
// it starts again. The run's end reaches the bridge once.

#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennmanager.h"
#include "fennmanagerrunner.h"
#include "fennmetatypes.h"
#include "fennrowstates.h"
#include "patchoperationhandler.h"
#include "sqliteguard.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

using namespace FENN;
using namespace FENNProtoMessage;

namespace {

QString appFile(const QString &name)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

QString dbFile()
{
    return QDir(qEnvironmentVariable("AGENT_APP_DIR")).filePath("fenn.db");
}

QStringList rowStates()
{
    return rowStates(dbFile());
}

MsgFENN runTask(const QString &kind)
{
    MsgFENN t;
    t.set_taskid("kill-t");
    t.set_tasktype(MsgFENN::TASK_DEPLOY);
    t.set_launcherid(5);
    if (kind == QLatin1String("patch")) {
        MsgScheduledPatchOperation *op = t.mutable_patchoperation();
        op->set_launchtype(RUNOVER);
        for (const char *u : {"u1", "u2"}) {
            MsgPatchOperationData *d = op->add_patchoperationdatalist();
            d->set_updateid(u);
            d->set_patchtype(OS_PATCH);
            d->set_patchoperationtype(MsgPatchOperationData::PATCH_INSTALL);
        }
    } else {
        MsgScheduledProcedure *p = t.add_procedures();
        p->set_procedureid("proc-k");
        p->set_approvestatus(ALL);
        p->set_launchtype(RUNOVER);
        p->set_alerthandlerid("alert-k");
        p->mutable_procedureschedule()->set_repeat(MsgSchedule::NEVER);
    }
    return t;
}

// The rows just after the commit the child is killed at.
bool killMoment(const QString &killAt, const QStringList &states, bool *hadRows)
{
    *hadRows = *hadRows || !states.isEmpty();
    const QString done("FINISHED_SUCCESS");
    if (killAt == QLatin1String("the last result stored"))
        return states == QStringList({"STARTED", done, done});
    if (killAt == QLatin1String("a write after the last result's report")) {
        static int seen = 0;
        return states == QStringList({"STARTED", done, done}) && ++seen == 2;
    }
    if (killAt == QLatin1String("the job's end stored"))
        return states == QStringList({done, done, done});
    if (killAt == QLatin1String("the procedure's end stored"))
        return states == QStringList({"PROCEDURE_OP_SUCCESS", done, done});
    if (killAt == QLatin1String("its rows removed"))
        return *hadRows && states.isEmpty();
    if (killAt == QLatin1String("the start stored"))
        return states == QStringList({"STARTED", "IN_QUEUE", "IN_QUEUE"});
    if (killAt == QLatin1String("the resolve's start stored"))
        return states == QStringList({"PROCEDURE_RESOLVE_STARTED"});
    if (killAt == QLatin1String("the resolved updates stored"))
        return states == QStringList({"PROCEDURE_OP_IN_PROGRESS", "IN_QUEUE", "IN_QUEUE"});
    return false;
}

// A statement about to run holds this text, its values bound: the moment
// the child is killed at, before the statement runs.
const char kBeforeTheLastResult[] = "u2's result about to be stored";
bool killBefore(const QString &killAt, const QString &statement)
{
    return killAt == QLatin1String(kBeforeTheLastResult) && statement.contains(QLatin1String("'u2'"))
        && statement.contains(QLatin1String("'FINISHED_SUCCESS'"));
}

// In the child: SIGKILL right after the commit (of a group, or of a write
// outside one) that leaves the rows as the moment names them: SQLite calls
// this as the statement ends, the commit done, before the manager goes on.
class KillAfterCommit
{
public:
    explicit KillAfterCommit(const QString &killAt) : m_killAt(killAt)
    {
        sqlite3 *handle = Platform::SqliteGuard::handleOf(QSqlDatabase::database("PATCH_OPERATIONS", false));
        if (handle && !killAt.isEmpty())
            sqlite3_trace_v2(handle, SQLITE_TRACE_PROFILE | SQLITE_TRACE_STMT, &KillAfterCommit::traced, this);
    }

private:
    static void kill()
    {
        fputs("killed\n", stdout);
        fflush(stdout);
        ::raise(SIGKILL);
    }
    static int traced(unsigned event, void *self, void *statement, void *)
    {
        auto *watch = static_cast<KillAfterCommit *>(self);
        if (event == SQLITE_TRACE_PROFILE)
            return ended(watch, statement);
        char *text = sqlite3_expanded_sql(static_cast<sqlite3_stmt *>(statement));
        const bool now = text && killBefore(watch->m_killAt, QString::fromUtf8(text));
        sqlite3_free(text);
        if (now)
            kill();
        return 0;
    }
    static int ended(KillAfterCommit *watch, void *statement)
    {
        sqlite3 *db = sqlite3_db_handle(static_cast<sqlite3_stmt *>(statement));
        // inside a group nothing is committed yet; nothing changed, nothing to look at
        if (!sqlite3_get_autocommit(db) || sqlite3_total_changes(db) == watch->m_changes)
            return 0;
        watch->m_changes = sqlite3_total_changes(db);
        if (killMoment(watch->m_killAt, rowStates(), &watch->m_hadRows))
            kill();
        return 0;
    }

    QString m_killAt;
    int m_changes = 0;
    bool m_hadRows = false;
};

} // namespace

// In the child: the manager's connections as the bridge makes them; each
// report is printed as it is handed on, and each discovery request is
// answered with the updates u1 and u2.
class ChildBridge : public QObject
{
    Q_OBJECT
signals:
    void task(QByteArray data);
    void discoveryReply(QByteArray data);
public slots:
    void onLog(QByteArray data)
    {
        fprintf(stdout, "report %s\n", data.toBase64().constData());
        fflush(stdout);
    }
    void onDiscovery(QByteArray data)
    {
        MsgFENNDiscoveryRequest request;
        request.ParseFromArray(data.constData(), data.size());
        MsgFENNDiscoveryReply reply;
        reply.set_procedureid(request.proceduretoresolve().procedureid());
        for (const char *u : {"u1", "u2"}) {
            MsgPatchOperationData *d = reply.add_patchoperationdatalist();
            d->set_updateid(u);
            d->set_patchtype(OS_PATCH);
            d->set_patchoperationtype(MsgPatchOperationData::PATCH_INSTALL);
        }
        emit discoveryReply(QByteArray::fromStdString(reply.SerializeAsString()));
    }
};

namespace {

// argv: --child <kind> <moment to be killed at, or "none"> <"task" or "no task">.
// Ends (printing "done") once the manager has nothing under way and every
// row has ended (a procedure's rows are gone by then).
int childMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString kind = args.value(2);
    const QString killAt = args.value(3) == QLatin1String("none") ? QString() : args.value(3);
    registerMetaTypes();
    ChildBridge bridge;
    FennManagerRunner runner;
    runner.init(FENN_TEST_PLUGIN_DIR, "child-token-0123456789", "child.portal.localhost");
    const FennManager *manager = runner.getManager();
    QObject::connect(manager, SIGNAL(signalLogCollectorServiceMessageReady(QByteArray)), &bridge,
                     SLOT(onLog(QByteArray)));
    QObject::connect(manager, SIGNAL(signalDiscoveryServiceRequestReady(QByteArray)), &bridge,
                     SLOT(onDiscovery(QByteArray)));
    QObject::connect(&bridge, SIGNAL(task(QByteArray)), manager, SLOT(slotReceiveFromPYLO(QByteArray)));
    QObject::connect(&bridge, SIGNAL(discoveryReply(QByteArray)), manager,
                     SLOT(slotDiscoveryServiceRequestReply(QByteArray)));
    KillAfterCommit kill(killAt);
    PatchOperationHandler *handler = manager->operationHandler();
    handler->setRetryDelay(20);
    handler->setDueJobDelay(10);
    runner.startManager();
    handler->slotSchedulerTimeout(); // what the start-up armed starts now
    if (args.value(4) == QLatin1String("task"))
        emit bridge.task(QByteArray::fromStdString(runTask(kind).SerializeAsString()));
    bool taken = args.value(4) != QLatin1String("task"); // the task's rows were seen
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const QStringList states = rowStates();
        taken = taken || !states.isEmpty();
        const bool ended = kind == QLatin1String("procedure")
            ? states.isEmpty()
            : std::all_of(states.cbegin(), states.cend(), [](const QString &s) { return s.startsWith("FINISHED_"); });
        if (!taken || !ended || !handler->settled())
            return;
        poll.stop();
        runner.stop();
        fputs("done\n", stdout);
        fflush(stdout);
        app.exit(0);
    });
    poll.start(20);
    return app.exec();
}

} // namespace

class KillAfterCommitTest : public QObject
{
    Q_OBJECT

private slots:
    void theEndOfARunOutlivesAKill_data();
    void theEndOfARunOutlivesAKill();
    void aRunLeftOpenByAKillIsReportedFailedOnce_data();
    void aRunLeftOpenByAKillIsReportedFailedOnce();
};

namespace {

// This program as a child on the file in folder: --child <kind> <args>;
// what it printed, line by line.
QStringList runChild(const QString &folder, const QString &kind, const QStringList &args,
                     QProcess::ExitStatus *status)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("AGENT_APP_DIR", folder);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), QStringList{"--child", kind} + args);
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
    }
    *status = child.exitStatus();
    return QString::fromUtf8(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// The reports a child printed, as the bridge was handed them.
QList<MsgFENNReply> reportsIn(const QStringList &lines)
{
    QList<MsgFENNReply> reports;
    for (const QString &line : lines) {
        if (!line.startsWith("report "))
            continue;
        const QByteArray data = QByteArray::fromBase64(line.mid(7).toLatin1());
        MsgFENNReply r;
        if (r.ParseFromArray(data.constData(), data.size()))
            reports << r;
    }
    return reports;
}

QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

void writeInstallerScript(const QString &starts)
{
    QFile script(appFile("fakepatch-200.json"));
    QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    script.write(QJsonDocument(QJsonObject{{"startsFile", starts}}).toJson());
}

} // namespace

void KillAfterCommitTest::theEndOfARunOutlivesAKill_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("killAt");
    QTest::addColumn<bool>("comes"); // the moment comes in every run
    QTest::newRow("patch operation, killed as its last result is stored") << "patch" << "the last result stored"
                                                                         << true;
    // none is made: the installer's closing repeat of the last result
    // changes nothing, and the job's end is the next write
    QTest::newRow("patch operation, killed at a write between its last result's report and its end")
        << "patch" << "a write after the last result's report" << false;
    QTest::newRow("patch operation, killed as its end is stored") << "patch" << "the job's end stored" << true;
    QTest::newRow("procedure, killed as its end is stored") << "procedure" << "the procedure's end stored" << true;
    QTest::newRow("procedure, killed as its rows go") << "procedure" << "its rows removed" << true;
}

// A run (a patch operation of the updates u1 and u2, or a procedure that
// resolves into them) goes through the stand-in installer in a child that
// is killed right after the commit named (if it comes); a second child
// starts on the same file and runs until nothing is left to do. What the bridge heard from both
// (printed as each report is handed on): each update's final report once,
// and a procedure's end once, under the run's execution; nothing installed
// twice.
void KillAfterCommitTest::theEndOfARunOutlivesAKill()
{
    QFETCH(QString, kind);
    QFETCH(QString, killAt);
    QFETCH(bool, comes);
    QTemporaryDir folder;
    const QString starts = QDir(folder.path()).filePath("installer-starts");
    writeInstallerScript(starts);
    QProcess::ExitStatus status = QProcess::NormalExit;
    const QStringList first = runChild(folder.path(), kind, {killAt, "task"}, &status);
    if (comes)
        QVERIFY2(first.contains("killed"), qPrintable("the moment never came: " + first.join(' ')));
    QCOMPARE(status, first.contains("killed") ? QProcess::CrashExit : QProcess::NormalExit);
    const QStringList second = runChild(folder.path(), kind, {"none", "no task"}, &status);
    QCOMPARE(status, QProcess::NormalExit);
    QCOMPARE(second.last(), QString("done"));

    QStringList finals;
    QSet<QString> executions;
    for (const MsgFENNReply &r : reportsIn(first + second)) {
        QVERIFY(!r.executionid().empty());
        executions.insert(QString::fromStdString(r.executionid()));
        if (r.has_procedurereply()) {
            const MsgScheduledProcedureReply &p = r.procedurereply();
            if (p.procedurestatus() == MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS)
                finals << "proc-k installed";
            else if (p.procedurestatus() != MsgScheduledProcedureReply::PROCEDURE_RESOLVE_STARTED
                     && p.procedurestatus() != MsgScheduledProcedureReply::PROCEDURE_RESOLVE_SUCCESS
                     && p.procedurestatus() != MsgScheduledProcedureReply::PROCEDURE_OP_IN_PROGRESS)
                finals << "proc-k " + QString::number(p.procedurestatus());
            else if (p.patchoperationreply().patchoperationstatus()
                     == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS)
                finals << QString::fromStdString(p.patchoperationreply().updateid());
        } else if (r.patchoperationreply().patchoperationstatus()
                   == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS) {
            finals << QString::fromStdString(r.patchoperationreply().updateid());
        } else {
            finals << "other: " + QString::fromStdString(r.DebugString());
        }
    }
    finals.sort();
    QCOMPARE(finals, kind == "patch" ? QStringList({"u1", "u2"}) : QStringList({"proc-k installed", "u1", "u2"}));
    QCOMPARE(executions.size(), 1);
    QFile startsFile(starts);
    QVERIFY(startsFile.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(startsFile.readAll()).split('\n', Qt::SkipEmptyParts), QStringList({"u1,u2"}));
}

void KillAfterCommitTest::aRunLeftOpenByAKillIsReportedFailedOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("killAt");
    QTest::addColumn<QStringList>("installs"); // what the installer was handed, each time it started
    QTest::newRow("patch operation, killed as its start is stored") << "patch" << "the start stored"
                                                                    << QStringList({"u1,u2"});
    QTest::newRow("patch operation, killed as its install of u2 ends")
        << "patch" << kBeforeTheLastResult << QStringList({"u1,u2", "u2"});
    QTest::newRow("procedure, killed as its resolve's start is stored")
        << "procedure" << "the resolve's start stored" << QStringList();
    QTest::newRow("procedure, killed as its resolved updates are stored")
        << "procedure" << "the resolved updates stored" << QStringList();
    QTest::newRow("procedure, killed as its install of u2 ends")
        << "procedure" << kBeforeTheLastResult << QStringList({"u1,u2"});
}

// A run (a patch operation of the updates u1 and u2, or a procedure that
// resolves into them) is under way in a child that is killed at the moment
// named; a second child starts on the same file. Before anything of the
// task runs again, the execution the first child left open gets its final
// report, once, failed, with the reason (the process ended during the run):
// each update of a patch operation that had no stored result, or the
// procedure's end. The patch operation then runs what is left under an
// execution of its own, reported once; a procedure is not run again (the
// start-up forgets procedures). Each update result stored is reported once.
void KillAfterCommitTest::aRunLeftOpenByAKillIsReportedFailedOnce()
{
    QFETCH(QString, kind);
    QFETCH(QString, killAt);
    QFETCH(QStringList, installs);
    const bool patch = kind == "patch";
    QTemporaryDir folder;
    const QString starts = QDir(folder.path()).filePath("installer-starts");
    writeInstallerScript(starts);
    QProcess::ExitStatus status = QProcess::NormalExit;
    const QStringList first = runChild(folder.path(), kind, {killAt, "task"}, &status);
    QVERIFY2(first.contains("killed"), qPrintable("the moment never came: " + first.join(' ')));
    QCOMPARE(status, QProcess::CrashExit);
    const QStringList second = runChild(folder.path(), kind, {"none", "no task"}, &status);
    QCOMPARE(status, QProcess::NormalExit);
    QCOMPARE(second.last(), QString("done"));

    const QList<MsgFENNReply> before = reportsIn(first);
    const QList<MsgFENNReply> after = reportsIn(second);
    QString left; // the execution the first child left open
    for (const MsgFENNReply &r : before + after) {
        if (left.isEmpty())
            left = QString::fromStdString(r.executionid());
    }
    QVERIFY(!left.isEmpty());
    // what each execution heard, in the order it was handed on
    QMap<QString, QStringList> heard;
    int lastOfTheLeft = -1;
    int firstOfAnother = -1;
    for (int i = 0; i < before.size() + after.size(); ++i) {
        const MsgFENNReply &r = i < before.size() ? before.at(i) : after.at(i - before.size());
        const QString execution = QString::fromStdString(r.executionid());
        if (execution == left)
            lastOfTheLeft = i;
        else if (firstOfAnother < 0)
            firstOfAnother = i;
        const bool failedAtTheStart = i >= before.size() && execution == left;
        if (r.has_procedurereply()) {
            const MsgScheduledProcedureReply &p = r.procedurereply();
            if (p.procedurestatus() == MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS
                || p.procedurestatus() == MsgScheduledProcedureReply::PROCEDURE_OP_FAIL
                || p.procedurestatus() == MsgScheduledProcedureReply::PROCEDURE_RESOLVE_FAIL) {
                heard[execution] << QString::fromStdString(MsgScheduledProcedureReply::ProcedureStatus_Name(
                    p.procedurestatus()));
                if (failedAtTheStart)
                    QVERIFY2(p.procedureresult().find("process ended during its run") != std::string::npos,
                             p.procedureresult().c_str());
            }
            continue;
        }
        const MsgScheduledPatchOperationReply &u = r.patchoperationreply();
        if (u.patchoperationstatus() == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS)
            heard[execution] << QString::fromStdString(u.updateid());
        if (u.patchoperationstatus() == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL) {
            heard[execution] << QString::fromStdString(u.updateid()) + " failed";
            QVERIFY2(u.patchoperationresult().find("process ended during the run") != std::string::npos,
                     u.patchoperationresult().c_str());
        }
    }
    QMap<QString, QStringList> expected;
    if (!patch) {
        expected[left] = QStringList({"PROCEDURE_OP_FAIL"});
    } else if (killAt == QLatin1String("the start stored")) {
        expected[left] = QStringList({"u1 failed", "u2 failed"});
        expected["again"] = QStringList({"u1", "u2"});
    } else {
        expected[left] = QStringList({"u1", "u2 failed"});
        expected["again"] = QStringList({"u2"});
    }
    // the run made again, under the one execution other than the first
    QMap<QString, QStringList> named;
    for (auto it = heard.cbegin(); it != heard.cend(); ++it)
        named[it.key() == left ? left : QStringLiteral("again")] += it.value();
    QVERIFY2(heard.size() <= 2, "more than one execution was made again");
    QCOMPARE(named, expected);
    // the first execution's end came before anything of the run made again
    if (firstOfAnother >= 0)
        QVERIFY(lastOfTheLeft < firstOfAnother);
    QCOMPARE(fileLines(starts), installs);
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--child") == 0)
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    KillAfterCommitTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "fennkillaftercommittest.moc"
