// The patch bridge against a fake agent service, with the real patch
// manager: ten retries then the end, READY_FOR_WORK after a connection,
// reboot requests, the portal URLs, no device token in its log, and the
// report of a task still waiting at its end.

#include "fakebridgeservice.h"
#include "fakeportal.h"
#include "fenn.pb.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennadapter.h"
#include "fennmessagehandler.h"
#include "fennipcmessages.h"
#include "heldsqlitefile.h"
#include "patchmanagementtransport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
const char Token[] = "device-token-7f3a9c";

QByteArray logText()
{
    QFile file(QDir(QCoreApplication::applicationDirPath()).filePath("fennlogs/FennAdapter.log"));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// What the patch manager wrote.
QByteArray hostLogText()
{
    QFile file(QDir(QCoreApplication::applicationDirPath()).filePath("fennlogs/FennHost.log"));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}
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
    void connectsAndRelays();
    void taskWaitingAtTheEndIsReportedBeforeIt();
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

// Another process holds "fenn.db" as a patch task comes; the agent service
// then closes the connection (its normal stop) before the file frees. The
// task, never stored, is reported failed with its ids and the reason, and
// the portal has that report when the bridge ends.
void FennBridgeTest::taskWaitingAtTheEndIsReportedBeforeIt()
{
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer accepted;
    accepted.body = "OK";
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
    // its handler is on this thread, as in the bridge
    QVERIFY(HeldSqliteFile::shortenBusyTimeout("PATCH_OPERATIONS", 50));
    HeldSqliteFile other(QDir(folder.path()).filePath("fenn.db"));
    QVERIFY(other.hold(HeldSqliteFile::Lock::Write));

    FENNProtoMessage::MsgFENN task;
    task.set_taskid("held-task");
    task.set_tasktype(FENNProtoMessage::MsgFENN::TASK_DEPLOY);
    task.set_launcherid(21);
    FENNProtoMessage::MsgScheduledPatchOperation *operation = task.mutable_patchoperation();
    operation->set_launchtype(FENNProtoMessage::RUNOVER);
    FENNProtoMessage::MsgPatchOperationData *update = operation->add_patchoperationdatalist();
    update->set_updateid("h1");
    update->set_patchtype(FENNProtoMessage::OS_PATCH);
    update->set_patchoperationtype(FENNProtoMessage::MsgPatchOperationData::PATCH_INSTALL);
    QVERIFY(service.send(110, FennIpc::command(task.SerializeAsString()).SerializeAsString()));
    QTRY_VERIFY_WITH_TIMEOUT(hostLogText().contains("The filing of the task held-task could not be stored"), 10000);
    QVERIFY(portal.requests().isEmpty());

    service.closeClient();
    QTRY_COMPARE_WITH_TIMEOUT(ends, 1, 10000);
    QStringList reports;
    for (const FakePortal::Request &request : qAsConst(heardAtTheEnd)) {
        QCOMPARE(request.path, QByteArray("/patches/log"));
        FENNProtoMessage::MsgFENNReply reply;
        QVERIFY(reply.ParseFromArray(request.body.constData(), request.body.size()));
        QCOMPARE(reply.launcherid(), 21u);
        QVERIFY(!reply.executionid().empty());
        QCOMPARE(reply.patchoperationreply().patchoperationstatus(),
                 FENNProtoMessage::MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL);
        QVERIFY(QString::fromStdString(reply.patchoperationreply().patchoperationresult()).contains("database is locked"));
        reports << QString::fromStdString(reply.taskid() + " " + reply.patchoperationreply().updateid());
    }
    QCOMPARE(reports, QStringList({"held-task h1"}));
    other.release();
    qunsetenv("AGENT_IPC_PORT");
    qunsetenv("AGENT_PORTAL_URL");
    qunsetenv("AGENT_APP_DIR");
}

QTEST_GUILESS_MAIN(FennBridgeTest)
#include "fennbridgetest.moc"
