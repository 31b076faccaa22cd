// The patch manager through its runner, as the bridge drives it: checks
// and refusals of incoming tasks, the version gate, stamping of what goes
// out, discovery forwarding, and runners made anew after a reconnect.

#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennlogtail.h"
#include "fennthreads.h"
#include "fennmanager.h"
#include "fennmanagerrunner.h"
#include "fennmetatypes.h"
#include "fennrowstates.h"
#include "heldsqlitefile.h"
#include "messageboundscheck.h"
#include "patchoperationhandler.h"

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <thread>

using namespace FENN;
using namespace FENNProtoMessage;

namespace {

const QString kToken = QStringLiteral("secret-device-token-1234567890");

QString appFile(const QString &name)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

int rowCount()
{
    int n = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "TEST_COUNT");
        db.setDatabaseName(appFile("fenn.db"));
        db.open();
        QSqlQuery q(db);
        q.exec("SELECT COUNT(*) FROM PATCH_MANAGEMENT");
        n = q.next() ? q.value(0).toInt() : -1;
    }
    QSqlDatabase::removeDatabase("TEST_COUNT");
    return n;
}

QStringList rowStates()
{
    return rowStates(appFile("fenn.db"));
}

// The lines of a text file, none when it is missing.
QStringList fileLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

MsgFENN completeTask()
{
    MsgFENN t;
    t.set_taskid("task-1");
    t.set_tasktype(MsgFENN::TASK_DEPLOY);
    t.set_launcherid(3);
    MsgScheduledPatchOperation *op = t.mutable_patchoperation();
    MsgPatchOperationData *d = op->add_patchoperationdatalist();
    d->set_updateid("u1");
    d->set_patchtype(OS_PATCH);
    d->set_patchoperationtype(MsgPatchOperationData::PATCH_INSTALL);
    op->set_launchtype(SCHEDULED);
    op->mutable_patchoperationschedule()->set_repeat(MsgSchedule::DAILY);
    op->mutable_patchoperationschedule()->set_time("00:00");
    return t;
}

QByteArray bytes(const google::protobuf::Message &m)
{
    return QByteArray::fromStdString(m.SerializePartialAsString());
}

MsgScheduledProcedure *addProcedure(MsgFENN &task, const char *id, LaunchType launch)
{
    MsgScheduledProcedure *p = task.add_procedures();
    p->set_procedureid(id);
    p->set_approvestatus(ALL);
    p->set_launchtype(launch);
    p->set_alerthandlerid("alert");
    if (launch == SCHEDULED) {
        p->mutable_procedureschedule()->set_repeat(MsgSchedule::DAILY);
        p->mutable_procedureschedule()->set_time("00:00");
    }
    return p;
}

// A runner with the bridge's connections, recording what it sends.
struct Bridge : QObject
{
    Bridge()
    {
        runner->init(FENN_TEST_PLUGIN_DIR, kToken, "sub.example.localhost");
        const FennManager *m = runner->getManager();
        connect(m, SIGNAL(signalLogCollectorServiceMessageReady(QByteArray)), this, SLOT(onLog(QByteArray)));
        connect(m, SIGNAL(signalSyncServiceMessageReady(QByteArray)), this, SLOT(onSync(QByteArray)));
        connect(m, SIGNAL(signalDiscoveryServiceRequestReady(QByteArray)), this, SLOT(onDiscovery(QByteArray)));
        connect(this, SIGNAL(task(QByteArray)), m, SLOT(slotReceiveFromPYLO(QByteArray)));
        connect(this, SIGNAL(discoveryReply(QByteArray)), m, SLOT(slotDiscoveryServiceRequestReply(QByteArray)));
        connect(this, SIGNAL(missingScan()), m, SLOT(slotStartMissingScan()));
    }
    Q_OBJECT
public:
    std::unique_ptr<FennManagerRunner> runner = std::make_unique<FennManagerRunner>();
    QList<MsgFENNReply> logs, syncs;
    QList<MsgFENNDiscoveryRequest> discoveries;
signals:
    void task(QByteArray);
    void discoveryReply(QByteArray);
    void missingScan();
public slots:
    void onLog(QByteArray b)
    {
        logs.append(MsgFENNReply());
        logs.last().ParseFromArray(b.constData(), b.size());
    }
    void onSync(QByteArray b)
    {
        syncs.append(MsgFENNReply());
        syncs.last().ParseFromArray(b.constData(), b.size());
    }
    void onDiscovery(QByteArray b)
    {
        discoveries.append(MsgFENNDiscoveryRequest());
        discoveries.last().ParseFromArray(b.constData(), b.size());
    }
};

} // namespace

class ManagerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup() { qunsetenv("AGENT_WINDOWS_VERSION"); }

    void tokenMaskedInLog();
    void checkTable_data();
    void checkTable();
    void unparsableTasks_data();
    void unparsableTasks();
    void versionGate_data();
    void versionGate();
    void taskBeforeStartWaits();
    void syncStampsFreshIdentifiers();
    void discoveryRoundTripAndReservedId();
    void runnerMadeAnewLeavesOneSet();
    void oversizedTasksAndIdentifiers_data();
    void oversizedTasksAndIdentifiers();
    void oversizedDiscoveryReplies_data();
    void oversizedDiscoveryReplies();
    void taskWaitingAtAStopIsReportedToTheBridge();
    void aNormalStopInstallsNothingTwice_data();
    void aNormalStopInstallsNothingTwice();
};

void ManagerTest::initTestCase()
{
    registerMetaTypes();
    FennManager logOwner(QString(), "token-for-the-log", "sub");
}

void ManagerTest::init()
{
    QFile::remove(appFile("fenn.db"));
    QFile::remove(appFile("fakepatch-200.json"));
    QFile::remove(appFile("fakepatch-201.json"));
}

void ManagerTest::tokenMaskedInLog()
{
    FennLogTail log;
    FennManager manager(QString(), kToken, "sub.example.localhost");
    QVERIFY(log.contains("Started to work with MDM Token: \"secr*** (30 characters)\" and Subdomain: "
                         "\"sub.example.localhost\""));
    QVERIFY(!log.contains(kToken));
}

void ManagerTest::checkTable_data()
{
    QTest::addColumn<QByteArray>("task");
    QTest::addColumn<QString>("text"); // empty: passes

    auto row = [](const char *name, std::function<void(MsgFENN &)> change, const QString &text) {
        MsgFENN t = completeTask();
        t.clear_patchoperation();
        change(t);
        QTest::newRow(name) << bytes(t) << text;
    };
    QTest::newRow("nothing set") << QByteArray() << "Proto message has missing field: taskID.";
    // present, though empty: taken (its reports carry it as it came)
    row("empty task id", [](MsgFENN &t) { t.set_taskid(""); }, QString());
    row("no task type, no launcher", [](MsgFENN &t) { t.clear_tasktype(); t.clear_launcherid(); },
        "Proto message has missing field: taskType.");
    row("no launcher", [](MsgFENN &t) { t.clear_launcherid(); }, "Proto message has missing field: launcherId.");
    row("profile only besides", [](MsgFENN &t) { t.set_profileid(4); }, QString());
    row("empty patch list", [](MsgFENN &t) { t.mutable_patchoperation(); },
        "Proto message has Patch Operation, but no patch list is setted.");
    row("patch without type", [](MsgFENN &t) { t.mutable_patchoperation()->add_patchoperationdatalist()->set_updateid("u"); },
        "Patch Operation has patch list, but one of the patches has missing field: patchType.");
    auto procedure = [](MsgFENN &t) {
        MsgScheduledProcedure *p = t.add_procedures();
        p->set_procedureid("p");
        p->set_approvestatus(ALL);
        p->set_launchtype(RUNOVER);
        p->set_alerthandlerid("a");
        return p;
    };
    row("runover procedure without schedule", [&](MsgFENN &t) { procedure(t); }, QString());
    row("scheduled procedure without schedule", [&](MsgFENN &t) { procedure(t)->set_launchtype(SCHEDULED); },
        "One of the procedures scheduled but no schedule configuration.");
    row("procedure without launch type", [&](MsgFENN &t) { procedure(t)->clear_launchtype(); },
        "One of the procedures has missing field: launchType.");
    row("procedure without alert handler", [&](MsgFENN &t) { procedure(t)->clear_alerthandlerid(); },
        "One of the procedures has missing field: alertHandlerId.");
    row("procedure without approval", [&](MsgFENN &t) { procedure(t)->clear_approvestatus(); },
        "One of the procedures has missing field: approveStatus.");
}

void ManagerTest::checkTable()
{
    QFETCH(QByteArray, task);
    QFETCH(QString, text);
    MsgFENN message;
    QVERIFY(message.ParseFromArray(task.constData(), task.size()));
    FennLogTail log;
    QCOMPARE(FennManager::checkProtoMessage(&message), text.isEmpty());
    QVERIFY(log.contains("Incoming proto message : STARTS"));
    const QString logged = log.text();
    if (!text.isEmpty()) {
        QVERIFY(logged.contains("[FATAL]"));
        QVERIFY(logged.contains(text));
        QCOMPARE(logged.count("[FATAL]"), 1);
    } else {
        QVERIFY(!logged.contains("[FATAL]"));
    }
}

void ManagerTest::unparsableTasks_data()
{
    QTest::addColumn<QByteArray>("task");
    QTest::newRow("garbage") << QByteArray("\xff\xff\xff\xff", 4);
    MsgFENN t = completeTask();
    MsgScheduledProcedure *p = t.add_procedures();
    p->mutable_rebootsettings()->set_timeout(1);
    p->mutable_rebootsettings()->set_action(RebootSettings::SUPPRESS);
    QTest::newRow("reboot settings without reason") << bytes(t);
}

void ManagerTest::unparsableTasks()
{
    QFETCH(QByteArray, task);
    FennLogTail log;
    {
        Bridge bridge;
        bridge.runner->startManager();
        emit bridge.task(task);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Message parse FAIL, going IDDLE state."), 5000);
    }
    QVERIFY(!log.contains("Proto message has missing field"));
    QCOMPARE(rowCount(), 0);
}

void ManagerTest::versionGate_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QString>("text"); // empty: accepted
    QTest::newRow("2000") << QByteArray("0x20") << "not supported for your system.";
    QTest::newRow("XP") << QByteArray("0x30") << "not supported for Windows XP.";
    QTest::newRow("2003") << QByteArray("0x40") << "not supported for Windows 2003.";
    QTest::newRow("Vista") << QByteArray("0x80") << QString();
    QTest::newRow("10") << QByteArray("0xC0") << QString();
}

void ManagerTest::versionGate()
{
    QFETCH(QByteArray, version);
    QFETCH(QString, text);
    qputenv("AGENT_WINDOWS_VERSION", version);
    FennLogTail log;
    {
        Bridge bridge;
        bridge.runner->startManager();
        emit bridge.task(bytes(completeTask()));
        if (text.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(rowCount(), 2, 5000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(log.contains("Message will not be processed because Patch Operations are " + text), 5000);
    }
    if (!text.isEmpty())
        QCOMPARE(rowCount(), 0);
    // on XP an incomplete task gets its check text only
    if (version == "0x30") {
        log.mark();
        Bridge bridge;
        bridge.runner->startManager();
        emit bridge.task(QByteArray());
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Proto message has missing field: taskID."), 5000);
        QTest::qWait(50);
        QVERIFY(!log.contains("Windows XP"));
    }
}

void ManagerTest::taskBeforeStartWaits()
{
    FennLogTail log;
    Bridge bridge;
    // each line names the function and source line that wrote it
    QVERIFY(QRegularExpression("\\[FENN::FennManager::init-\\d+\\] STARTED to work\\.").match(log.text()).hasMatch());
    emit bridge.task(bytes(completeTask()));
    QTest::qWait(100);
    QCOMPARE(rowCount(), 0);
    bridge.runner->startManager();
    QTRY_COMPARE_WITH_TIMEOUT(rowCount(), 2, 5000);
}

void ManagerTest::syncStampsFreshIdentifiers()
{
    Bridge bridge;
    bridge.runner->startManager();
    emit bridge.missingScan();
    QTRY_COMPARE_WITH_TIMEOUT(bridge.syncs.size(), 2, 5000);
    QSet<QString> ids;
    for (const MsgFENNReply &r : qAsConst(bridge.syncs)) {
        QCOMPARE(QString::fromStdString(r.mdmtoken()), kToken);
        QCOMPARE(r.subdomain(), std::string("sub.example.localhost"));
        QCOMPARE(r.taskid().size(), size_t(38));
        QVERIFY(r.taskid() != r.executionid());
        ids << QString::fromStdString(r.taskid()) << QString::fromStdString(r.executionid());
        QVERIFY(!r.has_launcherid() && !r.has_launchtype() && !r.has_profileid());
    }
    QCOMPARE(ids.size(), 4);
    QCOMPARE(bridge.syncs[0].scanreply().scantype(), MISSING_OS_PATCH);
    QCOMPARE(bridge.syncs[1].scanreply().scantype(), INSTALLED_OS_PATCH);
}

void ManagerTest::discoveryRoundTripAndReservedId()
{
    FennLogTail log;
    Bridge bridge;
    bridge.runner->startManager();
    MsgFENN t = completeTask();
    t.clear_patchoperation();
    MsgScheduledProcedure *p = t.add_procedures();
    p->set_procedureid("proc");
    p->set_approvestatus(ALL);
    p->set_launchtype(RUNOVER);
    p->set_alerthandlerid("alert");
    emit bridge.task(bytes(t));
    QTRY_COMPARE_WITH_TIMEOUT(bridge.discoveries.size(), 1, 8000);
    QCOMPARE(QString::fromStdString(bridge.discoveries[0].mdmtoken()), kToken);
    QCOMPARE(bridge.discoveries[0].proceduretoresolve().procedureid(), std::string("proc"));

    // the reserved identifier never reaches the handler
    MsgFENNDiscoveryReply reserved;
    reserved.set_procedureid(FennManager::RESERVED_PROCEDURE_ID);
    emit bridge.discoveryReply(bytes(reserved));
    QTest::qWait(200);
    QCOMPARE(bridge.logs.size(), 1);

    MsgFENNDiscoveryReply reply;
    reply.set_procedureid("proc");
    emit bridge.discoveryReply(bytes(reply));
    QTRY_COMPARE_WITH_TIMEOUT(bridge.logs.size(), 3, 5000);
    QCOMPARE(bridge.logs[2].procedurereply().procedurestatus(), MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS);
    QCOMPARE(bridge.logs[2].subdomain(), std::string("sub.example.localhost"));

    // unreadable bytes still reach the handler, which finds nothing waiting
    emit bridge.discoveryReply(QByteArray("\xff\xff", 2));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("No procedure waits for a discovery reply"), 5000);
}

void ManagerTest::runnerMadeAnewLeavesOneSet()
{
    // Threads of the tests before may still be ending: what must hold is
    // that none of the threads running afterwards was made by the rounds.
    const QSet<int> before = processThreadIds();
    for (int round = 0; round < 3; ++round) {
        Bridge bridge;
        bridge.runner->startManager();
        emit bridge.missingScan();
        QTRY_COMPARE_WITH_TIMEOUT(bridge.syncs.size(), 2, 5000);
        emit bridge.task(bytes(completeTask()));
        QTRY_COMPARE_WITH_TIMEOUT(rowCount(), 2, 5000);
    }
    // every runner took its manager thread, handlers, schedulers and
    // plug-in instances with it
    QTRY_VERIFY2(before.contains(processThreadIds()), qPrintable(threadsMadeSince(before)));
}

// What one task may hold: a task over 16 MiB is refused unread, with one
// line; a task whose own id or a patch's id is over 4 KiB is refused, a
// procedure with an id over 4 KiB is refused and the others are taken, each
// with its line. Memory stays within a few times the task.
void ManagerTest::oversizedTasksAndIdentifiers_data()
{
    MessageBoundsCheck::addColumns();
    const int bound = MessageBounds::kMaxIdentifierBytes;
    const QString over = MessageBoundsCheck::identifierOver();
    // a patch operation: a row for it and one for its update
    QTest::newRow("update id at the bound") << "updateId" << bound << 0 << QString() << 2;
    QTest::newRow("update id over") << "updateId" << bound + 1 << 0
                                    << "Task refused: updateId" + over + ", taskID is task-1" << 0;
    QTest::newRow("task id over") << "taskId" << bound + 1 << 0 << "Task refused: taskId" + over << 0;
    // two procedures: a row each
    QTest::newRow("procedure id at the bound") << "procedureId" << bound << 0 << QString() << 2;
    QTest::newRow("procedure id over") << "procedureId" << bound + 1 << 0
                                       << "Procedure 2 refused: procedureId" + over << 1;
    MessageBoundsCheck::addTaskAtTheBound("procedureId", "Procedure 2 refused: procedureId", 1);
    MessageBoundsCheck::addTaskOverTheBound("procedureId");
}

void ManagerTest::oversizedTasksAndIdentifiers()
{
    QFETCH(QString, where);
    QFETCH(int, length);
    QFETCH(int, taskBytes);
    QFETCH(QString, line);
    QFETCH(int, rows);

    QByteArray data;
    {
        MsgFENN task = completeTask();
        std::string *text = nullptr;
        if (where == QLatin1String("updateId")) {
            text = task.mutable_patchoperation()->mutable_patchoperationdatalist(0)->mutable_updateid();
        } else if (where == QLatin1String("taskId")) {
            text = task.mutable_taskid();
        } else {
            task.clear_patchoperation();
            addProcedure(task, "P1", SCHEDULED);
            text = addProcedure(task, "P2", SCHEDULED)->mutable_procedureid();
        }
        MessageBoundsCheck::fill(task, text, length, taskBytes);
        if (QTest::currentTestFailed())
            return;
        data = bytes(task);
    }
    FennLogTail log;
    Bridge bridge;
    bridge.runner->startManager();
    MessageBoundsCheck::sendAndCheck(
        &data, [&bridge](const QByteArray &task) { emit bridge.task(task); }, [&log] { return log.text(); },
        &rowCount, QStringLiteral("Message parse SUCCESS."), line, rows, taskBytes);
}

// A discovery reply over the bounds is not read: the procedure that waits
// for it ends its resolving as failed at once, reported to the portal.
void ManagerTest::oversizedDiscoveryReplies_data()
{
    QTest::addColumn<int>("length");      // of the resolved update's id; 0: as long as replyBytes asks
    QTest::addColumn<int>("replyBytes");  // 0: as it comes
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("status");      // of the report after the one of the start

    const int bound = MessageBounds::kMaxIdentifierBytes;
    const int reply = MessageBounds::kMaxMessageBytes;
    QTest::newRow("update id at the bound") << bound << 0 << QString()
                                            << int(MsgScheduledProcedureReply::PROCEDURE_RESOLVE_SUCCESS);
    QTest::newRow("update id over")
        << bound + 1 << 0
        << QStringLiteral("Discovery reply refused: updateId is %1 bytes, over the bound of %2 bytes")
               .arg(bound + 1)
               .arg(bound)
        << int(MsgScheduledProcedureReply::PROCEDURE_RESOLVE_FAIL);
    QTest::newRow("reply over the bound")
        << 0 << reply + 1
        << QStringLiteral("Discovery reply of %1 bytes is over the bound of %2 bytes, it is not read.")
               .arg(reply + 1)
               .arg(reply)
        << int(MsgScheduledProcedureReply::PROCEDURE_RESOLVE_FAIL);
}

void ManagerTest::oversizedDiscoveryReplies()
{
    QFETCH(int, length);
    QFETCH(int, replyBytes);
    QFETCH(QString, line);
    QFETCH(int, status);

    FennLogTail log;
    Bridge bridge;
    bridge.runner->startManager();
    MsgFENN task = completeTask();
    task.clear_patchoperation();
    addProcedure(task, "proc", RUNOVER);
    emit bridge.task(bytes(task));
    QTRY_COMPARE_WITH_TIMEOUT(bridge.discoveries.size(), 1, 8000);
    QCOMPARE(bridge.logs.size(), 1);

    QByteArray data;
    {
        MsgFENNDiscoveryReply reply;
        reply.set_procedureid("proc");
        // not installable: the run ends right after resolving
        MsgPatchOperationData *entry = reply.add_patchoperationdatalist();
        entry->set_patchtype(OS_PATCH);
        entry->set_patchoperationtype(MsgPatchOperationData::PATCH_UNINSTALL);
        MessageBoundsCheck::fill(reply, entry->mutable_updateid(), length, replyBytes);
        if (QTest::currentTestFailed())
            return;
        data = bytes(reply);
    }
    emit bridge.discoveryReply(data);
    data.clear();
    QTRY_VERIFY_WITH_TIMEOUT(bridge.logs.size() >= 2, 5000);
    QCOMPARE(int(bridge.logs[1].procedurereply().procedurestatus()), status);
    if (!line.isEmpty())
        QVERIFY2(log.contains(line), qPrintable(line));
    QVERIFY(log.text().size() < 64 * 1024);
}

// Another process holds "fenn.db" past the busy time-out (short here) as a
// task comes, and another one just as the bridge stops the manager
// normally; the file is given back as the stop begins. By the time stop()
// returns, the manager has handed the failure reports of both on to the
// bridge, in the order the tasks came, stamped as every report is, with
// each task's ids and the reason; nothing of them is stored, then or after.
void ManagerTest::taskWaitingAtAStopIsReportedToTheBridge()
{
    FennLogTail log;
    Bridge bridge;
    bridge.runner->startManager();
    // the handlers are on this thread, as in the bridge
    bridge.runner->getManager()->operationHandler()->setRetryDelay(20);
    QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
    HeldSqliteFile other(appFile("fenn.db"));
    QVERIFY(other.hold(HeldSqliteFile::Lock::Write));
    emit bridge.task(bytes(completeTask()));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("could not be stored; the step is tried again"), 5000);
    QVERIFY(bridge.logs.isEmpty());

    MsgFENN second = completeTask();
    second.set_taskid("task-2");
    emit bridge.task(bytes(second)); // still on its way to the handler
    other.release(); // a step run once more now would store its task
    bridge.runner->stop();
    QCOMPARE(rowCount(), 0);
    QCoreApplication::sendPostedEvents(&bridge, QEvent::MetaCall); // what the manager handed on
    QCOMPARE(bridge.logs.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const MsgFENNReply &report = bridge.logs.at(i);
        QCOMPARE(report.taskid(), std::string(i == 0 ? "task-1" : "task-2"));
        QCOMPARE(report.launcherid(), 3u);
        QVERIFY(!report.executionid().empty());
        QCOMPARE(QString::fromStdString(report.mdmtoken()), kToken);
        QCOMPARE(report.patchoperationreply().updateid(), std::string("u1"));
        QCOMPARE(report.patchoperationreply().patchoperationstatus(),
                 MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL);
        QVERIFY(
            QString::fromStdString(report.patchoperationreply().patchoperationresult()).contains("database is locked"));
    }
    QTest::qWait(100); // five pauses of a try
    QCOMPARE(rowCount(), 0);
    QCOMPARE(bridge.logs.size(), 2);
}

void ManagerTest::aNormalStopInstallsNothingTwice_data()
{
    QTest::addColumn<QString>("moment");
    QTest::addColumn<bool>("deleted"); // the runner deleted by its owner, not stop()
    const QStringList moments({"armed", "its start waits for the file", "installing", "the installer replied",
                               "its replies wait for the file", "results stored, reports on their way", "ended"});
    for (const bool deleted : {false, true}) {
        for (const QString &moment : moments)
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(moment, deleted ? "runner deleted" : "stop()")))
                << moment << deleted;
    }
}

// A patch operation (updates u1 and u2) meets the bridge's normal stop (the
// runner's stop(), or its delete) at a moment of its run: armed; its start
// waiting for "fenn.db", held by another process past the busy time-out;
// the installer under way (the stop waits for it to end); the installer's
// replies come but not yet taken in; its replies waiting for the held
// file; its results stored with the reports on their way to the bridge; the
// run ended. Then the manager starts again and runs what is due. What must
// hold, whatever the moment:
// - nothing is installed twice, but where a result was never stored (the
//   file still held at the stop): that run is installed again after the
//   start, as after a crash;
// - each execution that the bridge heard of gets one final report of each
//   update, no more: a result that could not be stored is reported at the
//   stop, as the installer gave it, with the reason; the run made again
//   after the start is reported under an execution of its own;
// - the run ends stored as the installer replied.
void ManagerTest::aNormalStopInstallsNothingTwice()
{
    QFETCH(QString, moment);
    QFETCH(bool, deleted);
    QTemporaryDir folder;
    const QString starts = QDir(folder.path()).filePath("installer-starts");
    const QString release = QDir(folder.path()).filePath("the-install-may-end");
    const QString ends = QDir(folder.path()).filePath("installer-ends");
    QVERIFY(writeFile(appFile("fakepatch-200.json"),
                      QJsonDocument(QJsonObject{{"startsFile", starts}, {"holdUntil", release}, {"endsFile", ends}})
                          .toJson()));
    MsgFENN task = completeTask();
    task.set_taskid("stop-t");
    MsgScheduledPatchOperation *operation = task.mutable_patchoperation();
    operation->set_launchtype(RUNOVER);
    operation->clear_patchoperationschedule();
    *operation->add_patchoperationdatalist() = operation->patchoperationdatalist(0);
    operation->mutable_patchoperationdatalist(1)->set_updateid("u2");
    FennLogTail log;
    std::unique_ptr<HeldSqliteFile> other;
    auto holdTheFile = [&other] {
        QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
        other = std::make_unique<HeldSqliteFile>(appFile("fenn.db"));
        QVERIFY(other->hold(HeldSqliteFile::Lock::Write));
    };
    QList<MsgFENNReply> heard;
    {
        Bridge bridge;
        bridge.runner->startManager();
        // the handler is on this thread, as in the bridge
        PatchOperationHandler *handler = bridge.runner->getManager()->operationHandler();
        handler->setRetryDelay(20);
        const bool startedHere = moment == "armed" || moment == "its start waits for the file";
        handler->setDueJobDelay(startedHere ? 3600 * 1000 : 10);
        emit bridge.task(bytes(task));
        std::thread letTheInstallEnd;
        if (startedHere) {
            QTRY_COMPARE(rowStates(), QStringList({"SCHEDULED", "IN_QUEUE", "IN_QUEUE"}));
            if (moment == "its start waits for the file") {
                holdTheFile();
                log.mark();
                handler->slotSchedulerTimeout();
                QVERIFY(log.contains("The job to start (taskID stop-t) could not be"));
            }
        } else {
            QTRY_COMPARE(fileLines(starts), QStringList({"u1,u2"})); // the install is under way
            if (moment == "installing") {
                // it ends once the stop waits for it
                letTheInstallEnd = std::thread([&log, release] {
                    for (int waited = 0; waited < 10000 && !log.contains("ends its install first"); waited += 5)
                        QThread::msleep(5);
                    writeFile(release, "now");
                });
            } else {
                QVERIFY(writeFile(release, "now"));
                // the replies are on their way: none is taken in here
                for (int waited = 0; waited < 10000 && fileLines(ends).isEmpty(); waited += 5)
                    QThread::msleep(5);
                QCOMPARE(fileLines(ends).size(), 1);
                if (moment == "its replies wait for the file") {
                    holdTheFile();
                    log.mark();
                    QTRY_VERIFY(log.contains("could not be stored; the step is tried again"));
                    QVERIFY(bridge.logs.isEmpty());
                }
                if (moment == "results stored, reports on their way") {
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
                    QCOMPARE(rowStates(), QStringList({"FINISHED_SUCCESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS"}));
                }
                if (moment == "ended")
                    QTRY_COMPARE(bridge.logs.size(), 2);
            }
        }
        if (deleted)
            bridge.runner.reset();
        else
            bridge.runner->stop();
        if (letTheInstallEnd.joinable())
            letTheInstallEnd.join();
        other.reset(); // free again once the stop is over
        QCoreApplication::sendPostedEvents(&bridge, QEvent::MetaCall); // what the manager handed on
        heard = bridge.logs;
    }

    // the start: what is due runs now
    QVERIFY(writeFile(appFile("fakepatch-200.json"), QJsonDocument(QJsonObject{{"startsFile", starts}}).toJson()));
    {
        Bridge bridge;
        bridge.runner->startManager();
        PatchOperationHandler *handler = bridge.runner->getManager()->operationHandler();
        handler->setRetryDelay(20);
        handler->setDueJobDelay(10);
        handler->slotSchedulerTimeout(); // the job the start-up armed, if any
        QTRY_VERIFY(handler->settled()
                    && rowStates() == QStringList({"FINISHED_SUCCESS", "FINISHED_SUCCESS", "FINISHED_SUCCESS"}));
        bridge.runner->stop();
        QCoreApplication::sendPostedEvents(&bridge, QEvent::MetaCall);
        heard += bridge.logs;
    }

    const bool never = moment == "its replies wait for the file"; // its results never stored
    QCOMPARE(fileLines(starts), never ? QStringList({"u1,u2", "u1,u2"}) : QStringList({"u1,u2"}));
    QStringList executions; // in the order the bridge heard of them
    QMap<QString, QStringList> finals;
    for (const MsgFENNReply &r : qAsConst(heard)) {
        const QString execution = QString::fromStdString(r.executionid());
        QVERIFY(!execution.isEmpty());
        QCOMPARE(r.taskid(), std::string("stop-t"));
        if (!executions.contains(execution))
            executions << execution;
        const MsgScheduledPatchOperationReply &update = r.patchoperationreply();
        // the installer gave every update as installed
        QCOMPARE(update.patchoperationstatus(), MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS);
        finals[execution] << QString::fromStdString(update.updateid());
        const bool atTheStop = never && execution == executions.first();
        QVERIFY2(QString::fromStdString(update.patchoperationresult()).contains("database is locked") == atTheStop,
                 update.patchoperationresult().c_str());
    }
    QCOMPARE(executions.size(), never ? 2 : 1);
    for (const QString &execution : qAsConst(executions))
        QCOMPARE(finals.value(execution), QStringList({"u1", "u2"}));
}

QTEST_GUILESS_MAIN(ManagerTest)
#include "fennmanagertest.moc"
