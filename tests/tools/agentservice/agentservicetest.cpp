// The agent service program on loopback: bridge clients connect, their
// messages are printed, tasks from standard input and from the inbox folder
// reach the right bridge, and quitting sends the exit requests.

#include "GpbVexaIpc.pb.h"
#include "fennipcmessages.h"
#include "ipctestsupport.h"
#include "ipcclient.h"
#include "kelipcmessages.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
template <class Message>
struct Recorder : AIpcMessageHandler<Message>
{
    void processMessage(Message *message) override { received.append(*message); }
    QList<Message> received;
};
} // namespace

class AgentServiceTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void exchangesWithBridges();
    void startsTheBridgePrograms();

private:
    bool startService(const QStringList &arguments);
    QTemporaryDir m_dir;
    QProcess m_service;
    QByteArray m_output;
    quint16 m_port = 0;
};

void AgentServiceTest::init()
{
    m_output.clear();
    m_port = 0;
}

void AgentServiceTest::cleanup()
{
    if (m_service.state() != QProcess::NotRunning) {
        m_service.kill();
        m_service.waitForFinished(5000);
    }
}

bool AgentServiceTest::startService(const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("AGENT_IPC_PORT", "0");
    // The bridges' managers keep their state in folders of this test's own,
    // never beside the programs, where the demo's managers may be running.
    const QStringList roots{"AGENT_APP_DIR", "AGENT_REGISTRY_ROOT", "AGENT_UPDATE_ROOT",
                            "AGENT_WINDOWS_DIR", "AGENT_EVENTLOG_ROOT"};
    for (const QString &name : roots) {
        const QString folder = m_dir.filePath(name.toLower());
        if (!QDir().mkpath(folder))
            return false;
        env.insert(name, folder);
    }
    m_service.setProcessEnvironment(env);
    connect(&m_service, &QProcess::readyReadStandardOutput, this,
            [this] { m_output += m_service.readAllStandardOutput(); });
    m_service.start(AGENT_SERVICE, arguments);
    if (!m_service.waitForStarted(5000))
        return false;
    for (int i = 0; i < 100 && !m_output.contains('\n'); ++i)
        QTest::qWait(100);
    const QByteArray first = m_output.left(m_output.indexOf('\n'));
    if (!first.startsWith("Agent service listening on 127.0.0.1:"))
        return false;
    m_port = first.mid(first.lastIndexOf(':') + 1).toUShort();
    return m_port != 0;
}

void AgentServiceTest::exchangesWithBridges()
{
    const QString inbox = m_dir.filePath("inbox");
    QVERIFY(QDir().mkpath(inbox));
    QVERIFY(startService({"--inbox", inbox}));

    Recorder<FennIpc::IpcMessage> fennHandler;
    IpcClient<FennIpc::IpcMessage> fenn(FennIpc::FrameType, &fennHandler);
    Recorder<KelIpc::IpcMessage> kelHandler;
    IpcClient<KelIpc::IpcMessage> kel(KelIpc::FrameType, &kelHandler);
    QSignalSpy fennUp(&fenn, &IpcClientBase::sigConnected);
    QSignalSpy kelUp(&kel, &IpcClientBase::sigConnected);
    QSignalSpy fennDown(&fenn, &IpcClientBase::sigDisconected);
    QSignalSpy kelDown(&kel, &IpcClientBase::sigDisconected);
    QVERIFY(fenn.transport()->open("127.0.0.1", m_port));
    QVERIFY(kel.transport()->open("127.0.0.1", m_port));
    QTRY_COMPARE(fennUp.size(), 1);
    QTRY_COMPARE(kelUp.size(), 1);

    QVERIFY(fenn.send(FennIpc::readyForWork()));
    QVERIFY(kel.send(KelIpc::readyForWork()));
    QVERIFY(fenn.send(FennIpc::rebootRequest(300, "patches installed",
                                             FennIpc::RebootCommandQuery_Action_WARN_ABOUT_REBOOT)));
    QVERIFY(kel.send(KelIpc::logLine("MessageHandler::processMessage -> KelIpc::KEL_EXIT")));
    QTRY_VERIFY(m_output.contains("fenn: READY_FOR_WORK\n"));
    QTRY_VERIFY(m_output.contains("kel: READY_FOR_WORK\n"));
    QTRY_VERIFY(m_output.contains(
        "fenn: REBOOT timeout=300 reason=\"patches installed\" action=WARN_ABOUT_REBOOT\n"));
    QTRY_VERIFY(m_output.contains("kel: KEL_LOG [I] MessageHandler::processMessage -> KelIpc::KEL_EXIT\n"));

    // The tray's messages are named, its secrets never printed.
    TcpClient tray(10);
    RecordingDelegate trayEvents;
    tray.setDelegate(&trayEvents);
    QVERIFY(tray.open("127.0.0.1", m_port));
    QTRY_COMPARE(trayEvents.connects, 1);
    GpbVexaIpc::IpcMessage check;
    check.set_type(GpbVexaIpc::COMMAND);
    check.set_direction(GpbVexaIpc::QUERY);
    check.mutable_query()->mutable_command()->set_command(
        GpbVexaIpc::CommandQuery_Command_COMMAND_CHECK_COMMANDS);
    GpbVexaIpc::IpcMessage settings;
    settings.set_type(GpbVexaIpc::SETTINGS);
    settings.set_direction(GpbVexaIpc::QUERY);
    settings.mutable_query()->mutable_settings()->mutable_settings()->set_proxypassword("hunter2");
    for (const auto &message : {check, settings}) {
        const std::string bytes = message.SerializeAsString();
        QVERIFY(tray.send(bytes.data(), int(bytes.size()), 10) > 0);
    }
    QTRY_VERIFY(m_output.contains("orsktray: COMMAND QUERY COMMAND_CHECK_COMMANDS\n"));
    QTRY_VERIFY(m_output.contains("orsktray: SETTINGS QUERY with settings\n"));
    QVERIFY(!m_output.contains("hunter2"));

    // A task named on standard input goes to the patch bridge.
    const QByteArray task("\x0a\x03\x00\x01\x02", 5);
    QFile fennTask(m_dir.filePath("scan.fenn"));
    QVERIFY(fennTask.open(QIODevice::WriteOnly));
    fennTask.write(task);
    fennTask.close();
    m_service.write("send " + fennTask.fileName().toUtf8() + "\n");
    QTRY_COMPARE(fennHandler.received.size(), 1);
    QCOMPARE(fennHandler.received.first().type(), FennIpc::FENN_COMMAND);
    QCOMPARE(fennHandler.received.first().query().fenncommand().msg(), task.toStdString());

    // A task file dropped in the inbox goes to the package bridge.
    QFile kelTask(inbox + "/install.kel");
    QVERIFY(kelTask.open(QIODevice::WriteOnly));
    kelTask.write("package");
    kelTask.close();
    QTRY_COMPARE(kelHandler.received.size(), 1);
    QCOMPARE(kelHandler.received.first().type(), KelIpc::KEL_COMMAND);
    QCOMPARE(kelHandler.received.first().query().kelcommand().msg(), std::string("package"));
    QTRY_VERIFY(QFile::exists(inbox + "/install.kel.sent"));

    // Quitting: the exit requests, then the connections close.
    m_service.write("quit\n");
    QTRY_COMPARE(fennHandler.received.size(), 2);
    QCOMPARE(fennHandler.received.last().type(), FennIpc::FENN_EXIT);
    QTRY_COMPARE(kelHandler.received.size(), 2);
    QCOMPARE(kelHandler.received.last().type(), KelIpc::KEL_EXIT);
    QTRY_COMPARE(fennDown.size(), 1);
    QTRY_COMPARE(kelDown.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_service.state(), QProcess::NotRunning, 10000);
    QCOMPARE(m_service.exitCode(), 0);
    QVERIFY(m_output.contains("Agent service stopped\n"));
}

void AgentServiceTest::startsTheBridgePrograms()
{
    // The real fenn and kel, started with their three arguments: both report
    // ready, and both end with exit code 0 once the service quits.
    QVERIFY(startService({"--bridges", AGENT_BIN_DIR, "--plugin-path", AGENT_BIN_DIR "/plugindlls",
                          "--token", "test-token", "--subdomain", "localhost"}));
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("fenn: READY_FOR_WORK\n"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("kel: READY_FOR_WORK\n"), 20000);
    m_service.write("quit\n");
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("Agent service stopped\n"), 20000);
    QVERIFY(m_output.contains("fenn ended with exit code 0\n"));
    QVERIFY(m_output.contains("kel ended with exit code 0\n"));
    QVERIFY(!m_output.contains("test-token"));
    // Their shared database is the one in this test's app folder.
    QVERIFY(QFile::exists(m_dir.filePath("agent_app_dir/fenn.db")));
    QTRY_COMPARE_WITH_TIMEOUT(m_service.state(), QProcess::NotRunning, 10000);
    QCOMPARE(m_service.exitCode(), 0);
}

QTEST_GUILESS_MAIN(AgentServiceTest)
#include "agentservicetest.moc"
