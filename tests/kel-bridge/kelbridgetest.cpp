// The package bridge against a fake agent service, with the real package
// manager: retries while refused, READY_FOR_WORK, the log lines of the
// commands it receives, reboot requests, the end on a closed connection, and
// every way the bridge ends going through the manager's normal stop.

#include "bridgelock.h"
#include "fakebridgeservice.h"
#include "fakeportal.h"
#include "heldsqlitefile.h"
#include "kel.pb.h"
#include "kel_msgtypes.pb.h"
#include "keladapter.h"
#include "kelipcmessages.h"
#include "kelmanager.h"
#include "kelmanagerrunner.h"
#include "keloperationhandler.h"

#include <QAbstractSocket>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

class KelBridgeTest : public QObject
{
    Q_OBJECT
private slots:
    void portalBaseUrl_data();
    void portalBaseUrl();
    void wrongArgumentCount();
    void bridge();
    void everyEndReportsTheTasksStillWaiting_data();
    void everyEndReportsTheTasksStillWaiting();
    void aTaskHandedOnInTheLastPassIsReported();
    void aStopWhileItWaitsForTheLockOpensNothing();
    void anEndBeforeAnyConnection_data();
    void anEndBeforeAnyConnection();
    void cleanup();
};

// A bridge that ended called QCoreApplication::exit(); in its program the
// loop then returns. No loop runs here, so it is run once and ended: the
// next case starts as a fresh program would (a loop told to exit before it
// starts returns at once, and a stop's wait with it).
void KelBridgeTest::cleanup()
{
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

void KelBridgeTest::portalBaseUrl_data()
{
    QTest::addColumn<QString>("subdomain");
    QTest::addColumn<QByteArray>("portalUrl"); // AGENT_PORTAL_URL, empty: unset
    QTest::addColumn<QString>("url");
    QTest::newRow("three labels") << "x.y.z" << QByteArray() << "https://plugins.y.z";
    QTest::newRow("no dot") << "localhost" << QByteArray() << "https://localhost";
    QTest::newRow("leading dot") << ".b" << QByteArray() << "https://plugins.b";
    QTest::newRow("loopback portal") << "x.y.z" << QByteArray("https://127.0.0.1:8443")
                                     << "https://127.0.0.1:8443";
    QTest::newRow("trailing slash dropped") << "x.y.z" << QByteArray("https://127.0.0.1:8443/")
                                            << "https://127.0.0.1:8443";
}

void KelBridgeTest::portalBaseUrl()
{
    QFETCH(QString, subdomain);
    QFETCH(QByteArray, portalUrl);
    QFETCH(QString, url);
    if (portalUrl.isEmpty())
        qunsetenv("AGENT_PORTAL_URL");
    else
        qputenv("AGENT_PORTAL_URL", portalUrl);
    const QString result = KEL::KelAdapter::portalBaseUrl(subdomain);
    qunsetenv("AGENT_PORTAL_URL");
    QCOMPARE(result, url);
}

void KelBridgeTest::wrongArgumentCount()
{
    for (const QStringList &arguments : {QStringList(), QStringList{"a", "b"}, QStringList{"a", "b", "c", "d"}}) {
        QProcess kel;
        kel.start(QStringLiteral(AGENT_BIN_DIR "/kel"), arguments);
        QVERIFY(kel.waitForFinished(10000));
        QCOMPARE(kel.exitCode(), 0);
        QCOMPARE(kel.readAllStandardError(), QByteArray("Invalid parameter number\n"));
    }
}

void KelBridgeTest::bridge()
{
    const quint16 port = freePort();
    qputenv("AGENT_IPC_PORT", QByteArray::number(port));
    KEL::KelAdapter adapter(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), "device-token", "localhost");
    adapter.setRetryInterval(20);
    QSignalSpy killed(&adapter, &KEL::KelAdapter::signalKillKel);
    adapter.start();
    // Refused for a while: still trying, never giving up.
    QTest::qWait(150);
    QCOMPARE(killed.size(), 0);
    FakeBridgeService service;
    QVERIFY(service.listen(port));
    QTRY_VERIFY_WITH_TIMEOUT(!service.frames.isEmpty(), 10000);
    QCOMPARE(service.frames.first().first, 111);
    QCOMPARE(service.frames.first().second.toHex(' '), QByteArray("08 04 10 01 1a 04 1a 02 08 03"));

    // Each command is reported back as a log line.
    service.frames.clear();
    QVERIFY(service.send(111, KelIpc::command("", KelIpc::KelCommand_Type_KEL_MESSAGE).SerializeAsString()));
    KelIpc::IpcMessage bare;
    bare.set_type(KelIpc::KEL_COMMAND);
    bare.set_direction(KelIpc::QUERY);
    QVERIFY(service.send(111, bare.SerializeAsString()));
    QVERIFY(service.send(111, KelIpc::exitRequest().SerializeAsString()));
    QTRY_COMPARE(service.frames.size(), 3);
    const QList<KelIpc::IpcMessage> logs = service.messages<KelIpc::IpcMessage>();
    QCOMPARE(logs.size(), 3);
    const QStringList expected = {
        "MessageHandler::processMessage -> KelIpc::KelCommand_Type_KEL_MESSAGE",
        "MessageHandler::processMessage -> KelIpc::KelCommand_Type_UPDATE_KEL_DATA",
        "MessageHandler::processMessage -> KelIpc::KEL_EXIT"};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(logs.at(i).type(), KelIpc::KEL_LOG);
        QCOMPARE(QString::fromStdString(logs.at(i).query().logcommand().msg()), expected.at(i));
        QCOMPARE(logs.at(i).query().logcommand().type(), KelIpc::LogCommandQuery_Type_I);
    }
    QCOMPARE(killed.size(), 0); // KEL_EXIT only reports

    // A reboot request of the manager; settings that do not parse send nothing.
    service.frames.clear();
    KELProtoMessage::RebootSettings settings;
    settings.set_timeout(300);
    settings.set_reason("packages installed");
    settings.set_action(KELProtoMessage::RebootSettings_Action_WARN_ABOUT_REBOOT);
    adapter.slotRebootCommandReady(QByteArray::fromStdString(settings.SerializeAsString()));
    adapter.slotRebootCommandReady(QByteArray("\xff\x01", 2));
    QTRY_COMPARE(service.frames.size(), 1);
    QTest::qWait(50);
    QCOMPARE(service.frames.size(), 1);
    const KelIpc::IpcMessage reboot = service.messages<KelIpc::IpcMessage>().first();
    QCOMPARE(int(reboot.query().pylocommand().pyloactiontype()), 2);
    QCOMPARE(reboot.query().pylocommand().rebootcommand().timeout(), 300u);
    QCOMPARE(reboot.query().pylocommand().rebootcommand().reason(), std::string("packages installed"));
    QCOMPARE(int(reboot.query().pylocommand().rebootcommand().action()), 2);

    // The service closes the connection: the bridge ends.
    service.closeClient();
    QTRY_COMPARE(killed.size(), 1);
    qunsetenv("AGENT_IPC_PORT");
}

void KelBridgeTest::everyEndReportsTheTasksStillWaiting_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("SIGTERM (a service manager's stop)") << "SIGTERM";
    QTest::newRow("SIGINT") << "SIGINT";
    QTest::newRow("the service closes the connection") << "closed";
    QTest::newRow("the bridge's owner deletes it") << "deleted";
}

// Another process holds "fenn.db" as a package task comes, and the bridge
// ends while it is held: however it ends, the manager stops normally. The
// task, never stored, is reported failed with its ids and the reason before
// the bridge is gone; so is a task that reaches the bridge while the manager
// stops (where the connection is still open). The file frees as the stop's
// first report goes out, and nothing is stored after it.
void KelBridgeTest::everyEndReportsTheTasksStillWaiting()
{
    QFETCH(QString, end);
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    FakePortal portal;
    QVERIFY(portal.start());
    // The first report's answer comes late: the stop waits for it, and a
    // task that comes meanwhile is handed on and reported before it ends.
    FakePortal::Answer late;
    late.delayMs = 1000;
    portal.queueAnswers("/kels/log", {late, FakePortal::Answer()});
    portal.setAnswer("*", FakePortal::Answer());
    qputenv("AGENT_PORTAL_URL", portal.baseUrl().toUtf8());
    const quint16 port = freePort();
    qputenv("AGENT_IPC_PORT", QByteArray::number(port));
    FakeBridgeService service;
    QVERIFY(service.listen(port));

    auto adapter = std::make_unique<KEL::KelAdapter>(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), "device-token",
                                                     "localhost");
    adapter->setRetryInterval(20);
    QSignalSpy killed(adapter.get(), &KEL::KelAdapter::signalKillKel);
    adapter->start();
    QTRY_VERIFY_WITH_TIMEOUT(!service.frames.isEmpty(), 10000); // ready for work: the manager runs
    // the handler is on this thread, as in the bridge
    KEL::KelOperationHandler *handler = adapter->runner()->manager()->operationHandler();
    QTRY_VERIFY_WITH_TIMEOUT(handler->isIdle(), 10000); // the start-up clean-up is stored
    handler->setRetryDelay(20);
    QVERIFY(HeldSqliteFile::shortenBusyTimeout(QStringLiteral("SOFTWARE_PACKAGE_MANAGEMENT"), 50));
    const QString file = QDir(folder.path()).filePath(QStringLiteral("fenn.db"));
    HeldSqliteFile other(file);
    QVERIFY(other.hold(HeldSqliteFile::Lock::Write));

    const auto send = [&service](const KELProtoMessage::MsgKEL &task) {
        return service.send(111, KelIpc::command(task.SerializeAsString(), KelIpc::KelCommand_Type_KEL_MESSAGE)
                                     .SerializeAsString());
    };
    KELProtoMessage::MsgKEL operation;
    operation.set_tasktype(KELProtoMessage::MsgKEL::TASK_DEPLOY);
    operation.set_launcherid(77);
    operation.mutable_softwareoperation()->set_launchtype(KELProtoMessage::RUNOVER);
    KELProtoMessage::MsgSoftwareOperationData *data =
        operation.mutable_softwareoperation()->add_softwareoperationdata();
    data->set_softwareid("app");
    data->set_softwareoperationtype(KELProtoMessage::SOFTWARE_INSTALL);
    QVERIFY(send(operation));
    QTRY_VERIFY_WITH_TIMEOUT(!handler->isIdle(), 10000); // its intake waits for the file
    QVERIFY(portal.requestsTo("/kels/log").isEmpty());

    KELProtoMessage::MsgKEL procedure;
    procedure.set_tasktype(KELProtoMessage::MsgKEL::TASK_DEPLOY);
    procedure.set_launcherid(5);
    KELProtoMessage::MsgSoftwareProcedure *entry = procedure.add_softwareprocedure();
    entry->set_procedureid("during-the-stop");
    entry->set_alerthandlerid("alert-1");
    entry->set_procedureexecutionoption(KELProtoMessage::ALL);
    entry->set_launchtype(KELProtoMessage::RUNOVER);
    const bool open = end != QLatin1String("closed");
    int sentDuringTheStop = 0;
    // the bridge is done with its stop (or its owner with deleting it)
    bool ended = false;
    connect(adapter.get(), &KEL::KelAdapter::signalKillKel, this, [&ended] { ended = true; });
    bool givenBackInTheStop = false;
    connect(&portal, &FakePortal::requestReceived, this, [&](const FakePortal::Request &request) {
        // The stop has begun: its first report is here. The file is given
        // back now, while the stop waits for the late answer: a stop that
        // ran the waiting intake again, or left its retry (20 ms) armed,
        // would store the task meanwhile.
        if (request.path != "/kels/log" || sentDuringTheStop++ > 0)
            return;
        other.release();
        givenBackInTheStop = !ended;
        if (open)
            QVERIFY(send(procedure));
    });

    if (end == QLatin1String("SIGTERM") || end == QLatin1String("SIGINT")) {
        QCOMPARE(::raise(end == QLatin1String("SIGTERM") ? SIGTERM : SIGINT), 0);
        QTRY_COMPARE_WITH_TIMEOUT(killed.size(), 1, 10000);
    } else if (end == QLatin1String("closed")) {
        service.closeClient();
        QTRY_COMPARE_WITH_TIMEOUT(killed.size(), 1, 10000);
    } else {
        adapter.reset();
        ended = true;
    }
    // the portal has them when the bridge is done with its stop
    QStringList reports;
    for (const FakePortal::Request &request : portal.requestsTo("/kels/log")) {
        KELProtoMessage::MsgKELReply reply;
        QVERIFY(reply.ParseFromArray(request.body.constData(), request.body.size()));
        QCOMPARE(reply.mdmtoken(), std::string("device-token"));
        QVERIFY(!reply.executionid().empty());
        if (reply.has_softwareprocedurereply()) {
            const KELProtoMessage::MsgSoftwareProcedureReply &failed = reply.softwareprocedurereply();
            QCOMPARE(failed.procedurestatus(), KELProtoMessage::MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL);
            reports << QStringLiteral("%1 %2: %3")
                           .arg(reply.launcherid())
                           .arg(QString::fromStdString(failed.procedureid()),
                                QString::fromStdString(failed.procedureresult()));
        } else {
            const KELProtoMessage::MsgSoftwareOperationReply &failed = reply.softwareoperationreply();
            QCOMPARE(failed.operationstatus(), KELProtoMessage::MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL);
            reports << QStringLiteral("%1 %2: %3")
                           .arg(reply.launcherid())
                           .arg(QString(), QString::fromStdString(failed.operationresult()));
        }
    }
    QStringList expected{"77 : Operation is failed. The manager stopped before the task could be stored. The reason: "
                         "database is locked"};
    if (open)
        expected << "5 during-the-stop: Software Procedure Operation is failed. The manager stopped before the task "
                    "could be stored. The reason: it came after the manager stopped";
    QCOMPARE(reports, expected);
    QCOMPARE(killed.size(), end == QLatin1String("deleted") ? 0 : 1);
    adapter.reset();

    // nothing of either task was stored, though the file was free from the
    // stop's first report on, while the stop still waited
    QVERIFY(givenBackInTheStop);
    QSqlQuery rows(QSqlDatabase::database(QStringLiteral("held-sqlite-file"), false));
    QVERIFY(rows.exec(QStringLiteral("SELECT count(*) FROM \"kel::moperation\"")) && rows.next());
    QCOMPARE(rows.value(0).toInt(), 0);
    qunsetenv("AGENT_IPC_PORT");
    qunsetenv("AGENT_PORTAL_URL");
    qunsetenv("AGENT_APP_DIR");
}

// The runner's stop, with nothing waiting: a task handed to the manager as
// its stop's last pass begins (the manager is on this thread by then, the
// call queued to it) reaches the stopped handler before the handlers go. It
// is reported failed as one that came after the stop, the portal has the
// report when the stop returns, and nothing is stored.
void KelBridgeTest::aTaskHandedOnInTheLastPassIsReported()
{
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("*", FakePortal::Answer());
    KEL::KelManagerRunner runner;
    runner.init(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), "device-token", "localhost", portal.baseUrl());
    KEL::KelManager *manager = runner.manager();
    runner.startManager();
    QTRY_VERIFY_WITH_TIMEOUT(manager->operationHandler()->isIdle(), 10000); // the start-up clean-up is stored

    KELProtoMessage::MsgKEL task;
    task.set_tasktype(KELProtoMessage::MsgKEL::TASK_DEPLOY);
    task.set_launcherid(9);
    KELProtoMessage::MsgSoftwareProcedure *procedure = task.add_softwareprocedure();
    procedure->set_procedureid("in-the-last-pass");
    procedure->set_alerthandlerid("alert-1");
    procedure->set_procedureexecutionoption(KELProtoMessage::ALL);
    procedure->set_launchtype(KELProtoMessage::RUNOVER);
    int lastPasses = 0;
    QObject context;
    connect(manager, &KEL::KelManager::signalLastPass, &context, [&] {
        ++lastPasses;
        QMetaObject::invokeMethod(manager, "slotReceiveFromPYLO", Qt::QueuedConnection,
                                  Q_ARG(QByteArray, QByteArray::fromStdString(task.SerializeAsString())));
    });
    runner.stop();
    QCOMPARE(lastPasses, 1);
    QStringList reports;
    for (const FakePortal::Request &request : portal.requestsTo("/kels/log")) {
        KELProtoMessage::MsgKELReply reply;
        QVERIFY(reply.ParseFromArray(request.body.constData(), request.body.size()));
        reports << QStringLiteral("%1 %2: %3")
                       .arg(reply.launcherid())
                       .arg(QString::fromStdString(reply.softwareprocedurereply().procedureid()),
                            QString::fromStdString(reply.softwareprocedurereply().procedureresult()));
    }
    QCOMPARE(reports, QStringList{"9 in-the-last-pass: Software Procedure Operation is failed. The manager stopped "
                                  "before the task could be stored. The reason: it came after the manager stopped"});
    HeldSqliteFile file(QDir(folder.path()).filePath(QStringLiteral("fenn.db")));
    QSqlQuery rows(QSqlDatabase::database(QStringLiteral("held-sqlite-file"), false));
    QVERIFY(rows.exec(QStringLiteral("SELECT count(*) FROM \"kel::moperation\"")) && rows.next());
    QCOMPARE(rows.value(0).toInt(), 0);
    qunsetenv("AGENT_APP_DIR");
}

// Another package bridge holds the lock beside fenn.db (here flock(1), as
// a bridge ending its stop would), and this one waits for it. SIGTERM ends
// it while it waits: its stop has begun, and a lock that frees from then on
// (at the same turn of the event loop as the signal, or later) starts
// nothing: no manager is made, fenn.db is not opened, nothing connects.
void KelBridgeTest::aStopWhileItWaitsForTheLockOpensNothing()
{
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    const quint16 port = freePort();
    qputenv("AGENT_IPC_PORT", QByteArray::number(port));
    FakeBridgeService service;
    QVERIFY(service.listen(port));
    const QString lockPath = QDir(folder.path()).filePath(QStringLiteral("kel.lock"));
    QFile made(lockPath);
    QVERIFY(made.open(QIODevice::WriteOnly));
    made.close();
    QProcess holder;
    holder.start(QStringLiteral("flock"),
                 {QStringLiteral("-x"), QStringLiteral("-o"), lockPath, QStringLiteral("-c"),
                  QStringLiteral("echo held; read line")});
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readAllStandardOutput(), QByteArray("held\n"));

    KEL::KelAdapter adapter(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), "device-token", "localhost");
    adapter.setRetryInterval(20);
    QSignalSpy killed(&adapter, &KEL::KelAdapter::signalKillKel);
    adapter.start();
    QTest::qWait(2 * Platform::BridgeLock::PollMs);
    QVERIFY(!adapter.runner());
    QCOMPARE(::raise(SIGTERM), 0);
    QTRY_COMPARE_WITH_TIMEOUT(killed.size(), 1, 10000);
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
    // the lock is tried every PollMs while the bridge waits
    QTest::qWait(5 * Platform::BridgeLock::PollMs);
    QVERIFY(!adapter.runner());
    QVERIFY(!QFile::exists(QDir(folder.path()).filePath(QStringLiteral("fenn.db"))));
    QCOMPARE(service.connections, 0);
    qunsetenv("AGENT_IPC_PORT");
    qunsetenv("AGENT_APP_DIR");
}

void KelBridgeTest::anEndBeforeAnyConnection_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("a connection error other than a refusal") << "error" << int(KEL::KelAdapter::ExitNotStarted);
    QTest::newRow("SIGTERM while it retries (a stop)") << "SIGTERM" << 0;
}

// The bridge has never reached the service (it is refused, and retries):
// a connection error other than a refusal ends it with an error, said in an
// ERROR line of the package manager's log, and the exit code of the event
// loop its program returns. A stop meanwhile is a normal end.
void KelBridgeTest::anEndBeforeAnyConnection()
{
    QFETCH(QString, end);
    QFETCH(int, exitCode);
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    qputenv("AGENT_IPC_PORT", QByteArray::number(freePort()));
    QFile log(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kellogs/KelHost.log")));
    const qint64 logFrom = log.size();
    KEL::KelAdapter adapter(QStringLiteral(AGENT_BIN_DIR "/plugindlls"), "device-token", "localhost");
    adapter.setRetryInterval(20);
    adapter.start();
    QTimer::singleShot(200, &adapter, [&adapter, end] {
        if (end == QLatin1String("error"))
            adapter.slConnectionError(int(QAbstractSocket::SocketAccessError),
                                      QStringLiteral("Ipc peer refused: another account's listener"));
        else
            ::raise(SIGTERM);
    });
    // as its program runs it; a case that does not end fails with -1
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, qApp, [] { QCoreApplication::exit(-1); });
    limit.start(20000);
    QCOMPARE(QCoreApplication::exec(), exitCode);
    QVERIFY(adapter.runner()); // the lock was held: the manager had started
    QVERIFY(log.open(QIODevice::ReadOnly) && log.seek(logFrom));
    QByteArrayList errors; // the bridge's own, not the manager's
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.startsWith("[ERROR]") && line.contains("application is closing"))
            errors << line;
    }
    if (exitCode == 0) {
        QCOMPARE(errors, QByteArrayList());
    } else {
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().contains("connection could not be established (code 3: Ipc peer refused: another "
                                         "account's listener). application is closing..."),
                 errors.first().constData());
    }
    qunsetenv("AGENT_IPC_PORT");
    qunsetenv("AGENT_APP_DIR");
}

QTEST_GUILESS_MAIN(KelBridgeTest)
#include "kelbridgetest.moc"
