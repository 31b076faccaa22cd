// The package manager end to end, as the bridge drives it: the runner with
// the test plug-ins, a loopback fake portal and a database in a temporary
// folder. Checks of incoming tasks, the Windows version gate, the posts of
// a scan and of operation runs, procedures with reboot requests, a
// shutdown with a run in flight, and runs whose file is set aside or held by
// another process.

#include "actatwrite.h"
#include "atstatement.h"
#include "databasemanager.h"
#include "fakeportal.h"
#include "heldatwrite.h"
#include "heldsqlitefile.h"
#include "kelhostlog.h"
#include "kelmanager.h"
#include "kelmanagerrunner.h"
#include "kelmessages.h"
#include "keloperationhandler.h"
#include "kelscanhandler.h"
#include "messageboundscheck.h"
#include "moperation.h"
#include "setasideinwrite.h"
#include "sqlitevalues.h"
#include "storagefaults.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace KELProtoMessage;

namespace {

MsgKELReply replyOf(const FakePortal::Request &request)
{
    MsgKELReply reply;
    reply.ParseFromArray(request.body.constData(), request.body.size());
    return reply;
}

// The status of a log-endpoint post: scan, operation or procedure.
int statusOf(const FakePortal::Request &request)
{
    const MsgKELReply reply = replyOf(request);
    if (reply.has_inventoryscanreply())
        return reply.inventoryscanreply().scanstatus();
    if (reply.has_softwareprocedurereply())
        return reply.softwareprocedurereply().procedurestatus();
    return reply.softwareoperationreply().operationstatus();
}

MsgSoftwareConfiguration configuration(const char *id, SoftwareOperationType type,
                                       MsgSoftwareConfiguration::ConfigurationStatus status
                                       = MsgSoftwareConfiguration::FOUND)
{
    MsgSoftwareConfiguration c;
    c.set_softwareid(id);
    c.set_status(status);
    if (status == MsgSoftwareConfiguration::FOUND) {
        c.set_softwarename(std::string("Name of ") + id);
        c.set_publisher("Publisher");
        c.set_latestversion32("2.0");
        c.set_latestversion64("2.0");
        c.add_softwareregex()->set_displaynameregex(id);
        if (type != SOFTWARE_OPERATION_UNKNOWN)
            c.set_softwareoperationtype(type);
    }
    return c;
}

MsgKEL operationTask(const char *softwareId, SoftwareOperationType type)
{
    MsgKEL task;
    task.set_tasktype(MsgKEL::TASK_DEPLOY);
    task.set_launcherid(77);
    MsgSoftwareOperation *operation = task.mutable_softwareoperation();
    operation->set_launchtype(RUNOVER);
    MsgSoftwareOperationData *data = operation->add_softwareoperationdata();
    data->set_softwareid(softwareId);
    data->set_softwareoperationtype(type);
    return task;
}

MsgKEL procedureTask(const char *procedureId, MsgSchedule::Repeat repeat, bool reboot)
{
    MsgKEL task;
    task.set_tasktype(MsgKEL::TASK_DEPLOY);
    task.set_launcherid(5);
    MsgSoftwareProcedure *procedure = task.add_softwareprocedure();
    procedure->set_procedureid(procedureId);
    procedure->set_alerthandlerid("alert-1");
    procedure->set_profileid(12);
    procedure->set_procedureexecutionoption(ALL);
    // due at once; the schedule decides what follows the run
    procedure->set_launchtype(RUNOVER);
    MsgSchedule *schedule = procedure->mutable_schedule();
    schedule->set_repeat(repeat);
    schedule->set_start(quint32(QDateTime::currentSecsSinceEpoch() - 86400));
    schedule->set_time("00:00");
    schedule->set_finish(1);
    if (reboot) {
        procedure->mutable_rebootsettings()->set_timeout(300);
        procedure->mutable_rebootsettings()->set_reason("package installed");
        procedure->mutable_rebootsettings()->set_action(RebootSettings::WARN_ABOUT_REBOOT);
    }
    return task;
}

// A task of a software operation and two procedures (P1, P2), all due in a
// month: three rows once taken.
MsgKEL boundsTask()
{
    const auto start = quint32(QDateTime::currentSecsSinceEpoch() + 30 * 86400);
    const auto due = [start](MsgSchedule *schedule) {
        schedule->set_repeat(MsgSchedule::NEVER);
        schedule->set_start(start);
        schedule->set_time("12:00");
    };
    MsgKEL task = operationTask("app", SOFTWARE_INSTALL);
    task.mutable_softwareoperation()->set_launchtype(SCHEDULED);
    due(task.mutable_softwareoperation()->mutable_schedule());
    for (const char *id : {"P1", "P2"}) {
        MsgSoftwareProcedure *procedure = task.add_softwareprocedure();
        procedure->set_procedureid(id);
        procedure->set_alerthandlerid("alert-1");
        procedure->set_procedureexecutionoption(ALL);
        procedure->set_launchtype(SCHEDULED);
        due(procedure->mutable_schedule());
    }
    return task;
}

const QList<int> kInstallRun({MsgSoftwareOperationReply::OPERATION_RESOLVE_STARTED,
                              MsgSoftwareOperationReply::OPERATION_RESOLVE_SUCCESS,
                              MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS});

const char kStates[] = "SELECT operationState FROM \"kel::moperation\"";

// Discovery requests of runs (not of scans) that the portal got.
int runRequests(const FakePortal &portal)
{
    int runs = 0;
    for (const FakePortal::Request &r : portal.requestsTo("/kel/discovery")) {
        MsgDiscoveryRequest request;
        request.ParseFromArray(r.body.constData(), r.body.size());
        runs += request.requesttype() != SCAN_CONF_DISCOVERY ? 1 : 0;
    }
    return runs;
}
const char kRowsEverStored[] = "SELECT seq FROM sqlite_sequence WHERE name = 'kel::moperation'";

// One manager with its portal and folder.
class Fixture
{
public:
    explicit Fixture(const QList<MsgSoftwareConfiguration> &configurations = {}, int operationDiscoveryStatus = 200,
                     const QString &appDir = QString())
    {
        qputenv("AGENT_APP_DIR", (appDir.isEmpty() ? folder.path() : appDir).toUtf8());
        portal.start();
        portal.setAnswer("/kels/log", answer(200));
        portal.setAnswer("/kel/sync", answer(200));
        portal.setResponder("/kel/discovery", [configurations, operationDiscoveryStatus](const FakePortal::Request &r) {
            MsgDiscoveryRequest request;
            request.ParseFromArray(r.body.constData(), r.body.size());
            MsgDiscoveryReply reply;
            reply.set_requestid(request.requestid());
            reply.set_replytype(request.requesttype());
            for (const MsgSoftwareConfiguration &c : configurations)
                *reply.add_softwareconfiguration() = c;
            FakePortal::Answer a;
            a.status = request.requesttype() == SCAN_CONF_DISCOVERY ? 200 : operationDiscoveryStatus;
            a.body = QByteArray::fromStdString(reply.SerializeAsString());
            return a;
        });
        runner.init(QStringLiteral(KEL_FAKE_PLUGIN_BASE), QStringLiteral("token-1234567890"),
                    QStringLiteral("tenant.portal.test"), portal.baseUrl());
        manager()->operationHandler()->setOverdueDelay(50);
        runner.startManager();
    }
    ~Fixture() { qunsetenv("AGENT_APP_DIR"); }

    static FakePortal::Answer answer(int status)
    {
        FakePortal::Answer a;
        a.status = status;
        return a;
    }

    KEL::KelManager *manager() { return runner.manager(); }
    KEL::KelOperationHandler *handler() { return manager()->operationHandler(); }

    void send(const MsgKEL &task) { send(QByteArray::fromStdString(task.SerializeAsString())); }
    void send(const QByteArray &bytes)
    {
        QMetaObject::invokeMethod(manager(), "slotReceiveFromPYLO", Qt::QueuedConnection, Q_ARG(QByteArray, bytes));
    }
    // Sent, and taken in by the operation handler (which lives on this
    // thread) by the time this returns.
    void sendNow(const MsgKEL &task)
    {
        QMetaObject::invokeMethod(manager(), "slotReceiveFromPYLO", Qt::BlockingQueuedConnection,
                                  Q_ARG(QByteArray, QByteArray::fromStdString(task.SerializeAsString())));
        QCoreApplication::sendPostedEvents(handler(), QEvent::MetaCall);
    }
    // Nothing more comes: no step waits, no run goes on or is due, and the
    // portal has every report sent.
    bool settled() { return QTest::qWaitFor([this] { return handler()->isIdle(); }, 15000); }
    // A normal stop of the manager: the portal has what it sent by then.
    void stop() { runner.stop(); }

    QList<int> logStatuses() const
    {
        QList<int> statuses;
        for (const FakePortal::Request &request : portal.requestsTo("/kels/log"))
            statuses << statusOf(request);
        return statuses;
    }
    QList<FakePortal::Request> operationLog() const
    {
        QList<FakePortal::Request> found;
        for (const FakePortal::Request &request : portal.requestsTo("/kels/log")) {
            if (!replyOf(request).has_inventoryscanreply())
                found << request;
        }
        return found;
    }
    // The statuses of the run reports; a report of another execution than
    // the first one's adds -1.
    QList<int> statusesOfOneRun() const
    {
        QList<int> statuses;
        const QList<FakePortal::Request> reports = operationLog();
        for (const FakePortal::Request &r : reports) {
            statuses << statusOf(r);
            if (replyOf(r).executionid() != replyOf(reports.first()).executionid() || replyOf(r).executionid().empty())
                statuses << -1;
        }
        return statuses;
    }
    static int rows() { return int(KEL::DatabaseManager::allOperations().size()); }

    QTemporaryDir folder;
    FakePortal portal;
    KEL::KelManagerRunner runner;
};

// The ends of a run as the portal's discovery answer makes them: "install"
// (the installer's reply), "uninstall" (no installer for it), "unusable"
// (an answer without configurations) and "failed" (the request fails).
std::unique_ptr<Fixture> fixtureAnswering(const QString &answer, const QString &appDir = QString())
{
    QList<MsgSoftwareConfiguration> configurations;
    if (answer == QLatin1String("install") || answer == QLatin1String("failed"))
        configurations << configuration("app", SOFTWARE_INSTALL);
    if (answer == QLatin1String("uninstall"))
        configurations << configuration("app", SOFTWARE_UNINSTALL);
    return std::make_unique<Fixture>(configurations, answer == QLatin1String("failed") ? 500 : 200, appDir);
}

// "operation", "daily" (a daily procedure of profile 12 that asks for a
// reboot) or "once" (a one-time procedure that asks for one).
MsgKEL taskOfKind(const QString &kind)
{
    if (kind == QLatin1String("daily"))
        return procedureTask("app", MsgSchedule::DAILY, true);
    if (kind == QLatin1String("once"))
        return procedureTask("app", MsgSchedule::NEVER, true);
    return operationTask("app", SOFTWARE_INSTALL);
}

// The report that closes a run: its final status.
bool isFinalReport(const FakePortal::Request &request)
{
    const MsgKELReply reply = replyOf(request);
    if (reply.has_softwareprocedurereply()) {
        const auto status = reply.softwareprocedurereply().procedurestatus();
        return status == MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS
            || status == MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL;
    }
    if (!reply.has_softwareoperationreply())
        return false;
    const auto status = reply.softwareoperationreply().operationstatus();
    return status == MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS
        || status == MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL;
}

int finalReports(const QList<FakePortal::Request> &requests)
{
    int finals = 0;
    for (const FakePortal::Request &r : requests)
        finals += isFinalReport(r) ? 1 : 0;
    return finals;
}

// The rows of operations that ended and wait to be removed.
const char kFinishedRows[] = "SELECT operationState FROM \"kel::moperation\" WHERE operationState IN "
                             "('OPERATION_FINISHED_SUCCESS', 'OPERATION_FINISHED_FAIL', 'OPERATION_RESOLVE_FAIL')";

// A procedure due in a month: of profile 12 when profile is set.
MsgKEL monthlyProcedures(const QStringList &ids, bool profile, MsgKEL::TaskType type = MsgKEL::TASK_DEPLOY)
{
    MsgKEL task;
    task.set_tasktype(type);
    task.set_launcherid(5);
    for (const QString &id : ids) {
        MsgSoftwareProcedure *procedure = task.add_softwareprocedure();
        procedure->set_procedureid(id.toStdString());
        procedure->set_alerthandlerid("alert-1");
        if (profile)
            procedure->set_profileid(12);
        procedure->set_procedureexecutionoption(ALL);
        procedure->set_launchtype(SCHEDULED);
        MsgSchedule *schedule = procedure->mutable_schedule();
        schedule->set_repeat(MsgSchedule::NEVER);
        schedule->set_start(quint32(QDateTime::currentSecsSinceEpoch() + 30 * 86400));
        schedule->set_time("12:00");
    }
    return task;
}

MsgKEL clearProfile()
{
    MsgKEL task;
    task.set_tasktype(MsgKEL::TASK_CLEAR_PROFILE);
    task.set_launcherid(5);
    return task;
}

const char kProcedureIds[] = "SELECT procedureId FROM \"kel::moperation\" ORDER BY id";
const char kRetriedWrite[] = "could not be stored; the step is tried again in 20 ms.";

// Rows of another task (of no profile, due in a month), put into a file
// under the given numbers. What each is, as kBystanders reads it back.
QStringList placeBystanders(const QString &file, const QList<int> &numbers)
{
    QStringList placed;
    const QString due = QString::number(QDateTime::currentMSecsSinceEpoch() + 30LL * 86400 * 1000);
    for (int number : numbers) {
        const QString taskId = QStringLiteral("{bystander-%1}").arg(number);
        const QStringList failed = valuesIn(
            file, QStringLiteral("INSERT INTO \"kel::moperation\" (id, taskId, taskType, launcherId, launchType, "
                                 "profileId, procedureId, executionId, alertHandlerId, operationType, "
                                 "operationState, timeStamp, operationData) VALUES (%1, '%2', 'TASK_DEPLOY', '900', "
                                 "'SCHEDULED', '', '', '', '', 'ONDEMAND', 'OPERATION_IN_QUEUE', '%3', x'0a00')")
                      .arg(number)
                      .arg(taskId, due));
        if (failed.isEmpty())
            placed << QStringLiteral("%1 %2 900 %3 0A00").arg(number).arg(taskId, due);
    }
    return placed;
}
const char kBystanders[] = "SELECT id || ' ' || taskId || ' ' || launcherId || ' ' || timeStamp || ' ' || "
                           "hex(operationData) FROM \"kel::moperation\" WHERE taskId LIKE '{bystander-%' ORDER BY id";
const char kOwnRows[] = "SELECT procedureId || ' ' || operationType FROM \"kel::moperation\" "
                        "WHERE taskId NOT LIKE '{bystander-%' ORDER BY id";

// When a line of the log was written (its time stamp), invalid when it has
// none.
QDateTime timeOf(const QString &line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words.size() > 1 ? QDateTime::fromString(words.at(1), QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"))
                            : QDateTime();
}

bool isFailureLine(const QString &line)
{
    return line.startsWith(QLatin1String("[WARN]")) || line.startsWith(QLatin1String("[ERROR]"));
}

} // namespace

class KelManagerTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void malformedTasksAreDropped_data();
    void malformedTasksAreDropped();
    void versionGate_data();
    void versionGate();
    void scanPostsProgressAndResult();
    void installRun();
    void failedResolveClosesAsFailed();
    void proceduresRearmAndAskForReboot();
    void uninstallEndsTheRun();
    void shutdownWithARunInFlight();
    void oversizedMessagesAndIdentifiers_data();
    void oversizedMessagesAndIdentifiers();
    void storageFaults_data();
    void storageFaults();
    void fileSetAsideByTheOtherManager_data();
    void fileSetAsideByTheOtherManager();
    void runReadsOfAHeldFileAreTriedAgain_data();
    void runReadsOfAHeldFileAreTriedAgain();
    void runWritesOfAHeldFileAreTriedAgain_data();
    void runWritesOfAHeldFileAreTriedAgain();
    void fileHeldAcrossARestart_data();
    void fileHeldAcrossARestart();
    void fileEmptiedDuringARun();
    void closingReportsFollowTheStoredEnd_data();
    void closingReportsFollowTheStoredEnd();
    void closingReportsHeldAcrossARestart_data();
    void closingReportsHeldAcrossARestart();
    void profileReplacedWhileTheFileIsHeld_data();
    void profileReplacedWhileTheFileIsHeld();
    void profileOnAFileThatCannotBeWritten_data();
    void profileOnAFileThatCannotBeWritten();
    void tableDroppedFromTheSharedFile_data();
    void tableDroppedFromTheSharedFile();
    void everyMomentOfARun_data();
    void everyMomentOfARun();
    void aWriteStaysInTheFileItsRowsCameFrom_data();
    void aWriteStaysInTheFileItsRowsCameFrom();
    void theQueueIsScheduledFromOneFile();
    void aChangedFileIsTriedAgainSoon();
    void theScansReportsLeaveAtAStop();
    void aManagerDeletedByItsOwnerStopsFirst();
    void oneDeadlineForTheReportsOfBothHandlers();
    void aTaskWaitingAtAStopIsReportedFailed_data();
    void aTaskWaitingAtAStopIsReportedFailed();
    void aFaultThatStaysIsTriedEverMoreSlowly_data();
    void aFaultThatStaysIsTriedEverMoreSlowly();
    void aQueuedTaskOutlivesItsFileSetAside_data();
    void aQueuedTaskOutlivesItsFileSetAside();
    void aFileSetAsideDuringAWrite_data();
    void aFileSetAsideDuringAWrite();
    void aRunCutByAStopIsReportedOnce_data();
    void aRunCutByAStopIsReportedOnce();
    void aStopStartsNoInstaller_data();
    void aStopStartsNoInstaller();
    void onlyTheManagersOwnMarkTellsOfAnEndWithoutStop_data();
    void onlyTheManagersOwnMarkTellsOfAnEndWithoutStop();
    void aTasksOwnFieldsNeverSkipAnInstall_data();
    void aTasksOwnFieldsNeverSkipAnInstall();
    void theMarkGoesOnceTheStopsReportsAreAnswered_data();
    void theMarkGoesOnceTheStopsReportsAreAnswered();
    void theMarkKeepsTheStartsReportsUntilTheyAreAnswered_data();
    void theMarkKeepsTheStartsReportsUntilTheyAreAnswered();
};

void KelManagerTest::initTestCase()
{
    KelHostLog::setup("kelmanagertest");
}

void KelManagerTest::malformedTasksAreDropped_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    MsgKEL valid = operationTask("app", SOFTWARE_INSTALL);
    auto bytes = [](const MsgKEL &m) { return QByteArray::fromStdString(m.SerializePartialAsString()); };

    QTest::newRow("empty bytes") << QByteArray() << "Message has missing field: taskType.";
    QTest::newRow("not a message") << QByteArray("\xff\xff\xff") << "Message parse failed, entering IDDLE state.";
    MsgKEL m = valid;
    m.clear_launcherid();
    QTest::newRow("launcherId") << bytes(m) << "Message has missing field: launcherId.";
    m = valid;
    m.set_tasktype(MsgKEL::TASK_CLEAR_PROFILE);
    *m.add_softwareprocedure() = procedureTask("p", MsgSchedule::DAILY, false).softwareprocedure(0);
    QTest::newRow("clear profile with procedures") << bytes(m) << "TaskType is TASK_CLEAR_PROFILE but procedures assigned.";
    m = valid;
    m.mutable_softwareoperation()->mutable_softwareoperationdata(0)->clear_softwareid();
    m.mutable_softwareoperation()->mutable_softwareoperationdata(0)->clear_softwareoperationtype();
    QTest::newRow("operation data lacks both") << bytes(m) << "One of the Software Operation has missing field: softwareId.";
    m = valid;
    m.mutable_inventoryscan()->set_launchtype(SCHEDULED);
    QTest::newRow("scheduled scan without schedule") << bytes(m)
                                                     << "Message has scheduled Scan Operation, but no schedule is setted.";
    m = procedureTask("p1", MsgSchedule::DAILY, false);
    *m.add_softwareprocedure() = m.softwareprocedure(0);
    m.mutable_softwareprocedure(0)->clear_alerthandlerid();
    m.mutable_softwareprocedure(1)->clear_procedureid();
    QTest::newRow("all checks of one procedure first") << bytes(m)
                                                       << "One of the procedures has missing field: alertHandlerId.";
    m = procedureTask("p1", MsgSchedule::DAILY, false);
    m.mutable_softwareprocedure(0)->set_procedureexecutionoption(SPECIFIC);
    m.mutable_softwareprocedure(0)->add_softwareproceduredata()->set_softwareid("x");
    QTest::newRow("specific entry without type") << bytes(m)
        << "Message has specific execution option for Software Procedure, but no softwareOperationType is provided.";
    m = procedureTask("p1", MsgSchedule::DAILY, false);
    m.mutable_softwareprocedure(0)->set_launchtype(SCHEDULED);
    m.mutable_softwareprocedure(0)->mutable_schedule()->clear_time();
    QTest::newRow("scheduled procedure without time") << bytes(m)
        << "Message has scheduled Software Procedure, but no schedule time is provided.";
    m = valid;
    *m.add_softwareprocedure() = procedureTask("p1", MsgSchedule::DAILY, false).softwareprocedure(0);
    m.mutable_softwareprocedure(0)->clear_launchtype();
    m.mutable_softwareoperation()->mutable_softwareoperationdata(0)->clear_softwareoperationtype();
    QTest::newRow("operation fault before procedure fault") << bytes(m)
        << "One of the Software Operation has missing field: softwareOperationType.";
}

void KelManagerTest::malformedTasksAreDropped()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    Fixture fixture;
    const KelHostLog log;
    fixture.send(bytes);
    QTRY_VERIFY2(log.text().contains(text), qPrintable(log.text().right(500)));
    const QString tag = text.startsWith(QLatin1String("Message parse")) ? QStringLiteral("[ERROR]")
                                                                        : QStringLiteral("[FATAL]");
    const QStringList matching = log.lines().filter(text);
    QCOMPARE(matching.size(), 1);
    QVERIFY(matching.first().startsWith(tag));
    QTest::qWait(200);
    QCOMPARE(Fixture::rows(), 0);
    QVERIFY(!log.text().contains(QLatin1String("token-1234567890")));
}

void KelManagerTest::versionGate_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QString>("text");
    QTest::newRow("2000") << QByteArray("0x20") << "not supported for your system.";
    QTest::newRow("XP") << QByteArray("0x30") << "not supported for Windows XP.";
    QTest::newRow("2003") << QByteArray("0x40") << "not supported for Windows 2003.";
    QTest::newRow("Vista") << QByteArray("0x80") << "";
}

void KelManagerTest::versionGate()
{
    QFETCH(QByteArray, version);
    QFETCH(QString, text);
    qputenv("AGENT_WINDOWS_VERSION", version);
    Fixture fixture;
    qunsetenv("AGENT_WINDOWS_VERSION");
    const KelHostLog log;
    MsgKEL task = operationTask("app", SOFTWARE_INSTALL);
    task.mutable_softwareoperation()->set_launchtype(SCHEDULED);
    task.mutable_softwareoperation()->mutable_schedule()->set_repeat(MsgSchedule::DAILY);
    task.mutable_softwareoperation()->mutable_schedule()->set_time("23:59");
    task.mutable_inventoryscan()->set_launchtype(RUNOVER);
    fixture.send(task);
    QTRY_VERIFY(log.text().contains(QLatin1String("Message parsed successfully.")));
    QTest::qWait(300);
    if (text.isEmpty()) {
        QCOMPARE(Fixture::rows(), 1);
    } else {
        QVERIFY(log.text().contains(text));
        QCOMPARE(Fixture::rows(), 0);
    }
    // the scan part is taken on every version
    QVERIFY(!log.text().contains(QLatin1String("Inventory Scan LaunchType is not defined.")));
}

void KelManagerTest::scanPostsProgressAndResult()
{
    Fixture fixture({configuration("app", SOFTWARE_INSTALL)});
    QMetaObject::invokeMethod(fixture.manager()->scanHandler(), "startScan", Qt::QueuedConnection);
    QTRY_COMPARE(fixture.portal.requestsTo("/kel/sync").size(), 1);
    QTRY_COMPARE(fixture.logStatuses().size(), 4);
    QCOMPARE(fixture.logStatuses(), QList<int>({1, 2, 3, 5}));
    const MsgKELReply sync = replyOf(fixture.portal.requestsTo("/kel/sync").first());
    QCOMPARE(sync.mdmtoken(), std::string("token-1234567890"));
    QCOMPARE(sync.launchtype(), RUNOVER);
    QCOMPARE(sync.inventoryscanreply().softwaremetadata_size(), 2);
    const FakePortal::Request discovery = fixture.portal.requestsTo("/kel/discovery").first();
    QCOMPARE(discovery.headers.value("content-type"), QByteArray("application/x-protobuf"));
    QVERIFY(discovery.headers.contains("kel-api-key"));
    MsgDiscoveryRequest request;
    QVERIFY(request.ParseFromArray(discovery.body.constData(), discovery.body.size()));
    QCOMPARE(request.requesttype(), SCAN_CONF_DISCOVERY);
    QCOMPARE(request.osarch(), X64);
}

void KelManagerTest::installRun()
{
    Fixture fixture({configuration("app", SOFTWARE_INSTALL)});
    fixture.send(operationTask("app", SOFTWARE_INSTALL));
    QTRY_COMPARE(fixture.operationLog().size(), 3);
    QList<int> statuses;
    for (const FakePortal::Request &r : fixture.operationLog())
        statuses << statusOf(r);
    QCOMPARE(statuses, QList<int>({MsgSoftwareOperationReply::OPERATION_RESOLVE_STARTED,
                                   MsgSoftwareOperationReply::OPERATION_RESOLVE_SUCCESS,
                                   MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS}));
    const MsgKELReply last = replyOf(fixture.operationLog().last());
    QCOMPARE(last.softwareoperationreply().softwareid(), std::string("app"));
    // the installer got the inventory entries that matched a configuration
    QCOMPARE(last.softwareoperationreply().operationresult(), std::string("installed=1"));
    QCOMPARE(last.launcherid(), 77u);
    // the scan that the run asked for is the run's own: no sync post
    QCOMPARE(fixture.portal.requestsTo("/kel/sync").size(), 0);
    QTRY_COMPARE(Fixture::rows(), 0);
    MsgDiscoveryRequest request;
    const FakePortal::Request discovery = fixture.portal.requestsTo("/kel/discovery").last();
    request.ParseFromArray(discovery.body.constData(), discovery.body.size());
    QCOMPARE(request.requesttype(), OPERATION_DISCOVERY);
    QCOMPARE(request.operationdiscoveryrequest().softwareoperationdata(0).softwareid(), std::string("app"));
}

void KelManagerTest::failedResolveClosesAsFailed()
{
    Fixture fixture({configuration("app", SOFTWARE_INSTALL)}, 500);
    fixture.send(operationTask("app", SOFTWARE_INSTALL));
    QTRY_COMPARE(fixture.operationLog().size(), 3);
    QList<int> statuses;
    for (const FakePortal::Request &r : fixture.operationLog())
        statuses << statusOf(r);
    QCOMPARE(statuses, QList<int>({MsgSoftwareOperationReply::OPERATION_RESOLVE_STARTED,
                                   MsgSoftwareOperationReply::OPERATION_RESOLVE_FAIL,
                                   MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL}));
    QTRY_COMPARE(Fixture::rows(), 0);
}

void KelManagerTest::proceduresRearmAndAskForReboot()
{
    Fixture fixture({configuration("ok", SOFTWARE_INSTALL), configuration("fail-2", SOFTWARE_INSTALL)});
    QSignalSpy reboots(fixture.manager(), SIGNAL(signalRebootCommandReady(QByteArray)));
    MsgKEL daily = procedureTask("daily", MsgSchedule::DAILY, true);
    fixture.send(daily);
    QTRY_COMPARE(reboots.count(), 1);
    RebootSettings expected = daily.softwareprocedure(0).rebootsettings();
    QCOMPARE(reboots.first().first().toByteArray(), QByteArray::fromStdString(expected.SerializeAsString()));
    QTRY_COMPARE(fixture.operationLog().size(), 4);
    const QList<FakePortal::Request> log = fixture.operationLog();
    QCOMPARE(statusOf(log.at(2)), int(MsgSoftwareProcedureReply::PROCEDURE_OP_STARTED));
    QCOMPARE(statusOf(log.at(3)), int(MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL));
    const MsgKELReply last = replyOf(log.at(3));
    QVERIFY(!last.has_softwareoperationreply());
    QCOMPARE(last.softwareprocedurereply().softwareoperationreply().softwareid(), std::string("fail-2"));
    QCOMPARE(last.softwareprocedurereply().profileid(), 12u);
    // back in the queue for the next day, stored without its finish
    const auto rows = KEL::DatabaseManager::allOperations();
    QCOMPARE(int(rows.size()), 1);
    // queued again, and at once scheduled for tomorrow as the only row
    QVERIFY(rows.front()->operationState() == QLatin1String("PROCEDURE_IN_QUEUE")
            || rows.front()->operationState() == QLatin1String("SCHEDULED"));
    QVERIFY(rows.front()->timeStamp().toLongLong() > QDateTime::currentMSecsSinceEpoch());
    MsgSoftwareProcedure stored;
    const QByteArray data = rows.front()->operationData();
    QVERIFY(stored.ParseFromArray(data.constData(), data.size()));
    QVERIFY(!stored.schedule().has_finish());

    // A one-time procedure goes after its run.
    fixture.send(procedureTask("once", MsgSchedule::NEVER, false));
    QTRY_COMPARE(fixture.operationLog().size(), 8);
    // The new profile message replaced the daily row of the same profile,
    // and the one-time procedure went after its run.
    QTRY_COMPARE(Fixture::rows(), 0);
    QCOMPARE(reboots.count(), 1);
}

void KelManagerTest::uninstallEndsTheRun()
{
    Fixture fixture({configuration("old", SOFTWARE_UNINSTALL)});
    fixture.send(operationTask("old", SOFTWARE_UNINSTALL));
    QTRY_COMPARE(fixture.operationLog().size(), 3);
    const MsgKELReply last = replyOf(fixture.operationLog().last());
    QCOMPARE(last.softwareoperationreply().operationstatus(), MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL);
    QTRY_COMPARE(Fixture::rows(), 0);
    // the queue goes on
    fixture.send(operationTask("old", SOFTWARE_UNINSTALL));
    QTRY_COMPARE(fixture.operationLog().size(), 6);
}

void KelManagerTest::shutdownWithARunInFlight()
{
    QTemporaryDir keep;
    {
        Fixture fixture({configuration("hang", SOFTWARE_INSTALL)}, 200, keep.path());
        fixture.send(operationTask("hang", SOFTWARE_INSTALL));
        // resolved and handed to a plug-in that never answers
        QTRY_COMPARE(fixture.operationLog().size(), 2);
        QTest::qWait(100);
        // the runner goes here, with the plug-in thread still waiting
    }
    // The row is still whole, and the next start queues it again.
    Fixture again({configuration("app", SOFTWARE_INSTALL)}, 200, keep.path());
    Q_UNUSED(again);
    const auto rows = KEL::DatabaseManager::allOperations();
    QCOMPARE(int(rows.size()), 1);
    MsgSoftwareOperation stored;
    const QByteArray data = rows.front()->operationData();
    QVERIFY(stored.ParseFromArray(data.constData(), data.size()));
    QCOMPARE(stored.softwareoperationdata(0).softwareid(), std::string("hang"));
}

// What one task may hold: a task over 16 MiB is refused unread, with one
// line; the software operation or a procedure whose identifier is over
// 4 KiB is refused with its line, and the rest of the task is taken.
// Memory stays within a few times the task.
void KelManagerTest::oversizedMessagesAndIdentifiers_data()
{
    MessageBoundsCheck::addColumns();
    const int bound = MessageBounds::kMaxIdentifierBytes;
    const QString over = MessageBoundsCheck::identifierOver();
    QTest::newRow("software id at the bound") << "softwareId" << bound << 0 << QString() << 3;
    QTest::newRow("software id over") << "softwareId" << bound + 1 << 0
                                      << "Software Operation refused: softwareId" + over << 2;
    QTest::newRow("alert handler id at the bound") << "alertHandlerId" << bound << 0 << QString() << 3;
    QTest::newRow("procedure id over") << "procedureId" << bound + 1 << 0
                                       << "Software Procedure 2 refused: procedureId" + over << 2;
    MessageBoundsCheck::addTaskAtTheBound("procedureId", "Software Procedure 2 refused: procedureId", 2);
    // a field this build does not know: kept, and shown by its length only
    QTest::newRow("long unknown field") << "unknown" << 1024 * 1024 << 0 << QString() << 3;
    MessageBoundsCheck::addTaskOverTheBound("procedureId");
}

void KelManagerTest::oversizedMessagesAndIdentifiers()
{
    QFETCH(QString, where);
    QFETCH(int, length);
    QFETCH(int, taskBytes);
    QFETCH(QString, line);
    QFETCH(int, rows);

    QByteArray bytes;
    {
        MsgKEL task = boundsTask();
        std::string *text = nullptr;
        if (where == QLatin1String("softwareId"))
            text = task.mutable_softwareoperation()->mutable_softwareoperationdata(0)->mutable_softwareid();
        else if (where == QLatin1String("alertHandlerId"))
            text = task.mutable_softwareprocedure(0)->mutable_alerthandlerid();
        else if (where == QLatin1String("unknown"))
            text = task.GetReflection()->MutableUnknownFields(&task)->AddLengthDelimited(99);
        else
            text = task.mutable_softwareprocedure(1)->mutable_procedureid();
        MessageBoundsCheck::fill(task, text, length, taskBytes);
        if (QTest::currentTestFailed())
            return;
        bytes = QByteArray::fromStdString(task.SerializeAsString());
    }
    Fixture fixture;
    const KelHostLog log;
    MessageBoundsCheck::sendAndCheck(
        &bytes, [&fixture](const QByteArray &task) { fixture.send(task); }, [&log] { return log.text(); },
        &Fixture::rows, QStringLiteral("Message parsed successfully."), line, rows, taskBytes);
}

void KelManagerTest::storageFaults_data()
{
    // fault: what happens to "fenn.db" or its folder; kind: the task sent;
    // statuses: what the portal hears of the task.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QString>("result");
    const QList<int> run({MsgSoftwareOperationReply::OPERATION_RESOLVE_STARTED,
                          MsgSoftwareOperationReply::OPERATION_RESOLVE_SUCCESS,
                          MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS});
    const QList<int> failed({MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL});
    const QList<int> procedureFailed({MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL});
    // a damaged file is set aside at start and the task runs
    QTest::newRow("garbage") << "garbage" << "operation" << run << "installed=1";
    QTest::newRow("cut to 3000 bytes") << "truncated" << "operation" << run << "installed=1";
    QTest::newRow("damaged while running") << "garbage-later" << "operation" << run << "installed=1";
    // a task that cannot be stored is reported failed
    QTest::newRow("read-only folder") << "read-only" << "operation" << failed << "Operation is failed.";
    QTest::newRow("read-only folder, procedure") << "read-only" << "procedure" << procedureFailed
                                                 << "Software Procedure Operation is failed.";
    QTest::newRow("full file system") << "full" << "operation" << failed << "Operation is failed.";
    QTest::newRow("full file system, procedure") << "full" << "procedure" << procedureFailed
                                                 << "Software Procedure Operation is failed.";
    // the same where no file system can be mounted: the database's own
    // size limit stops the write
    QTest::newRow("database full (injected)") << "injected-full" << "operation" << failed << "Operation is failed.";
    // held by the other process beyond the busy time-out (short here): left
    // as it is; the task waits for the file, and runs once it is free
    QTest::newRow("held by the other process") << "busy" << "operation" << run << "installed=1";
}

void KelManagerTest::storageFaults()
{
    QFETCH(QString, fault);
    QFETCH(QString, kind);
    QFETCH(QList<int>, statuses);
    QFETCH(QString, result);
    const bool mounted = fault == QLatin1String("read-only") || fault == QLatin1String("full");
    StorageFaults::ScratchFileSystem scratch;
    QTemporaryDir plain;
    if (mounted && !scratch.ok())
        QSKIP(qPrintable(QStringLiteral("no file system of the test's own: ") + scratch.error()));
    const QString folder = mounted ? scratch.path() : plain.path();
    const QString file = QDir(folder).filePath(QStringLiteral("fenn.db"));

    // A first run leaves a file with a row of another task in it.
    {
        Fixture first({}, 200, folder);
        MsgKEL later = operationTask("later", SOFTWARE_INSTALL);
        later.mutable_softwareoperation()->set_launchtype(SCHEDULED);
        later.mutable_softwareoperation()->mutable_schedule()->set_repeat(MsgSchedule::DAILY);
        later.mutable_softwareoperation()->mutable_schedule()->set_time("23:59");
        first.send(later);
        QTRY_COMPARE(Fixture::rows(), 1);
    }
    if (fault == QLatin1String("garbage"))
        QVERIFY(StorageFaults::writeGarbage(file));
    if (fault == QLatin1String("truncated"))
        QVERIFY(StorageFaults::truncateTo(file, 3000));
    if (fault == QLatin1String("read-only"))
        QVERIFY(scratch.makeReadOnly());

    const KelHostLog log;
    Fixture fixture({configuration("app", SOFTWARE_INSTALL)}, 200, folder);
    if (fault == QLatin1String("garbage-later"))
        QVERIFY(StorageFaults::writeGarbage(file));
    if (fault == QLatin1String("full"))
        QVERIFY(scratch.fill());
    auto pageLimit = [](const QString &limit) {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("SOFTWARE_PACKAGE_MANAGEMENT")));
        return q.exec(QStringLiteral("PRAGMA max_page_count = ") + limit);
    };
    if (fault == QLatin1String("injected-full"))
        QVERIFY(pageLimit(QStringLiteral("1"))); // the current size: no page more
    QSqlDatabase holder;
    if (fault == QLatin1String("busy")) {
        fixture.manager()->operationHandler()->setRetryDelay(20);
        QVERIFY(HeldSqliteFile::shortenBusyTimeout(QStringLiteral("SOFTWARE_PACKAGE_MANAGEMENT"), 100));
        holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other-process"));
        holder.setDatabaseName(file);
        QVERIFY(holder.open());
        QVERIFY(QSqlQuery(holder).exec(QStringLiteral("BEGIN IMMEDIATE")));
    }

    MsgKEL task = kind == QLatin1String("procedure") ? procedureTask("p", MsgSchedule::DAILY, false)
                                                     : operationTask("app", SOFTWARE_INSTALL);
    // a row too large for the free room of the table's page
    for (int i = 0; fault == QLatin1String("injected-full") && i < 400; ++i) {
        MsgSoftwareOperationData *more = task.mutable_softwareoperation()->add_softwareoperationdata();
        more->set_softwareid("more-" + std::to_string(i));
        more->set_softwareoperationtype(SOFTWARE_INSTALL);
    }
    fixture.send(task);
    if (holder.isValid()) {
        // the task waits for the file, and nothing is heard of it meanwhile
        QTRY_VERIFY(log.lines().filter(QStringLiteral("could not be stored; the step is tried again")).size() >= 3);
        QCOMPARE(fixture.operationLog().size(), 0);
        QCOMPARE(Fixture::rows(), 1);
        QSqlQuery(holder).exec(QStringLiteral("ROLLBACK"));
        holder.close();
        holder = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("other-process"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(fixture.operationLog().size(), statuses.size(), 15000);
    QList<int> heard;
    for (const FakePortal::Request &r : fixture.operationLog())
        heard << statusOf(r);
    QCOMPARE(heard, statuses);
    const MsgKELReply last = replyOf(fixture.operationLog().last());
    QCOMPARE(last.mdmtoken(), std::string("token-1234567890"));
    QCOMPARE(last.launcherid(), kind == QLatin1String("procedure") ? 5u : 77u);
    if (kind == QLatin1String("procedure")) {
        QCOMPARE(last.softwareprocedurereply().procedureresult(), result.toStdString());
        QCOMPARE(last.softwareprocedurereply().procedureid(), std::string("p"));
        QCOMPARE(last.softwareprocedurereply().profileid(), 12u);
    } else {
        QCOMPARE(last.softwareoperationreply().operationresult(), result.toStdString());
    }
    QVERIFY(!last.executionid().empty());

    const QStringList copies = StorageFaults::damagedCopies(folder);
    const QStringList errors = log.lines().filter(QStringLiteral("[ERROR]"));
    if (fault == QLatin1String("busy")) {
        // a held file is never taken for a damaged one
        QVERIFY(copies.isEmpty());
        QCOMPARE(log.lines().filter(QStringLiteral("could not be stored and is reported failed")), QStringList());
    } else if (statuses
               == QList<int>({MsgSoftwareOperationReply::OPERATION_RESOLVE_STARTED,
                              MsgSoftwareOperationReply::OPERATION_RESOLVE_SUCCESS,
                              MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS})) {
        // set aside once, owner-only, named in one error line with the file
        QCOMPARE(copies.size(), 1);
        QCOMPARE(StorageFaults::modeOf(copies.first()), 0600);
        QCOMPARE(errors.filter(copies.first()).size(), 1);
        QVERIFY(errors.filter(copies.first()).first().contains(file));
        // The earlier row stays in the damaged copy only; armed by the
        // process when the file was damaged under it, it was held in memory
        // as well, and is stored again in the fresh file, armed.
        if (fault == QLatin1String("garbage-later")) {
            QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), QStringList({"SCHEDULED"}));
            QCOMPARE(Fixture::rows(), 1);
            MsgSoftwareOperation stored;
            const QByteArray data = KEL::DatabaseManager::allOperations().front()->operationData();
            QVERIFY(stored.ParseFromArray(data.constData(), data.size()));
            QCOMPARE(stored.softwareoperationdata(0).softwareid(), std::string("later"));
        } else {
            QTRY_COMPARE(Fixture::rows(), 0);
        }
    } else {
        QVERIFY(copies.isEmpty());
        QCOMPARE(errors.filter(QStringLiteral("could not be stored")).size(), 1);
    }
    if (fault == QLatin1String("busy")) // the task ran; the earlier row stays
        QTRY_COMPARE(Fixture::rows(), 1);
    if (fault == QLatin1String("full") || fault == QLatin1String("injected-full")) {
        // nothing of the task was written: the earlier row alone, sound
        const auto rows = KEL::DatabaseManager::allOperations();
        QCOMPARE(int(rows.size()), 1);
        MsgSoftwareOperation stored;
        const QByteArray data = rows.front()->operationData();
        QVERIFY(stored.ParseFromArray(data.constData(), data.size()));
        QCOMPARE(stored.softwareoperationdata(0).softwareid(), std::string("later"));
        // with room again, the next task goes in
        scratch.unfill();
        if (fault == QLatin1String("injected-full"))
            QVERIFY(pageLimit(QStringLiteral("1073741823")));
        fixture.send(operationTask("app", SOFTWARE_INSTALL));
        QTRY_COMPARE_WITH_TIMEOUT(fixture.operationLog().size(), statuses.size() + 3, 15000);
        QCOMPARE(statusOf(fixture.operationLog().last()), int(MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS));
    }
    QCOMPARE(StorageFaults::modeOf(file), 0600);
}

void KelManagerTest::fileSetAsideByTheOtherManager_data()
{
    QTest::addColumn<bool>("whileInstalling"); // else while the discovery answer is awaited
    QTest::newRow("while the installer runs") << true;
    QTest::newRow("while the discovery answer is awaited") << false;
}

// The patch manager (another process) sets "fenn.db" aside during a run: a
// plain rename of a sound file, and a fresh file with its own table. The
// run reads the fresh file, never the file set aside through its
// connection; its row is carried over from that file into the fresh one, and
// the run goes on: it ends once, reported and stored, and the install is not
// run again.
void KelManagerTest::fileSetAsideByTheOtherManager()
{
    QFETCH(bool, whileInstalling);
    const KelHostLog log;
    Fixture fixture({configuration("gated", SOFTWARE_INSTALL)});
    const QString file = fixture.folder.filePath(QStringLiteral("fenn.db"));
    const QString renamed = file + QStringLiteral(".damaged-20240102-030405");
    const auto query = [](const QString &path, const QString &statement) { return valuesIn(path, statement); };
    const QString states = QLatin1String(kStates);
    // what the other manager did: the digest of the file it set aside, and
    // what its statements on the fresh file answered
    struct Moved
    {
        QByteArray renamedBefore;
        QStringList answers;
    };
    const auto moved = std::make_shared<Moved>();
    auto setAside = [moved, query, file, renamed] {
        if (!QFile::rename(file, renamed))
            return;
        moved->renamedBefore = StorageFaults::digestOf(renamed);
        moved->answers << query(file, QStringLiteral("CREATE TABLE PATCH_MANAGEMENT (entry_ID INTEGER PRIMARY KEY, "
                                                     "TASK_ID TEXT)"))
                       << query(file, QStringLiteral("INSERT INTO PATCH_MANAGEMENT (TASK_ID) VALUES ('patch-task')"));
    };
    QFile go(fixture.folder.filePath(QStringLiteral("installer-go")));
    if (!whileInstalling) {
        // the discovery answer comes once the run has stored that it waits
        // for it, and the file has been set aside meanwhile
        QVERIFY(go.open(QIODevice::WriteOnly));
        go.close();
        auto answer = [moved, setAside, query, file, states](const FakePortal::Request &r) {
            MsgDiscoveryRequest request;
            request.ParseFromArray(r.body.constData(), r.body.size());
            MsgDiscoveryReply reply;
            reply.set_requestid(request.requestid());
            reply.set_replytype(request.requesttype());
            *reply.add_softwareconfiguration() = configuration("gated", SOFTWARE_INSTALL);
            if (request.requesttype() == OPERATION_DISCOVERY && moved->renamedBefore.isEmpty()) {
                const QDeadlineTimer deadline(15000);
                while (query(file, states) != QStringList({"OPERATION_RESOLVE_STARTED"}) && !deadline.hasExpired())
                    QThread::msleep(10);
                setAside();
            }
            FakePortal::Answer a;
            a.body = QByteArray::fromStdString(reply.SerializeAsString());
            return a;
        };
        fixture.portal.setResponder("/kel/discovery", answer);
    }

    fixture.send(operationTask("gated", SOFTWARE_INSTALL));
    if (whileInstalling) {
        // resolved and with the installer, which waits: nothing is written
        // until it answers
        QTRY_COMPARE_WITH_TIMEOUT(query(file, states), QStringList({"OPERATION_RESOLVE_SUCCESS"}), 15000);
        setAside();
        QVERIFY(go.open(QIODevice::WriteOnly));
        go.close();
    }

    QTRY_COMPARE_WITH_TIMEOUT(fixture.operationLog().size(), 3, 15000);
    QVERIFY(!moved->renamedBefore.isEmpty());
    QCOMPARE(moved->answers, QStringList());
    QList<int> statuses;
    for (const FakePortal::Request &r : fixture.operationLog())
        statuses << statusOf(r);
    QCOMPARE(statuses, QList<int>({MsgSoftwareOperationReply::OPERATION_RESOLVE_STARTED,
                                   MsgSoftwareOperationReply::OPERATION_RESOLVE_SUCCESS,
                                   MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS}));
    // the run's row was stored in the fresh file once, in a table of its
    // own, and went with the end of the run; the other manager's row stays
    QTRY_COMPARE_WITH_TIMEOUT(query(file, states), QStringList(), 15000);
    QCOMPARE(query(file, QLatin1String(kRowsEverStored)), QStringList({"1"}));
    QCOMPARE(query(file, QStringLiteral("SELECT TASK_ID FROM PATCH_MANAGEMENT")), QStringList({"patch-task"}));
    // the file set aside is as it was
    QCOMPARE(StorageFaults::digestOf(renamed), moved->renamedBefore);
    QCOMPARE(query(renamed, states), QStringList({whileInstalling ? "OPERATION_RESOLVE_SUCCESS"
                                                                  : "OPERATION_RESOLVE_STARTED"}));
    // one line for the move; the row was carried over from the renamed
    // file, not stored again; nothing failed
    QCOMPARE(log.lines().filter(QStringLiteral("was replaced while it was open")).size(), 1);
    QCOMPARE(log.lines().filter(QStringLiteral("went with a file set aside")), QStringList());
    QCOMPARE(log.lines().filter(QStringLiteral("[ERROR]")), QStringList());
    // the install ran once: no second run follows
    QVERIFY(fixture.settled());
    QCOMPARE(fixture.operationLog().size(), 3);
    QCOMPARE(StorageFaults::modeOf(file), 0600);
}

void KelManagerTest::runReadsOfAHeldFileAreTriedAgain_data()
{
    QTest::addColumn<bool>("afterInstaller"); // else the read before it
    QTest::newRow("the read before the installer") << false;
    QTest::newRow("the read after the installer") << true;
}

// Another process holds "fenn.db" beyond the busy time-out (short here) as
// the run reads its row, before the installer runs or after: the step is
// logged and tried again after a pause until the file is free. The row is
// never taken for one that went with a file set aside (stored again) or for
// one that is gone (the run ended and the row armed again): the installer
// runs once, the task has one row, and the portal hears one run.
void KelManagerTest::runReadsOfAHeldFileAreTriedAgain()
{
    QFETCH(bool, afterInstaller);
    const KelHostLog log;
    Fixture fixture({configuration("gated", SOFTWARE_INSTALL)});
    fixture.manager()->operationHandler()->setRetryDelay(20);
    // the handler lives on this thread: its connection is set here
    QVERIFY(HeldSqliteFile::shortenBusyTimeout(QStringLiteral("SOFTWARE_PACKAGE_MANAGEMENT"), 100));
    const QString file = fixture.folder.filePath(QStringLiteral("fenn.db"));
    const auto other = std::make_shared<HeldSqliteFile>(file);
    QFile go(fixture.folder.filePath(QStringLiteral("installer-go")));
    if (!afterInstaller) {
        // the installer runs at once; the discovery answer goes out with
        // the file held (the portal answers on this thread too)
        QVERIFY(go.open(QIODevice::WriteOnly));
        go.close();
        fixture.portal.setResponder("/kel/discovery", [other](const FakePortal::Request &r) {
            MsgDiscoveryRequest request;
            request.ParseFromArray(r.body.constData(), r.body.size());
            MsgDiscoveryReply reply;
            reply.set_requestid(request.requestid());
            reply.set_replytype(request.requesttype());
            *reply.add_softwareconfiguration() = configuration("gated", SOFTWARE_INSTALL);
            if (request.requesttype() == OPERATION_DISCOVERY && !other->hold())
                reply.Clear(); // not held: the run fails to resolve, and the test with it
            FakePortal::Answer a;
            a.body = QByteArray::fromStdString(reply.SerializeAsString());
            return a;
        });
    }

    fixture.send(operationTask("gated", SOFTWARE_INSTALL));
    if (afterInstaller) {
        // resolved and with the installer, which waits for the go-ahead
        QTRY_COMPARE_WITH_TIMEOUT(valuesIn(file, QLatin1String(kStates)), QStringList({"OPERATION_RESOLVE_SUCCESS"}),
                                  15000);
        QVERIFY(other->hold());
        QVERIFY(go.open(QIODevice::WriteOnly));
        go.close();
    }
    // The step meets the held file (the handler runs on this thread: once
    // the step's first line is there, its read has failed). It is not taken
    // for a row gone with a file set aside; the step waits and is tried
    // again and again.
    const QLatin1String stepStarted = afterInstaller ? QLatin1String("Operation result is ready.")
                                                     : QLatin1String("KelOperationHandler::slotGetConfigurations");
    QTRY_VERIFY_WITH_TIMEOUT(log.text().contains(stepStarted), 15000);
    QCOMPARE(log.lines().filter(QStringLiteral("went with a file set aside")), QStringList());
    const QString retried = QStringLiteral("could not be read; the step is tried again in 20 ms.");
    QTRY_VERIFY(log.lines().filter(QStringLiteral("The row of the run")).filter(retried).size() >= 3);
    QTRY_COMPARE(fixture.operationLog().size(), afterInstaller ? 2 : 1);
    other->release();

    QTRY_COMPARE_WITH_TIMEOUT(fixture.operationLog().size(), 3, 15000);
    QCOMPARE(fixture.statusesOfOneRun(), kInstallRun);
    QCOMPARE(replyOf(fixture.operationLog().last()).softwareoperationreply().operationresult(),
             std::string("installed=1"));
    // one row, stored once, gone with the end of the run
    QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), QStringList());
    QCOMPARE(valuesIn(file, QLatin1String(kRowsEverStored)), QStringList({"1"}));
    QCOMPARE(log.lines().filter(QStringLiteral("went with a file set aside")), QStringList());
    QCOMPARE(log.lines().filter(QStringLiteral("Scheduled operation is gone")), QStringList());
    const QStringList reasons = log.lines().filter(QStringLiteral("Reading the operations failed:"));
    QVERIFY(!reasons.isEmpty());
    QVERIFY2(reasons.first().contains(QLatin1String("database is locked")), qPrintable(reasons.first()));
    // a held file keeps the short pause, and each try says why it failed
    const QStringList retries = log.lines().filter(QStringLiteral("could not be read; the step is tried again in"));
    QCOMPARE(retries.filter(retried).size(), retries.size());
    QCOMPARE(retries.filter(QStringLiteral("The reason: database is locked")).size(), retries.size());
    // the install ran once: no second run follows
    QVERIFY(fixture.settled());
    QCOMPARE(fixture.operationLog().size(), 3);
    QCOMPARE(log.lines().filter(QStringLiteral("Operation result is ready.")).size(), 1);
}

void KelManagerTest::runWritesOfAHeldFileAreTriedAgain_data()
{
    QTest::addColumn<QString>("kind");        // the task: "operation" or "procedure"
    QTest::addColumn<QString>("heldAt");      // what the file holds when the held write comes
    QTest::addColumn<int>("lock");            // HeldSqliteFile::Lock
    QTest::addColumn<int>("reportsBefore");   // what the run reports before that write
    QTest::addColumn<int>("requestsBefore");  // discovery requests before it
    const int write = int(HeldSqliteFile::Lock::Write);
    const int exclusive = int(HeldSqliteFile::Lock::Exclusive);
    QTest::newRow("scheduling") << "operation" << "OPERATION_IN_QUEUE" << write << 0 << 0;
    QTest::newRow("resolve started") << "operation" << "SCHEDULED" << write << 0 << 0;
    QTest::newRow("resolve result") << "operation" << "OPERATION_RESOLVE_STARTED" << write << 1 << 1;
    QTest::newRow("installer result") << "operation" << "OPERATION_RESOLVE_SUCCESS" << write << 2 << 1;
    QTest::newRow("installer result, exclusive") << "operation" << "OPERATION_RESOLVE_SUCCESS" << exclusive << 2 << 1;
    QTest::newRow("end of run") << "operation" << "OPERATION_FINISHED_SUCCESS" << write << 3 << 1;
    QTest::newRow("procedure resolve started, exclusive") << "procedure" << "SCHEDULED" << exclusive << 0 << 0;
    QTest::newRow("procedure re-armed after its run") << "procedure" << "PROCEDURE_RESOLVE_SUCCESS" << write << 2 << 1;
}

// Another process takes "fenn.db" just as the run is about to store one of
// its writes (a write lock: reads still pass; or an exclusive one), and
// keeps it past the busy time-out (short here). The write is not taken for
// stored: the step waits and runs again until it is, and nothing that
// depends on it goes ahead meanwhile (the run's next request or report, its
// end, arming the queue again). The outcome is that of a run without the
// lock: one installer run, one report set under one execution id, and the
// same rows.
void KelManagerTest::runWritesOfAHeldFileAreTriedAgain()
{
    QFETCH(QString, kind);
    QFETCH(QString, heldAt);
    QFETCH(int, lock);
    QFETCH(int, reportsBefore);
    QFETCH(int, requestsBefore);
    const bool procedure = kind == QLatin1String("procedure");
    const KelHostLog log;
    Fixture fixture({configuration("app", SOFTWARE_INSTALL)});
    fixture.manager()->operationHandler()->setRetryDelay(20);
    const QString file = fixture.folder.filePath(QStringLiteral("fenn.db"));
    HeldAtWrite held(file, [file, heldAt] { return valuesIn(file, QLatin1String(kStates)) == QStringList({heldAt}); },
                     HeldSqliteFile::Lock(lock));
    int reportsWhileHeld = -1;
    int requestsWhileHeld = -1;
    held.atRelease([&] {
        reportsWhileHeld = fixture.operationLog().size();
        requestsWhileHeld = runRequests(fixture.portal);
    });

    fixture.send(procedure ? procedureTask("daily", MsgSchedule::DAILY, false) : operationTask("app", SOFTWARE_INSTALL));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.operationLog().size(), 3, 15000);
    QVERIFY(held.taken());
    QTRY_VERIFY(held.released());
    // the step waited for the file, and what depends on it waited as well
    QVERIFY(!log.lines().filter(QStringLiteral("could not be stored; the step is tried again in 20 ms.")).isEmpty());
    QVERIFY2(reportsWhileHeld <= reportsBefore, qPrintable(QString::number(reportsWhileHeld)));
    QVERIFY2(requestsWhileHeld <= requestsBefore, qPrintable(QString::number(requestsWhileHeld)));

    QCOMPARE(fixture.statusesOfOneRun(),
             procedure ? QList<int>({MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_STARTED,
                                     MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_SUCCESS,
                                     MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS})
                       : kInstallRun);
    // an operation goes with the end of its run; a daily procedure stays,
    // armed again for its next day; one row, stored once
    if (procedure) {
        QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), QStringList({"SCHEDULED"}));
        const QStringList due = valuesIn(file, QStringLiteral("SELECT timeStamp FROM \"kel::moperation\""));
        QVERIFY(due.value(0).toLongLong() > QDateTime::currentMSecsSinceEpoch());
    } else {
        QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), QStringList());
    }
    QCOMPARE(valuesIn(file, QLatin1String(kRowsEverStored)), QStringList({"1"}));
    // a held file is never taken for a damaged one or one without its table
    QVERIFY(StorageFaults::damagedCopies(fixture.folder.path()).isEmpty());
    QCOMPARE(log.lines().filter(QStringLiteral("went with a file set aside")), QStringList());
    // a held file keeps the short pause, and each try says why it failed
    const QStringList retries = log.lines().filter(QStringLiteral("could not be stored; the step is tried again in"));
    QCOMPARE(retries.filter(QStringLiteral("tried again in 20 ms.")).size(), retries.size());
    QCOMPARE(retries.filter(QStringLiteral("The reason: database is locked")).size(), retries.size());
    // the install ran once: no second run follows
    QVERIFY(fixture.settled());
    QCOMPARE(fixture.operationLog().size(), 3);
    QCOMPARE(log.lines().filter(QStringLiteral("Operation result is ready.")).size(), 1);
}

void KelManagerTest::fileHeldAcrossARestart_data()
{
    QTest::addColumn<int>("lock");
    QTest::newRow("write lock") << int(HeldSqliteFile::Lock::Write);
    QTest::newRow("exclusive lock") << int(HeldSqliteFile::Lock::Exclusive);
}

// A task was armed when the process stopped, and another process holds
// "fenn.db" as the next start cleans up (past the busy time-out, short
// here). The clean-up is tried again until it is stored, and only then is it
// logged as done and the queue scheduled: the task runs once.
void KelManagerTest::fileHeldAcrossARestart()
{
    QFETCH(int, lock);
    QTemporaryDir keep;
    const QString file = QDir(keep.path()).filePath(QStringLiteral("fenn.db"));
    {
        Fixture first({}, 200, keep.path());
        MsgKEL later = operationTask("app", SOFTWARE_INSTALL);
        later.mutable_softwareoperation()->set_launchtype(SCHEDULED);
        later.mutable_softwareoperation()->mutable_schedule()->set_repeat(MsgSchedule::DAILY);
        later.mutable_softwareoperation()->mutable_schedule()->set_time("23:59");
        first.send(later);
        QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), QStringList({"SCHEDULED"}));
    }
    // due by now at the next start
    valuesIn(file, QStringLiteral("UPDATE \"kel::moperation\" SET timeStamp = '%1'")
                       .arg(QDateTime::currentMSecsSinceEpoch() - 1000));

    const KelHostLog log;
    HeldAtWrite held(file, [] { return true; }, HeldSqliteFile::Lock(lock)); // its first write: the clean-up
    QStringList whileHeld;
    int requestsWhileHeld = -1;
    Fixture again({configuration("app", SOFTWARE_INSTALL)}, 200, keep.path());
    again.manager()->operationHandler()->setRetryDelay(20);
    held.atRelease([&] {
        whileHeld = log.lines();
        requestsWhileHeld = runRequests(again.portal);
    });
    QTRY_COMPARE_WITH_TIMEOUT(again.operationLog().size(), 3, 15000);
    QVERIFY(held.taken());
    QVERIFY(!whileHeld.filter(QStringLiteral("The start-up clean-up could not be stored")).isEmpty());
    QCOMPARE(whileHeld.filter(QStringLiteral("Initial cleanup completed.")), QStringList());
    QCOMPARE(requestsWhileHeld, 0);
    QCOMPARE(log.lines().filter(QStringLiteral("Initial cleanup completed.")).size(), 1);
    QVERIFY(StorageFaults::damagedCopies(keep.path()).isEmpty());
    QCOMPARE(again.statusesOfOneRun(), kInstallRun);
    QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), QStringList());
    QCOMPARE(valuesIn(file, QLatin1String(kRowsEverStored)), QStringList({"1"}));
    QVERIFY(again.settled());
    QCOMPARE(again.operationLog().size(), 3);
    QCOMPARE(log.lines().filter(QStringLiteral("Operation result is ready.")).size(), 1);
}

// "fenn.db" is emptied (cut to 0 bytes) while the installer runs: the file
// no longer holds the table the run's row was in, but SQLite reads it (an
// empty database). Nothing is set aside: the table is made again in place
// with one error line, and the run's row stored again there; the run ends
// once, reported and stored.
void KelManagerTest::fileEmptiedDuringARun()
{
    const KelHostLog log;
    Fixture fixture({configuration("gated", SOFTWARE_INSTALL)});
    const QString file = fixture.folder.filePath(QStringLiteral("fenn.db"));
    fixture.send(operationTask("gated", SOFTWARE_INSTALL));
    QTRY_COMPARE_WITH_TIMEOUT(valuesIn(file, QLatin1String(kStates)), QStringList({"OPERATION_RESOLVE_SUCCESS"}),
                              15000);
    QVERIFY(StorageFaults::truncateTo(file, 0));
    QFile go(fixture.folder.filePath(QStringLiteral("installer-go")));
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.close();

    QTRY_COMPARE_WITH_TIMEOUT(fixture.operationLog().size(), 3, 15000);
    QCOMPARE(fixture.statusesOfOneRun(), kInstallRun);
    QCOMPARE(StorageFaults::damagedCopies(fixture.folder.path()), QStringList());
    const QStringList errors = log.lines().filter(QStringLiteral("[ERROR]"));
    QCOMPARE(errors.filter(QStringLiteral("The table kel::moperation is gone from the database")).size(), 1);
    QCOMPARE(log.lines().filter(QStringLiteral("went with a file set aside")).size(), 1);
    // the row stored again went with the end of the run
    QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), QStringList());
    QCOMPARE(valuesIn(file, QLatin1String(kRowsEverStored)), QStringList({"1"}));
    QVERIFY(fixture.settled());
    QCOMPARE(fixture.operationLog().size(), 3);
    QCOMPARE(log.lines().filter(QStringLiteral("Operation result is ready.")).size(), 1);
}

void KelManagerTest::closingReportsFollowTheStoredEnd_data()
{
    QTest::addColumn<QString>("kind");        // taskOfKind()
    QTest::addColumn<QString>("answer");      // fixtureAnswering()
    QTest::addColumn<QStringList>("heldAt");  // what the file holds at the write held: the run's last
    QTest::addColumn<bool>("waits");          // the closing reports wait for that write
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<int>("reboots");
    const QList<int> resolveFailed({MsgSoftwareOperationReply::OPERATION_RESOLVE_STARTED,
                                    MsgSoftwareOperationReply::OPERATION_RESOLVE_FAIL,
                                    MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL});
    // an operation's row left finished: its removal comes first
    QTest::newRow("installer's reply") << "operation" << "install" << QStringList{"OPERATION_FINISHED_SUCCESS"}
                                       << true << kInstallRun << 0;
    QTest::newRow("unusable discovery answer")
        << "operation" << "unusable" << QStringList{"OPERATION_RESOLVE_FAIL"} << true << resolveFailed << 0;
    QTest::newRow("no installer")
        << "operation" << "uninstall" << QStringList{"OPERATION_FINISHED_FAIL"} << true
        << QList<int>({MsgSoftwareOperationReply::OPERATION_RESOLVE_STARTED,
                       MsgSoftwareOperationReply::OPERATION_RESOLVE_SUCCESS,
                       MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL})
        << 0;
    // the row was removed, or a procedure re-armed, by the run's last
    // write: the reports (and the reboot after them) follow that one, not
    // the removal of other finished rows
    QTest::newRow("discovery request failed") << "operation" << "failed" << QStringList() << false << resolveFailed
                                              << 0;
    const QList<int> procedureRun({MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_STARTED,
                                   MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_SUCCESS,
                                   MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS});
    QTest::newRow("installer's reply, daily procedure")
        << "daily" << "install" << QStringList{"PROCEDURE_IN_QUEUE"} << false << procedureRun << 1;
    QTest::newRow("no installer, daily procedure")
        << "daily" << "uninstall" << QStringList{"PROCEDURE_IN_QUEUE"} << false
        << QList<int>({MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_STARTED,
                       MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_SUCCESS, MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL})
        << 1;
    QTest::newRow("unusable discovery answer, one-time procedure")
        << "once" << "unusable" << QStringList() << false
        << QList<int>({MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_STARTED,
                       MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_FAIL, MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL})
        << 1;
}

// Another process holds "fenn.db" (a write lock past the busy time-out,
// short here) as a run stores its end: the removal of the operations that
// ended. A run that left its row finished posts its closing reports only
// once that row is gone, and once only; a run whose last write removed or
// re-armed its row has nothing waiting on the removal. A reboot that the
// procedure asks for follows its report. Every end of a run that reports.
void KelManagerTest::closingReportsFollowTheStoredEnd()
{
    QFETCH(QString, kind);
    QFETCH(QString, answer);
    QFETCH(QStringList, heldAt);
    QFETCH(bool, waits);
    QFETCH(QList<int>, statuses);
    QFETCH(int, reboots);
    const KelHostLog log;
    // as each report reaches the portal: the finished rows the file holds,
    // and whether the file was still held (they outlive the fixture, whose
    // stop may still post a report)
    QList<QStringList> finishedAtReport;
    QList<bool> heldAtReport;
    bool holding = true;
    const std::unique_ptr<Fixture> fixture = fixtureAnswering(answer);
    fixture->manager()->operationHandler()->setRetryDelay(20);
    QSignalSpy rebootsAsked(fixture->manager(), SIGNAL(signalRebootCommandReady(QByteArray)));
    const QString file = fixture->folder.filePath(QStringLiteral("fenn.db"));
    fixture->portal.setResponder("/kels/log", [&finishedAtReport, &heldAtReport, &holding,
                                               file](const FakePortal::Request &) {
        finishedAtReport << valuesIn(file, QLatin1String(kFinishedRows));
        heldAtReport << holding;
        return Fixture::answer(200);
    });
    FakePortal &portal = fixture->portal;
    // held until the test lets it go
    auto held = std::make_unique<HeldAtWrite>(
        file,
        [file, heldAt, &portal] {
            return runRequests(portal) > 0 && valuesIn(file, QLatin1String(kStates)) == heldAt;
        },
        HeldSqliteFile::Lock::Write, 600000);

    fixture->send(taskOfKind(kind));
    const QString retried = QStringLiteral("The finished operations ") + QLatin1String(kRetriedWrite);
    QTRY_VERIFY_WITH_TIMEOUT(log.lines().filter(retried).size() >= 3, 15000);
    QVERIFY(held->taken());
    const int closing = answer == QLatin1String("unusable") || answer == QLatin1String("failed") ? 2 : 1;
    // the step has met the held file again and again; the reports before
    // the run's end are there, and those that close it too unless they
    // wait for that write
    QTRY_COMPARE(fixture->operationLog().size(), statuses.size() - (waits ? closing : 0));
    QCOMPARE(rebootsAsked.count(), waits ? 0 : reboots);
    holding = false;
    held.reset();

    QTRY_COMPARE_WITH_TIMEOUT(fixture->operationLog().size(), statuses.size(), 15000);
    QCOMPARE(fixture->statusesOfOneRun(), statuses);
    QCOMPARE(rebootsAsked.count(), reboots);
    // no closing report reached the portal while a finished row was in the file
    QVERIFY(finishedAtReport.size() >= closing);
    for (int i = finishedAtReport.size() - closing; i < finishedAtReport.size(); ++i) {
        QCOMPARE(finishedAtReport.at(i), QStringList());
        QCOMPARE(heldAtReport.at(i), !waits);
    }
    QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)),
                 kind == QLatin1String("daily") ? QStringList({"SCHEDULED"}) : QStringList());
    QCOMPARE(valuesIn(file, QLatin1String(kRowsEverStored)), QStringList({"1"}));
    // the run ended once: nothing runs or reports again
    QVERIFY(fixture->settled());
    QCOMPARE(fixture->operationLog().size(), statuses.size());
    QCOMPARE(runRequests(fixture->portal), 1);
    QCOMPARE(rebootsAsked.count(), reboots);
}

void KelManagerTest::closingReportsHeldAcrossARestart_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("heldAt");
    QTest::addColumn<bool>("reportedAtStart"); // its row was left finished: the next start reports it
    QTest::addColumn<QStringList>("rowsAfter");
    QTest::newRow("installer's reply") << "operation" << "install" << QStringList{"OPERATION_FINISHED_SUCCESS"}
                                       << true << QStringList();
    QTest::newRow("unusable discovery answer")
        << "operation" << "unusable" << QStringList{"OPERATION_RESOLVE_FAIL"} << true << QStringList();
    QTest::newRow("discovery request failed") << "operation" << "failed" << QStringList() << false << QStringList();
    QTest::newRow("installer's reply, daily procedure")
        << "daily" << "install" << QStringList{"PROCEDURE_IN_QUEUE"} << false << QStringList({"SCHEDULED"});
}

// The process stops while another process holds "fenn.db" as a run stores
// its end (the removal of the operations that ended), and starts again on
// the same file once it is free. Over both lives the portal hears the
// task's closing reports once, and the task runs once: an operation whose
// finished row was not removed is not run again; the next start removes
// the row and posts its closing reports from it, under the execution id of
// the run they close. A run whose end was stored otherwise (its row removed
// or re-armed) reported it in the first life, and asked for its reboot there.
void KelManagerTest::closingReportsHeldAcrossARestart()
{
    QFETCH(QString, kind);
    QFETCH(QString, answer);
    QFETCH(QStringList, heldAt);
    QFETCH(bool, reportedAtStart);
    QFETCH(QStringList, rowsAfter);
    QTemporaryDir keep;
    const QString file = QDir(keep.path()).filePath(QStringLiteral("fenn.db"));
    QList<FakePortal::Request> firstLife;
    int firstReboots = 0;
    {
        const KelHostLog log;
        std::unique_ptr<HeldAtWrite> held; // given back once the process has stopped
        const std::unique_ptr<Fixture> fixture = fixtureAnswering(answer, keep.path());
        fixture->manager()->operationHandler()->setRetryDelay(20);
        QSignalSpy rebootsAsked(fixture->manager(), SIGNAL(signalRebootCommandReady(QByteArray)));
        FakePortal &portal = fixture->portal;
        held = std::make_unique<HeldAtWrite>(
            file,
            [file, heldAt, &portal] {
                return runRequests(portal) > 0 && valuesIn(file, QLatin1String(kStates)) == heldAt;
            },
            HeldSqliteFile::Lock::Write, 600000);
        fixture->send(taskOfKind(kind));
        const QString retried = QStringLiteral("The finished operations ") + QLatin1String(kRetriedWrite);
        QTRY_VERIFY_WITH_TIMEOUT(log.lines().filter(retried).size() >= 3, 15000);
        if (!reportedAtStart)
            QTRY_COMPARE(finalReports(fixture->operationLog()), 1);
        // the process stops here, the file still held; the portal has what
        // it sent by then
        fixture->stop();
        firstLife = fixture->operationLog();
        firstReboots = rebootsAsked.count();
    }
    QCOMPARE(finalReports(firstLife), reportedAtStart ? 0 : 1);
    QCOMPARE(firstReboots, kind == QLatin1String("daily") ? 1 : 0);

    const KelHostLog log;
    const std::unique_ptr<Fixture> again = fixtureAnswering(answer, keep.path());
    QSignalSpy rebootsAsked(again->manager(), SIGNAL(signalRebootCommandReady(QByteArray)));
    QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), rowsAfter);
    QVERIFY(again->settled());
    QCOMPARE(finalReports(firstLife) + finalReports(again->operationLog()), 1);
    QCOMPARE(rebootsAsked.count(), 0);
    // nothing ran again
    QCOMPARE(runRequests(again->portal), 0);
    QCOMPARE(log.lines().filter(QStringLiteral("Operation result is ready.")), QStringList());
    if (reportedAtStart) {
        // the closing reports the first life held back, as it would have
        // posted them, under the id of the run they close
        QList<int> closing;
        for (const FakePortal::Request &r : again->operationLog()) {
            QCOMPARE(replyOf(r).executionid(), replyOf(firstLife.first()).executionid());
            QCOMPARE(replyOf(r).launcherid(), 77u);
            closing << statusOf(r);
        }
        QCOMPARE(closing, answer == QLatin1String("install")
                     ? QList<int>({MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS})
                     : QList<int>({MsgSoftwareOperationReply::OPERATION_RESOLVE_FAIL,
                                   MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL}));
        QCOMPARE(log.lines().filter(QStringLiteral("Operation had finished before the process stopped")).size(), 1);
    }
}

void KelManagerTest::profileReplacedWhileTheFileIsHeld_data()
{
    QTest::addColumn<QStringList>("tasks"); // "clear" or "new", in the order sent
    QTest::addColumn<QStringList>("after"); // the procedures stored after
    const QStringList renewed({"own", "new-1", "new-2"});
    QTest::newRow("profile cleared") << QStringList{"clear"} << QStringList{"own"};
    QTest::newRow("new profile") << QStringList{"new"} << renewed;
    QTest::newRow("cleared, then a new profile") << QStringList{"clear", "new"} << renewed;
    QTest::newRow("a new profile, then cleared") << QStringList{"new", "clear"} << QStringList{"own"};
}

// Another process holds "fenn.db" (a write lock past the busy time-out,
// short here) as the portal clears the stored profile or sends a new one:
// the removal of the profile rows waits and is tried again until it is
// stored, and the procedures of a new profile are stored behind it, tasks
// in the order they came. A procedure of no profile stays; nothing of the
// old profile is left to run, and nothing is reported failed.
void KelManagerTest::profileReplacedWhileTheFileIsHeld()
{
    QFETCH(QStringList, tasks);
    QFETCH(QStringList, after);
    const KelHostLog log;
    Fixture fixture;
    fixture.manager()->operationHandler()->setRetryDelay(20);
    const QString file = fixture.folder.filePath(QStringLiteral("fenn.db"));
    fixture.send(monthlyProcedures({"own"}, false));
    fixture.send(monthlyProcedures({"old-1", "old-2"}, true));
    QTRY_COMPARE(valuesIn(file, QLatin1String(kProcedureIds)), QStringList({"own", "old-1", "old-2"}));
    QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)).filter(QStringLiteral("SCHEDULED")).size(), 1);

    bool sent = false;
    auto held = std::make_unique<HeldAtWrite>(file, [&sent] { return sent; }, HeldSqliteFile::Lock::Write, 600000);
    sent = true;
    for (const QString &task : tasks)
        fixture.send(task == QLatin1String("clear") ? clearProfile() : monthlyProcedures({"new-1", "new-2"}, true));
    const QString retried = QStringLiteral("The removal of the profile rows ") + QLatin1String(kRetriedWrite);
    QTRY_VERIFY_WITH_TIMEOUT(log.lines().filter(retried).size() >= 3, 15000);
    QVERIFY(held->taken());
    QCOMPARE(valuesIn(file, QLatin1String(kProcedureIds)), QStringList({"own", "old-1", "old-2"}));
    held.reset();

    QTRY_COMPARE(valuesIn(file, QLatin1String(kProcedureIds)), after);
    QVERIFY(fixture.settled());
    QCOMPARE(valuesIn(file, QLatin1String(kProcedureIds)), after);
    QCOMPARE(log.lines().filter(QStringLiteral("could not be stored and is reported failed")), QStringList());
    QCOMPARE(fixture.operationLog().size(), 0);
    // one row armed: the soonest of those left
    QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)).filter(QStringLiteral("SCHEDULED")).size(), 1);
}

void KelManagerTest::profileOnAFileThatCannotBeWritten_data()
{
    QTest::addColumn<bool>("mounted"); // a read-only file system; else the connection made read-only
    QTest::newRow("read-only file system") << true;
    QTest::newRow("read-only connection (injected)") << false;
}

// A fault of the file that stays (it cannot be written at all): the stored
// profile cannot be removed, so the procedures of the new profile that
// would replace it are reported failed, each as one that could not be
// stored; the step is not tried again for good.
void KelManagerTest::profileOnAFileThatCannotBeWritten()
{
    QFETCH(bool, mounted);
    StorageFaults::ScratchFileSystem scratch;
    QTemporaryDir plain;
    if (mounted && !scratch.ok())
        QSKIP(qPrintable(QStringLiteral("no file system of the test's own: ") + scratch.error()));
    const QString folder = mounted ? scratch.path() : plain.path();
    const QString file = QDir(folder).filePath(QStringLiteral("fenn.db"));
    {
        Fixture first({}, 200, folder);
        first.send(monthlyProcedures({"old-1"}, true));
        QTRY_COMPARE(valuesIn(file, QLatin1String(kProcedureIds)), QStringList({"old-1"}));
    }
    if (mounted)
        QVERIFY(scratch.makeReadOnly());
    const KelHostLog log;
    Fixture fixture({}, 200, folder);
    fixture.manager()->operationHandler()->setRetryDelay(20);
    if (!mounted)
        QVERIFY(QSqlQuery(QSqlDatabase::database(QStringLiteral("SOFTWARE_PACKAGE_MANAGEMENT")))
                    .exec(QStringLiteral("PRAGMA query_only = 1")));
    fixture.send(monthlyProcedures({"new-1", "new-2"}, true));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.operationLog().size(), 2, 15000);
    QStringList reported;
    for (const FakePortal::Request &r : fixture.operationLog()) {
        QCOMPARE(statusOf(r), int(MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL));
        QVERIFY(!replyOf(r).executionid().empty());
        reported << QString::fromStdString(replyOf(r).softwareprocedurereply().procedureid());
    }
    QCOMPARE(reported, QStringList({"new-1", "new-2"}));
    QCOMPARE(log.lines().filter(QStringLiteral("could not be stored and is reported failed")).size(), 2);
    QCOMPARE(valuesIn(file, QLatin1String(kProcedureIds)), QStringList({"old-1"}));
    // Nothing more comes. No step of the task waits to be tried again: on
    // the read-only connection nothing is due at all; on the read-only file
    // system the start-up clean-up is, for good, and the stop then tells
    // every step that still waits (a task's among them would be reported
    // again). So it is counted once the manager has stopped.
    if (!mounted)
        QVERIFY(fixture.settled());
    fixture.stop();
    QCOMPARE(log.lines().filter(QStringLiteral("The removal of the profile rows could not be stored")), QStringList());
    QCOMPARE(fixture.operationLog().size(), 2);
}

void KelManagerTest::tableDroppedFromTheSharedFile_data()
{
    QTest::addColumn<bool>("patchTableToo"); // every table of the file dropped
    QTest::addColumn<bool>("queued");        // tasks wait in the queue behind the run
    QTest::addColumn<bool>("replaced");      // a profile queued then replaced by another
    QTest::newRow("ours dropped, the patch manager's left") << false << false << false;
    QTest::newRow("every table dropped") << true << false << false;
    QTest::newRow("ours dropped under queued tasks") << false << true << false;
    QTest::newRow("every table dropped under queued tasks") << true << true << false;
    QTest::newRow("ours dropped under queued tasks, a profile replaced") << false << true << true;
}

// The table of the operations is dropped from "fenn.db" while the installer
// runs. The patch manager's table (and its stored row) left there tells
// the live shared file: ours is made again in place with one error line,
// the run's row stored again there, and nothing set aside; the run ends
// once. With every table gone the file is still readable: the same holds,
// as for a file cut to 0 bytes. Tasks that waited in the queue went with
// the table: a line names each of them (its task id, launcher and
// procedure), and none other.
void KelManagerTest::tableDroppedFromTheSharedFile()
{
    QFETCH(bool, patchTableToo);
    QFETCH(bool, queued);
    QFETCH(bool, replaced);
    const KelHostLog log;
    Fixture fixture({configuration("gated", SOFTWARE_INSTALL)});
    const QString file = fixture.folder.filePath(QStringLiteral("fenn.db"));
    // the patch manager's table, with a job of its own stored (its key columns)
    valuesIn(file, QStringLiteral("CREATE TABLE IF NOT EXISTS PATCH_MANAGEMENT "
                                  "(entry_ID INTEGER PRIMARY KEY AUTOINCREMENT, taskID TEXT)"));
    valuesIn(file, QStringLiteral("INSERT INTO PATCH_MANAGEMENT (taskID) VALUES ('patch-job')"));
    fixture.send(operationTask("gated", SOFTWARE_INSTALL));
    QTRY_COMPARE_WITH_TIMEOUT(valuesIn(file, QLatin1String(kStates)), QStringList({"OPERATION_RESOLVE_SUCCESS"}),
                              15000);
    // an operation and two procedures due in a month (launcher 81), queued
    // behind the run: what each is, as a line should name it
    QStringList waiting;
    if (queued) {
        if (replaced) {
            // a profile's procedure, then the profile that replaces it: only
            // the second is queued
            for (const char *id : {"old-1", "new-1"}) {
                MsgKEL profile = monthlyProcedures({QLatin1String(id)}, true);
                profile.set_launcherid(81);
                fixture.sendNow(profile);
            }
            QTRY_COMPARE(valuesIn(file, QLatin1String(kProcedureIds)), QStringList({"", "new-1"}));
        }
        MsgKEL later = boundsTask();
        later.set_launcherid(81);
        fixture.sendNow(later);
        QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)).size(), replaced ? 5 : 4);
        waiting = valuesIn(file, QStringLiteral("SELECT taskId || ' ' || launcherId || ' ' || procedureId FROM "
                                                "\"kel::moperation\" WHERE launcherId = '81' ORDER BY id"));
        QCOMPARE(waiting.size(), replaced ? 4 : 3);
    }
    const QStringList running = valuesIn(file, QStringLiteral("SELECT taskId FROM \"kel::moperation\" WHERE "
                                                              "operationState = 'OPERATION_RESOLVE_SUCCESS'"));
    QCOMPARE(running.size(), 1);
    valuesIn(file, QStringLiteral("DROP TABLE \"kel::moperation\""));
    if (patchTableToo)
        valuesIn(file, QStringLiteral("DROP TABLE PATCH_MANAGEMENT"));
    QCOMPARE(valuesIn(file, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'kel::moperation'")),
             QStringList({"0"}));
    QFile go(fixture.folder.filePath(QStringLiteral("installer-go")));
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.close();

    QTRY_COMPARE_WITH_TIMEOUT(fixture.operationLog().size(), 3, 15000);
    QCOMPARE(fixture.statusesOfOneRun(), kInstallRun);
    const QStringList copies = StorageFaults::damagedCopies(fixture.folder.path());
    const QStringList remade = log.lines().filter(QStringLiteral("The table kel::moperation is gone from the database"));
    QCOMPARE(copies, QStringList());
    QCOMPARE(remade.size(), 1);
    QVERIFY2(remade.first().startsWith(QLatin1String("[ERROR]")), qPrintable(remade.first()));
    QVERIFY(remade.first().contains(file));
    if (!patchTableToo)
        QCOMPARE(valuesIn(file, QStringLiteral("SELECT taskID FROM PATCH_MANAGEMENT")), QStringList({"patch-job"}));
    // the tasks that waited are named as lost, each by its ids; the run's
    // own row is not among them: it is stored again
    const QStringList lost = log.lines().filter(QStringLiteral("are lost"));
    QCOMPARE(lost.size(), queued ? 1 : 0);
    for (const QString &line : lost) {
        QVERIFY2(isFailureLine(line), qPrintable(line));
        QVERIFY2(!line.contains(running.first()), qPrintable(line));
        QVERIFY2(line.count(QStringLiteral("taskId ")) == waiting.size(), qPrintable(line));
        for (const QString &task : qAsConst(waiting)) {
            const QStringList ids = task.split(QLatin1Char(' '));
            QVERIFY2(line.contains(QStringLiteral("taskId %1 (launcherId %2").arg(ids.at(0), ids.at(1))),
                     qPrintable(line));
            if (!ids.value(2).isEmpty())
                QVERIFY2(line.contains(QStringLiteral("procedureId ") + ids.at(2)), qPrintable(line));
        }
    }
    // the run's row was stored again, and went with the end of the run
    QCOMPARE(log.lines().filter(QStringLiteral("went with a file set aside")).size(), 1);
    QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), QStringList());
    QCOMPARE(valuesIn(file, QLatin1String(kRowsEverStored)), QStringList({"1"}));
    QVERIFY(fixture.settled());
    QCOMPARE(fixture.operationLog().size(), 3);
    QCOMPARE(log.lines().filter(QStringLiteral("Operation result is ready.")).size(), 1);
}

void KelManagerTest::everyMomentOfARun_data()
{
    QTest::addColumn<QString>("moment");
    QTest::addColumn<QString>("event");     // "held", "restart" or "damaged"
    QTest::addColumn<QList<int>>("tasks");   // the launcher ids of the tasks that run and report, in order
    QTest::addColumn<int>("installs");      // installer results taken, over both lives
    const QList<int> one({77});
    const QList<int> two({77, 78});
    for (const char *moment : {"intake", "armed", "resolve", "installer running", "result stored", "end stored",
                               "removal"}) {
        const QByteArray at(moment);
        QTest::newRow(at + ", file held, one more task") << moment << "held" << two << 2;
        // a run cut short before its result is stored runs again
        QTest::newRow(at + ", stop and start") << moment << "restart" << one << (at == "result stored" ? 2 : 1);
        const bool arrives = at == "removal"; // the next task meets the damaged file
        QTest::newRow(at + ", damaged header") << moment << "damaged" << (arrives ? two : one) << (arrives ? 2 : 1);
    }
}

// A run's life, over every moment of it (the task's intake, its row armed,
// the discovery request, the installer running, the installer's result
// stored, the finished state stored, the finished row removed), with what
// may happen to "fenn.db" then:
// - another process holds it (a write lock past the busy time-out, short
//   here) from the moment's write, and one more task comes meanwhile;
// - the process stops and starts again;
// - its header is overwritten (found damaged: set aside, a fresh file).
// Whatever happens, an operation that finished is never installed again,
// every task taken is run to its end once, in the order the tasks came, and
// no row is left; every execution the portal heard of gets exactly one
// final report. A run cut short before its installer's result is stored
// runs again after the start, under an execution of its own (one the
// portal heard of was closed at the stop); one whose finished state is
// stored is not run again: its final report goes out from its stored row.
// Where the moment has no write of the run's own (the installer running,
// the row removed), the held file is met by the next task's intake, and so
// is a header damaged after the removal. A task is taken once its intake is
// stored: the stop at intake comes right after that.
void KelManagerTest::everyMomentOfARun()
{
    QFETCH(QString, moment);
    QFETCH(QString, event);
    QFETCH(QList<int>, tasks);
    QFETCH(int, installs);
    const KelHostLog log;
    QTemporaryDir keep;
    const QString folder = keep.path();
    const QString file = QDir(folder).filePath(QStringLiteral("fenn.db"));
    auto letInstallerGo = [folder] {
        QFile go(QDir(folder).filePath(QStringLiteral("installer-go")));
        return go.open(QIODevice::WriteOnly);
    };
    const bool installing = moment == QLatin1String("installer running");
    const bool held = event == QLatin1String("held");
    const bool restart = event == QLatin1String("restart");
    const bool damaged = event == QLatin1String("damaged");
    if (!installing)
        QVERIFY(letInstallerGo());
    auto task = [](int launcherId) {
        MsgKEL t = operationTask("gated", SOFTWARE_INSTALL);
        t.set_launcherid(quint32(launcherId));
        return t;
    };
    auto states = [file] { return valuesIn(file, QLatin1String(kStates)); };

    // Set before the hooks that read them, gone after them.
    bool sent = false;
    bool arrived = false; // the next task was sent at the moment
    // the moment's write, by what the file holds just before it
    auto atWrite = [&sent, &arrived, states](const QString &at) -> std::function<bool()> {
        if (at == QLatin1String("intake"))
            return [&sent, states] { return sent && states().isEmpty(); };
        if (at == QLatin1String("installer running") || at == QLatin1String("removal"))
            return [&arrived] { return arrived; };
        const QMap<QString, QString> before{{QStringLiteral("armed"), QStringLiteral("OPERATION_IN_QUEUE")},
                                            {QStringLiteral("resolve"), QStringLiteral("SCHEDULED")},
                                            {QStringLiteral("result stored"), QStringLiteral("OPERATION_RESOLVE_SUCCESS")},
                                            {QStringLiteral("end stored"), QStringLiteral("OPERATION_FINISHED_SUCCESS")}};
        const QStringList expected({before.value(at)});
        return [states, expected] { return states() == expected; };
    };
    // the moments of a stop with the moment's write held; the others stop
    // where the run stands (armed, installing, done)
    const bool stopAtWrite = moment == QLatin1String("intake") || moment == QLatin1String("resolve")
        || moment == QLatin1String("result stored") || moment == QLatin1String("end stored");
    // damaged at the moment's write; the others where the run stands
    const bool damageAtWrite = moment != QLatin1String("armed") && moment != QLatin1String("installer running")
        && moment != QLatin1String("removal");

    auto first = std::make_unique<Fixture>(
        QList<MsgSoftwareConfiguration>{configuration(installing && restart ? "hang" : "gated", SOFTWARE_INSTALL)},
        200, folder);
    first->manager()->operationHandler()->setRetryDelay(20);
    if (moment == QLatin1String("armed"))
        first->manager()->operationHandler()->setOverdueDelay(1000); // time to act while it is armed
    std::unique_ptr<HeldAtWrite> holder;
    std::unique_ptr<ActAtWrite> damager;
    if (held) // given back once the next task has met it
        holder = std::make_unique<HeldAtWrite>(file, atWrite(moment), HeldSqliteFile::Lock::Write, 600000);
    if (restart && stopAtWrite) {
        // a task is taken once its intake is stored: the stop at intake
        // comes right after that, as the row is armed
        holder = std::make_unique<HeldAtWrite>(
            file, atWrite(moment == QLatin1String("intake") ? QStringLiteral("armed") : moment),
            HeldSqliteFile::Lock::Write, 600000);
    }
    if (damaged && damageAtWrite)
        damager = std::make_unique<ActAtWrite>(atWrite(moment), [file] { overwriteSqliteHeader(file); });

    sent = true;
    first->send(task(77));
    // where the run stands at the moments with no write of its own (the
    // file held at the arming write itself)
    if (moment == QLatin1String("armed") && !held)
        QTRY_COMPARE_WITH_TIMEOUT(states(), QStringList({"SCHEDULED"}), 15000);
    if (installing)
        QTRY_COMPARE_WITH_TIMEOUT(states(), QStringList({"OPERATION_RESOLVE_SUCCESS"}), 15000);
    if (moment == QLatin1String("removal"))
        QTRY_COMPARE_WITH_TIMEOUT(finalReports(first->operationLog()), 1, 15000);
    const bool nextTaskMeetsIt = (installing && held) || (moment == QLatin1String("removal") && (held || damaged));
    if (damaged && !damageAtWrite) {
        if (moment == QLatin1String("armed")) // not started yet
            QVERIFY(!log.text().contains(QLatin1String("Scheduled operation is starting")));
        QVERIFY(overwriteSqliteHeader(file));
    }
    if (nextTaskMeetsIt) {
        arrived = true;
        first->sendNow(task(78));
    }
    if (held) {
        QTRY_VERIFY_WITH_TIMEOUT(holder->taken(), 15000);
        if (!nextTaskMeetsIt)
            first->sendNow(task(78)); // while the moment's write waits
        // the next task is in, the held file met: it is given back
        QTRY_VERIFY(!log.lines().filter(QLatin1String(kRetriedWrite)).isEmpty());
        holder.reset();
    }
    if (damager)
        QTRY_VERIFY_WITH_TIMEOUT(damager->done(), 15000);
    if (installing && !restart)
        QVERIFY(letInstallerGo());

    QList<FakePortal::Request> heard;
    std::unique_ptr<Fixture> second;
    if (restart) {
        if (stopAtWrite) {
            QTRY_VERIFY_WITH_TIMEOUT(holder->taken(), 15000);
            // the write has met the held file
            QTRY_VERIFY(!log.lines().filter(QLatin1String(kRetriedWrite)).isEmpty());
        }
        // the process stops here; the portal has what it sent by then
        first->stop();
        heard = first->operationLog();
        first.reset();
        holder.reset();
        if (installing)
            QVERIFY(letInstallerGo());
        second = std::make_unique<Fixture>(QList<MsgSoftwareConfiguration>{configuration("gated", SOFTWARE_INSTALL)},
                                           200, folder);
    }
    Fixture &last = second ? *second : *first;
    // a run that the stop cut once the portal had heard of it (the
    // installer running, its result waiting for the file) was closed at the
    // stop, and runs again after the start
    const bool cutHeard = restart && (installing || moment == QLatin1String("result stored"));
    QTRY_COMPARE_WITH_TIMEOUT(finalReports(heard + last.operationLog()), tasks.size() + (cutHeard ? 1 : 0), 20000);
    QTRY_COMPARE(states(), QStringList());
    QVERIFY(last.settled()); // nothing more comes
    heard += last.operationLog();

    // every report names the device and a run
    for (const FakePortal::Request &r : heard) {
        QCOMPARE(replyOf(r).mdmtoken(), std::string("token-1234567890"));
        QVERIFY(!replyOf(r).executionid().empty());
    }
    // one task after the other, in the order they came
    QList<int> order;
    for (const FakePortal::Request &r : heard) {
        const int launcherId = int(replyOf(r).launcherid());
        if (order.isEmpty() || order.last() != launcherId)
            order << launcherId;
    }
    QCOMPARE(order, tasks);
    // every execution the portal heard of closed once; each task's last
    // one a whole run, the one before it (if any) cut by the stop
    for (int launcherId : tasks) {
        QList<std::string> executions;
        for (const FakePortal::Request &r : heard) {
            const MsgKELReply reply = replyOf(r);
            if (int(reply.launcherid()) == launcherId && !executions.contains(reply.executionid()))
                executions << reply.executionid();
        }
        QCOMPARE(executions.size(), launcherId == 77 && cutHeard ? 2 : 1);
        for (const std::string &execution : qAsConst(executions)) {
            QList<int> run;
            int finals = 0;
            for (const FakePortal::Request &r : heard) {
                if (replyOf(r).executionid() == execution) {
                    run << statusOf(r);
                    finals += isFinalReport(r) ? 1 : 0;
                }
            }
            QCOMPARE(finals, 1);
            if (execution == executions.last())
                QCOMPARE(run, kInstallRun);
        }
    }
    QCOMPARE(log.lines().filter(QStringLiteral("Operation result is ready.")).size(), installs);
    QCOMPARE(log.lines().filter(QStringLiteral("could not be stored and is reported failed")), QStringList());
    QCOMPARE(StorageFaults::damagedCopies(folder).size(), damaged ? 1 : 0);
    QCOMPARE(states(), QStringList());
}

void KelManagerTest::aWriteStaysInTheFileItsRowsCameFrom_data()
{
    QTest::addColumn<QString>("kind");   // taskOfKind(), or "profile": the daily one replacing a stored profile
    QTest::addColumn<QString>("before"); // what the file holds just before the write; empty: the task's intake
    QTest::addColumn<QString>("event");  // "damaged" or "moved"
    struct Write
    {
        const char *name;
        const char *kind;
        const char *before;
    };
    const Write writes[] = {
        {"intake", "operation", ""},
        {"arm", "operation", "OPERATION_IN_QUEUE"},
        {"start", "operation", "SCHEDULED"},
        {"resolve", "operation", "OPERATION_RESOLVE_STARTED"},
        {"result", "operation", "OPERATION_RESOLVE_SUCCESS"},
        {"end-of-run removal", "operation", "OPERATION_FINISHED_SUCCESS"},
        {"daily procedure re-armed", "daily", "PROCEDURE_RESOLVE_SUCCESS"},
        {"one-time procedure removed", "once", "PROCEDURE_RESOLVE_SUCCESS"},
        {"profile replacement", "profile", ""},
    };
    for (const Write &write : writes) {
        for (const char *event : {"damaged", "moved"})
            QTest::newRow(QByteArray(write.name) + ", " + event) << write.kind << write.before << event;
    }
}

// A write built from rows read in one file is never applied to another
// file. Just as the manager is about to store one of a run's writes, the
// file is replaced: its header is overwritten (found damaged, set aside, a
// fresh file made), or the patch manager sets it aside and puts another file
// holding our table at the path. The file now at the path holds rows of
// another task under the numbers the rows of the file replaced had. The
// write is not applied there: the step runs again, reading what the file
// now at the path holds, and the rows the process holds in memory (the row
// armed or being armed, the one running) are stored there again as new
// rows. No other row is overwritten or removed, the task installs once and
// is reported once under its ids, and none of its rows is left but a
// procedure due again.
void KelManagerTest::aWriteStaysInTheFileItsRowsCameFrom()
{
    QFETCH(QString, kind);
    QFETCH(QString, before);
    QFETCH(QString, event);
    const bool procedure = kind != QLatin1String("operation");
    const KelHostLog log;
    Fixture fixture({configuration("app", SOFTWARE_INSTALL)});
    fixture.manager()->operationHandler()->setRetryDelay(20);
    const QString file = fixture.folder.filePath(QStringLiteral("fenn.db"));
    // the other manager's name for the file it moves: none of ours
    const QString setAside = file + QStringLiteral(".moved-by-the-other-manager");
    auto states = [file] { return valuesIn(file, QLatin1String(kStates)); };
    QTRY_VERIFY(log.text().contains(QLatin1String("Initial cleanup completed.")));
    if (kind == QLatin1String("profile")) {
        fixture.send(monthlyProcedures({"old-1"}, true));
        QTRY_COMPARE(states(), QStringList({"SCHEDULED"}));
    }

    bool sent = false;
    QList<int> numbers; // of the rows in the file replaced; 1 when it had none
    QStringList placed;
    auto numbersIn = [](const QString &path) {
        QList<int> found;
        for (const QString &id : valuesIn(path, QStringLiteral("SELECT id FROM \"kel::moperation\" ORDER BY id")))
            found << id.toInt();
        return found.isEmpty() ? QList<int>({1}) : found;
    };
    auto when = [&sent, states, before]() -> bool {
        return sent && (before.isEmpty() || states() == QStringList({before}));
    };
    std::unique_ptr<ActAtWrite> act;
    if (event == QLatin1String("damaged")) {
        // the rows of another task are in the fresh file by the write that follows
        act = std::make_unique<ActAtWrite>(
            when,
            [&numbers, numbersIn, file] {
                numbers = numbersIn(file);
                overwriteSqliteHeader(file);
            },
            [&placed, &numbers, file] { placed = placeBystanders(file, numbers); });
    } else {
        act = std::make_unique<ActAtWrite>(when, [&numbers, &placed, numbersIn, file, setAside] {
            numbers = numbersIn(file);
            const QString made = file + QStringLiteral(".made");
            if (!QFile::copy(file, made))
                return;
            valuesIn(made, QStringLiteral("DELETE FROM \"kel::moperation\""));
            placed = placeBystanders(made, numbers);
            if (QFile::rename(file, setAside))
                QFile::rename(made, file);
        });
    }

    sent = true;
    fixture.send(taskOfKind(kind == QLatin1String("profile") ? QStringLiteral("daily") : kind));
    QTRY_VERIFY_WITH_TIMEOUT(act->done(), 15000);
    if (event == QLatin1String("damaged"))
        QTRY_VERIFY_WITH_TIMEOUT(act->nextDone(), 15000);
    QCOMPARE(placed.size(), numbers.size());
    QTRY_COMPARE_WITH_TIMEOUT(finalReports(fixture.operationLog()), 1, 15000);
    QTRY_COMPARE(valuesIn(file, QLatin1String(kOwnRows)),
                 procedure && kind != QLatin1String("once") ? QStringList({"app PROFILE"}) : QStringList());
    QVERIFY(fixture.settled()); // nothing more comes

    // the rows of the other task are as they were put there
    QCOMPARE(valuesIn(file, QLatin1String(kBystanders)), placed);
    // the manager set aside the file it found damaged, once; a file moved
    // by the other manager it only followed
    QCOMPARE(StorageFaults::damagedCopies(fixture.folder.path()).size(), event == QLatin1String("damaged") ? 1 : 0);
    if (event == QLatin1String("moved"))
        QVERIFY(QFile::exists(setAside));
    // the task ran once, reported once under the ids it came with
    const QList<FakePortal::Request> heard = fixture.operationLog();
    QCOMPARE(finalReports(heard), 1);
    QCOMPARE(fixture.statusesOfOneRun(),
             procedure ? QList<int>({MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_STARTED,
                                     MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_SUCCESS,
                                     MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS})
                       : kInstallRun);
    for (const FakePortal::Request &r : heard) {
        const MsgKELReply reply = replyOf(r);
        QCOMPARE(reply.mdmtoken(), std::string("token-1234567890"));
        QCOMPARE(reply.launcherid(), procedure ? 5u : 77u);
        if (procedure) {
            QCOMPARE(reply.softwareprocedurereply().procedureid(), std::string("app"));
            QCOMPARE(reply.softwareprocedurereply().alerthandlerid(), std::string("alert-1"));
            QCOMPARE(reply.softwareprocedurereply().profileid(), 12u);
        }
    }
    QCOMPARE(log.lines().filter(QStringLiteral("Operation result is ready.")).size(), 1);
    QCOMPARE(log.lines().filter(QStringLiteral("could not be stored and is reported failed")), QStringList());
    if (procedure && kind != QLatin1String("once")) {
        // due again tomorrow
        const QStringList due = valuesIn(
            file, QStringLiteral("SELECT timeStamp FROM \"kel::moperation\" WHERE taskId NOT LIKE '{bystander-%'"));
        QVERIFY(due.value(0).toLongLong() > QDateTime::currentMSecsSinceEpoch());
    }
}

// The other manager replaces "fenn.db" (another file holding our table and
// the rows of another task) while a row is armed, and again just as the
// scheduling step stores that row anew in the file it found (the row went
// with the file replaced). What the step read then comes from two files: it
// arms nothing from them, fails as a read refused, and runs again soon in
// the file now at the path. There the row is armed once, and the rows of the
// other task stay as they were put.
void KelManagerTest::theQueueIsScheduledFromOneFile()
{
    const KelHostLog log;
    Fixture fixture;
    fixture.handler()->setRetryDelay(20);
    const QString file = fixture.folder.filePath(QStringLiteral("fenn.db"));
    // due in two days: sooner than the other task's rows
    MsgKEL task = monthlyProcedures({"p1"}, false);
    task.mutable_softwareprocedure(0)->mutable_schedule()->set_start(
        quint32(QDateTime::currentSecsSinceEpoch() + 2 * 86400));
    fixture.send(task);
    QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), QStringList({"SCHEDULED"}));
    QVERIFY(fixture.settled());

    QStringList placed;
    auto replace = [&placed, file](const QString &aside) {
        const QString made = file + QStringLiteral(".made");
        QFile::remove(made);
        if (!QFile::copy(file, made))
            return false;
        valuesIn(made, QStringLiteral("DELETE FROM \"kel::moperation\""));
        placed = placeBystanders(made, {1, 2});
        return QFile::rename(file, aside) && QFile::rename(made, file);
    };
    QVERIFY(replace(file + QStringLiteral(".first-of-the-other")));
    bool scheduling = false;
    bool replacedAgain = false;
    ActAtWrite again([&scheduling] { return scheduling; },
                     [&] { replacedAgain = replace(file + QStringLiteral(".second-of-the-other")); });
    scheduling = true;
    fixture.handler()->reorganizeScheduler(); // the handler lives on this thread: the step runs here
    QVERIFY(again.done());
    QVERIFY(replacedAgain);

    const QString refused = QStringLiteral("The queue could not be read; the step is tried again in 20 ms. The reason: "
                                           "the database file changed while the queue was read");
    QTRY_COMPARE(log.lines().filter(refused).size(), 1);
    QVERIFY(fixture.settled());
    QCOMPARE(valuesIn(file, QLatin1String(kOwnRows)), QStringList({"p1 PROCEDURE"}));
    QCOMPARE(valuesIn(file, QStringLiteral("SELECT procedureId FROM \"kel::moperation\" WHERE operationState = "
                                           "'SCHEDULED'")),
             QStringList({"p1"}));
    QCOMPARE(valuesIn(file, QLatin1String(kBystanders)), placed);
    QCOMPARE(StorageFaults::damagedCopies(fixture.folder.path()), QStringList());
}

// The other manager replaces "fenn.db" (a copy holding the same rows) just
// as the queue's arming is stored, at three tries in a row. Each try's
// write, built from rows of the file left, is refused, and the step runs
// again after the first pause each time: a changed file passes by itself,
// so the pause never grows as it does for a fault that stays. The row is
// then armed once.
void KelManagerTest::aChangedFileIsTriedAgainSoon()
{
    const KelHostLog log;
    Fixture fixture;
    fixture.handler()->setRetryDelay(20);
    const QString file = fixture.folder.filePath(QStringLiteral("fenn.db"));
    QTRY_VERIFY(log.text().contains(QLatin1String("Initial cleanup completed.")));
    const int tries = 3;
    int replaced = 0;
    struct NoHook
    {
        ~NoHook() { Platform::SqliteGuard::setWriteHook(nullptr); }
    } noHook;
    // at each write while the row is queued, not yet armed: the arming's
    Platform::SqliteGuard::setWriteHook([&](const QSqlDatabase &) {
        if (replaced >= tries || valuesIn(file, QLatin1String(kStates)) != QStringList({"PROCEDURE_IN_QUEUE"}))
            return;
        const QString made = file + QStringLiteral(".made");
        QFile::remove(made);
        if (QFile::copy(file, made) && QFile::rename(file, file + QStringLiteral(".other-%1").arg(replaced))
            && QFile::rename(made, file))
            ++replaced;
    });
    fixture.send(monthlyProcedures({"p1"}, false));
    QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), QStringList({"SCHEDULED"}));
    QVERIFY(fixture.settled());
    QCOMPARE(replaced, tries);
    const QStringList refused = log.lines().filter(QStringLiteral("The queue could not be stored"));
    QCOMPARE(refused.size(), tries);
    for (const QString &line : refused)
        QVERIFY2(line.contains(QLatin1String("tried again in 20 ms. The reason: the database file changed since the "
                                             "rows of this write were read")),
                 qPrintable(line));
    QCOMPARE(valuesIn(file, QLatin1String(kOwnRows)), QStringList({"p1 PROCEDURE"}));
    QCOMPARE(StorageFaults::damagedCopies(fixture.folder.path()), QStringList());
}

// A scan's reports are on their way as the manager stops, the portal
// answering slowly: its progress reports, posted one after the other, and
// its inventory. The stop waits for them as for the operation handler's:
// the portal has each of them, and has answered them, when the stop is over.
void KelManagerTest::theScansReportsLeaveAtAStop()
{
    const KelHostLog log;
    Fixture fixture({configuration("app", SOFTWARE_INSTALL)});
    FakePortal::Answer slow;
    slow.delayMs = 500;
    fixture.portal.setAnswer("/kels/log", slow);
    FakePortal::Answer slower;
    slower.delayMs = 1000;
    fixture.portal.setAnswer("/kel/sync", slower);
    KEL::KelScanHandler *scan = fixture.manager()->scanHandler();
    QSignalSpy inventoryAnswered(scan, &KEL::KelScanHandler::signalEmulatorSyncReply);
    QMetaObject::invokeMethod(scan, "startScan", Qt::QueuedConnection);
    QTRY_COMPARE(fixture.portal.requestsTo("/kel/sync").size(), 1);
    QCOMPARE(inventoryAnswered.size(), 0); // on its way

    fixture.stop();
    QCOMPARE(fixture.logStatuses(), QList<int>({1, 2, 3, 5}));
    QCOMPARE(inventoryAnswered.size(), 1);
    QCOMPARE(log.lines().filter(QStringLiteral("had no answer from the portal")), QStringList());
}

// An owner that deletes the manager itself (no runner) stops it normally
// too: the task still waiting for the held file is reported failed, and the
// portal has the report, before the manager is gone.
void KelManagerTest::aManagerDeletedByItsOwnerStopsFirst()
{
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("*", Fixture::answer(200));
    auto manager = std::make_unique<KEL::KelManager>(QStringLiteral(KEL_FAKE_PLUGIN_BASE),
                                                     QStringLiteral("token-1234567890"),
                                                     QStringLiteral("tenant.portal.test"), portal.baseUrl());
    QVERIFY(manager->init());
    KEL::KelOperationHandler *handler = manager->operationHandler();
    handler->setRetryDelay(20);
    QTRY_VERIFY(handler->isIdle()); // the start-up clean-up is stored
    QVERIFY(HeldSqliteFile::shortenBusyTimeout(QStringLiteral("SOFTWARE_PACKAGE_MANAGEMENT"), 100));
    HeldSqliteFile other(QDir(folder.path()).filePath(QStringLiteral("fenn.db")));
    QVERIFY(other.hold(HeldSqliteFile::Lock::Write));
    // the manager lives on this thread: the task is handed on here
    manager->slotReceiveFromPYLO(QByteArray::fromStdString(operationTask("app", SOFTWARE_INSTALL).SerializeAsString()));
    QTRY_VERIFY(!handler->isIdle()); // its intake waits for the file

    manager.reset();
    const QList<FakePortal::Request> heard = portal.requestsTo("/kels/log");
    QCOMPARE(heard.size(), 1);
    const MsgKELReply reply = replyOf(heard.first());
    QCOMPARE(reply.launcherid(), 77u);
    QCOMPARE(reply.softwareoperationreply().operationstatus(), MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL);
    QVERIFY(QString::fromStdString(reply.softwareoperationreply().operationresult())
                .contains(QLatin1String("The reason: database is locked")));
    qunsetenv("AGENT_APP_DIR");
}

// The portal takes the reports of both handlers (a scan's, an operation
// run's) and never answers: the stop waits for them all within its one
// deadline, not one deadline after the other, and one line names the
// reports left without an answer.
void KelManagerTest::oneDeadlineForTheReportsOfBothHandlers()
{
    const KelHostLog log;
    Fixture fixture({configuration("app", SOFTWARE_INSTALL)});
    FakePortal::Answer never;
    never.hang = true;
    fixture.portal.setAnswer("/kels/log", never);
    fixture.portal.setAnswer("/kel/sync", never);
    QMetaObject::invokeMethod(fixture.manager()->scanHandler(), "startScan", Qt::QueuedConnection);
    fixture.send(operationTask("app", SOFTWARE_INSTALL));
    // the first report of each: the scan's start, the run's resolve
    QTRY_COMPARE(fixture.operationLog().size(), 1);
    QTRY_COMPARE(fixture.portal.requestsTo("/kels/log").size(), 2);

    fixture.stop();
    // one wait for all: a wait of each handler after the other would tell
    // its own reports left without an answer
    const QStringList left =
        log.lines().filter(QStringLiteral("reports had no answer from the portal when the manager stopped."));
    QCOMPARE(left.size(), 1);
}

void KelManagerTest::aTaskWaitingAtAStopIsReportedFailed_data()
{
    QTest::addColumn<QStringList>("tasks"); // in the order sent: "operation", "procedures" (two of no profile),
                                            // "profile" (two of profile 12)
    QTest::addColumn<bool>("run");          // a run of profile 12 goes on: a new profile is parked behind it
    QTest::addColumn<bool>("held");         // the file is held as the tasks come
    QTest::addColumn<bool>("handed");       // the last task is handed on as the stop begins, not yet taken in
    QTest::newRow("an operation, the file held") << QStringList{"operation"} << false << true << false;
    QTest::newRow("procedures, the file held") << QStringList{"procedures"} << false << true << false;
    QTest::newRow("two tasks, the file held") << QStringList{"operation", "procedures"} << false << true << false;
    QTest::newRow("a new profile, parked behind a run of the old one") << QStringList{"profile"} << true << false
                                                                       << false;
    QTest::newRow("a new profile parked behind a run, then procedures, the file held")
        << QStringList{"profile", "procedures"} << true << true << false;
    QTest::newRow("an operation handed on as the stop begins, the file held")
        << QStringList{"operation"} << false << true << true;
    QTest::newRow("procedures, then an operation handed on as the stop begins, the file held")
        << QStringList{"procedures", "operation"} << false << true << true;
}

// A task was taken but is still waiting in memory when the manager stops
// normally: its intake waits for "fenn.db", held by another process (a write
// lock past the busy time-out, short here), or it replaces the profile of
// the run going on and waits for that run to end. Each of its rows is
// reported failed once, in the order the tasks came, before the stop is
// over, with its ids and the reason; nothing of it was stored. The file is
// given back just as the stop begins (once the tasks handed on have reached
// the handler): a stop that ran a waiting intake once more, or left it
// queued to be tried again while it waits for the portal's answers (slow
// here), would store it then.
void KelManagerTest::aTaskWaitingAtAStopIsReportedFailed()
{
    QFETCH(QStringList, tasks);
    QFETCH(bool, run);
    QFETCH(bool, held);
    QFETCH(bool, handed);
    const KelHostLog log;
    // an installer that never answers: the run of profile 12 stays with it
    auto fixture = std::make_unique<Fixture>(QList<MsgSoftwareConfiguration>{configuration("hang", SOFTWARE_INSTALL)});
    fixture->handler()->setRetryDelay(20);
    const QString file = fixture->folder.filePath(QStringLiteral("fenn.db"));
    QTRY_VERIFY(log.text().contains(QLatin1String("Initial cleanup completed.")));
    const QString locked = QStringLiteral("The reason: database is locked");
    const QString parked = QStringLiteral("The reason: a run of the profile it replaces went on");
    if (run) {
        // a run of profile 12 with the installer
        fixture->send(procedureTask("old", MsgSchedule::DAILY, false));
        QTRY_COMPARE_WITH_TIMEOUT(valuesIn(file, QLatin1String(kStates)), QStringList({"PROCEDURE_RESOLVE_SUCCESS"}),
                                  15000);
        QTRY_COMPARE(fixture->operationLog().size(), 2); // the run's reports so far
    }
    std::unique_ptr<HeldSqliteFile> other;
    if (held) {
        QVERIFY(HeldSqliteFile::shortenBusyTimeout(QStringLiteral("SOFTWARE_PACKAGE_MANAGEMENT"), 100));
        other = std::make_unique<HeldSqliteFile>(file);
        QVERIFY(other->hold(HeldSqliteFile::Lock::Write));
    }
    const int heardBefore = fixture->operationLog().size();

    // what each row of the tasks is reported with: launcher, procedure,
    // profile, and the reason
    QStringList expected;
    for (int i = 0; i < tasks.size(); ++i) {
        const QString &kind = tasks.at(i);
        // the last one handed on is left queued to the manager
        const auto send = [&](const MsgKEL &task) {
            if (handed && i == tasks.size() - 1)
                fixture->send(task);
            else
                fixture->sendNow(task);
        };
        if (kind == QLatin1String("operation")) {
            send(operationTask("app", SOFTWARE_INSTALL));
            expected << QStringLiteral("77  0 ") + locked;
        } else {
            const bool profile = kind == QLatin1String("profile");
            const QStringList ids = profile ? QStringList{"new-1", "new-2"} : QStringList{"w-1", "w-2"};
            send(monthlyProcedures(ids, profile));
            for (const QString &id : ids)
                expected << QStringLiteral("5 %1 %2 %3").arg(id).arg(profile ? 12 : 0).arg(profile ? parked : locked);
        }
    }
    // the run of profile 12 in the installer, cut by the stop: closed as
    // failed, after the tasks still waiting
    if (run)
        expected << QStringLiteral("5 old 12 The manager stopped before the run ended; the task runs again at the "
                                   "next start.");
    if (run)
        QVERIFY(fixture->handler()->hasParkedMessage());
    if (held && (!handed || tasks.size() > 1))
        QTRY_VERIFY(!log.lines().filter(QLatin1String(kRetriedWrite)).isEmpty()); // an intake met the file
    QCOMPARE(fixture->operationLog().size(), heardBefore);

    // The portal answers the stop's reports slowly: the stop waits for them.
    FakePortal::Answer slow;
    slow.delayMs = 300;
    fixture->portal.setAnswer("/kels/log", slow);
    int givenBack = 0;
    if (held) {
        // once the manager has handed on every task it took, the file is
        // given back on the handler's thread, just before the handler stops
        QMetaObject::invokeMethod(fixture->manager(), [] {}, Qt::BlockingQueuedConnection);
        QMetaObject::invokeMethod(
            fixture->handler(),
            [&other, &givenBack] {
                other->release();
                ++givenBack;
            },
            Qt::QueuedConnection);
    }
    fixture->stop(); // a normal stop
    QCOMPARE(givenBack, held ? 1 : 0);
    const QList<FakePortal::Request> heard = fixture->operationLog().mid(heardBefore);
    QStringList reported;
    std::set<std::string> executions;
    for (const FakePortal::Request &r : heard) {
        const MsgKELReply reply = replyOf(r);
        QCOMPARE(reply.mdmtoken(), std::string("token-1234567890"));
        QVERIFY(!reply.executionid().empty());
        executions.insert(reply.executionid());
        QString result;
        if (reply.has_softwareprocedurereply()) {
            const MsgSoftwareProcedureReply &procedure = reply.softwareprocedurereply();
            QCOMPARE(procedure.procedurestatus(), MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL);
            QCOMPARE(procedure.alerthandlerid(), std::string("alert-1"));
            result = QString::fromStdString(procedure.procedureresult());
            const int reason = result.indexOf(QLatin1String("The reason: "));
            reported << QStringLiteral("%1 %2 %3 %4")
                            .arg(reply.launcherid())
                            .arg(QString::fromStdString(procedure.procedureid()))
                            .arg(procedure.profileid())
                            .arg(result.mid(reason >= 0 ? reason : result.indexOf(QLatin1String("The manager"))));
        } else {
            QCOMPARE(reply.softwareoperationreply().operationstatus(),
                     MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL);
            result = QString::fromStdString(reply.softwareoperationreply().operationresult());
            reported << QStringLiteral("%1  0 %2").arg(reply.launcherid()).arg(result.mid(result.indexOf(QLatin1String("The reason: "))));
        }
    }
    QCOMPARE(reported, expected);
    QCOMPARE(int(executions.size()), expected.size());
    const QStringList lines = log.lines().filter(QStringLiteral("was not stored before the manager stopped"));
    QCOMPARE(lines.size(), expected.size() - (run ? 1 : 0));
    for (int i = 0; i < lines.size(); ++i) {
        const QString reason = expected.at(i).mid(expected.at(i).indexOf(QLatin1String("The reason: ")));
        QVERIFY2(lines.at(i).startsWith(QLatin1String("[ERROR]")) && lines.at(i).contains(reason),
                 qPrintable(lines.at(i)));
    }
    // nothing of the tasks was stored, though the file was free through the stop
    QCOMPARE(valuesIn(file, QLatin1String(kProcedureIds)), run ? QStringList({"old"}) : QStringList());
    QCOMPARE(valuesIn(file, QLatin1String(kRowsEverStored)), run ? QStringList({"1"}) : QStringList());
}

void KelManagerTest::aFaultThatStaysIsTriedEverMoreSlowly_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason"); // SQLite's words for it
    const QString readOnly = QStringLiteral("attempt to write a readonly database");
    QTest::newRow("read-only connection (injected), the start-up clean-up") << "injected read-only" << readOnly;
    QTest::newRow("read-only file system, the start-up clean-up") << "read-only" << readOnly;
    QTest::newRow("full file system, the write of a run") << "full" << "database or disk is full";
}

// A fault of "fenn.db" that does not pass by itself: the file cannot be
// written (the start-up clean-up meets it), or the disk is full under a run.
// The step is tried again ever more slowly, up to a minute, and each line
// names SQLite's reason. Time is scaled: the first pause is 20 ms and the
// longest 400 ms, standing for a minute; the third such "minute" from the
// fault's first pause logs at most 6 lines. A full disk that gets room
// again lets the run end as it would have.
void KelManagerTest::aFaultThatStaysIsTriedEverMoreSlowly()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    const int minute = 400;
    const bool mounted = fault != QLatin1String("injected read-only");
    StorageFaults::ScratchFileSystem scratch;
    QTemporaryDir plain;
    if (mounted && !scratch.ok())
        QSKIP(qPrintable(QStringLiteral("no file system of the test's own: ") + scratch.error()));
    const QString folder = mounted ? scratch.path() : plain.path();
    const QString file = QDir(folder).filePath(QStringLiteral("fenn.db"));
    if (fault == QLatin1String("read-only")) {
        {
            // a file, with a row to clean up at the next start
            Fixture first({}, 200, folder);
            first.send(monthlyProcedures({"p1"}, false));
            QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), QStringList({"SCHEDULED"}));
        }
        QVERIFY(scratch.makeReadOnly());
    }
    struct NoHook
    {
        ~NoHook() { Platform::SqliteGuard::setWriteHook(nullptr); }
    } noHook;
    if (fault == QLatin1String("injected read-only")) {
        // every write of the manager meets a connection that may not write
        Platform::SqliteGuard::setWriteHook([](const QSqlDatabase &connection) {
            QSqlQuery(connection).exec(QStringLiteral("PRAGMA query_only = 1"));
        });
    }

    const KelHostLog log;
    Fixture fixture({configuration("gated", SOFTWARE_INSTALL)}, 200, folder);
    if (fault == QLatin1String("full")) {
        fixture.send(operationTask("gated", SOFTWARE_INSTALL));
        QTRY_COMPARE_WITH_TIMEOUT(valuesIn(file, QLatin1String(kStates)), QStringList({"OPERATION_RESOLVE_SUCCESS"}),
                                  15000);
    }
    // From here a pause starts at 20 ms (the clean-up's first one, of the
    // default length, is under way).
    fixture.handler()->setRetryDelay(20, minute);
    if (fault == QLatin1String("full")) {
        QVERIFY(scratch.fill());
        QFile go(QDir(folder).filePath(QStringLiteral("installer-go")));
        QVERIFY(go.open(QIODevice::WriteOnly));
    }

    // the fault's first pause, then three "minutes" of it
    const QString first = QStringLiteral("the step is tried again in 20 ms.");
    QTRY_VERIFY_WITH_TIMEOUT(!log.lines().filter(first).isEmpty(), 15000);
    const QDateTime start = timeOf(log.lines().filter(first).first());
    QVERIFY(start.isValid());
    auto failuresFrom = [&log](const QDateTime &from, const QDateTime &to) {
        QStringList found;
        for (const QString &line : log.lines()) {
            const QDateTime at = timeOf(line);
            if (isFailureLine(line) && at >= from && at < to)
                found << line;
        }
        return found;
    };
    const QDateTime thirdMinute = start.addMSecs(2 * minute);
    const QDateTime end = start.addMSecs(3 * minute);
    // still tried after it (a try may fall on either side of a "minute"'s
    // end: the pause is a whole one, and each try takes some time)
    QTRY_VERIFY_WITH_TIMEOUT(!failuresFrom(end, end.addDays(1)).isEmpty(), 15000);
    const QStringList inTheThird = failuresFrom(thirdMinute, end);
    QVERIFY2(inTheThird.size() <= 6, qPrintable(inTheThird.join(QLatin1Char('\n'))));
    // every failure line since the fault began names SQLite's reason
    for (const QString &line : failuresFrom(start.addMSecs(-minute), end))
        QVERIFY2(line.contains(reason), qPrintable(line));
    // the pause grew to the longest, no further
    QVERIFY(!log.lines().filter(QStringLiteral("the step is tried again in %1 ms.").arg(minute)).isEmpty());
    QCOMPARE(log.lines().filter(QStringLiteral("the step is tried again in %1 ms.").arg(2 * minute)), QStringList());

    if (fault == QLatin1String("full")) {
        // room again: the run ends once, as it would have
        scratch.unfill();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.operationLog().size(), 3, 15000);
        QCOMPARE(fixture.statusesOfOneRun(), kInstallRun);
        QTRY_COMPARE(valuesIn(file, QLatin1String(kStates)), QStringList());
    }
}

void KelManagerTest::aQueuedTaskOutlivesItsFileSetAside_data()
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

// An operation runs in the installer (launcher 77) and a second one waits
// in the queue (launcher 78), or the second has just been stored by its
// intake, when "fenn.db" is replaced: the patch manager renames it aside (as
// it does a file it finds damaged) and makes a fresh one, or its header is
// overwritten. Where the file left can still be read, the manager carries
// its rows over into the file now at the path before it goes on: the queued
// operation installs once and is reported once, and the running one ends
// once, its row never stored twice. Where it cannot, a warning says that the
// tasks queued in it are lost and names the file where it is now (the other
// manager's name for it, or the one it was set aside under here); the
// running operation ends all the same, from the row the manager holds.
void KelManagerTest::aQueuedTaskOutlivesItsFileSetAside()
{
    QFETCH(QString, event);
    QFETCH(bool, atIntake);
    const bool readable = event == QLatin1String("renamed");
    const KelHostLog log;
    Fixture fixture({configuration("gated", SOFTWARE_INSTALL)});
    fixture.handler()->setRetryDelay(20);
    const QString file = fixture.folder.filePath(QStringLiteral("fenn.db"));
    // the other manager's name for the file it moves: none of ours
    const QString movedAway = file + QStringLiteral(".moved-by-the-other-manager");
    QFile go(fixture.folder.filePath(QStringLiteral("installer-go")));
    QTRY_VERIFY(log.text().contains(QLatin1String("Initial cleanup completed.")));
    bool struck = false;
    auto strike = [&] {
        if (event != QLatin1String("renamed") && !overwriteSqliteHeader(file))
            return;
        if (event != QLatin1String("damaged in place")) {
            if (!QFile::rename(file, movedAway))
                return;
            // the other manager's fresh file, with its own table and row
            if (!valuesIn(file, QStringLiteral("CREATE TABLE PATCH_MANAGEMENT (entry_ID INTEGER PRIMARY KEY, "
                                               "TASK_ID TEXT)"))
                     .isEmpty()
                || !valuesIn(file, QStringLiteral("INSERT INTO PATCH_MANAGEMENT (TASK_ID) VALUES ('patch-task')"))
                        .isEmpty())
                return;
        }
        struck = true;
    };
    MsgKEL queued = operationTask("gated", SOFTWARE_INSTALL);
    queued.set_launcherid(78);
    const QString rows =
        QStringLiteral("SELECT launcherId || ' ' || operationState FROM \"kel::moperation\" ORDER BY id");

    if (atIntake) {
        QVERIFY(go.open(QIODevice::WriteOnly));
        go.close();
        // at the first read after the commit that stored the task
        AtStatement afterIntake(QStringLiteral("SOFTWARE_PACKAGE_MANAGEMENT"), QStringLiteral("COMMIT"),
                                QStringLiteral("SELECT"), strike);
        QVERIFY(afterIntake.attached());
        fixture.sendNow(queued);
        QVERIFY(afterIntake.done());
    } else {
        fixture.send(operationTask("gated", SOFTWARE_INSTALL));
        // resolved and with the installer, which waits for the go-ahead
        QTRY_COMPARE_WITH_TIMEOUT(valuesIn(file, rows), QStringList({"77 OPERATION_RESOLVE_SUCCESS"}), 15000);
        fixture.sendNow(queued);
        QTRY_COMPARE_WITH_TIMEOUT(valuesIn(file, rows),
                                  QStringList({"77 OPERATION_RESOLVE_SUCCESS", "78 OPERATION_IN_QUEUE"}), 15000);
        strike();
        QVERIFY(go.open(QIODevice::WriteOnly));
        go.close();
    }
    QVERIFY(struck);
    const int finals = (atIntake ? 0 : 1) + (readable ? 1 : 0);
    QTRY_COMPARE_WITH_TIMEOUT(finalReports(fixture.operationLog()), finals, 15000);
    QVERIFY(fixture.settled()); // nothing more comes

    // what ran, reported once each: the running operation; the queued one,
    // or never when it was lost
    QMap<int, QList<int>> reported;
    for (const FakePortal::Request &r : fixture.operationLog())
        reported[int(replyOf(r).launcherid())] << statusOf(r);
    QMap<int, QList<int>> expected;
    if (!atIntake)
        expected.insert(77, kInstallRun);
    if (readable)
        expected.insert(78, kInstallRun);
    QCOMPARE(reported, expected);
    QCOMPARE(log.lines().filter(QStringLiteral("Operation result is ready.")).size(), finals);
    // the runs' rows went with their ends; each was stored once
    QCOMPARE(valuesIn(file, rows), QStringList());
    QStringList numbered({readable ? (atIntake ? "1" : "2") : "1"});
    if (!readable && atIntake)
        numbered.clear();
    QCOMPARE(valuesIn(file, QLatin1String(kRowsEverStored)), numbered);

    const QStringList lost = log.lines().filter(QStringLiteral("are lost"));
    if (readable) {
        QCOMPARE(lost, QStringList());
        QCOMPARE(log.lines().filter(QStringLiteral("rows of kel::moperation were carried over")).size(), 1);
        // found carried over: never stored again
        QCOMPARE(log.lines().filter(QStringLiteral("went with a file set aside")), QStringList());
        QCOMPARE(log.lines().filter(QStringLiteral("[ERROR]")), QStringList());
    } else {
        const QString where = event == QLatin1String("damaged in place")
            ? StorageFaults::damagedCopies(fixture.folder.path()).value(0)
            : movedAway;
        QVERIFY(!where.isEmpty());
        QCOMPARE(lost.size(), 1);
        QVERIFY2(lost.first().startsWith(QLatin1String("[WARN]"))
                     && lost.first().contains(QLatin1String("The tasks queued in"))
                     && lost.first().contains(QStringLiteral("set aside as ") + where),
                 qPrintable(lost.first()));
        // the running operation's row, stored again from what the manager holds
        QCOMPARE(log.lines().filter(QStringLiteral("went with a file set aside")).size(), atIntake ? 0 : 1);
    }
    // the manager set aside only a file it found damaged itself
    QCOMPARE(StorageFaults::damagedCopies(fixture.folder.path()).size(),
             event == QLatin1String("damaged in place") ? 1 : 0);
    if (event != QLatin1String("damaged in place"))
        QCOMPARE(valuesIn(file, QStringLiteral("SELECT TASK_ID FROM PATCH_MANAGEMENT")), QStringList({"patch-task"}));
}

void KelManagerTest::aFileSetAsideDuringAWrite_data()
{
    QTest::addColumn<QString>("kind"); // taskOfKind(), or "procedures": two of no profile, due in a month
    QTest::addColumn<int>("write");    // the write transaction met, counted from the task's coming
    QTest::addColumn<bool>("atCommit"); // as it commits (its journal made); else at its first statement
    // The writes of a run, in order: the intake, the arming, the resolve
    // started, the discovery answer taken, the installer's result (a
    // procedure re-armed or removed), the removal of the finished rows, and
    // a daily procedure armed again for its next day. Procedures due later:
    // their intake (a row each) and the arming of the first.
    const struct
    {
        const char *kind;
        int writes;
    } kinds[] = {{"operation", 6}, {"daily", 7}, {"once", 6}, {"procedures", 2}};
    for (const auto &kind : kinds) {
        for (int write = 1; write <= kind.writes; ++write) {
            for (bool atCommit : {false, true})
                QTest::newRow(QStringLiteral("%1, write %2, %3")
                                  .arg(QLatin1String(kind.kind))
                                  .arg(write)
                                  .arg(atCommit ? QStringLiteral("at its commit") : QStringLiteral("at its start"))
                                  .toLatin1()
                                  .constData())
                    << kind.kind << write << atCommit;
        }
    }
}

// The patch manager sets "fenn.db" aside (renamed with its companions, a
// fresh file made, as it does a file it finds damaged) and makes its own
// table in the fresh file, in the middle of one of the package manager's
// write transactions: every write of a task's intake and of its run, at
// the transaction's first statement (nothing written yet) or at its commit
// (its journal made, and moved with the file). Whichever write it meets,
// the task is stored once, armed once, installed once and reported once
// under one execution; nothing stalls; the other manager's row stays.
// Procedures due later are stored once each, and the first one armed.
void KelManagerTest::aFileSetAsideDuringAWrite()
{
    QFETCH(QString, kind);
    QFETCH(int, write);
    QFETCH(bool, atCommit);
    const bool procedure = kind != QLatin1String("operation");
    const KelHostLog log;
    Fixture fixture({configuration("app", SOFTWARE_INSTALL)});
    fixture.handler()->setRetryDelay(20);
    const QString file = fixture.folder.filePath(QStringLiteral("fenn.db"));
    QTRY_VERIFY(log.text().contains(QLatin1String("Initial cleanup completed.")));
    QVERIFY(fixture.settled());
    SetAsideInWrite aside(QStringLiteral("SOFTWARE_PACKAGE_MANAGEMENT"), file, write,
                          atCommit ? SetAsideInWrite::At::Commit : SetAsideInWrite::At::FirstStatement, [file] {
                              valuesIn(file, QStringLiteral("CREATE TABLE PATCH_MANAGEMENT (entry_ID INTEGER PRIMARY "
                                                            "KEY, TASK_ID TEXT)"));
                              valuesIn(file, QStringLiteral("INSERT INTO PATCH_MANAGEMENT (TASK_ID) VALUES "
                                                            "('patch-task')"));
                          });
    QVERIFY(aside.attached());

    const bool later = kind == QLatin1String("procedures");
    fixture.send(later ? monthlyProcedures({"w-1", "w-2"}, false) : taskOfKind(kind));
    QTRY_VERIFY_WITH_TIMEOUT(aside.done(), 15000);
    QCOMPARE(valuesIn(file, QStringLiteral("SELECT TASK_ID FROM PATCH_MANAGEMENT")), QStringList({"patch-task"}));
    // the file set aside by the other manager is the only copy
    QVERIFY(QFile::exists(aside.setAsideAs()));
    QCOMPARE(StorageFaults::damagedCopies(fixture.folder.path()).size(), 1);
    if (later) {
        QTRY_COMPARE_WITH_TIMEOUT(valuesIn(file, QLatin1String(kStates)).filter(QStringLiteral("SCHEDULED")).size(),
                                  1, 15000);
        QVERIFY(fixture.settled()); // nothing more comes
        QCOMPARE(valuesIn(file, QLatin1String(kOwnRows)), QStringList({"w-1 PROCEDURE", "w-2 PROCEDURE"}));
        const QStringList armed = valuesIn(file, QStringLiteral("SELECT procedureId || ' ' || executionId FROM "
                                                                "\"kel::moperation\" WHERE operationState = "
                                                                "'SCHEDULED'"));
        QCOMPARE(armed.size(), 1);
        QVERIFY2(armed.first().startsWith(QLatin1String("w-1 ")), qPrintable(armed.first()));
        // armed by the manager as the file says: its timer runs for that execution
        const QStringList scheduled = log.lines().filter(QStringLiteral("Schedule is completed successfully"));
        QVERIFY(!scheduled.isEmpty());
        QVERIFY2(scheduled.last().contains(armed.first().mid(4)), qPrintable(scheduled.last()));
        QCOMPARE(fixture.operationLog().size(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(finalReports(fixture.operationLog()), 1, 15000);
    // nothing more comes: no step waits, no run goes on or is due soon
    QVERIFY(fixture.settled());

    // one execution, reported as a run without the set-aside; one install
    QCOMPARE(finalReports(fixture.operationLog()), 1);
    QCOMPARE(fixture.statusesOfOneRun(),
             procedure ? QList<int>({MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_STARTED,
                                     MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_SUCCESS,
                                     MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS})
                       : kInstallRun);
    QCOMPARE(log.lines().filter(QStringLiteral("Operation result is ready.")).size(), 1);
    QCOMPARE(log.lines().filter(QStringLiteral("could not be stored and is reported failed")), QStringList());
    // the task's row: gone with its end, or one daily procedure armed for
    // its next day; the other manager's row is where it put it
    QCOMPARE(valuesIn(file, QLatin1String(kOwnRows)),
             kind == QLatin1String("daily") ? QStringList({"app PROFILE"}) : QStringList());
    if (kind == QLatin1String("daily"))
        QCOMPARE(valuesIn(file, QLatin1String(kStates)), QStringList({"SCHEDULED"}));
}

void KelManagerTest::aRunCutByAStopIsReportedOnce_data()
{
    QTest::addColumn<QString>("kind");   // taskOfKind()
    QTest::addColumn<QString>("moment"); // where the run stands as the manager stops
    for (const char *kind : {"operation", "daily", "once"}) {
        // the installer has answered; its result waits for the file, held
        QTest::newRow(QByteArray(kind) + ", the installer's result held") << kind << "result held";
        // the discovery answer waits for the file, held
        QTest::newRow(QByteArray(kind) + ", the discovery answer held") << kind << "resolve held";
        QTest::newRow(QByteArray(kind) + ", the installer running") << kind << "installer running";
    }
}

// The manager stops normally during a run that the portal has heard of
// (its resolve started): the installer has answered and its result waits
// for "fenn.db", held by another process past the busy time-out (short
// here); or the discovery answer waits for it; or the installer still runs.
// At the stop the run is reported once under its execution: the result the
// installer gave, with the reason it could not be stored, or a failure that
// says the manager stopped before the run ended. Its result was never
// stored, so the next start runs the task again, as after a crash: that run
// is reported under its own execution, once. Every execution the portal
// heard of gets exactly one final report.
void KelManagerTest::aRunCutByAStopIsReportedOnce()
{
    QFETCH(QString, kind);
    QFETCH(QString, moment);
    const bool procedure = kind != QLatin1String("operation");
    const bool resultKnown = moment == QLatin1String("result held");
    const bool installing = moment == QLatin1String("installer running");
    QTemporaryDir keep;
    const QString file = QDir(keep.path()).filePath(QStringLiteral("fenn.db"));
    auto states = [file] { return valuesIn(file, QLatin1String(kStates)); };
    const QString prefix = procedure ? QStringLiteral("PROCEDURE_") : QStringLiteral("OPERATION_");
    QList<FakePortal::Request> firstLife;
    int firstReboots = -1;
    {
        const KelHostLog log;
        auto first = std::make_unique<Fixture>(
            QList<MsgSoftwareConfiguration>{configuration(installing ? "hang" : "app", SOFTWARE_INSTALL)}, 200,
            keep.path());
        first->handler()->setRetryDelay(20);
        QSignalSpy reboots(first->manager(), SIGNAL(signalRebootCommandReady(QByteArray)));
        std::unique_ptr<HeldAtWrite> held; // given back once the process has stopped
        if (!installing) {
            const QStringList before({prefix + (resultKnown ? "RESOLVE_SUCCESS" : "RESOLVE_STARTED")});
            held = std::make_unique<HeldAtWrite>(
                file, [states, before] { return states() == before; }, HeldSqliteFile::Lock::Write, 600000);
        }
        first->send(taskOfKind(kind));
        if (installing) {
            QTRY_COMPARE_WITH_TIMEOUT(states(), QStringList({prefix + "RESOLVE_SUCCESS"}), 15000);
            QTRY_COMPARE(first->operationLog().size(), 2);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(held->taken(), 15000);
            QTRY_VERIFY(!log.lines().filter(QLatin1String(kRetriedWrite)).isEmpty());
        }
        QCOMPARE(finalReports(first->operationLog()), 0);
        first->stop(); // a normal stop; the portal has what it sent by then
        firstLife = first->operationLog();
        firstReboots = reboots.count();
        QCOMPARE(log.lines().filter(QStringLiteral("Operation result is ready.")).size(), resultKnown ? 1 : 0);
        // an error line names the run and why it ended so
        const QStringList cut = log.lines().filter(QStringLiteral("before the manager stopped"));
        QCOMPARE(cut.filter(QString::fromStdString(replyOf(firstLife.first()).executionid())).size(), 1);
    }
    // the first life's run: one execution, closed once at the stop
    QVERIFY(!firstLife.isEmpty());
    const std::string firstExecution = replyOf(firstLife.first()).executionid();
    for (const FakePortal::Request &r : firstLife)
        QCOMPARE(replyOf(r).executionid(), firstExecution);
    QCOMPARE(finalReports(firstLife), 1);
    const MsgKELReply closing = replyOf(firstLife.last());
    QVERIFY(isFinalReport(firstLife.last()));
    QCOMPARE(firstReboots, 0);
    QString result;
    std::string installerResult;
    bool success = false;
    if (procedure) {
        const MsgSoftwareProcedureReply &reply = closing.softwareprocedurereply();
        success = reply.procedurestatus() == MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS;
        result = QString::fromStdString(reply.procedureresult());
        installerResult = reply.softwareoperationreply().operationresult();
        QCOMPARE(reply.procedureid(), std::string("app"));
        QCOMPARE(reply.alerthandlerid(), std::string("alert-1"));
        QCOMPARE(reply.profileid(), 12u);
    } else {
        const MsgSoftwareOperationReply &reply = closing.softwareoperationreply();
        success = reply.operationstatus() == MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS;
        result = QString::fromStdString(reply.operationresult());
        installerResult = reply.operationresult();
    }
    QCOMPARE(closing.launcherid(), procedure ? 5u : 77u);
    // the result as it is known, and why it was not stored; or why it ends
    QCOMPARE(success, resultKnown);
    if (resultKnown)
        QVERIFY2(QString::fromStdString(installerResult).startsWith(QLatin1String("installed=1")),
                 installerResult.c_str());
    else
        QVERIFY2(result.contains(QLatin1String("The manager stopped before the run ended")), qPrintable(result));
    if (!installing)
        QVERIFY2(result.contains(QLatin1String("The reason: database is locked")), qPrintable(result));
    QVERIFY2(result.contains(QLatin1String("the task runs again at the next start")), qPrintable(result));

    // The next start runs the task again, its result never stored: under
    // an execution of its own, reported once.
    const KelHostLog log;
    const std::unique_ptr<Fixture> again =
        fixtureAnswering(QStringLiteral("install"), keep.path());
    QTRY_COMPARE_WITH_TIMEOUT(finalReports(again->operationLog()), 1, 15000);
    QVERIFY(again->settled());
    const QList<FakePortal::Request> secondLife = again->operationLog();
    QCOMPARE(again->statusesOfOneRun(),
             procedure ? QList<int>({MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_STARTED,
                                     MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_SUCCESS,
                                     MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS})
                       : kInstallRun);
    QVERIFY(replyOf(secondLife.first()).executionid() != firstExecution);
    QCOMPARE(log.lines().filter(QStringLiteral("Operation result is ready.")).size(), 1);
    // every execution the portal heard of, closed exactly once
    QMap<std::string, int> finals;
    for (const FakePortal::Request &r : firstLife + secondLife)
        finals[replyOf(r).executionid()] += isFinalReport(r) ? 1 : 0;
    QCOMPARE(finals.size(), 2);
    for (int count : qAsConst(finals))
        QCOMPARE(count, 1);
    QTRY_COMPARE(valuesIn(file, QLatin1String(kOwnRows)),
                 kind == QLatin1String("daily") ? QStringList({"app PROFILE"}) : QStringList());
}

void KelManagerTest::aStopStartsNoInstaller_data()
{
    QTest::addColumn<QString>("kind");             // taskOfKind()
    QTest::addColumn<QStringList>("offered");      // the configurations the portal answers, in the first life
    QTest::addColumn<QStringList>("offeredAgain"); // and after the start
    QTest::addColumn<bool>("answerInTheStop");     // "gated" answers 200 ms into the stop
    QTest::addColumn<QStringList>("firstLife");    // given to the installer, then ran to their end
    QTest::addColumn<QStringList>("secondLife");
    QTest::addColumn<bool>("cut");                 // the first run closed as cut short
    for (const char *kind : {"operation", "once", "daily"}) {
        const QByteArray at(kind);
        QTest::newRow(at + ", the only installer answers within the stop's wait")
            << kind << QStringList{"gated"} << QStringList{"gated"} << true
            << QStringList{"given gated", "ended gated"} << QStringList() << false;
        QTest::newRow(at + ", the first of two installers answers within the stop's wait")
            << kind << QStringList{"gated", "second"} << QStringList{"gated", "second"} << true
            << QStringList{"given gated", "ended gated"} << QStringList{"given second", "ended second"} << true;
        QTest::newRow(at + ", the first of two ended before the stop, the second at work")
            << kind << QStringList{"first", "hang"} << QStringList{"first", "app"} << false
            << QStringList{"given first", "ended first", "given hang"} << QStringList{"given app", "ended app"}
            << true;
    }
}

// A task of two configurations (or one), the manager stopped normally
// while the installer is at work. An installer that answers within the
// stop's wait (a second) has its answer taken: an only configuration's run
// ends then, reported once, and nothing runs again after the start. No
// installer starts inside the stop: the run is reported cut short under its
// execution, and after the start the task runs again under an execution of
// its own, without the configurations that ran to their end (during the
// stop or before it). Each execution has one closing report; a stop's
// report is not sent again by the next start; a daily procedure's row keeps
// nothing of the run cut short once its next run has ended.
void KelManagerTest::aStopStartsNoInstaller()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, offered);
    QFETCH(QStringList, offeredAgain);
    QFETCH(bool, answerInTheStop);
    QFETCH(QStringList, firstLife);
    QFETCH(QStringList, secondLife);
    QFETCH(bool, cut);
    const bool procedure = kind != QLatin1String("operation");
    QTemporaryDir keep;
    const QString file = QDir(keep.path()).filePath(QStringLiteral("fenn.db"));
    const auto configurations = [](const QStringList &ids) {
        QList<MsgSoftwareConfiguration> list;
        for (const QString &id : ids)
            list << configuration(qPrintable(id), SOFTWARE_INSTALL);
        return list;
    };
    const auto journal = [&keep] {
        QStringList lines;
        QFile read(QDir(keep.path()).filePath(QStringLiteral("installer-journal")));
        if (read.open(QIODevice::ReadOnly))
            lines = QString::fromUtf8(read.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines;
    };
    QList<FakePortal::Request> first;
    {
        Fixture fixture(configurations(offered), 200, keep.path());
        fixture.send(taskOfKind(kind));
        const QStringList atTheStop = answerInTheStop ? QStringList{"given gated"} : firstLife;
        QTRY_COMPARE_WITH_TIMEOUT(journal(), atTheStop, 15000);
        // the installer at work answers 200 ms into the stop, well within
        // its wait
        std::thread go;
        if (answerInTheStop) {
            const QString path = QDir(keep.path()).filePath(QStringLiteral("installer-go"));
            go = std::thread([path] {
                QThread::msleep(200);
                QFile(path).open(QIODevice::WriteOnly);
            });
        }
        fixture.stop();
        if (go.joinable())
            go.join();
        first = fixture.operationLog();
    }
    QCOMPARE(journal(), firstLife);
    QVERIFY(QFile::remove(QDir(keep.path()).filePath(QStringLiteral("installer-journal"))));
    QVERIFY(!first.isEmpty());
    const std::string firstExecution = replyOf(first.first()).executionid();
    for (const FakePortal::Request &r : first)
        QCOMPARE(replyOf(r).executionid(), firstExecution);
    // closed once at the stop: as the installer's answer made it, or as cut
    const MsgKELReply closing = replyOf(first.last());
    QVERIFY(isFinalReport(first.last()));
    const std::string result = procedure ? closing.softwareprocedurereply().procedureresult()
                                         : closing.softwareoperationreply().operationresult();
    if (cut)
        QVERIFY2(QString::fromStdString(result).contains(QLatin1String("The manager stopped before the run ended")),
                 result.c_str());
    else
        QVERIFY2(procedure ? closing.softwareprocedurereply().procedurestatus()
                         == MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS
                           : closing.softwareoperationreply().operationstatus()
                         == MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS,
                 closing.ShortDebugString().c_str());
    if (procedure)
        QCOMPARE(finalReports(first), 1);

    // The start runs what was cut short, without what ran to its end.
    QList<FakePortal::Request> second;
    {
        Fixture again(configurations(offeredAgain), 200, keep.path());
        if (cut)
            QTRY_VERIFY_WITH_TIMEOUT(!again.operationLog().isEmpty() && isFinalReport(again.operationLog().last()),
                                     15000);
        QVERIFY(again.settled());
        again.stop();
        second = again.operationLog();
        QCOMPARE(runRequests(again.portal), cut ? 1 : 0);
    }
    QCOMPARE(journal(), secondLife);
    for (const FakePortal::Request &r : second) {
        QVERIFY(replyOf(r).executionid() != firstExecution); // the stop's report is not sent again
        QCOMPARE(replyOf(r).executionid(), replyOf(second.first()).executionid());
    }
    if (cut) {
        QVERIFY(isFinalReport(second.last()));
        QVERIFY(replyOf(second.last()).softwareprocedurereply().procedurestatus()
                    == MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS
                || replyOf(second.last()).softwareoperationreply().operationstatus()
                    == MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS);
        if (procedure)
            QCOMPARE(finalReports(second), 1);
    }
    // the task's row: gone with its end, or a daily procedure's, armed for
    // its next day with the task as it came
    QCOMPARE(valuesIn(file, QLatin1String(kOwnRows)),
             kind == QLatin1String("daily") ? QStringList({"app PROFILE"}) : QStringList());
    if (kind == QLatin1String("daily")) {
        const QStringList data = valuesIn(file, QStringLiteral("SELECT hex(operationData) FROM \"kel::moperation\""));
        QCOMPARE(data.size(), 1);
        MsgSoftwareProcedure stored;
        QVERIFY(stored.ParseFromString(QByteArray::fromHex(data.first().toLatin1()).toStdString()));
        QCOMPARE(stored.GetReflection()->GetUnknownFields(stored).field_count(), 0);
        QCOMPARE(stored.procedureid(), std::string("app"));
    }
}

void KelManagerTest::onlyTheManagersOwnMarkTellsOfAnEndWithoutStop_data()
{
    QTest::addColumn<QString>("what");     // what lies at the mark's place beside fenn.db
    QTest::addColumn<bool>("fromTheStart"); // there before the first start too
    QTest::addColumn<bool>("reported");    // the run cut at the first stop is reported by the second start
    QTest::newRow("a folder, from before the first start") << "folder" << true << false;
    QTest::newRow("a folder") << "folder" << false << false;
    QTest::newRow("a named pipe") << "pipe" << false << false;
    QTest::newRow("a link to a file of this account") << "link" << false << false;
    QTest::newRow("a link to nothing") << "dangling link" << false << false;
    QTest::newRow("a file of another account") << "foreign file" << false << false;
    // as a process killed during the run leaves it
    QTest::newRow("the manager's own mark") << "own mark" << false << true;
}

// Beside fenn.db a running manager keeps its mark, a file of its own that
// its normal stop removes: one found at the start tells that the process
// before ended without its stop, and the run it left in the middle is
// reported failed then, once. What the manager did not make there (a
// folder, which no stop can remove; a pipe, a link, another account's file)
// tells nothing: it is not taken for a mark, nor removed. A run cut by a
// normal stop, reported then, is not reported again by the next start.
void KelManagerTest::onlyTheManagersOwnMarkTellsOfAnEndWithoutStop()
{
    QFETCH(QString, what);
    QFETCH(bool, fromTheStart);
    QFETCH(bool, reported);
    if (what == QLatin1String("foreign file") && ::geteuid() != 0)
        QSKIP("a file of another account is made by root only");
    QTemporaryDir keep;
    const QString mark = QDir(keep.path()).filePath(QStringLiteral("kelhost.running"));
    const QString elsewhere = QDir(keep.path()).filePath(QStringLiteral("elsewhere"));
    const auto place = [&] {
        const QByteArray path = QFile::encodeName(mark);
        if (what == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(mark + QStringLiteral("/inside")));
        } else if (what == QLatin1String("pipe")) {
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        } else if (what == QLatin1String("link") || what == QLatin1String("dangling link")) {
            if (what == QLatin1String("link"))
                QVERIFY(QFile(elsewhere).open(QIODevice::WriteOnly));
            QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(), path.constData()), 0);
        } else {
            QFile made(mark);
            QVERIFY(made.open(QIODevice::WriteOnly));
            made.close();
            if (what == QLatin1String("foreign file"))
                QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
        }
    };
    const auto journal = [&keep] {
        QFile read(QDir(keep.path()).filePath(QStringLiteral("installer-journal")));
        return read.open(QIODevice::ReadOnly) ? QString::fromUtf8(read.readAll()) : QString();
    };
    if (fromTheStart)
        place();
    std::string firstExecution;
    {
        // the installer is at work as the manager stops: the run is cut,
        // and reported so at the stop
        Fixture fixture({configuration("hang", SOFTWARE_INSTALL)}, 200, keep.path());
        fixture.send(taskOfKind(QStringLiteral("operation")));
        QTRY_VERIFY_WITH_TIMEOUT(journal().contains(QLatin1String("given hang")), 15000);
        fixture.stop();
        const QList<FakePortal::Request> first = fixture.operationLog();
        QVERIFY(!first.isEmpty());
        QVERIFY(isFinalReport(first.last()));
        firstExecution = replyOf(first.last()).executionid();
    }
    QFileInfo left(mark);
    QVERIFY2(fromTheStart == (left.exists() || left.isSymLink()), qPrintable(mark));
    if (!fromTheStart)
        place();
    Fixture again({configuration("app", SOFTWARE_INSTALL)}, 200, keep.path());
    // the task runs again, under an execution of its own
    QTRY_VERIFY_WITH_TIMEOUT(!again.operationLog().isEmpty() && isFinalReport(again.operationLog().last())
                                 && replyOf(again.operationLog().last()).executionid() != firstExecution,
                             15000);
    QVERIFY(again.settled());
    again.stop();
    QStringList aboutTheFirst;
    for (const FakePortal::Request &r : again.operationLog()) {
        if (replyOf(r).executionid() == firstExecution)
            aboutTheFirst << QString::fromStdString(replyOf(r).softwareoperationreply().operationresult());
    }
    if (reported) {
        QCOMPARE(aboutTheFirst.size(), 1);
        QVERIFY2(aboutTheFirst.first().contains(QLatin1String("The process ended during the run")),
                 qPrintable(aboutTheFirst.first()));
    } else {
        QCOMPARE(aboutTheFirst, QStringList());
    }
    // what the manager did not make is left as it was
    left.refresh();
    QVERIFY2((what != QLatin1String("own mark")) == (left.exists() || left.isSymLink()), qPrintable(mark));
}

void KelManagerTest::aTasksOwnFieldsNeverSkipAnInstall_data()
{
    QTest::addColumn<QString>("kind");   // taskOfKind()
    QTest::addColumn<QByteArray>("value"); // the field's value, as the portal sent it
    QTest::addColumn<int>("times");
    MsgSoftwareOperationReply ended;
    ended.set_softwareid("app");
    ended.set_softwareoperationtype(SOFTWARE_INSTALL);
    ended.set_operationstatus(MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS);
    const QByteArray record = QByteArray::fromStdString(ended.SerializeAsString());
    for (const char *kind : {"operation", "once", "daily"})
        QTest::newRow(QByteArray(kind) + ", the record of the configuration as having run to its end")
            << kind << record << 1;
    QTest::newRow("operation, that record 10 000 times") << "operation" << record << 10000;
    QTest::newRow("operation, bytes that do not parse") << "operation" << QByteArray("\xff\xff\xff", 3) << 1;
}

// The configurations of a run that ran to their end are kept in a field of
// the task's stored data that its message does not have (1000). The task's
// message as the portal sent it may hold that field too, unknown to this
// build: it is not taken for a run of the task cut short, and the
// configuration is installed, its result the installer's.
void KelManagerTest::aTasksOwnFieldsNeverSkipAnInstall()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, value);
    QFETCH(int, times);
    MsgKEL task = taskOfKind(kind);
    google::protobuf::Message *carrier = task.has_softwareoperation()
        ? static_cast<google::protobuf::Message *>(task.mutable_softwareoperation())
        : task.mutable_softwareprocedure(0);
    for (int i = 0; i < times; ++i)
        carrier->GetReflection()->MutableUnknownFields(carrier)->AddLengthDelimited(1000, value.toStdString());
    QTemporaryDir keep;
    Fixture fixture({configuration("app", SOFTWARE_INSTALL)}, 200, keep.path());
    fixture.send(task);
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.operationLog().isEmpty() && isFinalReport(fixture.operationLog().last()),
                             15000);
    QVERIFY(fixture.settled());
    fixture.stop();
    QFile journal(QDir(keep.path()).filePath(QStringLiteral("installer-journal")));
    QVERIFY(journal.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(journal.readAll()), QStringLiteral("given app\nended app\n"));
    const MsgKELReply closing = replyOf(fixture.operationLog().last());
    const MsgSoftwareOperationReply &result = closing.has_softwareprocedurereply()
        ? closing.softwareprocedurereply().softwareoperationreply()
        : closing.softwareoperationreply();
    QVERIFY2(QString::fromStdString(result.operationresult()).startsWith(QLatin1String("installed=")),
             closing.ShortDebugString().c_str());
}

void KelManagerTest::theMarkGoesOnceTheStopsReportsAreAnswered_data()
{
    QTest::addColumn<QString>("answer"); // how the portal answers the stop's report of the run it cuts
    QTest::addColumn<bool>("scan");      // a scan's inventory is on its way too, never answered
    QTest::addColumn<bool>("again");     // the next start reports that execution again
    QTest::newRow("answered slowly, within the stop's wait") << "slowly" << false << false;
    QTest::newRow("never answered") << "never" << false << true;
    QTest::newRow("refused (500)") << "refused" << false << true;
    // nothing at the start could send a scan's report again
    QTest::newRow("answered slowly, a scan's inventory never answered") << "slowly" << true << false;
}

// The manager stops normally while the installer is at work: the run is
// cut, and the stop reports it under its execution. The mark of a running
// manager stays until the portal has answered each report of the operation
// handler, that one included: a process killed while the stop waits for the
// portal (when its report reaches the portal, not answered yet) leaves the
// mark, and the next start reports the run failed once more, as it does
// after a kill during the run. Where the portal never answers within the
// stop's deadline, or refuses the report, the mark stays after the stop too
// (the report is owed at least once). Where it answers, the mark goes and
// the next start reports nothing of that execution again.
void KelManagerTest::theMarkGoesOnceTheStopsReportsAreAnswered()
{
    QFETCH(QString, answer);
    QFETCH(bool, scan);
    QFETCH(bool, again);
    QTemporaryDir keep;
    const QString mark = QDir(keep.path()).filePath(QStringLiteral("kelhost.running"));
    const auto journal = [&keep] {
        QFile read(QDir(keep.path()).filePath(QStringLiteral("installer-journal")));
        return read.open(QIODevice::ReadOnly) ? QString::fromUtf8(read.readAll()) : QString();
    };
    std::string firstExecution;
    {
        Fixture fixture({configuration("hang", SOFTWARE_INSTALL)}, 200, keep.path());
        // whether the mark was there as the stop's report reached the
        // portal: the moment a kill would leave behind
        int markAtTheReport = -1;
        fixture.portal.setResponder("/kels/log", [&markAtTheReport, &mark, answer](const FakePortal::Request &r) {
            FakePortal::Answer a;
            const MsgKELReply reply = replyOf(r);
            if (!isFinalReport(r)
                || !QString::fromStdString(reply.softwareoperationreply().operationresult())
                        .contains(QLatin1String("the task runs again at the next start")))
                return a;
            markAtTheReport = QFileInfo::exists(mark) ? 1 : 0;
            a.delayMs = 500;
            a.hang = answer == QLatin1String("never");
            a.status = answer == QLatin1String("refused") ? 500 : 200;
            return a;
        });
        if (scan) {
            FakePortal::Answer never;
            never.hang = true;
            fixture.portal.setAnswer("/kel/sync", never);
            QMetaObject::invokeMethod(fixture.manager()->scanHandler(), "startScan", Qt::QueuedConnection);
            QTRY_COMPARE(fixture.portal.requestsTo("/kel/sync").size(), 1);
        }
        fixture.send(taskOfKind(QStringLiteral("operation")));
        QTRY_VERIFY_WITH_TIMEOUT(journal().contains(QLatin1String("given hang")), 15000);
        QVERIFY(QFileInfo::exists(mark));
        fixture.stop();
        const QList<FakePortal::Request> first = fixture.operationLog();
        QVERIFY(!first.isEmpty());
        QVERIFY(isFinalReport(first.last()));
        firstExecution = replyOf(first.last()).executionid();
        QCOMPARE(markAtTheReport, 1);
    }
    QCOMPARE(QFileInfo::exists(mark), again);

    // The next start: the task runs again under an execution of its own,
    // after the first one's failure where it is owed.
    Fixture next({configuration("app", SOFTWARE_INSTALL)}, 200, keep.path());
    QTRY_VERIFY_WITH_TIMEOUT(!next.operationLog().isEmpty() && isFinalReport(next.operationLog().last())
                                 && replyOf(next.operationLog().last()).executionid() != firstExecution,
                             15000);
    QVERIFY(next.settled());
    next.stop();
    QStringList aboutTheFirst;
    for (const FakePortal::Request &r : next.operationLog()) {
        if (replyOf(r).executionid() == firstExecution) {
            QVERIFY(isFinalReport(r));
            aboutTheFirst << QString::fromStdString(replyOf(r).softwareoperationreply().operationresult());
        }
    }
    QCOMPARE(aboutTheFirst.size(), again ? 1 : 0);
    if (again)
        QVERIFY2(aboutTheFirst.first().contains(QLatin1String("The process ended during the run")),
                 qPrintable(aboutTheFirst.first()));
    // a stop whose reports were all answered removes the mark
    QVERIFY(!QFileInfo::exists(mark));
}

void KelManagerTest::theMarkKeepsTheStartsReportsUntilTheyAreAnswered_data()
{
    QTest::addColumn<QString>("answer"); // how the portal answers the start's report of the run left open
    QTest::addColumn<QString>("end");    // how that start's process ends (see below)
    QTest::addColumn<QString>("mark");   // what becomes of the mark a kill leaves
    QTest::addColumn<bool>("again");     // the start after it reports that execution again
    QTest::newRow("taken; killed as the report reaches the portal") << "taken" << "killed at the report" << ""
                                                                   << true;
    QTest::newRow("taken; killed once the portal answered") << "taken" << "killed after" << "" << false;
    QTest::newRow("taken; a normal stop") << "taken" << "stop" << "" << false;
    QTest::newRow("refused (500); killed after the answer") << "refused" << "killed after" << "" << true;
    QTest::newRow("refused (500); a normal stop") << "refused" << "stop" << "" << true;
    QTest::newRow("never answered; a normal stop") << "never" << "stop" << "" << true;
    QTest::newRow("killed as the report reaches the portal; the mark damaged")
        << "taken" << "killed at the report" << "damaged" << false;
    QTest::newRow("killed as the report reaches the portal; the mark past its bound")
        << "taken" << "killed at the report" << "huge" << false;
    QTest::newRow("killed as the report reaches the portal; the mark another account's")
        << "taken" << "killed at the report" << "foreign" << false;
}

// A process ended during a run, leaving its mark: the next start's clean-up
// returns the run's row to the queue and reports that execution failed. The
// report is owed until the portal has answered it: the mark keeps it (and
// no secret) from before the clean-up is stored, so that should that
// start's process end first (killed as the report reaches the portal: what
// the folder holds then is what a kill leaves; or stopped before the portal
// took it, refused or never answered), the start after it reports the
// execution again. Once the portal took it, the mark no longer holds it,
// and a normal stop removes the mark. What the mark holds is read only from
// the manager's own plain file, within its bound; what does not read is
// left out with a line.
void KelManagerTest::theMarkKeepsTheStartsReportsUntilTheyAreAnswered()
{
    QFETCH(QString, answer);
    QFETCH(QString, end);
    QFETCH(QString, mark);
    QFETCH(bool, again);
    if (mark == QLatin1String("foreign") && ::geteuid() != 0)
        QSKIP("a file of another account is made by root only");
    QTemporaryDir keep;
    const auto markIn = [](const QString &folder) {
        return QDir(folder).filePath(QStringLiteral("kelhost.running"));
    };
    const auto contentOf = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const auto journal = [&keep] {
        QFile read(QDir(keep.path()).filePath(QStringLiteral("installer-journal")));
        return read.open(QIODevice::ReadOnly) ? QString::fromUtf8(read.readAll()) : QString();
    };
    std::string first;
    {
        Fixture fixture({configuration("hang", SOFTWARE_INSTALL)}, 200, keep.path());
        fixture.send(taskOfKind(QStringLiteral("operation")));
        QTRY_VERIFY_WITH_TIMEOUT(journal().contains(QLatin1String("given hang")), 15000);
        // the run's first report may reach the portal after the installer started
        QTRY_VERIFY_WITH_TIMEOUT(!fixture.operationLog().isEmpty(), 15000);
        first = replyOf(fixture.operationLog().first()).executionid();
        fixture.stop();
    }
    // the run's row left in the middle, and the mark, as a kill leaves them
    QVERIFY(QFile(markIn(keep.path())).open(QIODevice::WriteOnly));

    // The next start, and the end of its process.
    QTemporaryDir killed;
    const auto leave = [&keep, &killed] {
        for (const QString &name : QDir(keep.path()).entryList(QDir::Files | QDir::Hidden))
            QVERIFY(QFile::copy(QDir(keep.path()).filePath(name), QDir(killed.path()).filePath(name)));
    };
    int reportsOfTheFirst = 0;
    {
        Fixture fixture({configuration("app", SOFTWARE_INSTALL)}, 200, keep.path());
        fixture.portal.setResponder("/kels/log", [&](const FakePortal::Request &r) {
            FakePortal::Answer a;
            if (replyOf(r).executionid() != first)
                return a;
            ++reportsOfTheFirst;
            if (end == QLatin1String("killed at the report"))
                leave();
            a.status = answer == QLatin1String("refused") ? 500 : 200;
            a.hang = answer == QLatin1String("never");
            return a;
        });
        QTRY_COMPARE_WITH_TIMEOUT(reportsOfTheFirst, 1, 15000);
        if (end == QLatin1String("killed after")) {
            // the task has run again, and the portal has answered each report
            QVERIFY(fixture.settled());
            QCOMPARE(contentOf(markIn(keep.path())).isEmpty(), answer == QLatin1String("taken"));
            leave();
        }
        fixture.stop();
    }
    QCOMPARE(reportsOfTheFirst, 1);
    const QString folder = end == QLatin1String("stop") ? keep.path() : killed.path();
    // no secret in the mark, in the clear or in base64
    const QByteArray kept = contentOf(markIn(folder));
    QByteArray decoded;
    for (const QByteArray &line : kept.split('\n'))
        decoded += QByteArray::fromBase64(line);
    QVERIFY(!kept.contains("token-1234567890") && !decoded.contains("token-1234567890"));
    QCOMPARE(!kept.isEmpty(), again || !mark.isEmpty());
    QCOMPARE(QFileInfo::exists(markIn(folder)), again || !mark.isEmpty() || end != QLatin1String("stop"));
    if (mark == QLatin1String("damaged")) {
        QVERIFY(!kept.isEmpty());
        QFile file(markIn(folder));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(kept.size() / 2));
        QVERIFY(file.putChar(char(kept.at(kept.size() / 2) ^ 0x04)));
    } else if (mark == QLatin1String("huge")) {
        QVERIFY(QFile::resize(markIn(folder), 64 * 1024 * 1024));
    } else if (mark == QLatin1String("foreign")) {
        QCOMPARE(::chown(QFile::encodeName(markIn(folder)).constData(), 65534, 65534), 0);
    }

    // The start after it.
    const KelHostLog log;
    QStringList aboutTheFirst;
    {
        Fixture next({configuration("app", SOFTWARE_INSTALL)}, 200, folder);
        QVERIFY(next.settled());
        QCOMPARE(log.lines().filter(QStringLiteral("Initial cleanup completed.")).size(), 1);
        next.stop();
        for (const FakePortal::Request &r : next.operationLog()) {
            const MsgKELReply reply = replyOf(r);
            if (reply.executionid() != first)
                continue;
            QVERIFY(isFinalReport(r));
            QCOMPARE(reply.mdmtoken(), std::string("token-1234567890"));
            aboutTheFirst << QString::fromStdString(reply.softwareoperationreply().operationresult());
        }
    }
    QCOMPARE(aboutTheFirst.size(), again ? 1 : 0);
    if (again)
        QVERIFY2(aboutTheFirst.first().contains(QLatin1String("The process ended during the run")),
                 qPrintable(aboutTheFirst.first()));
    const QStringList left = log.lines().filter(QStringLiteral("does not read as the failure reports"))
        + log.lines().filter(QStringLiteral("more than a mark keeps"));
    QCOMPARE(left.size(), mark == QLatin1String("damaged") || mark == QLatin1String("huge") ? 1 : 0);
    if (!left.isEmpty())
        QVERIFY2(left.first().startsWith(QLatin1String("[WARN]"))
                     && left.first().contains(QLatin1String(mark == QLatin1String("huge") ? "more than a mark keeps"
                                                                                          : "does not read")),
                 qPrintable(left.first()));
    // a stop whose reports were all answered removes the mark; what the
    // manager did not make stays
    QCOMPARE(QFileInfo::exists(markIn(folder)), mark == QLatin1String("foreign"));
}

QTEST_MAIN(KelManagerTest)
#include "kelmanagertest.moc"
