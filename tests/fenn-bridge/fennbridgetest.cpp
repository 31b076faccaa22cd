// The patch bridge against a fake agent service, with the real patch
// manager: ten retries then the end, READY_FOR_WORK after a connection,
// reboot requests, the portal URLs, no device token in its log, and every
// way the bridge or its manager's runner ends reporting a task still
// waiting for the database file.

#include "fakebridgeservice.h"
#include "fakeportal.h"
#include "fenn.pb.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennadapter.h"
#include "fennipcmessages.h"
#include "fennmanager.h"
#include "fennmanagerrunner.h"
#include "fennmessagehandler.h"
#include "heldsqlitefile.h"
#include "networkqueue.h"
#include "patchmanagementtransport.h"
#include "patchoperationhandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <memory>
#include <utility>

namespace {
const char Token[] = "device-token-7f3a9c";

QByteArray logText()
{
    QFile file(QDir(QCoreApplication::applicationDirPath()).filePath("fennlogs/FennAdapter.log"));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// A patch task due at once, with one update.
QByteArray heldTask(const char *id = "held-task")
{
    FENNProtoMessage::MsgFENN task;
    task.set_taskid(id);
    task.set_tasktype(FENNProtoMessage::MsgFENN::TASK_DEPLOY);
    task.set_launcherid(21);
    FENNProtoMessage::MsgScheduledPatchOperation *operation = task.mutable_patchoperation();
    operation->set_launchtype(FENNProtoMessage::RUNOVER);
    FENNProtoMessage::MsgPatchOperationData *update = operation->add_patchoperationdatalist();
    update->set_updateid("h1");
    update->set_patchtype(FENNProtoMessage::OS_PATCH);
    update->set_patchoperationtype(FENNProtoMessage::MsgPatchOperationData::PATCH_INSTALL);
    return QByteArray::fromStdString(task.SerializeAsString());
}

// Each report as "<task> <update> <launcher>: <what it says>", where a
// failure naming the held file reads "failed, database is locked" and one
// of a task that came after the stop "failed, came after".
QStringList reportsOf(const QList<QByteArray> &bodies)
{
    QStringList reports;
    for (const QByteArray &body : bodies) {
        FENNProtoMessage::MsgFENNReply reply;
        if (!reply.ParseFromArray(body.constData(), body.size())) {
            reports << QStringLiteral("a report that does not parse");
            continue;
        }
        const auto &operation = reply.patchoperationreply();
        const QString result = QString::fromStdString(operation.patchoperationresult());
        QString said = QStringLiteral("status %1, \"%2\"").arg(int(operation.patchoperationstatus())).arg(result);
        if (operation.patchoperationstatus()
            == FENNProtoMessage::MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL) {
            for (const QString &reason : {QStringLiteral("database is locked"), QStringLiteral("came after")}) {
                if (result.contains(reason))
                    said = QStringLiteral("failed, ") + reason;
            }
        }
        if (reply.executionid().empty())
            said = QStringLiteral("no execution id");
        reports << QStringLiteral("%1 %2 %3: %4")
                       .arg(QString::fromStdString(reply.taskid()), QString::fromStdString(operation.updateid()))
                       .arg(reply.launcherid())
                       .arg(said);
    }
    return reports;
}

const QStringList kHeldTaskFailed{QStringLiteral("held-task h1 21: failed, database is locked")};
} // namespace

class FennBridgeTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void portalHost_data();
    void portalHost();
    void wrongArgumentCount();
    void maskedDiscoveryRequest();
    void handlerRelaysTasks();
    void givesUpAfterTenRefusals();
    void anEndBeforeAnyConnection_data();
    void anEndBeforeAnyConnection();
    void connectsAndRelays();
    void taskWaitingAtTheEndIsReportedBeforeIt_data();
    void taskWaitingAtTheEndIsReportedBeforeIt();
    void nothingStartsAfterTheStop();
    void runnerEndReportsTheTaskWaiting_data();
    void runnerEndReportsTheTaskWaiting();
    void runnerNeverStartedEndsAtOnce();
    void keptReportsGoOutWithTheToken();

signals:
    void taskToManager(QByteArray task);
};

void FennBridgeTest::initTestCase()
{
    QDir(QDir(QCoreApplication::applicationDirPath()).filePath("fennlogs")).removeRecursively();
}

void FennBridgeTest::portalHost_data()
{
    QTest::addColumn<QString>("subdomain");
    QTest::addColumn<QString>("host");
    QTest::newRow("three labels") << "x.y.z" << "plugins.y.z";
    QTest::newRow("no dot") << "localhost" << "localhost";
    QTest::newRow("leading dot") << ".b" << "plugins.b";
}

void FennBridgeTest::portalHost()
{
    QFETCH(QString, subdomain);
    QFETCH(QString, host);
    QCOMPARE(FENN::FennAdapter::portalHost(subdomain), host);
}

void FennBridgeTest::wrongArgumentCount()
{
    QProcess fenn;
    fenn.start(QStringLiteral(AGENT_BIN_DIR "/fenn"), {"a", "b"});
    QVERIFY(fenn.waitForFinished(10000));
    QCOMPARE(fenn.exitCode(), 0);
    QCOMPARE(fenn.readAllStandardError(), QByteArray("Invalid parameter number\n"));
}

void FennBridgeTest::maskedDiscoveryRequest()
{
    FENNProtoMessage::MsgFENNDiscoveryRequest request;
    request.set_mdmtoken(Token);
    const QString text = FENN::FennAdapter::maskedDiscoveryText(
        QByteArray::fromStdString(request.SerializePartialAsString()));
    QVERIFY(text.contains("***"));
    QVERIFY(!text.contains(Token));
}

void FennBridgeTest::handlerRelaysTasks()
{
    FENN::MessageHandler handler;
    QSignalSpy tasks(&handler, &FENN::MessageHandler::signalSendFennMessage);
    QSignalSpy kill(&handler, &FENN::MessageHandler::signalKillFenn);
    FennIpc::IpcMessage task = FennIpc::command(std::string("\x0a\x00task", 6));
    handler.processMessage(&task);
    FennIpc::IpcMessage bare;
    bare.set_type(FennIpc::FENN_COMMAND);
    bare.set_direction(FennIpc::RESPONSE);
    handler.processMessage(&bare);
    FennIpc::IpcMessage exit = FennIpc::exitRequest();
    handler.processMessage(&exit);
    QCOMPARE(tasks.size(), 2);
    QCOMPARE(tasks.at(0).at(0).toByteArray(), QByteArray("\x0a\x00task", 6));
    QCOMPARE(tasks.at(1).at(0).toByteArray(), QByteArray());
    QCOMPARE(kill.size(), 1);
}

void FennBridgeTest::givesUpAfterTenRefusals()
{
    qputenv("AGENT_IPC_PORT", QByteArray::number(freePort()));
    FENN::FennAdapter adapter(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), Token, "localhost");
    adapter.setRetryInterval(10);
    adapter.start();
    QTRY_COMPARE(adapter.retryCount(), 10);
    QTRY_VERIFY(logText().contains("connection could not be established. application is closing..."));
    const QByteArray log = logText();
    for (int i = 1; i <= 10; ++i)
        QVERIFY(log.contains("Try to connect :  " + QByteArray::number(i)));
    QCOMPARE(adapter.runner(), nullptr);
    qunsetenv("AGENT_IPC_PORT");
}

void FennBridgeTest::anEndBeforeAnyConnection_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("ten refusals: given up") << "refused" << int(FENN::FennAdapter::ExitNotStarted);
    QTest::newRow("SIGTERM while it retries (a stop)") << "SIGTERM" << 0;
}

// The bridge has never reached the service: giving up after its retries
// ends it with an error, said in an ERROR line of its log, and the exit code
// of the event loop its program returns. A stop meanwhile is a normal end.
void FennBridgeTest::anEndBeforeAnyConnection()
{
    QFETCH(QString, end);
    QFETCH(int, exitCode);
    qputenv("AGENT_IPC_PORT", QByteArray::number(freePort()));
    const int logFrom = logText().size();
    FENN::FennAdapter adapter(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), Token, "localhost");
    adapter.setRetryInterval(end == QLatin1String("refused") ? 10 : 10000);
    adapter.start();
    if (end == QLatin1String("SIGTERM"))
        QTimer::singleShot(50, &adapter, [] { ::raise(SIGTERM); });
    // as its program runs it; a case that does not end fails with -1
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, qApp, [] { QCoreApplication::exit(-1); });
    limit.start(20000);
    QCOMPARE(QCoreApplication::exec(), exitCode);
    QByteArrayList lines;
    for (const QByteArray &line : logText().mid(logFrom).split('\n')) {
        if (line.contains("connection could not be established. application is closing..."))
            lines << line;
    }
    if (exitCode == 0) {
        QCOMPARE(lines, QByteArrayList());
    } else {
        QCOMPARE(adapter.retryCount(), 10);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith("[ERROR]"), lines.first().constData());
    }
    qunsetenv("AGENT_IPC_PORT");
}

void FennBridgeTest::connectsAndRelays()
{
    const quint16 port = freePort();
    qputenv("AGENT_IPC_PORT", QByteArray::number(port));
    FENN::FennAdapter adapter(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), Token, "x.y.z");
    adapter.setRetryInterval(20);
    adapter.start();
    QTest::qWait(70);
    FakeBridgeService service;
    QVERIFY(service.listen(port));
    QTRY_VERIFY_WITH_TIMEOUT(!service.frames.isEmpty(), 10000);
    QVERIFY(adapter.retryCount() >= 1 && adapter.retryCount() < 10);
    QCOMPARE(service.frames.first().first, 110);
    QCOMPARE(service.frames.first().second.toHex(' '), QByteArray("08 04 10 01 1a 04 1a 02 08 02"));
    QVERIFY(adapter.runner());
    QVERIFY(adapter.transport());
    QCOMPARE(adapter.transport()->syncQueue().url().toString(), QStringLiteral("https://plugins.y.z/patch/sync"));
    QCOMPARE(adapter.transport()->logQueue().url().toString(), QStringLiteral("https://plugins.y.z/patches/log"));

    // FENN_EXIT changes nothing; a message of another type is only logged.
    service.frames.clear();
    QVERIFY(service.send(110, FennIpc::exitRequest().SerializeAsString()));
    FennIpc::IpcMessage pylo = FennIpc::readyForWork();
    QVERIFY(service.send(110, pylo.SerializeAsString()));
    QTRY_VERIFY(logText().contains("But different than FENN Command"));
    QCOMPARE(service.frames.size(), 0);

    // A reboot request; settings that do not parse send nothing.
    FENNProtoMessage::RebootSettings settings;
    settings.set_timeout(300);
    settings.set_reason("patches installed");
    settings.set_action(FENNProtoMessage::RebootSettings_Action_WARN_ABOUT_REBOOT);
    adapter.slotRebootCommandReady(QByteArray::fromStdString(settings.SerializeAsString()));
    adapter.slotRebootCommandReady(QByteArray("\xff\x01", 2));
    QTRY_COMPARE(service.frames.size(), 1);
    QTest::qWait(50);
    QCOMPARE(service.frames.size(), 1);
    const FennIpc::IpcMessage reboot = service.messages<FennIpc::IpcMessage>().first();
    QCOMPARE(int(reboot.type()), 4);
    QCOMPARE(int(reboot.query().pylocommand().pyloactiontype()), 1);
    QCOMPARE(reboot.query().pylocommand().rebootcommand().timeout(), 300u);
    QCOMPARE(int(reboot.query().pylocommand().rebootcommand().action()), 2);

    // A discovery request is queued for the portal; its log copy is masked.
    FENNProtoMessage::MsgFENNDiscoveryRequest request;
    request.set_mdmtoken(Token);
    adapter.slotDiscoveryServiceRequestReady(QByteArray::fromStdString(request.SerializePartialAsString()));
    QCOMPARE(adapter.transport()->discoveryQueue().size(), 1);
    adapter.transport()->discoveryQueue().clear();

    QVERIFY(!logText().contains(Token));
    qunsetenv("AGENT_IPC_PORT");
}

void FennBridgeTest::taskWaitingAtTheEndIsReportedBeforeIt_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("the service closes the connection") << "closed";
    QTest::newRow("SIGTERM (a service manager's stop)") << "SIGTERM";
    QTest::newRow("SIGINT") << "SIGINT";
    QTest::newRow("a reconnect, then the service closes the connection") << "reconnect";
}

// Another process holds "fenn.db" as a patch task comes; the bridge then
// ends before the file frees. However it ends, the manager stops normally:
// the task, never stored, is reported failed once with its ids and the
// reason, and the portal has that report when the bridge ends. A reconnect
// on the way keeps the manager and its waiting task. A signal during the
// stop ends nothing under it, and a task that reaches the bridge meanwhile
// (where the connection is still open) is reported failed before the end.
void FennBridgeTest::taskWaitingAtTheEndIsReportedBeforeIt()
{
    QFETCH(QString, end);
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer accepted;
    accepted.body = "OK";
    // the first report's answer comes late: the stop goes on meanwhile
    FakePortal::Answer late = accepted;
    late.delayMs = 500;
    portal.queueAnswers("/patches/log", {late});
    portal.setAnswer("*", accepted);
    qputenv("AGENT_PORTAL_URL", portal.baseUrl().toUtf8());
    const quint16 port = freePort();
    qputenv("AGENT_IPC_PORT", QByteArray::number(port));
    FakeBridgeService service;
    QVERIFY(service.listen(port));

    FENN::FennAdapter adapter(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), Token, "x.y.z");
    adapter.setRetryInterval(20);
    adapter.setUploadDelayUnit(20);
    QList<FakePortal::Request> heardAtTheEnd;
    int ends = 0;
    connect(&adapter, &FENN::FennAdapter::signalStopped, this, [&] {
        heardAtTheEnd = portal.requests();
        ++ends;
    });
    adapter.start();
    QTRY_VERIFY_WITH_TIMEOUT(!service.frames.isEmpty(), 10000); // ready for work: the manager runs
    FENN::FennManagerRunner *runner = adapter.runner();
    // its handler is on this thread, as in the bridge
    const auto handler = [runner] { return runner->getManager()->operationHandler(); };
    QTRY_VERIFY_WITH_TIMEOUT(handler()->settled(), 10000); // the start-up clean-up is stored
    QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
    HeldSqliteFile other(QDir(folder.path()).filePath("fenn.db"));
    QVERIFY(other.hold(HeldSqliteFile::Lock::Write));

    const auto send = [&service](const QByteArray &task) {
        return service.send(110, FennIpc::command(task.toStdString()).SerializeAsString());
    };
    QVERIFY(send(heldTask()));
    QTRY_VERIFY_WITH_TIMEOUT(!handler()->settled(), 10000); // its filing waits for the file
    QVERIFY(portal.requests().isEmpty());

    if (end == QLatin1String("reconnect")) {
        // what the client's sigConnected reaches at a reconnect: the bridge
        // says again that it is ready; the same manager goes on, its task
        // still waiting
        service.frames.clear();
        adapter.slIpcConected();
        QTRY_COMPARE(service.frames.size(), 1);
        QCOMPARE(service.frames.first().second.toHex(' '), QByteArray("08 04 10 01 1a 04 1a 02 08 02"));
        QCOMPARE(adapter.runner(), runner);
        QVERIFY(!handler()->settled());
        QVERIFY(portal.requests().isEmpty());
    }

    const bool signalled = end == QLatin1String("SIGTERM") || end == QLatin1String("SIGINT");
    const int quitSignal = end == QLatin1String("SIGINT") ? SIGINT : SIGTERM;
    bool duringTheStop = false;
    connect(&portal, &FakePortal::requestReceived, this, [&] {
        // the stop has begun: its first report is here
        if (std::exchange(duringTheStop, true))
            return;
        if (signalled)
            QVERIFY(send(heldTask("during-the-stop")));
        QCOMPARE(::raise(quitSignal), 0);
    });
    if (signalled)
        QCOMPARE(::raise(quitSignal), 0);
    else
        service.closeClient();
    QTRY_COMPARE_WITH_TIMEOUT(ends, 1, 10000);
    QVERIFY(duringTheStop);
    QList<QByteArray> bodies;
    for (const FakePortal::Request &request : qAsConst(heardAtTheEnd)) {
        QCOMPARE(request.path, QByteArray("/patches/log"));
        bodies << request.body;
    }
    QStringList expected = kHeldTaskFailed;
    if (signalled)
        expected << QStringLiteral("during-the-stop h1 21: failed, came after");
    QCOMPARE(reportsOf(bodies), expected);
    // the second signal's call, if it ran, has run by now: one end
    QCoreApplication::processEvents();
    QCOMPARE(ends, 1);
    other.release();
    qunsetenv("AGENT_IPC_PORT");
    qunsetenv("AGENT_PORTAL_URL");
    qunsetenv("AGENT_APP_DIR");
}

// SIGTERM while the service still refuses: the bridge ends at once. After
// that, a refusal (a retry already under way, or a send that failed) tries
// nothing again, and a connection starts no manager and says nothing; each
// is checked on its own.
void FennBridgeTest::nothingStartsAfterTheStop()
{
    qputenv("AGENT_IPC_PORT", QByteArray::number(freePort()));
    FENN::FennAdapter adapter(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), Token, "localhost");
    adapter.setRetryInterval(10);
    QSignalSpy stopped(&adapter, &FENN::FennAdapter::signalStopped);
    adapter.start();
    QTRY_VERIFY(adapter.retryCount() >= 1);
    QCOMPARE(::raise(SIGTERM), 0);
    QTRY_COMPARE(stopped.size(), 1);
    const int retries = adapter.retryCount();
    adapter.slConnectionError(0, QStringLiteral("Connection refused"));
    QCOMPARE(adapter.retryCount(), retries);
    adapter.slIpcConected();
    QCOMPARE(adapter.runner(), nullptr);
    QCOMPARE(adapter.retryCount(), retries); // no send failed into a retry
    QCOMPARE(stopped.size(), 1);
    qunsetenv("AGENT_IPC_PORT");
}

void FennBridgeTest::runnerEndReportsTheTaskWaiting_data()
{
    QTest::addColumn<bool>("stoppedFirst");
    QTest::newRow("destroyed without stop()") << false;
    QTest::newRow("stopped, then destroyed") << true;
}

// The runner the bridge holds, ended while a task waits for the held file:
// its destructor goes through the normal stop, and a stop before it is not
// repeated. The task is reported once, with its ids and the reason, and
// the report has reached the bridge's side when the runner is gone.
void FennBridgeTest::runnerEndReportsTheTaskWaiting()
{
    QFETCH(bool, stoppedFirst);
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    auto runner = std::make_unique<FENN::FennManagerRunner>();
    runner->init(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), Token, "x.y.z");
    const FENN::FennManager *manager = runner->getManager();
    QObject bridge; // the receiving side, on this thread as in the bridge
    QList<QByteArray> bodies;
    connect(manager, &FENN::FennManager::signalLogCollectorServiceMessageReady, &bridge,
            [&bodies](const QByteArray &body) { bodies << body; });
    connect(this, SIGNAL(taskToManager(QByteArray)), manager, SLOT(slotReceiveFromPYLO(QByteArray)));
    runner->startManager();
    FENN::PatchOperationHandler *handler = manager->operationHandler();
    QTRY_VERIFY_WITH_TIMEOUT(handler->settled(), 10000);
    QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
    HeldSqliteFile other(QDir(folder.path()).filePath("fenn.db"));
    QVERIFY(other.hold(HeldSqliteFile::Lock::Write));
    emit taskToManager(heldTask());
    QTRY_VERIFY_WITH_TIMEOUT(!handler->settled(), 10000);
    QVERIFY(bodies.isEmpty());

    if (stoppedFirst)
        runner->stop();
    runner.reset();
    // what the manager handed on before its thread ended: nothing else is
    // due, its thread and handlers are gone
    QCoreApplication::sendPostedEvents(&bridge, QEvent::MetaCall);
    QCOMPARE(reportsOf(bodies), kHeldTaskFailed);
    disconnect(this, SIGNAL(taskToManager(QByteArray)), nullptr, nullptr);
    qunsetenv("AGENT_APP_DIR");
}

// A runner that never made its manager, or never started its thread, stops
// and goes at once (a catch-up with a thread that never ran would wait for
// ever): each life runs on a thread of its own, which ends, and the manager
// and its handlers made by init() are gone with the runner.
void FennBridgeTest::runnerNeverStartedEndsAtOnce()
{
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    struct Life
    {
        bool init = false;
        bool stop = false;
    };
    for (const Life life : {Life{false, true}, Life{true, true}, Life{true, false}}) {
        QPointer<const FENN::FennManager> manager;
        QPointer<FENN::PatchOperationHandler> handler;
        bool made = false;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            FENN::FennManagerRunner runner;
            if (life.init) {
                runner.init(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), Token, "x.y.z");
                manager = runner.getManager();
                handler = manager->operationHandler();
                made = manager && handler;
            }
            if (life.stop)
                runner.stop();
        }));
        thread->start();
        // the runner's life has ended: its stop and its destructor returned
        // (a life that waits for ever is left behind, not joined)
        const bool ended = QTest::qWaitFor([&thread] { return thread->isFinished(); }, 20000);
        if (!ended)
            thread.release();
        QVERIFY2(ended, "the runner's stop or its destructor waits for ever");
        // the manager and handler that init() made (and only then, are
        // they set) are gone with the runner
        QCOMPARE(made, life.init);
        if (life.init) {
            QVERIFY(!manager);
            QVERIFY(!handler);
        }
    }
    qunsetenv("AGENT_APP_DIR");
}

// The reports the portal had not taken when the bridge last ended are kept
// without the device's token and posted at the start, first, with it. A
// report held now is kept without it too; dropped after the portal's server
// errors, it is named by its run in the error line, and the file is left
// holding nothing.
void FennBridgeTest::keptReportsGoOutWithTheToken()
{
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    const QString path = QDir(folder.path()).filePath("fennreports.queue");
    const auto reportOf = [](const char *task, const char *token) {
        FENNProtoMessage::MsgFENNReply report;
        report.set_taskid(task);
        report.set_executionid(std::string(task) + "-run");
        if (token)
            report.set_mdmtoken(token);
        return QByteArray::fromStdString(report.SerializeAsString());
    };
    const auto keptFile = [&path] {
        QFile kept(path);
        return kept.open(QIODevice::ReadOnly) ? kept.readAll() : QByteArray("unread");
    };
    {
        // what a bridge left: a report as the file keeps it
        NetworkQueue left;
        left.setDelayUnit(60000);
        left.setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/patches/log").arg(freePort())));
        const auto same = [](const QByteArray &body) { return body; };
        left.keepIn(path, same, same);
        left.enqueue(reportOf("kept-task", nullptr));
    }
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer accepted;
    accepted.body = "OK";
    FakePortal::Answer unavailable;
    unavailable.status = 503;
    portal.queueAnswers("/patches/log", {accepted, unavailable});
    qputenv("AGENT_PORTAL_URL", portal.baseUrl().toUtf8());
    const quint16 port = freePort();
    qputenv("AGENT_IPC_PORT", QByteArray::number(port));
    FakeBridgeService service;
    QVERIFY(service.listen(port));
    FENN::FennAdapter adapter(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), Token, "x.y.z");
    adapter.setRetryInterval(20);
    adapter.setUploadDelayUnit(1);
    adapter.start();
    QTRY_VERIFY_WITH_TIMEOUT(!portal.requestsTo("/patches/log").isEmpty(), 10000);
    FENNProtoMessage::MsgFENNReply posted;
    const QByteArray body = portal.requestsTo("/patches/log").first().body;
    QVERIFY(posted.ParseFromArray(body.constData(), body.size()));
    QCOMPARE(posted.taskid(), std::string("kept-task"));
    QCOMPARE(posted.mdmtoken(), std::string(Token));

    QTRY_VERIFY(!adapter.transport()->logQueue().isBusy());
    adapter.slotLogCollectorServiceMessageReady(reportOf("held-task", Token));
    const QByteArray file = keptFile();
    QVERIFY(file.contains("held-task"));
    QVERIFY(!file.contains(Token));
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains("what it had not taken is dropped, 1 message(s): task held-task, "
                                                "execution held-task-run (1)"),
                             20000);
    QVERIFY(!keptFile().contains("held-task"));
    QTRY_VERIFY_WITH_TIMEOUT(adapter.runner()->getManager()->operationHandler()->settled(), 10000);
    qunsetenv("AGENT_IPC_PORT");
    qunsetenv("AGENT_PORTAL_URL");
    qunsetenv("AGENT_APP_DIR");
}

QTEST_GUILESS_MAIN(FennBridgeTest)
#include "fennbridgetest.moc"
