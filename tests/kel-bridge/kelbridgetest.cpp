// The package bridge against a fake agent service, with the real package
// manager: retries while refused, READY_FOR_WORK, the log lines of the
// commands it receives, reboot requests, the end on a closed connection.

#include "fakebridgeservice.h"
#include "kel.pb.h"
#include "kel_msgtypes.pb.h"
#include "keladapter.h"
#include "kelipcmessages.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

class KelBridgeTest : public QObject
{
    Q_OBJECT
private slots:
    void portalBaseUrl_data();
    void portalBaseUrl();
    void wrongArgumentCount();
    void bridge();
};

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

QTEST_GUILESS_MAIN(KelBridgeTest)
#include "kelbridgetest.moc"
