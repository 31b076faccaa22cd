// Scenarios of the patch-operation handler with the stand-in installer:
// intake and arming, restart clean-up, patch runs, procedures with their
// discovery round trip, profiles, the paths that must never hold the queue
// for good, and a file set aside or held by another process. Each scenario
// dumps PATCH_MANAGEMENT and the reports.

#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennlogtail.h"
#include "actatwrite.h"
#include "atstatement.h"
#include "damagedheader.h"
#include "fennthreads.h"
#include "fennmanager.h"
#include "fennmetatypes.h"
#include "heldafterwrite.h"
#include "heldatwrite.h"
#include "heldsqlitefile.h"
#include "journalgonevfs.h"
#include "patchoperationhandler.h"
#include "setasideinwrite.h"
#include "pluginfactory.h"
#include "storagefaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sqlite3.h>
#include <sys/stat.h>

using namespace FENN;
using namespace FENNProtoMessage;

namespace {

using Row = QVariantMap;

QString appFile(const QString &name)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

// "fenn.db": beside the program, or in AGENT_APP_DIR when a test sets it.
QString dbFile()
{
    const QString folder = qEnvironmentVariable("AGENT_APP_DIR");
    return folder.isEmpty() ? appFile("fenn.db") : QDir(folder).filePath("fenn.db");
}

// The other manager sets the file aside under the name given and makes a
// fresh one at the path, holding a row of its own.
bool setAsideByTheOtherManager(const QString &renamed)
{
    if (!QFile::rename(dbFile(), renamed))
        return false;
    bool made = false;
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other-manager");
        other.setDatabaseName(dbFile());
        made = other.open()
            && QSqlQuery(other).exec("CREATE TABLE \"kel::moperation\" (id INTEGER PRIMARY KEY, taskId TEXT)")
            && QSqlQuery(other).exec("INSERT INTO \"kel::moperation\" (taskId) VALUES ('package-task')");
        other.close();
    }
    QSqlDatabase::removeDatabase("other-manager");
    return made;
}

// Statements run straight on "fenn.db" over a connection of the test's own
// (an older build, the other manager, an administrator's shell).
bool execOnFile(const QStringList &statements)
{
    bool done = true;
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "straight-into-the-file");
        other.setDatabaseName(dbFile());
        done = other.open();
        for (const QString &statement : statements)
            done = done && QSqlQuery(other).exec(statement);
        other.close();
    }
    QSqlDatabase::removeDatabase("straight-into-the-file");
    return done;
}

// The other manager's table in the shared file, with a row of its own.
bool addOtherManagersRow()
{
    return execOnFile({"CREATE TABLE IF NOT EXISTS \"kel::moperation\" (id INTEGER PRIMARY KEY, taskId TEXT)",
                       "INSERT INTO \"kel::moperation\" (taskId) VALUES ('package-task')"});
}

QStringList otherManagersTasks()
{
    QStringList tasks;
    {
        QSqlDatabase check = QSqlDatabase::addDatabase("QSQLITE", "other-manager-rows");
        check.setDatabaseName(dbFile());
        check.open();
        QSqlQuery q(check);
        q.exec("SELECT taskId FROM \"kel::moperation\"");
        while (q.next())
            tasks << q.value(0).toString();
        q = QSqlQuery();
        check.close();
    }
    QSqlDatabase::removeDatabase("other-manager-rows");
    return tasks;
}

// AGENT_APP_DIR for the life of the object.
struct AppDirOverride
{
    explicit AppDirOverride(const QString &folder) { qputenv("AGENT_APP_DIR", folder.toUtf8()); }
    ~AppDirOverride() { qunsetenv("AGENT_APP_DIR"); }
};

// The lines of a text file, none when it is missing.
QStringList fileLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

void writeScript(const QByteArray &json)
{
    QFile f(appFile("fakepatch-200.json"));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(json);
}

MsgSchedule neverAt(const QDateTime &when)
{
    MsgSchedule s;
    s.set_repeat(MsgSchedule::NEVER);
    s.set_start(quint32(when.toSecsSinceEpoch()));
    s.set_time(when.toString("HH:mm").toStdString());
    return s;
}

MsgFENN patchTask(const QString &taskId, const QStringList &updates, LaunchType launch,
                  const MsgSchedule &schedule = MsgSchedule(), MsgFENN::TaskType type = MsgFENN::TASK_DEPLOY)
{
    MsgFENN t;
    t.set_taskid(taskId.toStdString());
    t.set_tasktype(type);
    t.set_launcherid(11);
    MsgScheduledPatchOperation *op = t.mutable_patchoperation();
    for (const QString &u : updates) {
        MsgPatchOperationData *d = op->add_patchoperationdatalist();
        d->set_updateid(u.toStdString());
        d->set_patchtype(u.startsWith("app") ? APP : OS_PATCH);
        d->set_patchoperationtype(MsgPatchOperationData::PATCH_INSTALL);
    }
    if (launch != LAUNCH_TYPE_UNKNOWN)
        op->set_launchtype(launch);
    if (schedule.has_repeat())
        *op->mutable_patchoperationschedule() = schedule;
    return t;
}

MsgFENN procedureTask(const QString &procedureId, LaunchType launch, const MsgSchedule &schedule,
                      quint32 profileId = 0, bool reboot = false)
{
    MsgFENN t;
    t.set_taskid("proc-task");
    t.set_tasktype(MsgFENN::TASK_DEPLOY);
    t.set_launcherid(12);
    MsgScheduledProcedure *p = t.add_procedures();
    p->set_procedureid(procedureId.toStdString());
    p->set_approvestatus(ALL);
    p->set_launchtype(launch);
    p->set_alerthandlerid("alert-1");
    *p->mutable_procedureschedule() = schedule;
    if (profileId)
        p->set_profileid(profileId);
    if (reboot) {
        p->mutable_rebootsettings()->set_timeout(300);
        p->mutable_rebootsettings()->set_reason("patches");
        p->mutable_rebootsettings()->set_action(RebootSettings::WARN_ABOUT_REBOOT);
    }
    return t;
}

QByteArray discoveryReply(const QString &procedureId, const QStringList &updates)
{
    MsgFENNDiscoveryReply r;
    r.set_procedureid(procedureId.toStdString());
    for (const QString &u : updates) {
        MsgPatchOperationData *d = r.add_patchoperationdatalist();
        d->set_updateid(u.toStdString());
        d->set_patchtype(u.startsWith("app") ? APP : OS_PATCH);
        d->set_patchoperationtype(MsgPatchOperationData::PATCH_INSTALL);
    }
    return QByteArray::fromStdString(r.SerializeAsString());
}

// The installer's replies for the updates u1 and u2, both installed, and
// its closing repeat of the last.
void installerRepliesU1U2(PatchOperationHandler &handler)
{
    auto installed = [](const char *updateId) {
        auto *r = new MsgFENNReply;
        r->mutable_patchoperationreply()->set_updateid(updateId);
        r->mutable_patchoperationreply()->set_patchoperationstatus(
            MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS);
        return r;
    };
    handler.slotPluginReplyReady(installed("u1"), false);
    handler.slotPluginReplyReady(installed("u2"), false);
    handler.slotPluginReplyReady(installed("u2"), true); // the installer's closing repeat
}

} // namespace

// One handler over the stand-in plug-ins, with what it emits recorded.
class Fixture : public QObject
{
    Q_OBJECT
public:
    explicit Fixture(const QString &pluginDir = QStringLiteral(FENN_TEST_PLUGIN_DIR))
        : factory(pluginDir)
    {
        handler.reset(new PatchOperationHandler(&factory));
        handler->setDueJobDelay(10);
        connect(handler.get(), &PatchOperationHandler::signalHandlerLogCollectorServiceMessageReady, this,
                [this](MsgFENNReply *r) {
                    reports.append(*r);
                    delete r;
                });
        connect(handler.get(), &PatchOperationHandler::signalHandlerDiscoveryServiceRequestReady, this,
                [this](MsgFENNDiscoveryRequest *r) {
                    discoveries.append(*r);
                    delete r;
                });
        connect(handler.get(), &PatchOperationHandler::signalHandlerRebootCommandReady, this,
                [this](RebootSettings *r) {
                    reboots.append(*r);
                    rebootAfterReports = reports.size();
                    delete r;
                });
        // the start-up's steps that wait for the owner's connections
        QCoreApplication::sendPostedEvents(handler.get(), QEvent::MetaCall);
    }
    ~Fixture() override
    {
        handler.reset();
    }

    void file(MsgFENN task) { handler->organizeSchedule(&task); }
    // Until nothing of the handler's is under way or due (a step waiting
    // for the file, a job due within seconds, a discovery time-out, a
    // running installer), and what it posted has been delivered: what is
    // counted then is all that comes.
    bool idle(int timeoutMs = 15000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!handler->settled()) {
            if (clock.elapsed() > timeoutMs)
                return false;
            QTest::qWait(5);
        }
        QCoreApplication::sendPostedEvents();
        return true;
    }

    static QList<Row> rows(const QString &where = QString())
    {
        QList<Row> out;
        {
            QSqlDatabase db = QSqlDatabase::contains("TEST_READ") ? QSqlDatabase::database("TEST_READ")
                                                                  : QSqlDatabase::addDatabase("QSQLITE", "TEST_READ");
            db.setDatabaseName(dbFile());
            db.open();
            QSqlQuery q(db);
            q.exec("SELECT * FROM PATCH_MANAGEMENT " + where + " ORDER BY entry_ID");
            while (q.next()) {
                Row r;
                for (int i = 0; i < q.record().count(); ++i)
                    r.insert(q.record().fieldName(i), q.value(i));
                out.append(r);
            }
            db.close();
        }
        return out;
    }
    // How many rows PATCH_MANAGEMENT has numbered in the file.
    static int rowsEverStored()
    {
        int numbered = -1;
        {
            QSqlDatabase check = QSqlDatabase::addDatabase("QSQLITE", "check");
            check.setDatabaseName(dbFile());
            check.open();
            QSqlQuery q(check);
            if (q.exec("SELECT seq FROM sqlite_sequence WHERE name = 'PATCH_MANAGEMENT'") && q.next())
                numbered = q.value(0).toInt();
            q = QSqlQuery();
            check.close();
        }
        QSqlDatabase::removeDatabase("check");
        return numbered;
    }
    static QStringList states(const QString &where)
    {
        QStringList s;
        for (const Row &r : rows(where))
            s << r.value("OPERATION_STATE").toString();
        return s;
    }
    QList<int> procedureStatuses() const
    {
        QList<int> s;
        for (const MsgFENNReply &r : reports)
            s << (r.has_procedurereply() ? int(r.procedurereply().procedurestatus()) : -1);
        return s;
    }

    PluginFactory factory;
    std::unique_ptr<PatchOperationHandler> handler;
    QList<MsgFENNReply> reports;
    QList<MsgFENNDiscoveryRequest> discoveries;
    QList<RebootSettings> reboots;
    int rebootAfterReports = -1;
};

class OperationHandlerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void intakeAndArming();
    void taskTypesAndLaunchTypes();
    void restartCleanup();
    void patchRunWithFailedUpdate();
    void installerTimeoutRepeatsCompleted();
    void nothingToInstallOrNoInstaller_data();
    void nothingToInstallOrNoInstaller();
    void resentTaskId();
    void procedureRun();
    void emptyResolve();
    void discoveryFaults_data();
    void discoveryFaults();
    void scheduleWithoutTimeEnds();
    void pendingProfileClear();
    void threadsStayFlat();
    void damagedFileSetAside_data();
    void damagedFileSetAside();
    void taskNotStoredIsReportedFailed_data();
    void taskNotStoredIsReportedFailed();
    void tasksWaitForAHeldFile_data();
    void tasksWaitForAHeldFile();
    void resolvedUpdatesNotStoredFailTheProcedure();
    void filingFollowsAFileSetAsideByTheOther();
    void runFollowsAFileSetAsideByTheOther_data();
    void runFollowsAFileSetAsideByTheOther();
    void readsOfAHeldFileAreTriedAgain_data();
    void readsOfAHeldFileAreTriedAgain();
    void writesOfAHeldFileAreTriedAgain_data();
    void writesOfAHeldFileAreTriedAgain();
    void fileHeldAcrossARestart_data();
    void fileHeldAcrossARestart();
    void fileEmptiedDuringARun_data();
    void fileEmptiedDuringARun();
    void profileRemovalWaitsForAHeldFile_data();
    void profileRemovalWaitsForAHeldFile();
    void profileOfAReadOnlyFileStays();
    void emptyTaskIdIsTakenAndRun();
    void taskFiledBeforeAWaitingCleanUpStays_data();
    void taskFiledBeforeAWaitingCleanUpStays();
    void runOnceAcrossEveryMoment_data();
    void runOnceAcrossEveryMoment();
    void aWriteThatReachesNoRowIsNotStored_data();
    void aWriteThatReachesNoRowIsNotStored();
    void updateReportNamesItsProcedureWhileTheFileIsHeld();
    void jobRowsMissedMidStepAreNotGone_data();
    void jobRowsMissedMidStepAreNotGone();
    void aWriteStaysInTheFileItsRowsCameFrom_data();
    void aWriteStaysInTheFileItsRowsCameFrom();
    void aCommittedWriteOutlivesASetAside_data();
    void aCommittedWriteOutlivesASetAside();
    void tasksWaitingAtAStopAreReportedFailed_data();
    void tasksWaitingAtAStopAreReportedFailed();
    void aProcedureRunCutByAStopIsReportedFailed_data();
    void aProcedureRunCutByAStopIsReportedFailed();
    void aChangedFileIsTriedAgainSoon();
    void nothingRunsAfterAStop_data();
    void nothingRunsAfterAStop();
    void aFaultThatStaysIsTriedEverMoreSlowly_data();
    void aFaultThatStaysIsTriedEverMoreSlowly();
    void aFileReplacedBeforeAStepIsTheStepsFile_data();
    void aFileReplacedBeforeAStepIsTheStepsFile();
    void aQueuedTaskOutlivesItsFileSetAside_data();
    void aQueuedTaskOutlivesItsFileSetAside();
    void aFileSetAsideDuringAWriteRunsEachTaskOnce_data();
    void aFileSetAsideDuringAWriteRunsEachTaskOnce();
    void queuedTasksLostWithTheirTableAreNamed();
    void onlyOurOwnTableIsCarriedOver();
    void aTaskParkedAtAStopIsReportedFailedOnce_data();
    void aTaskParkedAtAStopIsReportedFailedOnce();
    void whatARunLeavesGoesWithIt();
    void aResultMetByAKilledWritersJournalIsStoredOnce();

private:
    // Drives a run to its end as the discovery service and the installer
    // would: a patch operation "run-w" of the updates u1 and u2, or a
    // procedure "proc-w" that resolves into them. With a file set aside
    // (or whatever else) as the installer runs, given as whileInstalling.
    void driveRun(Fixture &f, const QString &kind, const std::function<void()> &whileInstalling = {});
    // The statuses of the reports from the first on; each names the run's
    // job (its task and execution).
    static QList<int> runStatuses(const Fixture &f, int first = 0);
    QDateTime m_tomorrow;
};

void OperationHandlerTest::initTestCase()
{
    registerMetaTypes();
    FennManager logOwner(QString(), "token-for-the-log", "sub");
    m_tomorrow = QDateTime::currentDateTime().addDays(1);
}

void OperationHandlerTest::init()
{
    QSqlDatabase::removeDatabase("TEST_READ");
    QFile::remove(appFile("fenn.db"));
    QFile::remove(appFile("fakepatch-200.json"));
}

void OperationHandlerTest::intakeAndArming()
{
    FennLogTail log;
    Fixture f;
    QVERIFY(log.contains("Neither running job nor scheduled job exist, IDDLE state."));

    f.file(patchTask("late", {"u1", "u2", "u3"}, SCHEDULED, neverAt(m_tomorrow.addDays(1))));
    QList<Row> rows = Fixture::rows();
    QCOMPARE(rows.size(), 4);
    for (const Row &r : rows) {
        for (const char *c : {"TASK_ID", "EXECUTION_ID", "LAUNCHER_ID", "LAUNCH_TYPE", "TIMESTAMP"})
            QCOMPARE(r.value(c), rows[0].value(c));
    }
    QCOMPARE(rows[0].value("OPERATION_STATE").toString(), QString("SCHEDULED"));
    QCOMPARE(rows[1].value("OPERATION_TYPE").toString(), QString("PATCH_UPDATE"));
    QCOMPARE(rows[1].value("OPERATION_DATA").toString(), QString(""));
    QCOMPARE(rows[0].value("EXECUTION_ID").toString().size(), 38);
    QVERIFY(rows[0].value("PROFILE_ID").isNull());

    // An earlier job takes the deadline; the armed one goes back to the queue.
    f.file(patchTask("early", {"v1"}, SCHEDULED, neverAt(m_tomorrow)));
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'late'"), QStringList({"IN_QUEUE", "IN_QUEUE", "IN_QUEUE", "IN_QUEUE"}));
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'early'"), QStringList({"SCHEDULED", "IN_QUEUE"}));

    // A later one leaves everything as it is.
    log.mark();
    f.file(patchTask("later", {"w1"}, SCHEDULED, neverAt(m_tomorrow.addDays(2))));
    QVERIFY(log.contains("Schedule already setted up for taskID:  \"early\""));
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'later'"), QStringList({"IN_QUEUE", "IN_QUEUE"}));
}

void OperationHandlerTest::taskTypesAndLaunchTypes()
{
    FennLogTail log;
    Fixture f;
    f.file(patchTask("cancel", {"u1"}, SCHEDULED, neverAt(m_tomorrow), MsgFENN::TASK_CANCEL));
    QCOMPARE(Fixture::rows("WHERE TASK_ID = 'cancel'").value(0).value("TASK_TYPE").toString(), QString("TASK_CANCEL"));

    f.file(patchTask("update", {"u1"}, SCHEDULED, neverAt(m_tomorrow), MsgFENN::TASK_UPDATE));
    QVERIFY(log.contains("TaskType is not defined well."));
    QVERIFY(Fixture::rows("WHERE TASK_ID = 'update'").value(0).value("TASK_TYPE").isNull());

    // Procedures of an undefined task type are not filed.
    MsgFENN procedures = procedureTask("p1", RUNOVER, MsgSchedule());
    procedures.set_tasktype(MsgFENN::TASK_UPDATE);
    f.file(procedures);
    QCOMPARE(Fixture::rows("WHERE OPERATION_TYPE = 'PROCEDURE'").size(), 0);

    // A task with both files only its patch operation.
    MsgFENN both = procedureTask("p2", RUNOVER, MsgSchedule());
    *both.mutable_patchoperation() = patchTask("x", {"b1"}, SCHEDULED, neverAt(m_tomorrow)).patchoperation();
    both.set_taskid("both");
    f.file(both);
    QCOMPARE(Fixture::rows("WHERE OPERATION_TYPE = 'PROCEDURE'").size(), 0);
    QCOMPARE(Fixture::rows("WHERE TASK_ID = 'both'").size(), 2);

    // Without a launch type the job still gets a due time and runs.
    log.mark();
    f.file(patchTask("nolaunch", {"n1"}, LAUNCH_TYPE_UNKNOWN));
    QVERIFY(log.contains("LaunchType is not defined well."));
    QTRY_COMPARE_WITH_TIMEOUT(Fixture::states("WHERE TASK_ID = 'nolaunch'"),
                              QStringList({"FINISHED_SUCCESS", "FINISHED_SUCCESS"}), 5000);
    QVERIFY(log.contains("LaunchType is incorrect"));
}

void OperationHandlerTest::restartCleanup()
{
    {
        Fixture f;
        f.file(patchTask("armed", {"u1"}, SCHEDULED, neverAt(m_tomorrow)));
        f.file(procedureTask("p1", SCHEDULED, neverAt(m_tomorrow.addDays(1))));
    }
    {
        // a run cut short: job and one update "STARTED"
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "TEST_WRITE");
        db.setDatabaseName(appFile("fenn.db"));
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec("UPDATE PATCH_MANAGEMENT SET OPERATION_STATE = 'STARTED' WHERE TASK_ID = 'armed'"));
        db.close();
    }
    QSqlDatabase::removeDatabase("TEST_WRITE");
    QCOMPARE(Fixture::rows("WHERE OPERATION_TYPE = 'PROCEDURE'").size(), 1);

    writeScript(R"({"silent": true})");
    FennLogTail log;
    Fixture f;
    // procedures are forgotten (one that waited in the queue is named), the
    // cut-short job is queued and armed again
    QCOMPARE(Fixture::rows("WHERE OPERATION_TYPE = 'PROCEDURE'").size(), 0);
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'armed'"), QStringList({"SCHEDULED", "IN_QUEUE"}));
    const QStringList named = log.text().split('\n').filter("will not run").filter("procedureId p1");
    QCOMPARE(named.size(), 1);
    QVERIFY2(named.first().startsWith("[ERROR]"), qPrintable(named.first()));
}

void OperationHandlerTest::patchRunWithFailedUpdate()
{
    writeScript(R"({"replies": [
        {"updateId": "u1", "status": 3}, {"updateId": "u1", "status": 4},
        {"updateId": "u2", "status": 5}, {"updateId": "zz", "status": 4},
        {"updateId": "u3", "status": 4}, {"updateId": "u3", "status": 4, "completed": true}]})");
    Fixture f;
    f.file(patchTask("run", {"u1", "u2", "u3"}, RUNOVER));
    QTRY_VERIFY_WITH_TIMEOUT(Fixture::states("WHERE TASK_ID = 'run'").value(0).startsWith("FINISHED"), 5000);
    // a task filed during the run is armed when it ends
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'run'"),
             QStringList({"FINISHED_FAIL", "FINISHED_SUCCESS", "FINISHED_FAIL", "FINISHED_SUCCESS"}));

    QCOMPARE(f.reports.size(), 5); // the completed repeat is not sent
    QCOMPARE(f.reports[0].patchoperationreply().patchoperationstatus(),
             MsgScheduledPatchOperationReply::PATCHOPERATION_INPROGRESS);
    for (const MsgFENNReply &r : qAsConst(f.reports)) {
        QVERIFY(r.has_patchoperationreply());
        QVERIFY(!r.has_procedurereply());
        QCOMPARE(r.profileid(), 0u);
    }
    const MsgFENNReply &first = f.reports[0];
    QCOMPARE(QString::fromStdString(first.taskid()), QString("run"));
    QCOMPARE(first.launcherid(), 11u);
    QCOMPARE(first.launchtype(), RUNOVER);
    QCOMPARE(first.executionid().size(), size_t(38));
    // an update the run does not list is reported as the run's: no report
    // goes out without its task and execution
    QCOMPARE(f.reports[3].patchoperationreply().updateid(), std::string("zz"));
    QCOMPARE(f.reports[3].taskid(), first.taskid());
    QCOMPARE(f.reports[3].executionid(), first.executionid());
    QCOMPARE(f.reports[3].launchtype(), RUNOVER);
    QTRY_COMPARE(f.handler->livePluginCount(), 0);
    QCOMPARE(f.factory.registeredCount(), 0);
}

void OperationHandlerTest::installerTimeoutRepeatsCompleted()
{
    // After its search time-out the installer fails every update, each with
    // "completed"; the next job must run as usual.
    writeScript(R"({"replies": [
        {"updateId": "u1", "status": 5, "completed": true},
        {"updateId": "u2", "status": 5, "completed": true},
        {"updateId": "u3", "status": 5, "completed": true}]})");
    Fixture f;
    f.file(patchTask("slow", {"u1", "u2", "u3"}, RUNOVER));
    f.file(patchTask("next", {"u2"}, RUNOVER));
    QTRY_VERIFY_WITH_TIMEOUT(Fixture::states("WHERE TASK_ID = 'next'").value(0).startsWith("FINISHED"), 5000);
    QTRY_COMPARE(Fixture::states("WHERE TASK_ID = 'slow'"),
                 QStringList({"FINISHED_FAIL", "FINISHED_FAIL", "FINISHED_FAIL", "FINISHED_FAIL"}));
    // the second job ran itself: its update "u2" got its own reply
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'next'"), QStringList({"FINISHED_FAIL", "FINISHED_FAIL"}));
    QCOMPARE(f.reports.size(), 0);
    QTRY_COMPARE(f.factory.registeredCount(), 0);
}

void OperationHandlerTest::nothingToInstallOrNoInstaller_data()
{
    QTest::addColumn<QStringList>("updates");
    QTest::addColumn<QString>("pluginDir");
    QTest::newRow("only an application") << QStringList{"app1"} << QString(FENN_TEST_PLUGIN_DIR);
    QTest::newRow("no installer plug-in") << QStringList{"u1"} << QString(FENN_TEST_FIXTURE_DIR "/nothing");
}

void OperationHandlerTest::nothingToInstallOrNoInstaller()
{
    QFETCH(QStringList, updates);
    QFETCH(QString, pluginDir);
    Fixture f(pluginDir);
    f.file(patchTask("stuck", updates, RUNOVER));
    f.file(patchTask("after", {"u9"}, SCHEDULED, neverAt(m_tomorrow)));
    QTRY_COMPARE_WITH_TIMEOUT(Fixture::states("WHERE TASK_ID = 'stuck'").value(0), QString("FINISHED_FAIL"), 5000);
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'after'").value(0), QString("SCHEDULED"));
}

void OperationHandlerTest::resentTaskId()
{
    FennLogTail log;
    Fixture f;
    f.file(patchTask("same", {"u1"}, SCHEDULED, neverAt(m_tomorrow)));
    const QString firstExecution = Fixture::rows().value(0).value("EXECUTION_ID").toString();
    f.file(patchTask("same", {"u1", "u2"}, SCHEDULED, neverAt(m_tomorrow)));
    QList<Row> rows = Fixture::rows("WHERE TASK_ID = 'same'");
    QCOMPARE(rows.size(), 3);
    QVERIFY(rows[0].value("EXECUTION_ID").toString() != firstExecution);
    QCOMPARE(rows[0].value("OPERATION_STATE").toString(), QString("SCHEDULED"));

    // while it runs, a resend is refused
    writeScript(R"({"silent": true})");
    f.file(patchTask("busy", {"b1"}, RUNOVER));
    QTRY_COMPARE_WITH_TIMEOUT(Fixture::states("WHERE TASK_ID = 'busy'").value(0), QString("STARTED"), 5000);
    f.file(patchTask("busy", {"b1"}, RUNOVER));
    QCOMPARE(Fixture::rows("WHERE TASK_ID = 'busy'").size(), 2);
    QVERIFY(log.contains("the task sent again is refused"));
}

void OperationHandlerTest::procedureRun()
{
    writeScript(R"({"replies": [
        {"updateId": "k1", "status": 5}, {"updateId": "k2", "status": 5},
        {"updateId": "k2", "status": 5, "completed": true}]})");
    Fixture f;
    MsgSchedule daily;
    daily.set_repeat(MsgSchedule::DAILY);
    daily.set_time(QTime::currentTime().addSecs(-3600).toString("HH:mm").toStdString());
    // an enum number the agent does not know travels with the procedure
    daily.mutable_unknown_fields()->AddVarint(6, 32);
    MsgFENN task = procedureTask("proc-1", SCHEDULED, daily, 0, true);
    f.file(task);
    QCOMPARE(Fixture::rows().size(), 1);
    const QString execution = Fixture::rows().value(0).value("EXECUTION_ID").toString();
    const QString stamp = Fixture::rows().value(0).value("TIMESTAMP").toString();

    f.handler->slotSchedulerTimeout(); // its time has come
    QCOMPARE(f.discoveries.size(), 1);
    QCOMPARE(f.discoveries[0].proceduretoresolve().SerializeAsString(), task.procedures(0).SerializeAsString());
    QCOMPARE(f.procedureStatuses(), QList<int>({1}));
    QCOMPARE(f.reports[0].procedurereply().procedureresult(), std::string("Resolving Procedure is started."));

    f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-1", {"k1", "k2"}));
    QCOMPARE(Fixture::rows("WHERE OPERATION_TYPE = 'PATCH_PROCEDURE_UPDATE'").size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(f.reports.size(), 6, 5000);
    QCOMPARE(f.procedureStatuses(), QList<int>({1, 2, 4, 4, 4, 5}));
    QVERIFY(f.reports[3].procedurereply().has_patchoperationreply());
    QVERIFY(!f.reports[3].has_patchoperationreply());
    const MsgFENNReply &last = f.reports.last();
    QCOMPARE(last.procedurereply().procedureresult(), std::string("There are some patch(s) which failed: k1,k2"));
    QVERIFY(!last.procedurereply().has_patchoperationreply());
    QVERIFY(!last.has_patchoperationreply());
    QCOMPARE(last.procedurereply().alerthandlerid(), std::string("alert-1"));
    QCOMPARE(f.reboots.size(), 1);
    QCOMPARE(f.rebootAfterReports, 6);
    QCOMPARE(f.reboots[0].reason(), std::string("patches"));

    // DAILY and SCHEDULED: back in the queue for tomorrow, new execution
    const QList<Row> rows = Fixture::rows();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].value("OPERATION_STATE").toString(), QString("SCHEDULED"));
    QVERIFY(rows[0].value("EXECUTION_ID").toString() != execution);
    QCOMPARE(rows[0].value("TIMESTAMP").toString(), stamp); // tomorrow, at its time
    QVERIFY(stamp.toLongLong() > QDateTime::currentMSecsSinceEpoch());
}

void OperationHandlerTest::emptyResolve()
{
    Fixture f;
    f.file(procedureTask("proc-e", RUNOVER, neverAt(m_tomorrow), 0, true));
    QTRY_COMPARE_WITH_TIMEOUT(f.discoveries.size(), 1, 5000);
    f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-e", {}));
    QCOMPARE(f.procedureStatuses(), QList<int>({1, 2, 6}));
    QCOMPARE(f.reports.last().procedurereply().procedureresult(), std::string("Procedure operation successed."));
    QCOMPARE(f.reboots.size(), 0);
    QCOMPARE(Fixture::rows().size(), 0); // NEVER: removed
}

void OperationHandlerTest::discoveryFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("unreadable reply") << "garbage";
    QTest::newRow("no reply in time") << "timeout";
    QTest::newRow("reply with nothing waiting") << "stray";
}

void OperationHandlerTest::discoveryFaults()
{
    QFETCH(QString, fault);
    Fixture f;
    f.handler->setDiscoveryTimeout(100);
    if (fault == "stray") {
        f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-x", {"k1"}));
        QCOMPARE(f.reports.size(), 0);
        QCOMPARE(Fixture::rows().size(), 0);
        return;
    }
    f.file(procedureTask("proc-f", RUNOVER, neverAt(m_tomorrow)));
    f.file(patchTask("behind", {"u1"}, RUNOVER));
    QTRY_COMPARE_WITH_TIMEOUT(f.discoveries.size(), 1, 5000);
    if (fault == "garbage")
        f.handler->discoveryServiceRequestReplyReceived(QByteArray("\xff\xff\xff", 3));
    QTRY_COMPARE_WITH_TIMEOUT(f.procedureStatuses().value(1), 3, 5000);
    QCOMPARE(f.reports[1].procedurereply().procedureresult(), std::string("Resolving Procedure is failed."));
    // the procedure is removed and the next job runs
    QCOMPARE(Fixture::rows("WHERE OPERATION_TYPE = 'PROCEDURE'").size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(Fixture::states("WHERE TASK_ID = 'behind'").value(0), QString("FINISHED_SUCCESS"), 5000);
    // a reply that comes after all is dropped
    const int reports = f.reports.size();
    f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-f", {"k1"}));
    QCOMPARE(f.reports.size(), reports);
}

void OperationHandlerTest::scheduleWithoutTimeEnds()
{
    FennLogTail log;
    Fixture f;
    MsgSchedule unknown;
    unknown.set_repeat(MsgSchedule::REPEAT_UNKNOWN);
    f.file(procedureTask("proc-0", SCHEDULED, unknown));
    QCOMPARE(Fixture::rows().value(0).value("TIMESTAMP").toString(), QString("0"));
    QTRY_COMPARE_WITH_TIMEOUT(f.discoveries.size(), 1, 5000);
    f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-0", {}));
    QCOMPARE(Fixture::rows().size(), 0);
    QVERIFY(log.contains("gives no later time"));
    QVERIFY(f.idle());
    QCOMPARE(f.discoveries.size(), 1);
}

void OperationHandlerTest::pendingProfileClear()
{
    FennLogTail log;
    writeScript(R"({"replies": [{"updateId": "k1", "status": 4}, {"updateId": "k1", "status": 4, "completed": true}]})");
    Fixture f;
    f.file(patchTask("plain", {"u1"}, SCHEDULED, neverAt(m_tomorrow.addDays(3))));
    MsgSchedule daily;
    daily.set_repeat(MsgSchedule::DAILY);
    daily.set_time("00:00");
    MsgFENN profile = procedureTask("proc-p", SCHEDULED, daily, 7);
    *profile.add_procedures() = procedureTask("proc-q", SCHEDULED, neverAt(m_tomorrow.addDays(2))).procedures(0);
    f.file(profile); // the second procedure takes profile 7 as well
    QCOMPARE(Fixture::rows("WHERE PROFILE_ID = 7").size(), 2);

    f.handler->slotSchedulerTimeout();
    QCOMPARE(f.discoveries.size(), 1);
    MsgFENN clear;
    clear.set_taskid("clear");
    clear.set_tasktype(MsgFENN::TASK_CLEAR_PROFILE);
    clear.set_launcherid(1);
    f.file(clear);
    QVERIFY(log.contains("We have PENDING update for profile procedures."));
    f.file(clear); // a second one replaces the first
    QCOMPARE(Fixture::rows("WHERE PROFILE_ID = 7").size(), 2);

    f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-p", {"k1"}));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("Applying PENDING profile to existing profile procedures."), 5000);
    QVERIFY(log.contains("Clear profiles request received, old profiles deleted."));
    QCOMPARE(Fixture::rows("WHERE PROFILE_ID IS NOT NULL").size(), 0);
    QCOMPARE(Fixture::rows("WHERE TASK_ID = 'plain'").size(), 2);
}

void OperationHandlerTest::threadsStayFlat()
{
    Fixture f;
    f.file(patchTask("warm", {"u1"}, RUNOVER));
    QTRY_COMPARE_WITH_TIMEOUT(Fixture::states("WHERE TASK_ID = 'warm'").value(0), QString("FINISHED_SUCCESS"), 5000);
    QTRY_COMPARE(f.factory.registeredCount(), 0);
    const int threads = processThreads();
    for (int i = 0; i < 20; ++i) {
        const QString id = QStringLiteral("run-%1").arg(i);
        f.file(patchTask(id, {"u1", "u2"}, RUNOVER));
        QTRY_COMPARE_WITH_TIMEOUT(Fixture::states("WHERE TASK_ID = '" + id + "'").value(0), QString("FINISHED_SUCCESS"), 5000);
        QVERIFY(f.factory.registeredCount() <= 1);
    }
    QTRY_COMPARE(f.factory.registeredCount(), 0);
    QTRY_VERIFY(processThreads() <= threads); // a joined thread may take a moment to leave
}

void OperationHandlerTest::damagedFileSetAside_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("setAside");
    QTest::newRow("garbage at start") << "garbage" << 1;
    QTest::newRow("cut to 3000 bytes at start") << "truncated" << 1;
    QTest::newRow("garbage at a write") << "garbage-later" << 1;
    QTest::newRow("sound but 0644 from an older build") << "0644" << 0;
}

void OperationHandlerTest::damagedFileSetAside()
{
    QFETCH(QString, fault);
    QFETCH(int, setAside);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    {
        Fixture first;
        first.file(patchTask("earlier", {"e1"}, SCHEDULED, neverAt(m_tomorrow.addDays(3))));
        QCOMPARE(Fixture::rows().size(), 2);
    }
    if (fault == "garbage")
        QVERIFY(StorageFaults::writeGarbage(dbFile()));
    if (fault == "truncated")
        QVERIFY(StorageFaults::truncateTo(dbFile(), 3000));
    if (fault == "0644")
        QVERIFY(QFile::setPermissions(dbFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                    | QFileDevice::ReadGroup | QFileDevice::ReadOther));

    FennLogTail log;
    Fixture f;
    if (fault == "garbage-later")
        QVERIFY(StorageFaults::writeGarbage(dbFile()));
    f.file(patchTask("new", {"n1", "n2"}, SCHEDULED, neverAt(m_tomorrow)));

    QStringList tasks;
    for (const Row &r : Fixture::rows())
        tasks << r.value("TASK_ID").toString();
    const QStringList copies = StorageFaults::damagedCopies(folder.path());
    QCOMPARE(copies.size(), setAside);
    if (setAside) {
        // the new task is stored in a fresh file; the earlier rows stay in
        // the copy, which is owner-only and named in one error line. Found
        // damaged at a write, the file held the earlier job armed: the
        // process holds its rows, and stores them again in the fresh file.
        QCOMPARE(tasks, fault == "garbage-later" ? QStringList({"earlier", "earlier", "new", "new", "new"})
                                                 : QStringList({"new", "new", "new"}));
        QCOMPARE(StorageFaults::modeOf(copies.first()), 0600);
        const QStringList errors = log.text().split('\n').filter("[ERROR]").filter(copies.first());
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().contains(dbFile()));
    } else {
        QCOMPARE(tasks, QStringList({"earlier", "earlier", "new", "new", "new"}));
    }
    QCOMPARE(StorageFaults::modeOf(dbFile()), 0600);
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'new' AND OPERATION_TYPE = 'PATCH_OPERATION'"), QStringList({"SCHEDULED"}));
}

void OperationHandlerTest::taskNotStoredIsReportedFailed_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("kind");
    QTest::newRow("read-only folder, patch operation") << "read-only" << "patch";
    QTest::newRow("read-only folder, procedure") << "read-only" << "procedure";
    QTest::newRow("full file system, patch operation") << "full" << "patch";
    QTest::newRow("full file system, procedure") << "full" << "procedure";
    // where no file system can be mounted: the database's own size limit
    QTest::newRow("database full (injected), patch operation") << "injected-full" << "patch";
}

void OperationHandlerTest::taskNotStoredIsReportedFailed()
{
    QFETCH(QString, fault);
    QFETCH(QString, kind);
    const bool mounted = fault == "read-only" || fault == "full";
    StorageFaults::ScratchFileSystem scratch;
    QTemporaryDir plain;
    if (mounted && !scratch.ok())
        QSKIP(qPrintable("no file system of the test's own: " + scratch.error()));
    const AppDirOverride appDir(mounted ? scratch.path() : plain.path());
    {
        Fixture first;
        first.file(patchTask("earlier", {"e1"}, SCHEDULED, neverAt(m_tomorrow.addDays(3))));
        QCOMPARE(Fixture::rows().size(), 2);
    }
    if (fault == "read-only")
        QVERIFY(scratch.makeReadOnly());

    FennLogTail log;
    Fixture f;
    if (fault == "full")
        QVERIFY(scratch.fill());
    auto pageLimit = [](const QString &limit) {
        return QSqlQuery(QSqlDatabase::database("PATCH_OPERATIONS")).exec("PRAGMA max_page_count = " + limit);
    };
    if (fault == "injected-full")
        QVERIFY(pageLimit("1")); // the current size: no page more
    QStringList updates({"l1", "l2"});
    for (int i = 0; fault == "injected-full" && i < 300; ++i)
        updates << QStringLiteral("more-%1").arg(i); // more rows than the free room takes
    if (kind == "patch")
        f.file(patchTask("lost", updates, RUNOVER));
    else
        f.file(procedureTask("lost-procedure", RUNOVER, MsgSchedule(), 7));

    // the portal hears of it as of a failed run
    if (kind == "patch") {
        QCOMPARE(f.reports.size(), updates.size());
        for (int i = 0; i < 2; ++i) {
            const MsgFENNReply &r = f.reports.at(i);
            QCOMPARE(r.taskid(), std::string("lost"));
            QCOMPARE(r.launcherid(), 11u);
            QCOMPARE(r.launchtype(), RUNOVER);
            QCOMPARE(r.patchoperationreply().updateid(), std::string(i == 0 ? "l1" : "l2"));
            QCOMPARE(r.patchoperationreply().patchoperationstatus(),
                     MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL);
            QVERIFY(r.patchoperationreply().has_patchoperationeventtime());
            QVERIFY(!r.patchoperationreply().patchoperationresult().empty());
        }
    } else {
        QCOMPARE(f.reports.size(), 1);
        const MsgFENNReply &r = f.reports.first();
        QCOMPARE(r.launcherid(), 12u);
        QCOMPARE(r.profileid(), 7u);
        QCOMPARE(r.procedurereply().procedureid(), std::string("lost-procedure"));
        QCOMPARE(r.procedurereply().alerthandlerid(), std::string("alert-1"));
        QCOMPARE(r.procedurereply().procedurestatus(), MsgScheduledProcedureReply::PROCEDURE_OP_FAIL);
        QCOMPARE(r.procedurereply().procedureresult(), std::string("Procedure operation failed."));
    }
    QCOMPARE(log.text().split('\n').filter("[ERROR]").filter("could not be stored").size(), 1);
    // never taken for damaged
    QVERIFY(StorageFaults::damagedCopies(QFileInfo(dbFile()).path()).isEmpty());

    // nothing of the task was left behind
    QStringList tasks;
    for (const Row &r : Fixture::rows())
        tasks << r.value("TASK_ID").toString();
    QCOMPARE(tasks, QStringList({"earlier", "earlier"}));
    if (fault != "read-only") {
        // with room again the next task goes in
        scratch.unfill();
        if (fault == "injected-full")
            QVERIFY(pageLimit("1073741823"));
        f.reports.clear();
        f.file(patchTask("later", {"x1"}, SCHEDULED, neverAt(m_tomorrow)));
        QCOMPARE(Fixture::rows("WHERE TASK_ID = 'later'").size(), 2);
        QVERIFY(f.reports.isEmpty());
    }
}

void OperationHandlerTest::tasksWaitForAHeldFile_data()
{
    QTest::addColumn<int>("lock"); // HeldSqliteFile::Lock
    QTest::newRow("write lock") << int(HeldSqliteFile::Lock::Write);
    QTest::newRow("exclusive lock") << int(HeldSqliteFile::Lock::Exclusive);
}

// Another process holds "fenn.db" past the busy time-out (short here) as
// five tasks come. Taking a task in is a step like the others: each waits
// and is tried again, none is reported failed or dropped; once the file
// frees they are stored in the order they came, and each runs once and is
// reported once under its own ids.
void OperationHandlerTest::tasksWaitForAHeldFile()
{
    QFETCH(int, lock);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    const QString starts = QDir(folder.path()).filePath("installer-starts");
    writeScript(QJsonDocument(QJsonObject{{"startsFile", starts}}).toJson()); // replies as the installer would
    FennLogTail log;
    Fixture f;
    f.handler->setRetryDelay(20);
    QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
    HeldSqliteFile other(dbFile());
    QVERIFY(other.hold(HeldSqliteFile::Lock(lock)));
    const QStringList patchTasks({"t1", "t2", "t3", "t4"});
    for (const QString &id : patchTasks)
        f.file(patchTask(id, {id + "-u"}, RUNOVER));
    MsgFENN procedure = procedureTask("proc-held", RUNOVER, neverAt(m_tomorrow));
    procedure.set_taskid("t5");
    f.file(procedure);
    QTRY_VERIFY(log.text().split('\n').filter("the step is tried again in 20 ms.").size() >= 3);
    QVERIFY(f.reports.isEmpty());
    QVERIFY(f.discoveries.isEmpty());
    QVERIFY(!log.contains("could not be stored and is reported failed"));
    other.release();

    // stored in the order they came (a procedure by its own id)
    auto jobs = [] {
        QStringList found;
        for (const Row &r : Fixture::rows("WHERE OPERATION_TYPE IN ('PATCH_OPERATION', 'PROCEDURE')"))
            found << (r.value("OPERATION_TYPE") == "PROCEDURE" ? r.value("PROCEDURE_ID") : r.value("TASK_ID")).toString();
        return found;
    };
    QTRY_COMPARE(jobs(), QStringList({"t1", "t2", "t3", "t4", "proc-held"}));
    QTRY_COMPARE_WITH_TIMEOUT(f.discoveries.size(), 1, 15000);
    f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-held", {"p-u"}));
    QTRY_COMPARE_WITH_TIMEOUT(Fixture::states("WHERE OPERATION_TYPE = 'PATCH_OPERATION'"),
                              QStringList({"FINISHED_SUCCESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS"}),
                              15000);
    QTRY_COMPARE(Fixture::rows("WHERE OPERATION_TYPE = 'PROCEDURE'").size(), 0);

    // each ran once, and was reported once under its ids
    QStringList installs = fileLines(starts);
    installs.sort();
    QCOMPARE(installs, QStringList({"p-u", "t1-u", "t2-u", "t3-u", "t4-u"}));
    QStringList finished;
    for (const MsgFENNReply &r : qAsConst(f.reports)) {
        QVERIFY(!r.executionid().empty());
        if (r.has_procedurereply()) {
            QCOMPARE(r.procedurereply().procedureid(), std::string("proc-held"));
            QCOMPARE(r.procedurereply().alerthandlerid(), std::string("alert-1"));
            if (r.procedurereply().procedurestatus() == MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS)
                finished << "proc-held";
        } else {
            QCOMPARE(r.patchoperationreply().patchoperationstatus(),
                     MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS);
            QCOMPARE(r.patchoperationreply().updateid(), r.taskid() + "-u");
            finished << QString::fromStdString(r.taskid());
        }
    }
    finished.sort();
    QCOMPARE(finished, QStringList({"proc-held", "t1", "t2", "t3", "t4"}));
    QCOMPARE(log.text().split('\n').filter("[ERROR]"), QStringList());
}

// The rows of the resolved updates go in together or not at all; when they
// cannot be stored the procedure is reported failed and the installer never
// starts on updates without rows.
void OperationHandlerTest::resolvedUpdatesNotStoredFailTheProcedure()
{
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    FennLogTail log;
    Fixture f;
    f.file(procedureTask("proc-s", RUNOVER, neverAt(m_tomorrow)));
    QTRY_COMPARE_WITH_TIMEOUT(f.discoveries.size(), 1, 5000);
    auto pageLimit = [](const QString &limit) {
        return QSqlQuery(QSqlDatabase::database("PATCH_OPERATIONS")).exec("PRAGMA max_page_count = " + limit);
    };
    QVERIFY(pageLimit("1")); // the current size: no page more
    QStringList updates;
    for (int i = 0; i < 300; ++i)
        updates << QStringLiteral("r%1").arg(i); // more rows than the free room takes
    f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-s", updates));

    QCOMPARE(f.procedureStatuses(), QList<int>({1, 2, 5}));
    const MsgFENNReply &last = f.reports.last();
    QCOMPARE(last.procedurereply().procedurestatus(), MsgScheduledProcedureReply::PROCEDURE_OP_FAIL);
    QCOMPARE(last.procedurereply().procedureresult(), std::string("Procedure operation failed."));
    QCOMPARE(last.procedurereply().procedureid(), std::string("proc-s"));
    QCOMPARE(log.text().split('\n').filter("[ERROR]").filter("could not be stored").size(), 1);
    // none of the updates was left behind, and the procedure (NEVER) went
    QCOMPARE(Fixture::rows().size(), 0);
    QVERIFY(pageLimit("1073741823"));
    // the installer never started: nothing more is reported
    QVERIFY(f.idle());
    QCOMPARE(f.reports.size(), 3);
}

// The package manager (another process) sets "fenn.db" aside while this one
// runs: a plain rename of a sound file, and a fresh file with its own
// table. The next task goes into the fresh file, its rows together, after
// the rows of the job armed, which the process holds and stores again.
void OperationHandlerTest::filingFollowsAFileSetAsideByTheOther()
{
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    FennLogTail log;
    Fixture f;
    f.file(patchTask("earlier", {"e1"}, SCHEDULED, neverAt(m_tomorrow.addDays(3))));
    QCOMPARE(Fixture::rows().size(), 2);
    const QString renamed = dbFile() + ".damaged-20240102-030405";
    QVERIFY(setAsideByTheOtherManager(renamed));

    f.file(patchTask("new", {"n1", "n2"}, SCHEDULED, neverAt(m_tomorrow)));
    QVERIFY(f.reports.isEmpty()); // stored: nothing reported failed
    QStringList tasks;
    for (const Row &r : Fixture::rows())
        tasks << r.value("TASK_ID").toString();
    QCOMPARE(tasks, QStringList({"earlier", "earlier", "new", "new", "new"}));
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'earlier'"), QStringList({"IN_QUEUE", "IN_QUEUE"}));
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'new' AND OPERATION_TYPE = 'PATCH_OPERATION'"), QStringList({"SCHEDULED"}));
    {
        QSqlDatabase check = QSqlDatabase::addDatabase("QSQLITE", "check");
        check.setDatabaseName(dbFile());
        QVERIFY(check.open());
        QSqlQuery q(check);
        QVERIFY(q.exec("SELECT taskId FROM \"kel::moperation\"") && q.next());
        QCOMPARE(q.value(0).toString(), QString("package-task"));
        // the renamed file is as it was
        check.close();
        check.setDatabaseName(renamed);
        QVERIFY(check.open());
        QVERIFY(q.exec("SELECT count(*) FROM PATCH_MANAGEMENT WHERE TASK_ID = 'earlier'") && q.next());
        QCOMPARE(q.value(0).toInt(), 2);
        check.close();
    }
    QSqlDatabase::removeDatabase("check");
    const QStringList lines = log.text().split('\n');
    QCOMPARE(lines.filter("[WARN]").filter("was replaced while it was open").size(), 1);
    // the armed job's rows were carried over from the renamed file, not stored again
    QCOMPARE(lines.filter("[WARN]").filter("armed job went with a file set aside").size(), 0);
    QCOMPARE(lines.filter("[ERROR]"), QStringList());
    QCOMPARE(StorageFaults::modeOf(dbFile()), 0600);
}

void OperationHandlerTest::runFollowsAFileSetAsideByTheOther_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("whileInstalling"); // else while the discovery answer is awaited
    QTest::addColumn<QList<int>>("statuses");  // of the reports that follow
    const int done = MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS;
    QTest::newRow("patch operation, installing") << "patch" << true << QList<int>({done, done});
    QTest::newRow("procedure, installing") << "procedure" << true << QList<int>({4, 4, 6});
    QTest::newRow("procedure, resolving") << "procedure" << false << QList<int>({2, 4, 4, 4, 6});
}

// The package manager (another process) sets "fenn.db" aside during a run:
// a plain rename of a sound file, and a fresh file with its own table. The
// run's rows are carried over from the renamed file into the fresh one,
// under their numbers, and the run goes on. Each of its reports names the job, the
// result is stored, and the file set aside is left as it was.
void OperationHandlerTest::runFollowsAFileSetAsideByTheOther()
{
    QFETCH(QString, kind);
    QFETCH(bool, whileInstalling);
    QFETCH(QList<int>, statuses);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    writeScript(R"({"silent": true})"); // the installer's replies come from the test
    FennLogTail log;
    Fixture f;
    if (kind == "patch") {
        f.file(patchTask("set", {"u1", "u2"}, RUNOVER));
        QTRY_COMPARE_WITH_TIMEOUT(Fixture::states("WHERE OPERATION_TYPE = 'PATCH_OPERATION'"), QStringList({"STARTED"}),
                                  5000);
    } else {
        f.file(procedureTask("proc-s", RUNOVER, neverAt(m_tomorrow)));
        QTRY_COMPARE_WITH_TIMEOUT(f.discoveries.size(), 1, 5000);
        if (whileInstalling)
            f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-s", {"u1", "u2"}));
    }
    const Row job = Fixture::rows("WHERE OPERATION_TYPE IN ('PATCH_OPERATION', 'PROCEDURE')").value(0);
    const std::string taskId = job.value("TASK_ID").toString().toStdString();
    const std::string executionId = job.value("EXECUTION_ID").toString().toStdString();
    QVERIFY(!executionId.empty());

    const QString renamed = dbFile() + ".damaged-20240102-030405";
    QVERIFY(setAsideByTheOtherManager(renamed));
    const QByteArray renamedBefore = StorageFaults::digestOf(renamed);

    const int before = f.reports.size();
    if (!whileInstalling)
        f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-s", {"u1", "u2"}));
    installerRepliesU1U2(*f.handler);

    QList<int> heard;
    for (int i = before; i < f.reports.size(); ++i) {
        const MsgFENNReply &r = f.reports.at(i);
        heard << (r.has_procedurereply() ? int(r.procedurereply().procedurestatus())
                                         : int(r.patchoperationreply().patchoperationstatus()));
        QCOMPARE(r.taskid(), taskId);
        QCOMPARE(r.executionid(), executionId);
        QCOMPARE(r.launchtype(), RUNOVER);
    }
    QCOMPARE(heard, statuses);
    if (kind == "procedure") {
        const MsgScheduledProcedureReply &last = f.reports.last().procedurereply();
        QCOMPARE(last.procedureid(), std::string("proc-s"));
        QCOMPARE(last.procedureresult(), std::string("Patches that belong to Procedure are installed succesfully."));
        QCOMPARE(f.discoveries.size(), 1);
    }
    // the run's rows were stored in the fresh file once each, with the
    // result; a procedure that does not repeat went with the end of its run
    const QStringList finished({"FINISHED_SUCCESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS"});
    QCOMPARE(Fixture::states(QString()), kind == "patch" ? finished : QStringList());
    {
        QSqlDatabase check = QSqlDatabase::addDatabase("QSQLITE", "check");
        check.setDatabaseName(dbFile());
        QVERIFY(check.open());
        QSqlQuery q(check);
        QVERIFY(q.exec("SELECT seq FROM sqlite_sequence WHERE name = 'PATCH_MANAGEMENT'") && q.next());
        QCOMPARE(q.value(0).toInt(), 3);
        QVERIFY(q.exec("SELECT taskId FROM \"kel::moperation\"") && q.next());
        QCOMPARE(q.value(0).toString(), QString("package-task"));
        q = QSqlQuery();
        check.close();
    }
    QSqlDatabase::removeDatabase("check");
    QCOMPARE(StorageFaults::digestOf(renamed), renamedBefore);
    const QStringList lines = log.text().split('\n');
    QCOMPARE(lines.filter("[WARN]").filter("was replaced while it was open").size(), 1);
    // the run's rows were carried over from the renamed file, not stored again
    QCOMPARE(lines.filter("went with a file set aside").size(), 0);
    QCOMPARE(lines.filter("[ERROR]"), QStringList());
}

void OperationHandlerTest::readsOfAHeldFileAreTriedAgain_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("held"); // the step that meets the held file
    QTest::addColumn<QList<int>>("statuses"); // of the reports that follow
    const int done = MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS;
    QTest::newRow("patch operation, its start") << "patch" << "start" << QList<int>({done, done});
    QTest::newRow("patch operation, the installer's replies") << "patch" << "installer" << QList<int>({done, done});
    QTest::newRow("procedure, its discovery reply") << "procedure" << "discovery" << QList<int>({2, 4, 4, 4, 6});
    QTest::newRow("procedure, the installer's replies") << "procedure" << "installer" << QList<int>({4, 4, 6});
}

// Another process holds "fenn.db" beyond the busy time-out (short here) as
// a step of a run reads the run's rows: when the scheduler starts the job,
// when the discovery reply comes (before the installer runs), or when the
// installer's replies come (after it ran). The step is logged and tried
// again after a pause until the file is free, with the steps that came
// after it waiting behind it. The rows are never taken for rows that went
// with a file set aside (stored again), or for none (a reply dropped, a job
// left armed): the installer runs once, the rows are stored once, and each
// report comes once, in order.
void OperationHandlerTest::readsOfAHeldFileAreTriedAgain()
{
    QFETCH(QString, kind);
    QFETCH(QString, held);
    QFETCH(QList<int>, statuses);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    writeScript(R"({"silent": true})"); // the installer's replies come from the test
    FennLogTail log;
    Fixture f;
    f.handler->setRetryDelay(20);
    QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
    HeldSqliteFile other(dbFile());
    if (held == "start")
        f.handler->setDueJobDelay(3600 * 1000); // started by the test below
    if (kind == "patch") {
        f.file(patchTask("held", {"u1", "u2"}, RUNOVER));
        if (held != "start")
            QTRY_COMPARE_WITH_TIMEOUT(Fixture::states("WHERE OPERATION_TYPE = 'PATCH_OPERATION'"),
                                      QStringList({"STARTED"}), 5000);
    } else {
        f.file(procedureTask("proc-h", RUNOVER, neverAt(m_tomorrow)));
        QTRY_COMPARE_WITH_TIMEOUT(f.discoveries.size(), 1, 5000);
        if (held == "installer")
            f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-h", {"u1", "u2"}));
    }
    const Row job = Fixture::rows("WHERE OPERATION_TYPE IN ('PATCH_OPERATION', 'PROCEDURE')").value(0);
    const std::string taskId = job.value("TASK_ID").toString().toStdString();
    const std::string executionId = job.value("EXECUTION_ID").toString().toStdString();
    QVERIFY(!executionId.empty());
    auto installerReplies = [&f] { installerRepliesU1U2(*f.handler); };

    const int before = f.reports.size();
    QVERIFY(other.hold());
    if (held == "start")
        f.handler->slotSchedulerTimeout(); // its time has come
    else if (held == "discovery")
        f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-h", {"u1", "u2"}));
    else
        installerReplies();
    // nothing is reported, stored again or dropped while the file is held;
    // the step is tried again and again
    QCOMPARE(f.reports.size(), before);
    QVERIFY(!log.contains("went with a file set aside"));
    QVERIFY(!log.contains("No procedure waits for a discovery reply"));
    const QString retried = "could not be read; the step is tried again in 20 ms.";
    QTRY_VERIFY(log.text().split('\n').filter(retried).size() >= 2);
    QCOMPARE(f.reports.size(), before);
    other.release();

    if (held == "start")
        QTRY_COMPARE(Fixture::states("WHERE OPERATION_TYPE = 'PATCH_OPERATION'"), QStringList({"STARTED"}));
    if (held == "discovery")
        QTRY_COMPARE(f.reports.size(), before + 2); // resolved, and handed to the installer
    if (held != "installer")
        installerReplies();
    QTRY_COMPARE(f.reports.size(), before + statuses.size());
    QList<int> heard;
    for (int i = before; i < f.reports.size(); ++i) {
        const MsgFENNReply &r = f.reports.at(i);
        heard << (r.has_procedurereply() ? int(r.procedurereply().procedurestatus())
                                         : int(r.patchoperationreply().patchoperationstatus()));
        QCOMPARE(r.taskid(), taskId);
        QCOMPARE(r.executionid(), executionId);
    }
    QCOMPARE(heard, statuses);
    if (kind == "procedure") {
        QCOMPARE(f.reports.last().procedurereply().procedureresult(),
                 std::string("Patches that belong to Procedure are installed succesfully."));
        QCOMPARE(f.discoveries.size(), 1);
    }
    // the rows were stored once each and hold the result; a procedure that
    // does not repeat went with the end of its run
    QCOMPARE(Fixture::states(QString()), kind == "patch" ? QStringList({"FINISHED_SUCCESS", "FINISHED_SUCCESS",
                                                                        "FINISHED_SUCCESS"})
                                                         : QStringList());
    QCOMPARE(Fixture::rowsEverStored(), 3);
    // one installer, started once
    QCOMPARE(f.handler->livePluginCount(), 1);
    const QStringList lines = log.text().split('\n');
    QCOMPARE(lines.filter("went with a file set aside"), QStringList());
    QCOMPARE(lines.filter("[ERROR]"), QStringList());
    // nothing more follows
    QVERIFY(f.idle());
    QCOMPARE(f.reports.size(), before + statuses.size());
}

void OperationHandlerTest::driveRun(Fixture &f, const QString &kind, const std::function<void()> &whileInstalling)
{
    if (kind == "patch") {
        f.file(patchTask("run-w", {"u1", "u2"}, RUNOVER));
    } else {
        f.file(procedureTask("proc-w", RUNOVER, neverAt(m_tomorrow)));
        QTRY_COMPARE_WITH_TIMEOUT(f.discoveries.size(), 1, 15000);
        f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-w", {"u1", "u2"}));
    }
    QTRY_COMPARE_WITH_TIMEOUT(f.handler->livePluginCount(), 1, 15000);
    if (whileInstalling)
        whileInstalling();
    installerRepliesU1U2(*f.handler);
    const int reports = kind == "patch" ? 2 : 6;
    QTRY_COMPARE_WITH_TIMEOUT(f.reports.size(), reports, 15000);
    if (kind == "patch")
        QTRY_COMPARE(Fixture::states("WHERE OPERATION_TYPE = 'PATCH_OPERATION'"), QStringList({"FINISHED_SUCCESS"}));
}

QList<int> OperationHandlerTest::runStatuses(const Fixture &f, int first)
{
    QList<int> heard;
    for (int i = first; i < f.reports.size(); ++i) {
        const MsgFENNReply &r = f.reports.at(i);
        heard << (r.has_procedurereply() ? int(r.procedurereply().procedurestatus())
                                         : int(r.patchoperationreply().patchoperationstatus()));
        if (r.taskid() != f.reports.first().taskid() || r.executionid() != f.reports.first().executionid()
            || r.taskid().empty() || r.executionid().empty())
            heard << -1; // not the run's: fails the comparison
    }
    return heard;
}

void OperationHandlerTest::writesOfAHeldFileAreTriedAgain_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("heldAt"); // the states of the run's rows when the held write comes
    QTest::addColumn<int>("lock");           // HeldSqliteFile::Lock
    QTest::addColumn<int>("reportsBefore");  // what the run reports before that write
    QTest::addColumn<int>("requestsBefore"); // its discovery requests before it
    QTest::addColumn<int>("installersBefore");
    const int write = int(HeldSqliteFile::Lock::Write);
    const int exclusive = int(HeldSqliteFile::Lock::Exclusive);
    const QStringList queued({"IN_QUEUE", "IN_QUEUE", "IN_QUEUE"});
    const QStringList started({"STARTED", "IN_QUEUE", "IN_QUEUE"});
    const QStringList installed({"STARTED", "FINISHED_SUCCESS", "FINISHED_SUCCESS"});
    QTest::newRow("patch operation, scheduling") << "patch" << queued << write << 0 << 0 << 0;
    QTest::newRow("patch operation, start") << "patch" << QStringList({"SCHEDULED", "IN_QUEUE", "IN_QUEUE"})
                                            << write << 0 << 0 << 0;
    QTest::newRow("patch operation, an update's result") << "patch" << started << write << 0 << 0 << 1;
    QTest::newRow("patch operation, end of run") << "patch" << installed << write << 2 << 0 << 1;
    QTest::newRow("patch operation, end of run, exclusive") << "patch" << installed << exclusive << 2 << 0 << 1;
    QTest::newRow("procedure, start") << "procedure" << QStringList({"SCHEDULED"}) << write << 0 << 0 << 0;
    QTest::newRow("procedure, resolve, exclusive") << "procedure" << QStringList({"PROCEDURE_RESOLVE_STARTED"})
                                                   << exclusive << 1 << 1 << 0;
    QTest::newRow("procedure, resolved updates") << "procedure" << QStringList({"PROCEDURE_RESOLVE_SUCCESS"}) << write
                                                 << 2 << 1 << 0;
    QTest::newRow("procedure, end of run")
        << "procedure" << QStringList({"PROCEDURE_OP_IN_PROGRESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS"}) << write
        << 5 << 1 << 1;
}

// Another process takes "fenn.db" just as a write of the run is about to be
// stored (a write lock: reads still pass; or an exclusive one), and keeps it
// past the busy time-out (short here). The write is not taken for stored:
// the step waits and runs again until it is, and nothing that depends on it
// goes ahead meanwhile (the discovery request, the installer, a report, the
// next job). The outcome is that of a run without the lock: one installer,
// one report set under the run's ids, and the same rows.
void OperationHandlerTest::writesOfAHeldFileAreTriedAgain()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, heldAt);
    QFETCH(int, lock);
    QFETCH(int, reportsBefore);
    QFETCH(int, requestsBefore);
    QFETCH(int, installersBefore);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    writeScript(R"({"silent": true})"); // the installer's replies come from the test
    FennLogTail log;
    Fixture f;
    f.handler->setRetryDelay(20);
    HeldAtWrite held(dbFile(), [heldAt] { return Fixture::states(QString()) == heldAt; }, HeldSqliteFile::Lock(lock));
    QList<int> whileHeld;
    held.atRelease([&] { whileHeld = {int(f.reports.size()), int(f.discoveries.size()), f.handler->livePluginCount()}; });

    driveRun(f, kind);
    QVERIFY(held.taken());
    QTRY_VERIFY(held.released());
    QVERIFY(log.contains("could not be stored; the step is tried again in 20 ms."));
    QVERIFY2(whileHeld.value(0) <= reportsBefore && whileHeld.value(1) <= requestsBefore
                 && whileHeld.value(2) <= installersBefore,
             qPrintable(QStringLiteral("reports, requests, installers: %1, %2, %3")
                            .arg(whileHeld.value(0))
                            .arg(whileHeld.value(1))
                            .arg(whileHeld.value(2))));
    const int done = MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS;
    QCOMPARE(runStatuses(f), kind == "patch" ? QList<int>({done, done}) : QList<int>({1, 2, 4, 4, 4, 6}));
    // the rows, stored once each; a procedure that does not repeat went
    // with the end of its run
    QCOMPARE(Fixture::states(QString()),
             kind == "patch" ? QStringList({"FINISHED_SUCCESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS"}) : QStringList());
    QCOMPARE(Fixture::rowsEverStored(), 3);
    // a held file is never taken for a damaged one or one without its table
    QVERIFY(StorageFaults::damagedCopies(folder.path()).isEmpty());
    QVERIFY(!log.contains("went with a file set aside"));
    // one installer, started once; nothing more follows
    QCOMPARE(f.handler->livePluginCount(), 1);
    QCOMPARE(f.discoveries.size(), kind == "patch" ? 0 : 1);
    QVERIFY(f.idle());
    QCOMPARE(f.reports.size(), kind == "patch" ? 2 : 6);
}

void OperationHandlerTest::fileHeldAcrossARestart_data()
{
    QTest::addColumn<int>("lock");
    QTest::newRow("write lock") << int(HeldSqliteFile::Lock::Write);
    QTest::newRow("exclusive lock") << int(HeldSqliteFile::Lock::Exclusive);
}

// A patch operation was running when the process stopped, and another
// process holds "fenn.db" as the next start cleans up (past the busy
// time-out, short here). The clean-up is tried again until it is stored,
// and only then logged as done and the queue scheduled: the job runs again
// and is reported under its own task and an execution of its own (not the
// one of the run cut short: a stop may have reported that one's end).
void OperationHandlerTest::fileHeldAcrossARestart()
{
    QFETCH(int, lock);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    writeScript(R"({"silent": true})");
    QString executionId;
    {
        Fixture first;
        first.file(patchTask("run-w", {"u1", "u2"}, RUNOVER));
        QTRY_COMPARE_WITH_TIMEOUT(Fixture::states("WHERE OPERATION_TYPE = 'PATCH_OPERATION'"), QStringList({"STARTED"}),
                                  5000);
        executionId = Fixture::rows().value(0).value("EXECUTION_ID").toString();
    }
    FennLogTail log;
    HeldAtWrite held(dbFile(), [] { return true; }, HeldSqliteFile::Lock(lock)); // its first write: the clean-up
    QString whileHeld;
    int installersWhileHeld = -1;
    Fixture f;
    f.handler->setRetryDelay(20);
    held.atRelease([&] {
        whileHeld = log.text();
        installersWhileHeld = f.handler->livePluginCount();
    });
    QTRY_VERIFY_WITH_TIMEOUT(held.released(), 5000);
    QVERIFY(whileHeld.contains("The start-up clean-up could not be stored"));
    QVERIFY(!whileHeld.contains("databaseInit"));
    QCOMPARE(installersWhileHeld, 0);
    QTRY_COMPARE(log.text().split('\n').filter("databaseInit").filter("completed").size(), 1);
    QVERIFY(StorageFaults::damagedCopies(folder.path()).isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(f.handler->livePluginCount(), 1, 15000);
    installerRepliesU1U2(*f.handler);
    QTRY_COMPARE(Fixture::states(QString()), QStringList({"FINISHED_SUCCESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS"}));
    const int done = MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS;
    QCOMPARE(runStatuses(f), QList<int>({done, done}));
    QVERIFY(QString::fromStdString(f.reports.first().executionid()) != executionId);
    QCOMPARE(f.reports.first().taskid(), std::string("run-w"));
}

void OperationHandlerTest::fileEmptiedDuringARun_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fault");
    QTest::newRow("patch operation") << "patch" << "emptied";
    QTest::newRow("procedure") << "procedure" << "emptied";
    QTest::newRow("patch operation, its table dropped from the shared file") << "patch" << "dropped";
    QTest::newRow("procedure, its table dropped from the shared file") << "procedure" << "dropped";
}

// "fenn.db" is emptied (cut to 0 bytes) while the installer runs, or only
// this manager's table goes from it while the other manager's table still
// holds its row. Either way SQLite reads the file: nothing is set aside,
// the other manager's row stays, the table is made again in place with one
// error line, and the run's rows are stored there again. Every report names
// the run's job, and the run ends once, stored.
void OperationHandlerTest::fileEmptiedDuringARun()
{
    QFETCH(QString, kind);
    QFETCH(QString, fault);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    writeScript(R"({"silent": true})");
    if (fault == "dropped")
        QVERIFY(addOtherManagersRow());
    FennLogTail log;
    Fixture f;
    driveRun(f, kind, [fault] {
        if (fault == "dropped")
            QVERIFY(execOnFile({"DROP TABLE PATCH_MANAGEMENT"}));
        else
            QVERIFY(StorageFaults::truncateTo(dbFile(), 0));
    });

    const int done = MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS;
    QCOMPARE(runStatuses(f), kind == "patch" ? QList<int>({done, done}) : QList<int>({1, 2, 4, 4, 4, 6}));
    QCOMPARE(Fixture::states(QString()),
             kind == "patch" ? QStringList({"FINISHED_SUCCESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS"}) : QStringList());
    QCOMPARE(Fixture::rowsEverStored(), 3); // stored again once each
    const QStringList copies = StorageFaults::damagedCopies(folder.path());
    const QStringList lines = log.text().split('\n');
    const QStringList errors = lines.filter("[ERROR]");
    QCOMPARE(copies, QStringList());
    if (fault == "dropped")
        QCOMPARE(otherManagersTasks(), QStringList({"package-task"}));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().contains("The table PATCH_MANAGEMENT is gone from the database " + dbFile()),
             qPrintable(errors.first()));
    QCOMPARE(lines.filter("[WARN]").filter("went with a file set aside").size(), 1);
    QCOMPARE(f.handler->livePluginCount(), 1);
}

void OperationHandlerTest::profileRemovalWaitsForAHeldFile_data()
{
    QTest::addColumn<QString>("task");
    QTest::addColumn<int>("lock"); // HeldSqliteFile::Lock
    const int write = int(HeldSqliteFile::Lock::Write);
    const int exclusive = int(HeldSqliteFile::Lock::Exclusive);
    QTest::newRow("profile cleared, write lock") << "clear" << write;
    QTest::newRow("profile cleared, exclusive lock") << "clear" << exclusive;
    QTest::newRow("new profile, write lock") << "profile" << write;
    QTest::newRow("new profile, exclusive lock") << "profile" << exclusive;
}

// Another process holds "fenn.db" (past the busy time-out, short here) as a
// task clears the stored profile or brings a new one, and the old profile's
// procedure, armed, comes due meanwhile. The removal of the old profile is
// tried again until it is stored; the new profile's procedures are stored
// behind it, and the old procedure's start waits behind it too: nothing of
// the old profile runs, and nothing is reported failed.
void OperationHandlerTest::profileRemovalWaitsForAHeldFile()
{
    QFETCH(QString, task);
    QFETCH(int, lock);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    writeScript(R"({"silent": true})");
    FennLogTail log;
    Fixture f;
    f.handler->setRetryDelay(20);
    f.handler->setDueJobDelay(3600 * 1000); // an armed job is started by the test
    f.file(patchTask("plain", {"u1"}, SCHEDULED, neverAt(m_tomorrow.addDays(3))));
    f.file(procedureTask("proc-old", RUNOVER, neverAt(m_tomorrow), 7));
    QCOMPARE(Fixture::states("WHERE PROFILE_ID = 7"), QStringList({"SCHEDULED"}));

    QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
    HeldSqliteFile other(dbFile());
    QVERIFY(other.hold(HeldSqliteFile::Lock(lock)));
    MsgFENN next;
    if (task == "clear") {
        next.set_taskid("clear");
        next.set_tasktype(MsgFENN::TASK_CLEAR_PROFILE);
        next.set_launcherid(1);
    } else {
        next = procedureTask("proc-new", SCHEDULED, neverAt(m_tomorrow.addDays(1)), 8);
    }
    f.file(next);
    f.handler->slotSchedulerTimeout(); // the old procedure's time comes
    QTRY_VERIFY(log.text().split('\n').filter("the step is tried again in 20 ms.").size() >= 2);
    QVERIFY(f.reports.isEmpty());
    QVERIFY(f.discoveries.isEmpty());
    other.release();

    // the old profile is gone, the new one stored behind its removal and
    // armed; the plain job is left as it was
    auto jobs = [] {
        QStringList found;
        // a patch operation by its task, a procedure by its own id and profile
        for (const Row &r : Fixture::rows("WHERE OPERATION_TYPE IN ('PATCH_OPERATION', 'PROCEDURE')"))
            found << (r.value("OPERATION_TYPE") == "PROCEDURE"
                          ? r.value("PROCEDURE_ID").toString() + " " + r.value("PROFILE_ID").toString()
                          : r.value("TASK_ID").toString())
                    + " " + r.value("OPERATION_STATE").toString();
        return found;
    };
    QTRY_COMPARE(jobs(), task == "clear" ? QStringList({"plain SCHEDULED"})
                                         : QStringList({"plain IN_QUEUE", "proc-new 8 SCHEDULED"}));
    QCOMPARE(log.text().split('\n').filter(task == "clear" ? "Clear profiles request received, old profiles deleted."
                                                            : "We have an update for profile procedures, old profiles deleted.")
                 .size(),
             1);
    // nothing of the old profile runs, nothing is reported failed
    QTest::qWait(200);
    QVERIFY(f.discoveries.isEmpty());
    QVERIFY(f.reports.isEmpty());
    QCOMPARE(f.handler->livePluginCount(), 0);
    QVERIFY(!log.contains("could not be stored and is reported failed"));
    QVERIFY(log.contains("The removal of the profile procedures could not be"));
}

// A fault that stays (a read-only file): the old profile stays as it is,
// and the procedures of a new profile are reported failed at once, as ones
// that could not be stored, while the start-up clean-up waits.
void OperationHandlerTest::profileOfAReadOnlyFileStays()
{
    StorageFaults::ScratchFileSystem scratch;
    if (!scratch.ok())
        QSKIP(qPrintable("no file system of the test's own: " + scratch.error()));
    const AppDirOverride appDir(scratch.path());
    {
        Fixture first;
        first.file(patchTask("plain", {"u1"}, SCHEDULED, neverAt(m_tomorrow.addDays(3))));
        first.file(procedureTask("proc-old", SCHEDULED, neverAt(m_tomorrow), 7));
        QCOMPARE(Fixture::rows().size(), 3);
    }
    QVERIFY(scratch.makeReadOnly());
    FennLogTail log;
    Fixture f;
    MsgFENN next = procedureTask("proc-new", RUNOVER, MsgSchedule(), 8);
    *next.add_procedures() = procedureTask("proc-new-2", RUNOVER, MsgSchedule(), 8).procedures(0);
    f.file(next);

    QCOMPARE(f.reports.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const MsgFENNReply &r = f.reports.at(i);
        QCOMPARE(r.profileid(), 8u);
        QCOMPARE(r.procedurereply().procedureid(), std::string(i == 0 ? "proc-new" : "proc-new-2"));
        QCOMPARE(r.procedurereply().procedurestatus(), MsgScheduledProcedureReply::PROCEDURE_OP_FAIL);
    }
    const QStringList errors = log.text().split('\n').filter("[ERROR]");
    QCOMPARE(errors.filter("Problem with deleting old profile procedures.").size(), 1);
    QCOMPARE(errors.filter("could not be stored and is reported failed").size(), 2);

    // a clear meets the same fault: logged, nothing reported
    MsgFENN clear;
    clear.set_taskid("clear");
    clear.set_tasktype(MsgFENN::TASK_CLEAR_PROFILE);
    clear.set_launcherid(1);
    f.file(clear);
    QVERIFY(log.contains("Clear profiles request received, Problem with deleting old profile procedures!"));
    QCOMPARE(f.reports.size(), 2);
    QCOMPARE(Fixture::rows("WHERE PROFILE_ID = 7").size(), 1);
    QCOMPARE(Fixture::rows().size(), 3);
}

// A field counts as present by its presence: a task whose taskID is sent
// empty is taken, stored, armed, and kept across a restart (its rows are
// not dropped at start); it runs once and each of its reports carries the
// empty id it came with, under the run's own execution.
void OperationHandlerTest::emptyTaskIdIsTakenAndRun()
{
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    {
        Fixture first;
        first.handler->setDueJobDelay(3600 * 1000);
        first.file(patchTask("", {"o1", "o2"}, RUNOVER));
        QCOMPARE(Fixture::states(QString()), QStringList({"SCHEDULED", "IN_QUEUE", "IN_QUEUE"}));
        QVERIFY(first.reports.isEmpty());
    }
    const QString execution = Fixture::rows().value(0).value("EXECUTION_ID").toString();
    QCOMPARE(Fixture::rows().value(0).value("TASK_ID").toString(), QString(""));

    FennLogTail log;
    Fixture f;
    QCOMPARE(Fixture::rows().size(), 3);
    f.handler->slotSchedulerTimeout(); // its time has come
    QTRY_COMPARE_WITH_TIMEOUT(Fixture::states(QString()),
                              QStringList({"FINISHED_SUCCESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS"}), 5000);
    QStringList updates;
    for (const MsgFENNReply &r : qAsConst(f.reports)) {
        QVERIFY(r.has_taskid());
        QCOMPARE(r.taskid(), std::string());
        QCOMPARE(QString::fromStdString(r.executionid()), execution);
        QCOMPARE(r.patchoperationreply().patchoperationstatus(),
                 MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS);
        updates << QString::fromStdString(r.patchoperationreply().updateid());
    }
    QCOMPARE(updates, QStringList({"o1", "o2"}));
    QCOMPARE(log.text().split('\n').filter("[ERROR]"), QStringList());
}

void OperationHandlerTest::taskFiledBeforeAWaitingCleanUpStays_data()
{
    QTest::addColumn<quint32>("profile");
    QTest::addColumn<bool>("stillHeld");
    QTest::newRow("procedure") << 0u << false;
    QTest::newRow("profile procedure") << 7u << false;
    QTest::newRow("procedure, file still held") << 0u << true;
    QTest::newRow("profile procedure, file still held") << 7u << true;
}

// The start-up clean-up met a held file and waits for its next try; the
// file is free again before that (or still held), and a procedure task
// comes. The clean-up (which removes the procedures a stopped process left)
// is done before the task is filed, never after it: the new procedure
// stays. While the file is still held, the task waits behind the clean-up
// and is filed once the file is free, not reported failed.
void OperationHandlerTest::taskFiledBeforeAWaitingCleanUpStays()
{
    QFETCH(quint32, profile);
    QFETCH(bool, stillHeld);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    {
        Fixture first;
        first.file(procedureTask("proc-left", SCHEDULED, neverAt(m_tomorrow), profile));
        first.file(patchTask("plain", {"u1"}, SCHEDULED, neverAt(m_tomorrow.addDays(3))));
    }
    FennLogTail log;
    HeldAtWrite held(dbFile(), [] { return true; }, HeldSqliteFile::Lock::Write, 50); // the clean-up's write
    Fixture f;
    f.handler->setRetryDelay(3600 * 1000); // its next try is far off
    QTRY_VERIFY(held.released());
    QVERIFY(log.contains("The start-up clean-up could not be stored"));

    HeldSqliteFile other(dbFile());
    if (stillHeld) {
        QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
        QVERIFY(other.hold(HeldSqliteFile::Lock::Write));
    }
    f.file(procedureTask("proc-new", SCHEDULED, neverAt(m_tomorrow.addDays(1)), profile));
    other.release();
    f.handler->setRetryDelay(20); // whatever still waits runs now
    QTRY_COMPARE(log.text().split('\n').filter("databaseInit").filter("completed").size(), 1);
    // the one left by the stopped process went, the new one stays, armed
    auto procedures = [] {
        QStringList found;
        for (const Row &r : Fixture::rows("WHERE OPERATION_TYPE = 'PROCEDURE'"))
            found << r.value("PROCEDURE_ID").toString() + " " + r.value("OPERATION_STATE").toString();
        return found;
    };
    QTRY_COMPARE(procedures(), QStringList({"proc-new SCHEDULED"}));
    QTest::qWait(100);
    QCOMPARE(procedures(), QStringList({"proc-new SCHEDULED"}));
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'plain'"), QStringList({"IN_QUEUE", "IN_QUEUE"}));
    QVERIFY(f.reports.isEmpty());
    QCOMPARE(log.text().split('\n').filter("databaseInit").filter("completed").size(), 1);
}

namespace {

// Drives the handler as the scheduler, the discovery service and the
// installer would, one action at a time: starts the job armed, answers a
// discovery request with the updates u1 and u2, and answers each start of
// the installer (as the stand-in records it) with the result of each update
// it was handed, FINISHED_SUCCESS, then the closing repeat of the last.
// What the handlers report is kept across restarts.
class RunDriver : public QObject
{
public:
    explicit RunDriver(const QString &startsFile) : m_starts(startsFile) { start(); }

    Fixture &fixture() { return *m_fixture; }
    PatchOperationHandler &handler() { return *m_fixture->handler; }
    QList<MsgFENNReply> reports() const { return m_earlier + m_fixture->reports; }
    QStringList starts() const { return fileLines(m_starts); }
    // replies sent for the installer's latest start
    int repliesSent() const { return m_sent; }
    int discoveriesAnswered() const { return m_answered; }
    // The installer fails these updates (FINISHED_FAIL), installs the rest.
    void setFailing(const QSet<QString> &updates) { m_failing = updates; }

    // Until no step of the handler waits for the file (a step that failed
    // is tried again) and no timer of its own is due, and what it posted
    // has been delivered; the installer's part is the driver's.
    bool untilIdle(int timeoutMs = 15000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!handler().settled(false)) {
            if (clock.elapsed() > timeoutMs)
                return false;
            QTest::qWait(5);
        }
        QCoreApplication::sendPostedEvents();
        return true;
    }
    // Once the handler is idle: the actions still due, each taken and let
    // settle (none is due when nothing more comes).
    int actionsStillDue()
    {
        int due = 0;
        while (untilIdle() && step())
            ++due;
        return due;
    }

    // The process stops and starts again: what was running stops, and the
    // start that was under way is answered no more.
    void restart()
    {
        m_fixture->handler.reset(); // its end reports what it leaves
        m_earlier += m_fixture->reports;
        m_fixture.reset();
        start();
        m_startsHandled = starts().size();
        m_sent = 0;
    }

    // The next action, if one is due; false when none is.
    bool step()
    {
        if (m_armings > m_triggered) {
            m_triggered = m_armings;
            m_fixture->handler->slotSchedulerTimeout();
            return true;
        }
        if (m_fixture->discoveries.size() > m_answered) {
            const QString procedureId =
                QString::fromStdString(m_fixture->discoveries.at(m_answered++).proceduretoresolve().procedureid());
            m_fixture->handler->discoveryServiceRequestReplyReceived(discoveryReply(procedureId, {"u1", "u2"}));
            return true;
        }
        const QStringList lines = starts();
        if (m_startsHandled >= lines.size())
            return false;
        const QStringList updates = lines.at(m_startsHandled).split(',');
        const bool last = m_sent == updates.size();
        const QString updateId = updates.at(last ? updates.size() - 1 : m_sent);
        auto *reply = new MsgFENNReply;
        reply->mutable_patchoperationreply()->set_updateid(updateId.toStdString());
        reply->mutable_patchoperationreply()->set_patchoperationstatus(
            m_failing.contains(updateId) ? MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL
                                         : MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS);
        m_fixture->handler->slotPluginReplyReady(reply, last);
        if (last) {
            ++m_startsHandled;
            m_sent = 0;
        } else {
            ++m_sent;
        }
        return true;
    }

    // Acts until the condition holds (it is checked before each action).
    bool until(const std::function<bool()> &reached, int timeoutMs = 15000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!reached()) {
            if (clock.elapsed() > timeoutMs)
                return false;
            if (step())
                QCoreApplication::processEvents();
            else
                QTest::qWait(5);
        }
        return true;
    }

private:
    void start()
    {
        m_fixture = std::make_unique<Fixture>();
        m_fixture->handler->setDueJobDelay(3600 * 1000); // jobs are started by the driver
        m_fixture->handler->setRetryDelay(20);
        connect(m_fixture->handler.get(), &PatchOperationHandler::signalStartTime, this, [this] { ++m_armings; });
        // armed as it was made, before it could be heard
        ++m_armings;
        m_answered = 0;
    }

    QString m_starts;
    std::unique_ptr<Fixture> m_fixture;
    QList<MsgFENNReply> m_earlier;
    int m_armings = 0;
    int m_triggered = 0;
    int m_answered = 0;
    int m_startsHandled = 0;
    int m_sent = 0;
    QSet<QString> m_failing;
};

} // namespace

void OperationHandlerTest::runOnceAcrossEveryMoment_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("moment");
    QTest::addColumn<QString>("event");
    const QStringList patchMoments({"intake", "armed", "installing", "result stored", "results stored", "end stored"});
    const QStringList procedureMoments(
        {"intake", "armed", "resolve", "installing", "result stored", "results stored", "removal"});
    for (const QString &event : QStringList({"lock", "restart", "damage"})) {
        for (const QString &kind : QStringList({"patch", "procedure"})) {
            for (const QString &moment : kind == QLatin1String("patch") ? patchMoments : procedureMoments) {
                // a task stored and not yet started is the armed one
                if (event == QLatin1String("restart") && moment == QLatin1String("intake"))
                    continue;
                QTest::newRow(qPrintable(QStringLiteral("%1, %2, %3").arg(kind, moment, event)))
                    << kind << moment << event;
            }
        }
    }
}

// A run's life meets, at each of its moments, one of three events: another
// process holds "fenn.db" with a write lock past the busy time-out (short
// here) while the run's next step comes and one more task arrives; the
// process stops and starts again; the file's header is overwritten. The run
// (a patch operation "run-t", or a procedure "proc-t" resolved into u1 and
// u2) goes on, and one more task "x-t" (update x1) comes after the event.
// What must hold, whatever the moment and the event:
// - an update whose result was stored (and reported) is never handed to the
//   installer again; one that was not is handed again only after a stop
//   during the installer's run (here the installer gives no result once
//   stopped: the run is cut short, and made again after the start under an
//   execution of its own; the stop reports its updates without a result
//   failed once the portal has heard of the run);
// - each accepted task runs once and each result is reported once, every
//   report with the task id and execution its run came with; procedures are
//   the exception the start-up keeps: a stop removes those not ended (the
//   portal sends them again), and none of them is installed or reported
//   again; the stop reports a procedure's run under way failed, once; a
//   patch operation whose every result was stored before the stop is ended
//   by the start-up without a report (the stop noted its run);
// - the tasks are stored in the order they came; the rows left are each
//   job's, finished, once; the file is set aside only when its header is
//   damaged, and then once.
void OperationHandlerTest::runOnceAcrossEveryMoment()
{
    QFETCH(QString, kind);
    QFETCH(QString, moment);
    QFETCH(QString, event);
    const bool patch = kind == "patch";
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    const QString startsFile = QDir(folder.path()).filePath("installer-starts");
    writeScript(QJsonDocument(QJsonObject{{"silent", true}, {"startsFile", startsFile}}).toJson());
    FennLogTail log;
    RunDriver run(startsFile);

    const MsgFENN runTask = patch ? patchTask("run-t", {"u1", "u2"}, RUNOVER)
                                  : procedureTask("proc-t", RUNOVER, neverAt(m_tomorrow));
    const MsgFENN extraTask = patchTask("x-t", {"x1"}, RUNOVER);
    auto jobState = [&] {
        const QString where = patch ? "WHERE TASK_ID = 'run-t' AND OPERATION_TYPE = 'PATCH_OPERATION'"
                                    : "WHERE PROCEDURE_ID = 'proc-t' AND OPERATION_TYPE = 'PROCEDURE'";
        return Fixture::states(where).value(0);
    };
    auto reported = [&run](const std::string &updateId) {
        for (const MsgFENNReply &r : run.reports()) {
            const MsgScheduledPatchOperationReply &update = r.has_procedurereply()
                ? r.procedurereply().patchoperationreply()
                : r.patchoperationreply();
            if (update.updateid() == updateId)
                return true;
        }
        return false;
    };
    auto finalReported = [&run] {
        for (const MsgFENNReply &r : run.reports()) {
            if (r.procedurereply().procedurestatus() == MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS)
                return true;
        }
        return false;
    };
    const QMap<QString, std::function<bool()>> reached{
        {"intake", [] { return true; }},
        {"armed", [&] { return jobState() == "SCHEDULED"; }},
        {"resolve", [&] { return run.fixture().discoveries.size() == 1 && run.discoveriesAnswered() == 0; }},
        {"installing", [&] { return run.starts().size() == 1 && run.repliesSent() == 0; }},
        {"result stored", [&] { return reported("u1") && run.repliesSent() == 1; }},
        {"results stored", [&] { return reported("u2") && run.repliesSent() == 2; }},
        {"end stored", [&] { return jobState() == "FINISHED_SUCCESS"; }},
        {"removal", [&] { return finalReported() && jobState().isEmpty(); }},
    };

    // the run up to its moment
    if (moment != "intake")
        run.fixture().file(runTask);
    QVERIFY2(run.until(reached.value(moment)), qPrintable("the moment never came: " + moment));
    const QStringList startsBefore = run.starts();
    const int reportsBefore = run.reports().size();

    // the event, the run's next step, one more task
    if (event == "lock") {
        QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
        HeldSqliteFile other(dbFile());
        QVERIFY(other.hold(HeldSqliteFile::Lock::Write));
        log.mark();
        if (moment == "intake")
            run.fixture().file(runTask);
        else
            run.step();
        run.fixture().file(extraTask);
        QTRY_VERIFY(log.text().split('\n').filter("could not be stored; the step is tried again in 20 ms.").size() >= 2);
        // nothing was installed, reported or dropped meanwhile
        QCOMPARE(run.starts(), startsBefore);
        QCOMPARE(run.reports().size(), reportsBefore);
        other.release();
    } else if (event == "restart") {
        run.restart();
        run.fixture().file(extraTask);
    } else {
        QVERIFY(DamagedHeader::overwrite(dbFile()));
        if (moment == "intake")
            run.fixture().file(runTask);
        else
            run.step();
        run.fixture().file(extraTask);
    }

    // on to the end: every row finished (or gone), the last task's with them
    auto allDone = [&] {
        const QList<Row> rows = Fixture::rows();
        bool extra = false;
        for (const Row &r : rows) {
            if (!r.value("OPERATION_STATE").toString().startsWith("FINISHED_"))
                return false;
            extra = extra || r.value("TASK_ID") == "x-t";
        }
        return extra && reported("x1");
    };
    QVERIFY2(run.until(allDone), qPrintable(QStringLiteral("rows: %1, installs: %2")
                                                .arg(Fixture::states(QString()).join(' '), run.starts().join(' '))));
    // nothing more comes: once no step waits, no action is due
    QVERIFY(run.untilIdle());
    const int reportsAtEnd = run.reports().size();
    const QStringList startsAtEnd = run.starts();
    QCOMPARE(run.actionsStillDue(), 0);
    QCOMPARE(run.reports().size(), reportsAtEnd);
    QCOMPARE(run.starts(), startsAtEnd);

    // installs: what the installer was handed, each time it started
    const bool stopped = event == "restart";
    const int momentAt = (patch ? QStringList({"intake", "armed", "installing", "result stored", "results stored",
                                               "end stored"})
                                : QStringList({"intake", "armed", "resolve", "installing", "result stored",
                                               "results stored", "removal"}))
                             .indexOf(moment);
    const bool installerStarted = momentAt >= (patch ? 2 : 3);
    QMap<QString, int> expectedInstalls{{"u1", 1}, {"u2", 1}, {"x1", 1}};
    if (stopped && patch && moment == "installing")
        expectedInstalls = {{"u1", 2}, {"u2", 2}, {"x1", 1}}; // cut short: run again
    if (stopped && patch && moment == "result stored")
        expectedInstalls = {{"u1", 1}, {"u2", 2}, {"x1", 1}}; // u1 had finished
    if (stopped && !patch && !installerStarted)
        expectedInstalls = {{"x1", 1}}; // removed at the start, never run
    QMap<QString, int> installs;
    for (const QString &line : run.starts()) {
        for (const QString &update : line.split(','))
            ++installs[update];
    }
    QCOMPARE(installs, expectedInstalls);

    // final reports, once each, with the ids the run came with
    QMap<QString, int> finals;
    QMap<QString, QSet<QString>> executions;
    for (const MsgFENNReply &r : run.reports()) {
        QVERIFY(!r.executionid().empty());
        executions[QString::fromStdString(r.taskid())].insert(QString::fromStdString(r.executionid()));
        if (r.has_procedurereply()) {
            const MsgScheduledProcedureReply &p = r.procedurereply();
            QCOMPARE(p.procedureid(), std::string("proc-t"));
            QCOMPARE(p.alerthandlerid(), std::string("alert-1"));
            if (p.has_patchoperationreply())
                ++finals[QString::fromStdString(p.patchoperationreply().updateid())];
            if (p.procedurestatus() == MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS)
                ++finals["proc-t"];
            if (p.procedurestatus() == MsgScheduledProcedureReply::PROCEDURE_OP_FAIL) {
                ++finals["proc-t failed"];
                QVERIFY2(p.procedureresult().find("before the patch manager stopped") != std::string::npos,
                         p.procedureresult().c_str());
            }
        } else {
            QCOMPARE(r.taskid(), std::string(r.patchoperationreply().updateid() == "x1" ? "x-t" : "run-t"));
            const QString update = QString::fromStdString(r.patchoperationreply().updateid());
            if (r.patchoperationreply().patchoperationstatus()
                == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS) {
                ++finals[update];
                continue;
            }
            // the stop's report of an update whose install it cut
            QCOMPARE(r.patchoperationreply().patchoperationstatus(),
                     MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL);
            QVERIFY2(r.patchoperationreply().patchoperationresult().find("before the update's result was stored")
                         != std::string::npos,
                     r.patchoperationreply().patchoperationresult().c_str());
            ++finals[update + " cut"];
        }
    }
    QMap<QString, int> expectedFinals{{"u1", 1}, {"u2", 1}, {"x1", 1}};
    // cut by the stop after the portal heard of the run: its end at the
    // stop, and the run made again after the start under its own execution
    const bool cutAfterAResult = stopped && patch && moment == "result stored";
    if (cutAfterAResult)
        expectedFinals["u2 cut"] = 1;
    if (!patch) {
        expectedFinals["proc-t"] = 1;
        // stopped before its end: what it stored and reported before the stop
        const QStringList before({"intake", "armed", "resolve", "installing", "result stored", "results stored"});
        const int stoppedAt = stopped ? before.indexOf(moment) : -1;
        if (stoppedAt >= 0)
            expectedFinals.remove("proc-t");
        // its run under way at the stop: the portal hears of its end then
        if (stoppedAt >= before.indexOf("resolve"))
            expectedFinals["proc-t failed"] = 1;
        if (stoppedAt >= 0 && stoppedAt < before.indexOf("results stored"))
            expectedFinals.remove("u2");
        if (stoppedAt >= 0 && stoppedAt < before.indexOf("result stored"))
            expectedFinals.remove("u1");
    }
    QCOMPARE(finals, expectedFinals);
    // one run's execution for each task, and one more for a run made again
    for (auto it = executions.cbegin(); it != executions.cend(); ++it)
        QVERIFY2(it.value().size() == (cutAfterAResult && it.key() == "run-t" ? 2 : 1), qPrintable(it.key()));

    // the rows left, in the order the tasks came
    QStringList rows;
    for (const Row &r : Fixture::rows())
        rows << r.value("TASK_ID").toString() + " " + r.value("OPERATION_STATE").toString();
    const QStringList extraRows({"x-t FINISHED_SUCCESS", "x-t FINISHED_SUCCESS"});
    const bool runRowsKept = patch && !(event == "damage" && moment == "end stored");
    QCOMPARE(rows, runRowsKept ? QStringList({"run-t FINISHED_SUCCESS", "run-t FINISHED_SUCCESS",
                                              "run-t FINISHED_SUCCESS"})
                                         + extraRows
                               : extraRows);
    QCOMPARE(StorageFaults::damagedCopies(folder.path()).size(), event == "damage" ? 1 : 0);
    if (event == "lock")
        QVERIFY(!log.contains("could not be stored and is reported failed"));
}

void OperationHandlerTest::aWriteThatReachesNoRowIsNotStored_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("heldAt"); // the states of the run's rows when the write comes
    QTest::addColumn<QString>("fault");
    const QStringList queued({"SCHEDULED", "IN_QUEUE", "IN_QUEUE"});
    const QStringList started({"STARTED", "IN_QUEUE", "IN_QUEUE"});
    const QStringList installed({"STARTED", "FINISHED_SUCCESS", "FINISHED_SUCCESS"});
    const QStringList installing({"PROCEDURE_OP_IN_PROGRESS", "IN_QUEUE", "IN_QUEUE"});
    for (const QString &fault : QStringList({"table dropped", "set aside by the other"})) {
        auto row = [&fault](const char *name, const char *kind, const QStringList &heldAt) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(name), fault))) << kind << heldAt << fault;
        };
        row("patch operation, start", "patch", queued);
        row("patch operation, an update's result", "patch", started);
        row("patch operation, end of run", "patch", installed);
        row("procedure, start", "procedure", {"SCHEDULED"});
        row("procedure, resolved", "procedure", {"PROCEDURE_RESOLVE_STARTED"});
        row("procedure, an update's result", "procedure", installing);
    }
}

// Just as a write of the run is run (one statement), its table is dropped
// from "fenn.db", or the other manager sets the file aside for a fresh one.
// The connection makes the table again in place, or follows to the fresh
// file; the write, built from rows read before, is not run there (it would
// reach no row), and that is not taken for stored. The step waits and runs
// again, the run's rows are stored again first, and the write then reaches
// its row: the run ends as it would have, reported once under its ids,
// with its result in the rows.
void OperationHandlerTest::aWriteThatReachesNoRowIsNotStored()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, heldAt);
    QFETCH(QString, fault);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    writeScript(R"({"silent": true})");
    FennLogTail log;
    Fixture f;
    f.handler->setRetryDelay(20);
    const QString renamed = dbFile() + ".damaged-20240102-030405";
    bool struck = false;
    Platform::SqliteGuard::setWriteHook([&](const QSqlDatabase &) {
        if (struck || Fixture::states(QString()) != heldAt)
            return;
        struck = true;
        QVERIFY(fault == "table dropped" ? execOnFile({"DROP TABLE PATCH_MANAGEMENT"})
                                         : setAsideByTheOtherManager(renamed));
    });
    driveRun(f, kind);
    Platform::SqliteGuard::setWriteHook(nullptr);
    QVERIFY(struck);

    const int done = MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS;
    QCOMPARE(runStatuses(f), kind == "patch" ? QList<int>({done, done}) : QList<int>({1, 2, 4, 4, 4, 6}));
    if (kind == "procedure") {
        QCOMPARE(f.reports.last().procedurereply().procedureid(), std::string("proc-w"));
        QCOMPARE(f.reports.last().procedurereply().procedureresult(),
                 std::string("Patches that belong to Procedure are installed succesfully."));
    }
    QCOMPARE(Fixture::states(QString()),
             kind == "patch" ? QStringList({"FINISHED_SUCCESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS"}) : QStringList());
    QCOMPARE(f.handler->livePluginCount(), 1);
    // stored again when the table was dropped; carried over from a renamed file
    QCOMPARE(log.text().split('\n').filter("went with a file set aside").size(), fault == "table dropped" ? 1 : 0);
    QVERIFY(log.contains("the statement is not run on the file now at the path"));
    // the refused step says why, and is tried again soon: the change passes
    QVERIFY(log.contains("the step is tried again in 20 ms. The reason: the database file changed since the step "
                         "began"));
    // nothing more comes once no step waits
    QVERIFY(f.idle());
    QCOMPARE(f.reports.size(), kind == "patch" ? 2 : 6);
}

// Another process takes "fenn.db" (past the busy time-out, short here) just
// after the result of a procedure's update is stored, at the next statement.
// The report names the procedure (its id and its alert handler) from the
// job's row as the step read it before its write: the step reads nothing
// after its write (the rows it holds take what it stored), so the report
// goes out at once, and the file taken holds up the next step only. Once
// the file is free the run goes on.
void OperationHandlerTest::updateReportNamesItsProcedureWhileTheFileIsHeld()
{
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    writeScript(R"({"silent": true})");
    Fixture f;
    f.handler->setRetryDelay(20);
    f.file(procedureTask("proc-h", RUNOVER, neverAt(m_tomorrow)));
    QTRY_COMPARE_WITH_TIMEOUT(f.discoveries.size(), 1, 5000);
    f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-h", {"u1", "u2"}));
    QTRY_COMPARE_WITH_TIMEOUT(f.handler->livePluginCount(), 1, 5000);
    const qint64 u1 = Fixture::rows("WHERE UPDATE_ID = 'u1'").value(0).value("entry_ID").toLongLong();
    QVERIFY(u1 > 0);
    QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
    HeldAfterWrite held("PATCH_OPERATIONS", dbFile(), [u1](int change, const QString &table, qint64 row) {
        return change == SQLITE_UPDATE && table == "PATCH_MANAGEMENT" && row == u1;
    });
    QVERIFY(held.attached());
    const int before = f.reports.size();
    auto *installed = new MsgFENNReply;
    installed->mutable_patchoperationreply()->set_updateid("u1");
    installed->mutable_patchoperationreply()->set_patchoperationstatus(
        MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS);
    f.handler->slotPluginReplyReady(installed, false);
    QCOMPARE(f.reports.size(), before + 1);
    QVERIFY(!held.taken()); // no statement after the write
    const MsgFENNReply &report = f.reports.last();
    QCOMPARE(report.procedurereply().procedureid(), std::string("proc-h"));
    QCOMPARE(report.procedurereply().alerthandlerid(), std::string("alert-1"));
    QCOMPARE(report.procedurereply().patchoperationreply().updateid(), std::string("u1"));
    QCOMPARE(report.executionid(), f.reports.first().executionid());

    installerRepliesU1U2(*f.handler); // u1 again, then u2 and the closing repeat
    QVERIFY(held.taken()); // by the next step's first statement: it waits
    QCOMPARE(f.reports.size(), before + 1);
    QVERIFY(!f.handler->settled());
    held.release();
    QTRY_COMPARE(f.procedureStatuses(), QList<int>({1, 2, 4, 4, 4, 4, 6}));
    for (const MsgFENNReply &r : qAsConst(f.reports)) {
        QCOMPARE(r.procedurereply().procedureid(), std::string("proc-h"));
        QCOMPARE(r.procedurereply().alerthandlerid(), std::string("alert-1"));
    }
}

void OperationHandlerTest::jobRowsMissedMidStepAreNotGone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("step");
    QTest::newRow("patch operation, the start of the armed job") << "patch" << "start";
    QTest::newRow("procedure, the start of the armed job") << "procedure" << "start";
    QTest::newRow("procedure, its discovery reply") << "procedure" << "discovery";
    QTest::newRow("patch operation, an installer's reply") << "patch" << "installer";
    QTest::newRow("procedure, an installer's reply") << "procedure" << "installer";
}

// The header of "fenn.db" is overwritten in the middle of a step: after the
// step has found the armed or running job's rows in the file, and before
// it reads them for itself. The file is set aside and a fresh one made
// there; the step's own read then misses the rows. That is not taken for a
// job that is gone (not started, a reply dropped, a result lost): the step
// runs again, the rows are stored again first, and the run ends as it would
// have, reported once under its ids.
void OperationHandlerTest::jobRowsMissedMidStepAreNotGone()
{
    QFETCH(QString, kind);
    QFETCH(QString, step);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    writeScript(R"({"silent": true})");
    FennLogTail log;
    Fixture f;
    f.handler->setRetryDelay(20);
    f.handler->setDueJobDelay(3600 * 1000); // the armed job is started by the test
    // the step has followed the job's rows; its own reads come next
    auto midStep = [] {
        return std::make_unique<AtStatement>("PATCH_OPERATIONS", "WHERE EXECUTION_ID", "sqlite_master",
                                             [] { QVERIFY(DamagedHeader::overwrite(dbFile())); });
    };
    std::unique_ptr<AtStatement> damage;
    if (kind == "patch")
        f.file(patchTask("mid-t", {"u1", "u2"}, RUNOVER));
    else
        f.file(procedureTask("proc-m", RUNOVER, neverAt(m_tomorrow)));
    if (step == "start")
        damage = midStep();
    f.handler->slotSchedulerTimeout();
    if (kind == "procedure") {
        QTRY_COMPARE_WITH_TIMEOUT(f.discoveries.size(), 1, 5000);
        if (step == "discovery")
            damage = midStep();
        f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-m", {"u1", "u2"}));
    }
    QTRY_COMPARE_WITH_TIMEOUT(f.handler->livePluginCount(), 1, 5000);
    if (step == "installer")
        damage = midStep();
    installerRepliesU1U2(*f.handler);
    QTRY_COMPARE_WITH_TIMEOUT(f.reports.size(), kind == "patch" ? 2 : 6, 5000);
    QVERIFY(damage && damage->done());
    damage.reset();

    const int done = MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS;
    QCOMPARE(runStatuses(f), kind == "patch" ? QList<int>({done, done}) : QList<int>({1, 2, 4, 4, 4, 6}));
    if (kind == "procedure")
        QCOMPARE(f.reports.last().procedurereply().procedureresult(),
                 std::string("Patches that belong to Procedure are installed succesfully."));
    QTRY_COMPARE(Fixture::states(QString()),
                 kind == "patch" ? QStringList({"FINISHED_SUCCESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS"})
                                 : QStringList());
    QCOMPARE(StorageFaults::damagedCopies(folder.path()).size(), 1);
    QCOMPARE(log.text().split('\n').filter("went with a file set aside").size(), 1);
    QCOMPARE(f.handler->livePluginCount(), 1);
    QVERIFY(f.idle());
    QCOMPARE(f.reports.size(), kind == "patch" ? 2 : 6);
}

namespace {

// Statements on an SQLite file over a connection of the test's own; the
// rows the last one gives, each its columns joined by '|'.
QStringList valuesOn(const QString &path, const QStringList &statements)
{
    QStringList values;
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "values-on-a-file");
        other.setDatabaseName(path);
        if (other.open()) {
            QSqlQuery q(other);
            for (const QString &statement : statements) {
                if (!q.exec(statement))
                    qWarning() << "not run:" << statement << q.lastError().text();
            }
            while (q.next()) {
                QStringList columns;
                for (int i = 0; i < q.record().count(); ++i)
                    columns << (q.value(i).isNull() ? QStringLiteral("NULL") : q.value(i).toString());
                values << columns.join('|');
            }
            q = QSqlQuery();
            other.close();
        }
    }
    QSqlDatabase::removeDatabase("values-on-a-file");
    return values;
}

// The rows of another job in PATCH_MANAGEMENT (a patch operation that
// finished, and its updates), every column of each.
const char kBystanders[] = "SELECT * FROM PATCH_MANAGEMENT WHERE TASK_ID = '{bystander}' ORDER BY entry_ID";

// Rows of another job under the given numbers: the job's own first, then its
// updates. It has finished, so the handler has no reason to touch any of
// its columns. What they are, as kBystanders reads them back.
QStringList placeBystanders(const QString &path, const QList<int> &numbers)
{
    QStringList statements;
    for (int i = 0; i < numbers.size(); ++i) {
        statements << QStringLiteral("INSERT INTO PATCH_MANAGEMENT (entry_ID, TASK_ID, TASK_TYPE, LAUNCHER_ID, "
                                     "LAUNCH_TYPE, TIMESTAMP, OPERATION_TYPE, OPERATION_STATE, EXECUTION_ID, UPDATE_ID, "
                                     "OPERATION_DATA) VALUES (%1, '{bystander}', 'TASK_DEPLOY', 900, 'SCHEDULED', "
                                     "'1700000000000', '%2', 'FINISHED_SUCCESS', '{bystander-run}', '%3', '%4')")
                          .arg(numbers.at(i))
                          .arg(i == 0 ? "PATCH_OPERATION" : "PATCH_UPDATE", i == 0 ? "" : QStringLiteral("b%1").arg(i),
                               i == 0 ? "YnlzdGFuZGVy" : "");
    }
    valuesOn(path, statements);
    return valuesOn(path, {kBystanders});
}

} // namespace

void OperationHandlerTest::aWriteStaysInTheFileItsRowsCameFrom_data()
{
    QTest::addColumn<QString>("kind");         // "patch", "once", "daily" or "profile"
    QTest::addColumn<QStringList>("before");   // the states of the file's rows just before the write
    QTest::addColumn<int>("nth");              // the write of the step with those states: 1st, 2nd
    QTest::addColumn<QString>("event");        // "damaged" or "moved"
    const QString queued("IN_QUEUE");
    const QString done("FINISHED_SUCCESS");
    const QString installing("PROCEDURE_OP_IN_PROGRESS");
    struct Write
    {
        const char *name;
        const char *kind;
        QStringList before;
        int nth;
    };
    const Write writes[] = {
        {"intake", "patch", {}, 1},
        {"arm", "patch", {queued, queued, queued}, 1},
        {"start", "patch", {"SCHEDULED", queued, queued}, 1},
        {"first update's result", "patch", {"STARTED", queued, queued}, 1},
        {"second update's result", "patch", {"STARTED", done, queued}, 1},
        {"job's end", "patch", {"STARTED", done, done}, 1},
        {"procedure armed", "once", {queued}, 1},
        {"resolve started", "once", {"SCHEDULED"}, 1},
        {"resolved", "once", {"PROCEDURE_RESOLVE_STARTED"}, 1},
        {"resolved updates", "once", {"PROCEDURE_RESOLVE_SUCCESS"}, 1},
        {"procedure update's result", "once", {installing, queued, queued}, 1},
        {"procedure's end", "once", {installing, done, done}, 1},
        {"one-time procedure removed", "once", {"PROCEDURE_OP_SUCCESS", done, done}, 1},
        {"daily procedure due again", "daily", {"PROCEDURE_OP_SUCCESS", done, done}, 1},
        {"profile replacement", "profile", {"SCHEDULED"}, 1},
    };
    for (const Write &write : writes) {
        for (const char *event : {"damaged", "moved"})
            QTest::newRow(QByteArray(write.name) + ", " + event) << write.kind << write.before << write.nth << event;
    }
}

// A write built from rows read in one file is never applied to another
// file. Just as the handler is about to store one of a run's writes, the
// file is replaced: its header is overwritten (found damaged, set aside, a
// fresh file made), or the package manager sets it aside and puts another
// file holding our table at the path. The file now at the path holds rows
// of another job under the numbers the rows of the file replaced had. The
// write is not applied there: the step runs again, reading what the file
// now at the path holds, and the rows the process holds in memory (the job
// armed or being armed, the one running) are stored there again as new
// rows. No other row is overwritten or removed; the run (a patch operation
// "run-t" of u1 and u2, or a procedure resolved into them: one that does
// not repeat, a daily one, or one of a new profile that replaces the armed
// one of the old profile) installs once and is reported once under its
// ids; none of its rows is left but the finished patch operation's, or a
// daily procedure's, due again.
void OperationHandlerTest::aWriteStaysInTheFileItsRowsCameFrom()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, before);
    QFETCH(int, nth);
    QFETCH(QString, event);
    const bool patch = kind == "patch";
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    const QString startsFile = QDir(folder.path()).filePath("installer-starts");
    writeScript(QJsonDocument(QJsonObject{{"silent", true}, {"startsFile", startsFile}}).toJson());
    FennLogTail log;
    RunDriver run(startsFile);
    const QString file = dbFile();
    // a name the manager never gives a file it sets aside
    const QString movedAway = file + ".moved-by-the-other-manager";
    if (kind == "profile") {
        run.fixture().file(procedureTask("proc-old", SCHEDULED, neverAt(m_tomorrow.addDays(1)), 7));
        QCOMPARE(Fixture::states(QString()), QStringList({"SCHEDULED"}));
    }

    bool sent = false;
    int seen = 0;
    QList<int> numbers; // of the rows in the file replaced; 1 when it had none
    QStringList placed;
    auto numbersIn = [](const QString &path) {
        QList<int> found;
        for (const QString &id : valuesOn(path, {"SELECT entry_ID FROM PATCH_MANAGEMENT ORDER BY entry_ID"}))
            found << id.toInt();
        return found.isEmpty() ? QList<int>({1}) : found;
    };
    auto when = [&sent, &seen, before, nth] {
        return sent && Fixture::states(QString()) == before && ++seen == nth;
    };
    std::unique_ptr<ActAtWrite> act;
    if (event == "damaged") {
        // the rows of the other job are in the fresh file by the write that follows
        act = std::make_unique<ActAtWrite>(
            when,
            [&numbers, numbersIn, file] {
                numbers = numbersIn(file);
                DamagedHeader::overwrite(file);
            },
            [&placed, &numbers, file] { placed = placeBystanders(file, numbers); });
    } else {
        act = std::make_unique<ActAtWrite>(when, [&numbers, &placed, numbersIn, file, movedAway] {
            numbers = numbersIn(file);
            const QString made = file + ".made";
            if (!QFile::copy(file, made))
                return;
            valuesOn(made, {"DELETE FROM PATCH_MANAGEMENT"});
            placed = placeBystanders(made, numbers);
            if (QFile::rename(file, movedAway))
                QFile::rename(made, file);
        });
    }

    const std::string procedureId = kind == "profile" ? "proc-new" : "proc-t";
    MsgFENN task;
    if (patch) {
        task = patchTask("run-t", {"u1", "u2"}, RUNOVER);
    } else if (kind == "daily") {
        MsgSchedule daily;
        daily.set_repeat(MsgSchedule::DAILY);
        daily.set_time(QTime::currentTime().addSecs(-3600).toString("HH:mm").toStdString());
        task = procedureTask("proc-t", SCHEDULED, daily);
    } else {
        task = procedureTask(QString::fromStdString(procedureId), RUNOVER, neverAt(m_tomorrow), kind == "profile" ? 8 : 0);
    }
    auto ownRows = [] {
        QStringList found;
        for (const Row &r : Fixture::rows("WHERE TASK_ID <> '{bystander}'"))
            found << r.value("OPERATION_TYPE").toString() + " " + r.value("OPERATION_STATE").toString();
        return found;
    };
    const QStringList rowsLeft = patch ? QStringList({"PATCH_OPERATION FINISHED_SUCCESS", "PATCH_UPDATE FINISHED_SUCCESS",
                                                      "PATCH_UPDATE FINISHED_SUCCESS"})
        : kind == "daily"              ? QStringList({"PROCEDURE SCHEDULED"})
                                       : QStringList();
    auto statuses = [&run] {
        QList<int> heard;
        for (const MsgFENNReply &r : run.reports())
            heard << (r.has_procedurereply() ? int(r.procedurereply().procedurestatus())
                                             : int(r.patchoperationreply().patchoperationstatus()));
        return heard;
    };
    const int success = MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS;
    const QList<int> runStatuses = patch ? QList<int>({success, success})
                                         : QList<int>({MsgScheduledProcedureReply::PROCEDURE_RESOLVE_STARTED,
                                                       MsgScheduledProcedureReply::PROCEDURE_RESOLVE_SUCCESS,
                                                       MsgScheduledProcedureReply::PROCEDURE_OP_IN_PROGRESS,
                                                       MsgScheduledProcedureReply::PROCEDURE_OP_IN_PROGRESS,
                                                       MsgScheduledProcedureReply::PROCEDURE_OP_IN_PROGRESS,
                                                       MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS});
    // reported to its end, and no row of it half-way (a row due again or one
    // that should have gone is told by the checks below)
    auto ended = [&] {
        for (const QString &row : ownRows()) {
            if (!row.endsWith(" FINISHED_SUCCESS") && !row.endsWith(" SCHEDULED"))
                return false;
        }
        return statuses().size() >= runStatuses.size();
    };

    sent = true;
    run.fixture().file(task);
    QVERIFY2(run.until([&] { return act->done() && (event != "damaged" || act->nextDone()) && ended(); }),
             qPrintable(QStringLiteral("written: %1, rows: %2, installs: %3")
                            .arg(act->done())
                            .arg(Fixture::states(QString()).join(' '), run.starts().join(' '))));
    // nothing more comes: counted once no step waits (a daily procedure is
    // armed again for tomorrow; the driver would start it at once)
    QVERIFY(run.untilIdle());

    // the rows of the other job are as they were put there
    QCOMPARE(placed.size(), numbers.size());
    QCOMPARE(valuesOn(file, {kBystanders}), placed);
    // set aside by the manager when found damaged; moved by the other
    // manager, nothing is set aside here
    QCOMPARE(StorageFaults::damagedCopies(folder.path()).size(), event == "damaged" ? 1 : 0);
    QCOMPARE(QFile::exists(movedAway), event == "moved");
    // the run installed once and was reported once under the ids it came with
    QCOMPARE(run.starts(), QStringList({"u1,u2"}));
    QCOMPARE(statuses(), runStatuses);
    const QList<MsgFENNReply> reports = run.reports();
    QStringList updates;
    for (const MsgFENNReply &r : reports) {
        QVERIFY(!r.executionid().empty());
        QCOMPARE(r.executionid(), reports.first().executionid());
        QCOMPARE(r.taskid(), reports.first().taskid());
        if (patch) {
            QCOMPARE(r.taskid(), std::string("run-t"));
            QCOMPARE(r.launcherid(), 11u);
            updates << QString::fromStdString(r.patchoperationreply().updateid());
        } else {
            QCOMPARE(r.launcherid(), 12u);
            QCOMPARE(r.profileid(), kind == "profile" ? 8u : 0u);
            QCOMPARE(r.procedurereply().procedureid(), procedureId);
            QCOMPARE(r.procedurereply().alerthandlerid(), std::string("alert-1"));
            if (r.procedurereply().has_patchoperationreply())
                updates << QString::fromStdString(r.procedurereply().patchoperationreply().updateid());
        }
    }
    QCOMPARE(updates, QStringList({"u1", "u2"}));
    // none of its rows is left but what stays after its end
    QCOMPARE(ownRows(), rowsLeft);
    if (kind == "daily") {
        const Row due = Fixture::rows("WHERE TASK_ID <> '{bystander}'").value(0);
        QVERIFY(due.value("TIMESTAMP").toLongLong() > QDateTime::currentMSecsSinceEpoch());
        QVERIFY(due.value("EXECUTION_ID").toString() != QString::fromStdString(reports.first().executionid()));
    }
    QVERIFY(!log.contains("could not be stored and is reported failed"));
}

namespace {

// Acts once on "fenn.db" just after the handler's connection has committed
// a write that leaves the file's rows (their states, in the order they were
// numbered) as the test names them: as the connection's next statement
// starts, in the same step or the next, before that statement takes its
// lock. That statement still runs on the file it had open; the connection
// finds the change at the next one. The manager's connection runs on the
// test's thread.
class AfterCommit
{
public:
    AfterCommit(const std::function<bool()> &when, const std::function<void()> &act)
        : m_when(when), m_act(act)
    {
        m_handle = handleOf();
        if (m_handle)
            sqlite3_trace_v2(m_handle, SQLITE_TRACE_STMT, &AfterCommit::statement, this);
    }
    ~AfterCommit()
    {
        // only while the connection is still the one watched (a handler
        // made anew has a connection of its own)
        if (m_handle && handleOf() == m_handle)
            sqlite3_trace_v2(m_handle, 0, nullptr, nullptr);
    }
    AfterCommit(const AfterCommit &) = delete;
    AfterCommit &operator=(const AfterCommit &) = delete;

    bool attached() const { return m_handle != nullptr; }
    bool done() const { return m_done; }

private:
    static sqlite3 *handleOf() { return sqliteHandleOf(QStringLiteral("PATCH_OPERATIONS")); }

    static int statement(unsigned, void *self, void *statement, void *)
    {
        auto *watch = static_cast<AfterCommit *>(self);
        // inside a group nothing is committed yet
        if (watch->m_done || !sqlite3_get_autocommit(sqlite3_db_handle(static_cast<sqlite3_stmt *>(statement))))
            return 0;
        if (watch->m_when()) {
            watch->m_done = true;
            watch->m_act();
        }
        return 0;
    }

    std::function<bool()> m_when;
    std::function<void()> m_act;
    sqlite3 *m_handle = nullptr;
    bool m_done = false;
};

} // namespace

void OperationHandlerTest::aCommittedWriteOutlivesASetAside_data()
{
    QTest::addColumn<QString>("kind");   // "patch" or "procedure"
    QTest::addColumn<QString>("moment"); // the write just committed
    QTest::addColumn<bool>("u1Fails");   // the installer's result for u1
    const QStringList patchMoments({"armed", "started", "u1's result", "u2's result", "end"});
    const QStringList procedureMoments(
        {"armed", "resolve started", "resolved", "resolved updates", "u1's result", "u2's result", "end"});
    for (const QString &kind : QStringList({"patch", "procedure"})) {
        for (const QString &moment : kind == QLatin1String("patch") ? patchMoments : procedureMoments) {
            for (const bool u1Fails : {false, true}) {
                QTest::newRow(qPrintable(QStringLiteral("%1, %2, u1 %3")
                                             .arg(kind, moment, u1Fails ? "failed" : "installed")))
                    << kind << moment << u1Fails;
            }
        }
    }
}

// After each write of a run that is committed (a job armed or started, a
// procedure's resolve, its resolved updates, an update's result, the end),
// the package manager sets "fenn.db" aside for a fresh file of its own,
// before the step's next statement. The rows the handler holds of the run
// are the rows as it stored them (taken from its writes, never read back
// after them): stored again in the fresh file, they hold every committed
// write. So whatever the moment:
// - the rows end as the installer replied (u1 installed or failed, u2
//   installed) and the job's end follows from them: a patch operation
//   ends FINISHED_SUCCESS only when both were installed; a procedure
//   (run once) is reported PROCEDURE_OP_SUCCESS only then, and otherwise
//   PROCEDURE_OP_FAIL naming u1;
// - each update is reported once, with the status it is stored with;
// - a stop and a start (a patch operation's right after the set-aside has
//   been followed, and everyone's after the end) install nothing whose
//   result was stored: only a run cut short before any result runs again;
// - nothing of the handler sets the file aside: the other manager's file
//   and its rows stay as it made them.
// The rows of the file set aside are carried over into the fresh file,
// whatever the moment: the end of a patch operation stays stored there, as
// it would without the set-aside.
void OperationHandlerTest::aCommittedWriteOutlivesASetAside()
{
    QFETCH(QString, kind);
    QFETCH(QString, moment);
    QFETCH(bool, u1Fails);
    const bool patch = kind == "patch";
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    const QString startsFile = QDir(folder.path()).filePath("installer-starts");
    writeScript(QJsonDocument(QJsonObject{{"silent", true}, {"startsFile", startsFile}}).toJson());
    FennLogTail log;
    RunDriver run(startsFile);
    if (u1Fails)
        run.setFailing({"u1"});
    const QString u1 = u1Fails ? "FINISHED_FAIL" : "FINISHED_SUCCESS";
    const QString done("FINISHED_SUCCESS");
    const QString queued("IN_QUEUE");
    const QString installing("PROCEDURE_OP_IN_PROGRESS");
    const QMap<QString, QStringList> afterWrite = patch
        ? QMap<QString, QStringList>{{"armed", {"SCHEDULED", queued, queued}},
                                     {"started", {"STARTED", queued, queued}},
                                     {"u1's result", {"STARTED", u1, queued}},
                                     {"u2's result", {"STARTED", u1, done}},
                                     {"end", {u1Fails ? "FINISHED_FAIL" : done, u1, done}}}
        : QMap<QString, QStringList>{{"armed", {"SCHEDULED"}},
                                     {"resolve started", {"PROCEDURE_RESOLVE_STARTED"}},
                                     {"resolved", {"PROCEDURE_RESOLVE_SUCCESS"}},
                                     {"resolved updates", {installing, queued, queued}},
                                     {"u1's result", {installing, u1, queued}},
                                     {"u2's result", {installing, u1, done}},
                                     {"end", {}}};
    const QStringList after = afterWrite.value(moment);
    const QString movedAway = dbFile() + ".moved-by-the-other-manager";
    bool hadRows = false;
    bool setAside = false;
    AfterCommit act(
        [&] {
            const QStringList now = Fixture::states(QString());
            hadRows = hadRows || !now.isEmpty();
            return hadRows && now == after;
        },
        [&] { setAside = setAsideByTheOtherManager(movedAway); });
    QVERIFY(act.attached());

    run.fixture().file(patch ? patchTask("run-s", {"u1", "u2"}, RUNOVER)
                             : procedureTask("proc-s", RUNOVER, neverAt(m_tomorrow)));
    QVERIFY2(run.until([&] { return act.done(); }), qPrintable(Fixture::states(QString()).join(' ')));
    QVERIFY(setAside);
    // the step that met the set-aside has run again
    QVERIFY(run.untilIdle());
    if (patch)
        run.restart(); // with the rows stored again
    auto ended = [&] {
        const QStringList states = Fixture::states(QString());
        if (patch)
            return states.isEmpty() || states.first().startsWith("FINISHED_");
        for (const MsgFENNReply &r : run.reports()) {
            const auto status = r.procedurereply().procedurestatus();
            if (status == MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS
                || status == MsgScheduledProcedureReply::PROCEDURE_OP_FAIL)
                return states.isEmpty();
        }
        return false;
    };
    QVERIFY2(run.until(ended), qPrintable(QStringLiteral("rows: %1, installs: %2")
                                              .arg(Fixture::states(QString()).join(' '), run.starts().join(' '))));
    run.restart();
    QVERIFY(run.step()); // the start of what the handler armed as it was made: none is
    QCOMPARE(run.actionsStillDue(), 0);

    // the rows: as the installer replied, the end from them
    const QStringList stored = Fixture::states(QString());
    if (!patch)
        QCOMPARE(stored, QStringList());
    else
        QCOMPARE(stored, QStringList({u1Fails ? "FINISHED_FAIL" : done, u1, done}));

    // what the installer was handed: a run cut short before any result runs
    // again; an update whose result was stored never
    QStringList installs({"u1,u2"});
    if (patch && moment == "armed")
        installs << "u1,u2";
    if (patch && moment == "started")
        installs << "u2";
    QCOMPARE(run.starts(), installs);

    // the reports: each update once, with its stored status; the end
    // follows from them
    QMap<QString, QStringList> updates;
    QList<int> ends;
    for (const MsgFENNReply &r : run.reports()) {
        QVERIFY(!r.executionid().empty());
        const bool ofProcedure = r.has_procedurereply();
        const MsgScheduledPatchOperationReply &update =
            ofProcedure ? r.procedurereply().patchoperationreply() : r.patchoperationreply();
        if (!update.updateid().empty()) {
            updates[QString::fromStdString(update.updateid())]
                << (update.patchoperationstatus() == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS
                        ? "FINISHED_SUCCESS"
                        : update.patchoperationstatus() == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL
                        ? "FINISHED_FAIL"
                        : "other");
        } else if (ofProcedure) {
            const auto status = r.procedurereply().procedurestatus();
            if (status == MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS
                || status == MsgScheduledProcedureReply::PROCEDURE_OP_FAIL) {
                ends << int(status);
                QCOMPARE(r.procedurereply().procedureresult(),
                         u1Fails ? std::string("There are some patch(s) which failed: u1")
                                 : std::string("Patches that belong to Procedure are installed succesfully."));
            }
        }
    }
    // every result stored there before the restart, the end not: the
    // start-up ends the run without a report (the stop noted that it had
    // them all); u1's alone: the stop reports u2 failed (its install cut),
    // and the run made again installs it
    QStringList u2Heard({done});
    if (patch && moment == "started")
        u2Heard = QStringList({"FINISHED_FAIL", done});
    QCOMPARE(updates, (QMap<QString, QStringList>{{"u1", {u1}}, {"u2", u2Heard}}));
    if (!patch)
        QCOMPARE(ends, QList<int>({u1Fails ? MsgScheduledProcedureReply::PROCEDURE_OP_FAIL
                                           : MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS}));

    // the other manager's file and its row, as it made them; nothing set aside here
    QCOMPARE(otherManagersTasks(), QStringList({"package-task"}));
    QVERIFY(QFile::exists(movedAway));
    QCOMPARE(StorageFaults::damagedCopies(folder.path()), QStringList());
    QVERIFY(!log.contains("could not be stored and is reported failed"));
}

void OperationHandlerTest::tasksWaitingAtAStopAreReportedFailed_data()
{
    QTest::addColumn<int>("lock"); // HeldSqliteFile::Lock
    QTest::addColumn<bool>("deleted"); // ended by its owner's delete, not by stop()
    QTest::newRow("write lock, stop()") << int(HeldSqliteFile::Lock::Write) << false;
    QTest::newRow("exclusive lock, stop()") << int(HeldSqliteFile::Lock::Exclusive) << false;
    QTest::newRow("write lock, deleted") << int(HeldSqliteFile::Lock::Write) << true;
}

// Another process holds "fenn.db" past the busy time-out (short here) as
// three tasks come (a patch operation, a profile procedure, a scheduled
// patch operation) and a request to clear the profile; a job armed before
// waits for its time. The manager stops normally (stop(), or its owner
// deletes it), and the file is given back just as the stop begins. Each
// task still waiting is reported failed once, in the order they came, with
// its ids and the reason (the file was held); the request to clear says so
// in the log. Nothing of them is stored, tried again or run: not at the
// stop, not after it, not after a start; the armed job runs once after the
// start, and only it.
void OperationHandlerTest::tasksWaitingAtAStopAreReportedFailed()
{
    QFETCH(int, lock);
    QFETCH(bool, deleted);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    const QString starts = QDir(folder.path()).filePath("installer-starts");
    writeScript(QJsonDocument(QJsonObject{{"startsFile", starts}}).toJson());
    FennLogTail log;
    {
        Fixture f;
        f.handler->setRetryDelay(20);
        f.handler->setDueJobDelay(3600 * 1000); // armed, not started before the stop
        f.file(patchTask("seed", {"s1"}, RUNOVER));
        QVERIFY(f.idle());
        QCOMPARE(Fixture::states(QString()), QStringList({"SCHEDULED", "IN_QUEUE"}));
        QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
        HeldSqliteFile other(dbFile());
        QVERIFY(other.hold(HeldSqliteFile::Lock(lock)));
        f.file(patchTask("t1", {"a1", "a2"}, RUNOVER));
        MsgFENN procedure = procedureTask("proc-w", RUNOVER, neverAt(m_tomorrow), 7);
        procedure.set_taskid("t2");
        f.file(procedure);
        f.file(patchTask("t3", {"c1"}, SCHEDULED, neverAt(m_tomorrow)));
        MsgFENN clear;
        clear.set_taskid("t4");
        clear.set_tasktype(MsgFENN::TASK_CLEAR_PROFILE);
        clear.set_launcherid(13);
        f.file(clear);
        QTRY_VERIFY(log.contains("; the step is tried again in"));
        QVERIFY(f.reports.isEmpty());
        QVERIFY(!f.handler->settled());
        log.mark();

        // the file is free as the stop begins: a step run once more there
        // would store its task
        other.release();
        const int reportedBefore = f.reports.size();
        if (deleted)
            f.handler.reset();
        else
            f.handler->stop();
        QCOMPARE(f.reports.size(), reportedBefore + 4);
        QCOMPARE(Fixture::states(QString()), QStringList({"SCHEDULED", "IN_QUEUE"}));
        // in the order they came, each once, with its ids and the reason
        QStringList heard;
        QSet<QString> executions;
        for (const MsgFENNReply &r : qAsConst(f.reports)) {
            QVERIFY(!r.executionid().empty());
            if (r.has_procedurereply()) {
                const MsgScheduledProcedureReply &p = r.procedurereply();
                QCOMPARE(r.launcherid(), 12u);
                QCOMPARE(r.profileid(), 7u);
                QCOMPARE(p.alerthandlerid(), std::string("alert-1"));
                QCOMPARE(p.procedurestatus(), MsgScheduledProcedureReply::PROCEDURE_OP_FAIL);
                QVERIFY2(QString::fromStdString(p.procedureresult()).contains("database is locked"),
                         p.procedureresult().c_str());
                heard << QString::fromStdString(p.procedureid());
            } else {
                const MsgScheduledPatchOperationReply &u = r.patchoperationreply();
                QCOMPARE(r.launcherid(), 11u);
                QCOMPARE(u.patchoperationstatus(), MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL);
                QVERIFY(u.has_patchoperationeventtime());
                QVERIFY2(QString::fromStdString(u.patchoperationresult()).contains("database is locked"),
                         u.patchoperationresult().c_str());
                heard << QString::fromStdString(r.taskid() + " " + u.updateid());
                executions.insert(QString::fromStdString(r.taskid() + " " + r.executionid()));
            }
        }
        QCOMPARE(heard, QStringList({"t1 a1", "t1 a2", "proc-w", "t3 c1"}));
        QCOMPARE(executions.size(), 2); // one run's execution for each patch task
        const QStringList errors = log.text().split('\n').filter("[ERROR]");
        QCOMPARE(errors.filter("reported failed").size(), 3);
        QCOMPARE(errors.filter("profile procedures were not cleared").size(), 1);
        QCOMPARE(errors.filter("database is locked").size(), 4);

        // once only; nothing is tried again once the file is free (a handler
        // deleted has nothing left to try: the start below counts for it)
        if (!deleted) {
            f.handler->stop();
            QTest::qWait(100); // five pauses of a try
            QVERIFY(f.idle());
            QCOMPARE(f.reports.size(), reportedBefore + 4);
            QCOMPARE(Fixture::states(QString()), QStringList({"SCHEDULED", "IN_QUEUE"}));
        }
    }
    // nor after a start, where the job armed before runs once
    Fixture again;
    QTRY_COMPARE(fileLines(starts), QStringList({"s1"}));
    QVERIFY(again.idle());
    QCOMPARE(fileLines(starts), QStringList({"s1"}));
    QStringList rows;
    for (const Row &r : Fixture::rows())
        rows << r.value("TASK_ID").toString() + " " + r.value("OPERATION_STATE").toString();
    QCOMPARE(rows, QStringList({"seed FINISHED_SUCCESS", "seed FINISHED_SUCCESS"}));
    QStringList heard;
    for (const MsgFENNReply &r : qAsConst(again.reports))
        heard << QString::fromStdString(r.taskid() + " " + r.patchoperationreply().updateid());
    QCOMPARE(heard, QStringList({"seed s1"}));
    QVERIFY(again.discoveries.isEmpty());
}

void OperationHandlerTest::aProcedureRunCutByAStopIsReportedFailed_data()
{
    QTest::addColumn<QString>("moment");
    QTest::addColumn<bool>("deleted"); // ended by its owner's delete, not by stop()
    for (const bool deleted : {false, true}) {
        const char *end = deleted ? "deleted" : "stop()";
        QTest::newRow(qPrintable(QStringLiteral("resolving, %1").arg(end))) << "resolving" << deleted;
        QTest::newRow(qPrintable(QStringLiteral("installer's last replies wait for the file, %1").arg(end)))
            << "last replies wait" << deleted;
    }
}

// A procedure's run is under way as the manager stops: its discovery reply
// has not come, or the installer's last replies wait for "fenn.db", held by
// another process past the busy time-out (given back as the stop begins).
// The start-up forgets procedures, so the portal, which heard of the run in
// progress, hears of its end at the stop, once, under the run's ids, with
// the reason: failed while it resolves, as its installer ended it once the
// installer's closing reply came. Nothing of the run is stored after that,
// nor reported again: not when the file is free, not after a start.
void OperationHandlerTest::aProcedureRunCutByAStopIsReportedFailed()
{
    QFETCH(QString, moment);
    QFETCH(bool, deleted);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    const QString starts = QDir(folder.path()).filePath("installer-starts");
    writeScript(QJsonDocument(QJsonObject{{"silent", true}, {"startsFile", starts}}).toJson());
    FennLogTail log;
    QString execution;
    {
        Fixture f;
        f.handler->setRetryDelay(20);
        f.file(procedureTask("proc-c", RUNOVER, neverAt(m_tomorrow), 7));
        QTRY_COMPARE(f.discoveries.size(), 1);
        QCOMPARE(f.procedureStatuses(), QList<int>({MsgScheduledProcedureReply::PROCEDURE_RESOLVE_STARTED}));
        execution = QString::fromStdString(f.reports.first().executionid());
        std::unique_ptr<HeldSqliteFile> other;
        if (moment == "last replies wait") {
            f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-c", {"u1"}));
            QTRY_COMPARE(fileLines(starts).size(), 1);
            QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
            other = std::make_unique<HeldSqliteFile>(dbFile());
            QVERIFY(other->hold(HeldSqliteFile::Lock::Write));
            auto *installed = new MsgFENNReply;
            installed->mutable_patchoperationreply()->set_updateid("u1");
            installed->mutable_patchoperationreply()->set_patchoperationstatus(
                MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS);
            f.handler->slotPluginReplyReady(new MsgFENNReply(*installed), false);
            f.handler->slotPluginReplyReady(installed, true);
            QTRY_VERIFY(log.contains("; the step is tried again in"));
            QVERIFY(!f.handler->settled());
        }
        const int before = f.reports.size();
        const QList<Row> stored = Fixture::rows();
        if (other)
            other->release(); // free as the stop begins
        if (deleted)
            f.handler.reset();
        else
            f.handler->stop();
        // nothing stored by the stop
        QCOMPARE(Fixture::rows(), stored);
        // the note of the run reported at the stop is its owner's alone
        struct stat noted {};
        QVERIFY(::lstat(QFile::encodeName(QDir(folder.path()).filePath("fennruns.reported")).constData(), &noted)
                == 0);
        QCOMPARE(noted.st_mode & 07777, mode_t(0600));

        QCOMPARE(f.reports.size(), before + 1);
        const MsgFENNReply &end = f.reports.last();
        QCOMPARE(end.taskid(), f.reports.first().taskid());
        QCOMPARE(QString::fromStdString(end.executionid()), execution);
        QCOMPARE(end.launcherid(), 12u);
        QCOMPARE(end.profileid(), 7u);
        QCOMPARE(end.procedurereply().procedureid(), std::string("proc-c"));
        QCOMPARE(end.procedurereply().alerthandlerid(), std::string("alert-1"));
        // as its installer ended it, once it has
        QCOMPARE(end.procedurereply().procedurestatus(), moment == "resolving"
                                                             ? MsgScheduledProcedureReply::PROCEDURE_OP_FAIL
                                                             : MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS);
        const QString reason = moment == "resolving" ? "the patch manager stopped before the run ended"
                                                     : "database is locked";
        QVERIFY2(QString::fromStdString(end.procedurereply().procedureresult()).contains(reason),
                 end.procedurereply().procedureresult().c_str());
        QCOMPARE(log.text().split('\n').filter("The procedure's run could not be stored to its end").size(), 1);

        if (!deleted) {
            f.handler->stop();
            f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-c", {"u1"}));
            QTest::qWait(100); // five pauses of a try
            QVERIFY(f.idle());
        }
        QCOMPARE(f.reports.size(), before + 1);
        QCOMPARE(Fixture::rows(), stored);
    }
    // the start-up forgets it: nothing runs or is reported again
    Fixture again;
    QVERIFY(again.idle());
    QCOMPARE(Fixture::rows(), QList<Row>());
    QVERIFY(again.reports.isEmpty());
    QVERIFY(again.discoveries.isEmpty());
    QCOMPARE(fileLines(starts).size(), moment == "resolving" ? 0 : 1);
}

// The other manager replaces "fenn.db" with a copy holding the same rows
// just as a job's start is stored, at three tries in a row. Each try's
// write is refused (the file changed since the step began), and the step
// runs again after the first pause each time: a changed file passes by
// itself, so the pause never grows as it does for a fault that stays. The
// job then starts once.
void OperationHandlerTest::aChangedFileIsTriedAgainSoon()
{
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    const QString starts = QDir(folder.path()).filePath("installer-starts");
    writeScript(QJsonDocument(QJsonObject{{"silent", true}, {"startsFile", starts}}).toJson());
    FennLogTail log;
    Fixture f;
    f.handler->setRetryDelay(20);
    f.handler->setDueJobDelay(3600 * 1000); // started by the test
    f.file(patchTask("t", {"u1"}, RUNOVER));
    QVERIFY(f.idle());
    const QStringList armed({"SCHEDULED", "IN_QUEUE"});
    QCOMPARE(Fixture::states(QString()), armed);
    const int tries = 3;
    int replaced = 0;
    Platform::SqliteGuard::setWriteHook([&](const QSqlDatabase &) {
        if (replaced >= tries || Fixture::states(QString()) != armed)
            return;
        const QString made = dbFile() + ".made";
        QFile::remove(made);
        if (QFile::copy(dbFile(), made) && QFile::rename(dbFile(), dbFile() + QStringLiteral(".other-%1").arg(replaced))
            && QFile::rename(made, dbFile()))
            ++replaced;
    });
    log.mark();
    f.handler->slotSchedulerTimeout();
    QTRY_COMPARE(fileLines(starts), QStringList({"u1"}));
    Platform::SqliteGuard::setWriteHook(nullptr);
    QCOMPARE(replaced, tries);
    QCOMPARE(Fixture::states(QString()), QStringList({"STARTED", "IN_QUEUE"}));
    const QStringList refused = log.text().split('\n').filter("The job to start (taskID t) could not be");
    QCOMPARE(refused.size(), tries);
    for (const QString &line : refused)
        QVERIFY2(line.contains("tried again in 20 ms. The reason: the database file changed since the step began"),
                 qPrintable(line));
    QCOMPARE(f.handler->livePluginCount(), 1);
}

void OperationHandlerTest::nothingRunsAfterAStop_data()
{
    QTest::addColumn<QString>("after");
    QTest::newRow("a job's time comes") << "time";
    QTest::newRow("the resolve of a running procedure is answered") << "resolved";
    QTest::newRow("a task comes") << "task";
    QTest::newRow("a profile task waits for the run of the profile it replaces") << "parked";
}

// The bridge goes on for a few seconds after the manager stopped (until the
// portal has taken its reports): what comes then starts nothing. A job whose
// time comes and a reply to a resolve leave the rows as they were stored
// (the start-up takes them up again); a task that comes, and a profile task
// that waited for a run of its profile, are reported failed once with the
// reason, and nothing of them is stored. A procedure resolving at the stop
// is reported failed once, at the stop: the start-up forgets procedures.
void OperationHandlerTest::nothingRunsAfterAStop()
{
    QFETCH(QString, after);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    const QString starts = QDir(folder.path()).filePath("installer-starts");
    writeScript(QJsonDocument(QJsonObject{{"startsFile", starts}}).toJson());
    FennLogTail log;
    Fixture f;
    MsgSchedule daily;
    daily.set_repeat(MsgSchedule::DAILY);
    daily.set_time("00:00");
    f.file(procedureTask("proc-p", SCHEDULED, daily, 7));
    if (after != "time")
        f.handler->slotSchedulerTimeout(); // resolving
    if (after == "parked") {
        f.file(procedureTask("proc-r", SCHEDULED, daily, 7));
        QVERIFY(log.contains("We have PENDING update for profile procedures."));
    }
    QVERIFY(f.idle());
    const QList<Row> stored = Fixture::rows();
    const int reported = f.reports.size();
    const int resolves = f.discoveries.size();

    f.handler->stop();
    if (after == "time")
        f.handler->slotSchedulerTimeout();
    if (after == "resolved")
        f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-p", {"k1"}));
    if (after == "task")
        f.file(patchTask("late", {"l1"}, RUNOVER));
    QVERIFY(f.idle());

    QCOMPARE(Fixture::rows(), stored);
    QCOMPARE(f.discoveries.size(), resolves);
    QVERIFY(fileLines(starts).isEmpty());
    QStringList heard;
    for (int i = reported; i < f.reports.size(); ++i) {
        const MsgFENNReply &r = f.reports.at(i);
        const std::string result = r.has_procedurereply() ? r.procedurereply().procedureresult()
                                                          : r.patchoperationreply().patchoperationresult();
        heard << QString::fromStdString(r.has_procedurereply() ? r.procedurereply().procedureid()
                                                               : r.patchoperationreply().updateid())
                     + ": " + QString::fromStdString(result);
    }
    QStringList expected;
    if (after == "parked")
        expected << "proc-r: Procedure operation failed: it could not be stored before the patch manager stopped: "
                    "the patch manager stopped while a run of the profile it replaces went on.";
    // the procedure resolving at the stop: the start-up forgets it
    if (after != "time")
        expected << "proc-p: Procedure operation failed: its run could not be stored to its end before the patch "
                    "manager stopped: the patch manager stopped before the run ended.";
    if (after == "task")
        expected << "l1: Patch operation is failed because it could not be stored before the patch manager stopped: "
                    "the task came after the patch manager stopped.";
    QCOMPARE(heard, expected);
}

void OperationHandlerTest::aFaultThatStaysIsTriedEverMoreSlowly_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason"); // SQLite's words
    QTest::newRow("read-only file system, the start-up clean-up") << "read-only" << "attempt to write a readonly database";
    QTest::newRow("full file system, the start-up clean-up") << "full" << "database or disk is full";
    // where no file system can be mounted: a connection that may only read
    QTest::newRow("read-only connection (injected), a job's start")
        << "injected-read-only" << "attempt to write a readonly database";
}

// A write that fails for a reason that stays (a read-only or full file) is
// tried again ever more slowly, up to a minute between tries (400 ms here,
// the first pause 20 ms), and each line says why. The third such minute
// costs a few lines of the manager's, not one a second: at most 6 warning
// and error lines. Every line of a try names SQLite's reason.
void OperationHandlerTest::aFaultThatStaysIsTriedEverMoreSlowly()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    const bool mounted = fault != "injected-read-only";
    StorageFaults::ScratchFileSystem scratch;
    QTemporaryDir plain;
    if (mounted && !scratch.ok())
        QSKIP(qPrintable("no file system of the test's own: " + scratch.error()));
    const AppDirOverride appDir(mounted ? scratch.path() : plain.path());
    const int minuteMs = 400;
    FennLogTail log;
    std::unique_ptr<Fixture> f;
    if (mounted) {
        {
            // a job armed when the manager stopped: the start-up puts it back
            Fixture first;
            first.file(patchTask("armed", {"e1"}, SCHEDULED, neverAt(m_tomorrow)));
            QCOMPARE(Fixture::states(QString()), QStringList({"SCHEDULED", "IN_QUEUE"}));
        }
        if (fault == "read-only")
            QVERIFY(scratch.makeReadOnly());
        else
            QVERIFY(scratch.fill());
        log.mark();
        f = std::make_unique<Fixture>(); // its start-up clean-up fails, tried again in 3 s
        f->handler->setRetryDelay(20, minuteMs);
    } else {
        f = std::make_unique<Fixture>();
        f->handler->setRetryDelay(20, minuteMs);
        f->handler->setDueJobDelay(3600 * 1000); // started by the test
        f->file(patchTask("armed", {"e1"}, SCHEDULED, neverAt(m_tomorrow)));
        QVERIFY(QSqlQuery(QSqlDatabase::database("PATCH_OPERATIONS")).exec("PRAGMA query_only = ON"));
        log.mark();
        f->handler->slotSchedulerTimeout();
    }
    // the scaled minutes count from the first try with the short pause
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("the step is tried again in 20 ms."), 10000);
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(2 * minuteMs);
    const QString before = log.text();
    QTest::qWait(minuteMs);
    const QString third = log.text().mid(before.size());
    const QStringList lines = third.split('\n').filter(QRegularExpression("^\\[(WARN|ERROR)\\]"));
    QVERIFY2(lines.size() <= 6, qPrintable(lines.join('\n')));

    // the pause grew to the longest and stayed; each try's line says why
    const QStringList tries = log.text().split('\n').filter("the step is tried again in");
    QVERIFY(tries.size() >= 4);
    for (const QString &line : tries)
        QVERIFY2(line.contains("The reason: " + reason), qPrintable(line));
    QVERIFY(tries.last().contains(QStringLiteral("tried again in %1 ms.").arg(minuteMs)));
    QVERIFY(!log.contains("SQLite gave none"));
    QVERIFY(StorageFaults::damagedCopies(QFileInfo(dbFile()).path()).isEmpty());
    f.reset();
}

void OperationHandlerTest::aFileReplacedBeforeAStepIsTheStepsFile_data()
{
    QTest::addColumn<bool>("armed"); // a job armed, whose rows the manager holds
    QTest::newRow("nothing held") << false;
    QTest::newRow("a job armed") << true;
}

// The package manager replaces "fenn.db" (sets it aside for a fresh file of
// its own) again and again, each time before a task comes. Each task's step
// begins on the file now at the path: it is stored by its first try, never
// refused for a change that came before it began, and the rows held (the
// job armed) are stored again there first.
void OperationHandlerTest::aFileReplacedBeforeAStepIsTheStepsFile()
{
    QFETCH(bool, armed);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    FennLogTail log;
    Fixture f;
    f.handler->setRetryDelay(3600 * 1000); // a try refused would not come again here
    if (armed)
        f.file(patchTask("armed", {"a1"}, SCHEDULED, neverAt(m_tomorrow)));
    for (int round = 1; round <= 3; ++round) {
        QVERIFY(setAsideByTheOtherManager(dbFile() + QStringLiteral(".moved-%1").arg(round)));
        // due later than the one armed: it stays armed
        const QString id = QStringLiteral("task-%1").arg(round);
        f.file(patchTask(id, {id + "-u"}, SCHEDULED, neverAt(m_tomorrow.addDays(3))));
        QVERIFY(f.handler->settled());
        QCOMPARE(Fixture::rows("WHERE TASK_ID = '" + id + "'").size(), 2);
        QCOMPARE(Fixture::states("WHERE TASK_ID = 'armed'"),
                 armed ? QStringList({"SCHEDULED", "IN_QUEUE"}) : QStringList());
        QCOMPARE(otherManagersTasks(), QStringList({"package-task"}));
    }
    QVERIFY(!log.contains("changed since this step began"));
    QVERIFY(!log.contains("the step is tried again"));
    QVERIFY(f.reports.isEmpty());
}

void OperationHandlerTest::aQueuedTaskOutlivesItsFileSetAside_data()
{
    QTest::addColumn<QString>("event"); // "renamed" (by the other manager), "damaged, renamed" (its header
                                        // overwritten, then renamed by the other manager), "damaged in place"
    QTest::addColumn<bool>("atIntake"); // just after the queued task's intake commits, nothing running; else
                                        // once it waits in the queue while a task runs in the installer
    QTest::newRow("renamed by the other, a task running") << "renamed" << false;
    QTest::newRow("renamed by the other at the intake's commit") << "renamed" << true;
    QTest::newRow("header overwritten and renamed by the other, a task running") << "damaged, renamed" << false;
    QTest::newRow("header overwritten in place, a task running") << "damaged in place" << false;
    QTest::newRow("header overwritten in place at the intake's commit") << "damaged in place" << true;
}

// A task runs in the installer and a second one waits in the queue (or a
// task has just been stored by its intake), when "fenn.db" is replaced: the
// package manager renames it aside (as it does a file it finds damaged) and
// makes a fresh one, or its header is overwritten. Where the file left can
// still be read, the handler carries its rows over into the file now at the
// path before it goes on: the queued task runs once and is reported once,
// and the running one ends once, its rows never stored twice. Where it
// cannot, a warning says that the tasks queued in it are lost and names the
// file where it is now (the other manager's name for it, or the one it was
// set aside under here); the running task ends all the same, from the rows
// the handler holds.
void OperationHandlerTest::aQueuedTaskOutlivesItsFileSetAside()
{
    QFETCH(QString, event);
    QFETCH(bool, atIntake);
    const bool readable = event == "renamed";
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    const QString startsFile = QDir(folder.path()).filePath("installer-starts");
    writeScript(QJsonDocument(QJsonObject{{"silent", true}, {"startsFile", startsFile}}).toJson());
    FennLogTail log;
    RunDriver run(startsFile);
    QVERIFY(run.untilIdle());
    // the other manager's name for the file it moves: none of ours
    const QString movedAway = dbFile() + ".moved-by-the-other-manager";
    bool struck = false;
    auto strike = [&] {
        struck = (event == "renamed" || overwriteSqliteHeader(dbFile()))
            && (event == "damaged in place" || setAsideByTheOtherManager(movedAway));
    };

    if (atIntake) {
        // at the first read after the commit that stored the task
        AtStatement afterIntake("PATCH_OPERATIONS", "COMMIT", "SELECT", strike);
        QVERIFY(afterIntake.attached());
        run.fixture().file(patchTask("queued", {"q1"}, RUNOVER));
        QVERIFY(afterIntake.done());
    } else {
        run.fixture().file(patchTask("running", {"u1", "u2"}, RUNOVER));
        QVERIFY(run.until([&] { return run.starts().size() == 1; })); // in the installer, no reply yet
        run.fixture().file(patchTask("queued", {"q1"}, RUNOVER));
        QVERIFY(run.untilIdle());
        QCOMPARE(Fixture::states("WHERE TASK_ID = 'queued' AND OPERATION_TYPE = 'PATCH_OPERATION'"),
                 QStringList({"IN_QUEUE"}));
        strike();
    }
    QVERIFY(struck);
    run.actionsStillDue(); // every reply and start, until nothing more is due
    QCOMPARE(run.actionsStillDue(), 0);

    // what ran: the running task once; the queued one once, or never when lost
    QStringList starts = atIntake ? QStringList() : QStringList({"u1,u2"});
    if (readable)
        starts << "q1";
    QCOMPARE(run.starts(), starts);
    QMap<QString, int> reported;
    for (const MsgFENNReply &r : run.reports())
        ++reported[QString::fromStdString(r.taskid())];
    QMap<QString, int> expected;
    if (!atIntake)
        expected.insert("running", 2);
    if (readable)
        expected.insert("queued", 1);
    QCOMPARE(reported, expected);
    // each task's job row once, as it ended
    QStringList jobs;
    for (const Row &r : Fixture::rows("WHERE OPERATION_TYPE = 'PATCH_OPERATION'"))
        jobs << r.value("TASK_ID").toString() + " " + r.value("OPERATION_STATE").toString();
    QStringList ended = atIntake ? QStringList() : QStringList({"running FINISHED_SUCCESS"});
    if (readable)
        ended << "queued FINISHED_SUCCESS";
    QCOMPARE(jobs, ended);

    const QStringList lines = log.text().split('\n');
    const QStringList lost = lines.filter("are lost");
    if (readable) {
        QCOMPARE(lost, QStringList());
        QCOMPARE(lines.filter("rows of PATCH_MANAGEMENT were carried over").size(), 1);
        // found carried over: never stored again
        QCOMPARE(lines.filter("went with a file set aside"), QStringList());
        QCOMPARE(lines.filter("[ERROR]"), QStringList());
    } else {
        const QString where = event == "damaged in place" ? StorageFaults::damagedCopies(folder.path()).value(0)
                                                          : movedAway;
        QVERIFY(!where.isEmpty());
        QCOMPARE(lost.size(), 1);
        QVERIFY2(lost.first().startsWith("[WARN]") && lost.first().contains("The tasks queued in")
                     && lost.first().contains("set aside as " + where),
                 qPrintable(lost.first()));
        // the running task's rows, stored again from what the handler holds
        QCOMPARE(lines.filter("went with a file set aside").size(), atIntake ? 0 : 1);
    }
    // the manager set aside only a file it found damaged itself
    QCOMPARE(StorageFaults::damagedCopies(folder.path()).size(), event == "damaged in place" ? 1 : 0);
    if (event != "damaged in place")
        QCOMPARE(otherManagersTasks(), QStringList({"package-task"}));
}

void OperationHandlerTest::aFileSetAsideDuringAWriteRunsEachTaskOnce_data()
{
    QTest::addColumn<int>("write");
    QTest::addColumn<bool>("atCommit"); // as it commits, else as its first statement starts
    QTest::addColumn<bool>("driven"); // the installer's replies given by the test, else by the stand-in installer
    // the handler's writes: the start-up clean-up; the intakes of a, b and
    // p and the arming of a; a's start, u1's and u2's results, a's end; b's
    // arming, start, b1's result and end; p's arming, resolve, its resolved
    // updates, u1's and u2's results, its end and its removal
    for (const bool driven : {true, false}) {
        for (int write = 1; write <= 21; ++write) {
            for (const bool atCommit : {false, true}) {
                QTest::newRow(qPrintable(QStringLiteral("write %1, %2, %3")
                                             .arg(write)
                                             .arg(atCommit ? "at its commit" : "at its first statement")
                                             .arg(driven ? "replies given by the test" : "the installer's replies")))
                    << write << atCommit << driven;
            }
        }
    }
}

// Three tasks come (patch operations a: u1 and u2, b: b1; a procedure p
// that resolves into u1 and u2) and run one after the other; the other
// manager sets "fenn.db" aside during one of the handler's writes (renamed
// with its journal) and makes a fresh file of its own. Whichever write it
// meets: each task is stored, installed and reported once, under one
// execution; the queue never stalls (every step that failed is tried again
// soon, and the runs go on to their end on their timers); nothing of the
// other manager's is carried or touched.
void OperationHandlerTest::aFileSetAsideDuringAWriteRunsEachTaskOnce()
{
    QFETCH(int, write);
    QFETCH(bool, atCommit);
    QFETCH(bool, driven);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    const QString startsFile = QDir(folder.path()).filePath("installer-starts");
    writeScript(driven ? QJsonDocument(QJsonObject{{"silent", true}, {"startsFile", startsFile}}).toJson()
                       : QJsonDocument(QJsonObject{{"startsFile", startsFile}}).toJson());
    FennLogTail log;
    // The other manager sets "fenn.db" aside as it does a file it finds
    // damaged (its guard renames the file with its journal), then makes a
    // fresh one of its own, holding its table and a row: during the
    // handler's n-th write (a group or a write outside one, counted from
    // the handler's start).
    SetAsideInWrite aside(SetAsideInWrite::kWritesOfTheProcess, dbFile(), write,
                          atCommit ? SetAsideInWrite::At::Commit : SetAsideInWrite::At::FirstStatement, [] {
                              execOnFile({"CREATE TABLE \"kel::moperation\" (id INTEGER PRIMARY KEY, taskId TEXT)",
                                          "INSERT INTO \"kel::moperation\" (taskId) VALUES ('package-task')"});
                          });
    RunDriver run(startsFile);
    if (!driven)
        run.fixture().handler->setDueJobDelay(10); // due at once, started by its timer
    run.fixture().file(patchTask("a", {"u1", "u2"}, RUNOVER));
    run.fixture().file(patchTask("b", {"b1"}, RUNOVER));
    run.fixture().file(procedureTask("p", RUNOVER, neverAt(m_tomorrow)));
    auto count = [&run](const std::function<bool(const MsgFENNReply &)> &which) {
        int n = 0;
        for (const MsgFENNReply &r : run.reports())
            n += which(r) ? 1 : 0;
        return n;
    };
    auto procedureEnded = [&] {
        return count([](const MsgFENNReply &r) {
                   return r.procedurereply().procedurestatus() == MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS;
               })
            > 0;
    };
    auto allDone = [&] {
        const QStringList states = Fixture::states(QString());
        return states.size() == 5 && states.filter("FINISHED_SUCCESS").size() == 5 && procedureEnded()
            && count([](const MsgFENNReply &r) { return r.patchoperationreply().updateid() == "b1"; }) > 0;
    };
    auto stalled = [&] {
        return QStringLiteral("rows: %1, installs: %2, set aside: %3 at write %4")
            .arg(Fixture::states(QString()).join(' '), run.starts().join(' '))
            .arg(aside.done())
            .arg(aside.begun());
    };
    if (driven) {
        QVERIFY2(run.until(allDone), qPrintable(stalled()));
    } else {
        // the discovery service answers; the rest runs on the handler's timers
        int answered = 0;
        auto answeredAndDone = [&] {
            for (; answered < run.fixture().discoveries.size(); ++answered)
                run.handler().discoveryServiceRequestReplyReceived(discoveryReply("p", {"u1", "u2"}));
            return allDone();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(answeredAndDone(), qPrintable(stalled()), 15000);
    }
    QVERIFY(run.untilIdle());
    if (driven)
        QCOMPARE(run.actionsStillDue(), 0);
    QVERIFY(aside.done());
    QVERIFY(!aside.setAsideAs().isEmpty());

    QStringList starts = run.starts();
    starts.sort();
    QCOMPARE(starts, QStringList({"b1", "u1,u2", "u1,u2"}));
    QMap<QString, int> finals;
    QMap<QString, QSet<QString>> executions;
    for (const MsgFENNReply &r : run.reports()) {
        executions[QString::fromStdString(r.taskid())] << QString::fromStdString(r.executionid());
        if (r.has_procedurereply()) {
            const MsgScheduledProcedureReply &p = r.procedurereply();
            if (p.patchoperationreply().patchoperationstatus()
                == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS)
                ++finals["p " + QString::fromStdString(p.patchoperationreply().updateid())];
            if (p.procedurestatus() == MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS
                || p.procedurestatus() == MsgScheduledProcedureReply::PROCEDURE_OP_FAIL)
                ++finals["p " + QString::number(p.procedurestatus())];
            continue;
        }
        QCOMPARE(r.patchoperationreply().patchoperationstatus(),
                 MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS);
        ++finals[QString::fromStdString(r.taskid() + " " + r.patchoperationreply().updateid())];
    }
    const QString procedureEnd = "p " + QString::number(MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS);
    QCOMPARE(finals, (QMap<QString, int>{{"a u1", 1}, {"a u2", 1}, {"b b1", 1}, {"p u1", 1}, {"p u2", 1},
                                         {procedureEnd, 1}}));
    QCOMPARE(executions.size(), 3);
    for (auto it = executions.cbegin(); it != executions.cend(); ++it)
        QVERIFY2(it.value().size() == 1, qPrintable(it.key()));
    QStringList rows;
    for (const Row &r : Fixture::rows())
        rows << r.value("TASK_ID").toString() + " " + r.value("UPDATE_ID").toString();
    rows.sort();
    QCOMPARE(rows, QStringList({"a ", "a u1", "a u2", "b ", "b b1"}));
    QCOMPARE(otherManagersTasks(), QStringList({"package-task"}));
    QVERIFY(!log.contains("could not be stored and is reported failed"));
    QVERIFY(!log.contains("was filed before; it is replaced"));
}

// Tasks wait in the queue (one armed, two behind it) when the manager's
// table is dropped from the shared file. The table is made again in place;
// the tasks queued in it are gone with it, and an error line names each of
// them (their task ids and executions). The armed job, whose rows the
// handler holds, is stored again and runs.
void OperationHandlerTest::queuedTasksLostWithTheirTableAreNamed()
{
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    const QString startsFile = QDir(folder.path()).filePath("installer-starts");
    writeScript(QJsonDocument(QJsonObject{{"startsFile", startsFile}}).toJson());
    QVERIFY(addOtherManagersRow());
    FennLogTail log;
    Fixture f;
    f.handler->setRetryDelay(20);
    f.file(patchTask("first", {"f1"}, SCHEDULED, neverAt(m_tomorrow)));
    f.file(patchTask("second", {"s1"}, SCHEDULED, neverAt(m_tomorrow.addDays(1))));
    f.file(procedureTask("proc-l", SCHEDULED, neverAt(m_tomorrow.addDays(2))));
    QVERIFY(f.idle());
    QMap<QString, QString> executions;
    for (const Row &r : Fixture::rows("WHERE OPERATION_TYPE IN ('PATCH_OPERATION', 'PROCEDURE')"))
        executions.insert(r.value("TASK_ID").toString() + r.value("PROCEDURE_ID").toString(),
                          r.value("EXECUTION_ID").toString());
    QCOMPARE(executions.size(), 3);
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'first'"), QStringList({"SCHEDULED", "IN_QUEUE"}));

    log.mark();
    QVERIFY(execOnFile({"DROP TABLE PATCH_MANAGEMENT"}));
    f.file(patchTask("third", {"t1"}, SCHEDULED, neverAt(m_tomorrow.addDays(3))));
    QVERIFY(f.idle());
    // the armed job stored again, the task that came after stored there
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'first'"), QStringList({"SCHEDULED", "IN_QUEUE"}));
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'third'"), QStringList({"IN_QUEUE", "IN_QUEUE"}));
    QCOMPARE(Fixture::rows().size(), 4);
    const QStringList lost = log.text().split('\n').filter("lost with the table");
    QCOMPARE(lost.size(), 1);
    QVERIFY2(lost.first().startsWith("[ERROR]"), qPrintable(lost.first()));
    for (const QString &gone : {QStringLiteral("second"), QStringLiteral("proc-l")}) {
        QVERIFY2(lost.first().contains(executions.value(gone)), qPrintable(gone + ": " + lost.first()));
    }
    QVERIFY2(lost.first().contains("taskID second"), qPrintable(lost.first()));
    QVERIFY(!lost.first().contains(executions.value("first")));
    QCOMPARE(otherManagersTasks(), QStringList({"package-task"}));
}

// The file the manager leaves (renamed by the other manager, which makes a
// fresh file with its own table and row) holds the other manager's table
// too, with rows of its own. The handler carries over its own rows only:
// the other manager's table in the fresh file holds what that manager put
// there, and nothing of the file left.
void OperationHandlerTest::onlyOurOwnTableIsCarriedOver()
{
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    FennLogTail log;
    Fixture f;
    f.handler->setRetryDelay(20);
    QVERIFY(execOnFile({"CREATE TABLE \"kel::moperation\" (id INTEGER PRIMARY KEY, taskId TEXT)",
                        "INSERT INTO \"kel::moperation\" (id, taskId) VALUES (7, 'left-behind-1')",
                        "INSERT INTO \"kel::moperation\" (id, taskId) VALUES (8, 'left-behind-2')"}));
    f.file(patchTask("queued", {"q1"}, SCHEDULED, neverAt(m_tomorrow)));
    QVERIFY(f.idle());
    QVERIFY(setAsideByTheOtherManager(dbFile() + ".moved-by-the-other-manager"));
    f.file(patchTask("next", {"n1"}, SCHEDULED, neverAt(m_tomorrow.addDays(1))));
    QVERIFY(f.idle());
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'queued'"), QStringList({"SCHEDULED", "IN_QUEUE"}));
    QCOMPARE(Fixture::states("WHERE TASK_ID = 'next'"), QStringList({"IN_QUEUE", "IN_QUEUE"}));
    QVERIFY(log.contains("rows of PATCH_MANAGEMENT were carried over"));
    QCOMPARE(otherManagersTasks(), QStringList({"package-task"}));
}

void OperationHandlerTest::aTaskParkedAtAStopIsReportedFailedOnce_data()
{
    QTest::addColumn<bool>("installing"); // else still resolving at the stop
    QTest::addColumn<bool>("deleted"); // ended by its owner's delete, not by stop()
    for (const bool installing : {true, false}) {
        for (const bool deleted : {false, true}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2")
                                         .arg(installing ? "installing" : "resolving", deleted ? "deleted" : "stop()")))
                << installing << deleted;
        }
    }
}

// A profile procedure installs (its install lasts until the test lets it
// end), or still resolves, when procedures of the same profile come: they
// wait, parked, for the run they replace. The manager stops: the install
// ends inside the stop and the run is reported to its end (a run still
// resolving is reported failed by the stop), and the parked task is
// reported failed there, once, with the reason; none of it is stored,
// taken in or armed. A second stop reports none of it again, and after a
// start nothing of it runs or is reported again.
void OperationHandlerTest::aTaskParkedAtAStopIsReportedFailedOnce()
{
    QFETCH(bool, installing);
    QFETCH(bool, deleted);
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    const QString starts = QDir(folder.path()).filePath("installer-starts");
    const QString letEnd = QDir(folder.path()).filePath("install-may-end");
    writeScript(QJsonDocument(QJsonObject{{"startsFile", starts}, {"holdUntil", letEnd}}).toJson());
    FennLogTail log;
    {
        Fixture f;
        f.handler->setRetryDelay(20);
        f.file(procedureTask("proc-run", RUNOVER, neverAt(m_tomorrow), 7));
        QTRY_COMPARE(f.discoveries.size(), 1);
        if (installing) {
            f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-run", {"u1"}));
            QTRY_COMPARE(fileLines(starts), QStringList({"u1"}));
        }
        MsgFENN replacing = procedureTask("proc-parked", RUNOVER, neverAt(m_tomorrow), 7);
        replacing.set_taskid("parked-task");
        replacing.set_launcherid(21);
        f.file(replacing);
        QVERIFY(log.contains("We have PENDING update for profile procedures."));
        const int before = f.reports.size();
        const QList<Row> resolving = Fixture::rows("WHERE OPERATION_TYPE = 'PROCEDURE'");

        QFile(letEnd).open(QIODevice::WriteOnly); // the install ends inside the stop
        if (deleted)
            f.handler.reset();
        else
            f.handler->stop();
        QStringList heard;
        for (int i = before; i < f.reports.size(); ++i) {
            const MsgFENNReply &r = f.reports.at(i);
            const MsgScheduledProcedureReply &p = r.procedurereply();
            heard << QString::fromStdString(p.procedureid()) + " "
                    + QString::fromStdString(MsgScheduledProcedureReply::ProcedureStatus_Name(p.procedurestatus()));
            if (p.procedureid() == "proc-parked") {
                QCOMPARE(r.launcherid(), 21u);
                QCOMPARE(r.profileid(), 7u);
                QVERIFY(!r.executionid().empty());
                QVERIFY2(QString::fromStdString(p.procedureresult()).contains("a run of the profile it replaces"),
                         p.procedureresult().c_str());
            } else if (!installing) {
                QVERIFY2(QString::fromStdString(p.procedureresult())
                             .contains("the patch manager stopped before the run ended"),
                         p.procedureresult().c_str());
            }
        }
        if (installing) {
            // the run's update and end, then the parked task's failure
            QCOMPARE(heard, QStringList({"proc-run PROCEDURE_OP_IN_PROGRESS", "proc-run PROCEDURE_OP_SUCCESS",
                                         "proc-parked PROCEDURE_OP_FAIL"}));
            QCOMPARE(Fixture::rows("WHERE OPERATION_TYPE = 'PROCEDURE'"), QList<Row>());
        } else {
            // the parked task, then the run the stop cut; the run's rows are
            // left for the start-up, which forgets them
            QCOMPARE(heard, QStringList({"proc-parked PROCEDURE_OP_FAIL", "proc-run PROCEDURE_OP_FAIL"}));
            QCOMPARE(Fixture::rows("WHERE OPERATION_TYPE = 'PROCEDURE'"), resolving);
        }
        QVERIFY(!log.contains("Applying PENDING profile"));
        if (!deleted) {
            // nothing of the stop is reported twice: once nothing is due,
            // what was heard is what the first stop reported
            f.handler->stop();
            if (!installing)
                f.handler->discoveryServiceRequestReplyReceived(discoveryReply("proc-run", {"u1"}));
            QVERIFY(f.idle());
            QCOMPARE(f.reports.size(), before + heard.size());
        }
    }
    Fixture again;
    QVERIFY(again.idle());
    QVERIFY(again.reports.isEmpty());
    QVERIFY(again.discoveries.isEmpty());
    QCOMPARE(fileLines(starts), installing ? QStringList({"u1"}) : QStringList());
}

// Each procedure's run, and each left end a start-up reports, leaves
// nothing of its own in the handler once it is over: twenty runs one after
// the other, and a run's end a process stored before it ended.
void OperationHandlerTest::whatARunLeavesGoesWithIt()
{
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    writeScript(QJsonDocument(QJsonObject{}).toJson());
    {
        Fixture f;
        for (int i = 0; i < 20; ++i) {
            const QString id = QStringLiteral("proc-%1").arg(i);
            f.file(procedureTask(id, RUNOVER, neverAt(m_tomorrow)));
            QTRY_COMPARE(f.discoveries.size(), i + 1);
            f.handler->discoveryServiceRequestReplyReceived(discoveryReply(id, {"u1"}));
            QTRY_COMPARE(Fixture::rows(), QList<Row>());
            QVERIFY(f.idle());
        }
        QCOMPARE(f.procedureStatuses().count(MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS), 20);
        QCOMPARE(f.handler->runEndsKept(), 0);
    }
    // a process stored a run's end and ended before its report went on
    QVERIFY(execOnFile({"INSERT INTO PATCH_MANAGEMENT (TASK_ID, TASK_TYPE, LAUNCH_TYPE, OPERATION_TYPE, PROCEDURE_ID, "
                        "OPERATION_STATE, EXECUTION_ID) VALUES ('left', 'TASK_DEPLOY', 'RUNOVER', 'PROCEDURE', "
                        "'proc-left', 'PROCEDURE_OP_SUCCESS', '{left-end}')"}));
    Fixture again;
    QVERIFY(again.idle());
    QCOMPARE(again.procedureStatuses(), QList<int>({MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS}));
    QCOMPARE(Fixture::rows(), QList<Row>());
    QCOMPARE(again.handler->runEndsKept(), 0);
}

// As the installer's result for u1 is stored, the file has a journal beside
// it that a writer killed in its transaction left, and the removal of that
// journal, once rolled back, finds it already gone (SQLITE_IOERR_DELETE_NOENT,
// the error a commit whose journal went with the file set aside also gives).
// The write never reached the file: its step waits and runs again, and the
// result is stored and reported once; the run ends as the installer replied.
void OperationHandlerTest::aResultMetByAKilledWritersJournalIsStoredOnce()
{
    QTemporaryDir folder;
    const AppDirOverride appDir(folder.path());
    JournalGoneVfs vfs; // the handler's connection opens on it
    QVERIFY(vfs.registered());
    const QString startsFile = QDir(folder.path()).filePath("installer-starts");
    writeScript(QJsonDocument(QJsonObject{{"silent", true}, {"startsFile", startsFile}}).toJson());
    FennLogTail log;
    {
        RunDriver run(startsFile);
        run.fixture().file(patchTask("hot", {"u1", "u2"}, RUNOVER));
        const int answeredBefore = JournalGoneVfs::answered();
        bool left = false;
        ActAtWrite act([&run] { return run.starts().size() == 1 && run.repliesSent() == 0; },
                       [&] {
                           left = JournalGoneVfs::leaveHotJournal(dbFile(), "PATCH_MANAGEMENT");
                           vfs.arm(true);
                       });
        auto ended = [] {
            return Fixture::states("WHERE OPERATION_TYPE = 'PATCH_OPERATION'").value(0).startsWith("FINISHED_");
        };
        QVERIFY2(run.until(ended), qPrintable(Fixture::states(QString()).join(' ')));
        vfs.arm(false);
        QVERIFY(act.done());
        QVERIFY(left);
        QVERIFY(JournalGoneVfs::answered() > answeredBefore);
        QVERIFY(run.untilIdle());
        QCOMPARE(run.actionsStillDue(), 0);

        QCOMPARE(Fixture::states(QString()), QStringList({"FINISHED_SUCCESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS"}));
        QStringList heard;
        QSet<QString> executions;
        for (const MsgFENNReply &r : run.reports()) {
            heard << QString::fromStdString(r.patchoperationreply().updateid());
            executions.insert(QString::fromStdString(r.executionid()));
            QCOMPARE(r.patchoperationreply().patchoperationstatus(),
                     MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS);
        }
        QCOMPARE(heard, QStringList({"u1", "u2"}));
        QCOMPARE(executions.size(), 1);
        QCOMPARE(run.starts(), QStringList({"u1,u2"}));
        QVERIFY(log.contains("could not be stored; the step is tried again"));
        // Each removal answered so after the killed writer's journal came
        // at a write's own commit (the vfs stays armed to the run's end):
        // each such write is counted stored, and the one that met the
        // killed writer's journal is not.
        const int storedAtCommit =
            log.text().split('\n').filter("reached the database file before its commit failed").size();
        QCOMPARE(storedAtCommit, JournalGoneVfs::answered() - answeredBefore - 1);
    }
}

QTEST_GUILESS_MAIN(OperationHandlerTest)
#include "fennoperationhandlertest.moc"
