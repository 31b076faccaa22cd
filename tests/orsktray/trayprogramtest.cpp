// The real tray program under the offscreen platform against a fake agent
// service: start-up, settings, system proxy, launcher, command words from
// later starts, the end of the program, and the dialog plug-in's loading
// failures.
#include "fakeagentservice.h"
#include "internetsettings.h"
#include "registry.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace GpbVexaIpc;

namespace {
// AGENT_BIN_DIR is set when building and points at the built program.
const QString kProgram = QStringLiteral(AGENT_BIN_DIR "/orsktray");
}

// init gives each test a fresh temporary folder and a listening fake service, and cleanup drops
// them. The tray runs as a separate process.
class TrayProgramTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void exitAndRemovedWithoutInstance();
    void runsAgainstService();
    void exitWordFromLaterStart();
    void refusedFrameEndsProgram();
    void firstInstanceCarriesOutItsWord();
    void guiLoadFailures_data();
    void guiLoadFailures();

private:
    QProcessEnvironment environment() const;
    bool startTray(QProcess &tray, const QStringList &args = {});
    int runLater(const QStringList &args);
    QList<int> commandCodes() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeAgentService> m_service;
};

void TrayProgramTest::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QDir().mkpath(m_dir->filePath("runtime"));
    // Owner-only permissions, as the XDG rules require of a runtime folder.
    QFile::setPermissions(m_dir->filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(m_dir->filePath("home"));
    m_service.reset(new FakeAgentService);
    // The service must be listening before environment() reads its port.
    QVERIFY(m_service->listen());
}

void TrayProgramTest::cleanup()
{
    // The service is destroyed before the folder it may still refer to.
    m_service.reset();
    m_dir.reset();
}

// Points the tray at the fake service's port and keeps its runtime, home, config, registry and
// internet settings under the temporary folder, with the offscreen platform so no display is
// needed.
QProcessEnvironment TrayProgramTest::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", m_dir->filePath("runtime"));
    env.insert("HOME", m_dir->filePath("home"));
    env.insert("XDG_CONFIG_HOME", m_dir->filePath("home/.config"));
    env.insert("AGENT_IPC_PORT", QString::number(m_service->port()));
    env.insert("AGENT_REGISTRY_ROOT", m_dir->filePath("registry"));
    env.insert("AGENT_INETSETTINGS_FILE", m_dir->filePath("inet.ini"));
    return env;
}

bool TrayProgramTest::startTray(QProcess &tray, const QStringList &args)
{
    tray.setProcessEnvironment(environment());
    // The tray's error output goes straight to this test's own error output.
    tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tray.start(kProgram, args);
    return tray.waitForStarted(5000);
}

// Returns the exit code; -1 if the process does not end within 20 seconds and -2 if it crashes.
// Neither can be a real exit code.
int TrayProgramTest::runLater(const QStringList &args)
{
    QProcess later;
    later.setProcessEnvironment(environment());
    later.start(kProgram, args);
    if (!later.waitForFinished(20000))
        return -1;
    return later.exitStatus() == QProcess::NormalExit ? later.exitCode() : -2;
}

// Codes of all parsed COMMAND messages, in the order they arrived.
QList<int> TrayProgramTest::commandCodes() const
{
    QList<int> codes;
    for (const auto &r : m_service->received())
        if (r.parsed && r.message.type() == COMMAND)
            codes << r.message.query().command().command();
    return codes;
}

void TrayProgramTest::exitAndRemovedWithoutInstance()
{
    // With no instance running, "exit" and "removed" both end with 0.
    QCOMPARE(runLater({"exit"}), 0);
    QCOMPARE(runLater({"removed"}), 0);
    // The short wait lets a late connection show up before the count is checked.
    QTest::qWait(100);
    QCOMPARE(m_service->connections(), 0);
}

void TrayProgramTest::runsAgainstService()
{
    // The registry names the install folder with a stand-in launcher.
    const QString folder = m_dir->filePath("install");
    QDir().mkpath(folder);
    const QString record = m_dir->filePath("launched.txt");
    QFile script(folder + "/tov_launcher.exe");
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QString("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\n").arg(record).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Set in this process too, so the test's own registry and internet settings calls use the same
    // files as the tray.
    qputenv("AGENT_REGISTRY_ROOT", m_dir->filePath("registry").toLocal8Bit());
    qputenv("AGENT_INETSETTINGS_FILE", m_dir->filePath("inet.ini").toLocal8Bit());
    Platform::Registry::reset();
    // A product code key, and an uninstall entry under that code whose InstallLocation names the
    // launcher folder.
    Platform::RegistryKey::create(Platform::HiveLocalMachine, "SYSTEM\\Software\\VELTAN\\NUSK 4\\TC")
        .setValue("MsiProductCode", Platform::RegistryValue::string("{PRODUCT-1}"));
    Platform::RegistryKey::create(Platform::HiveLocalMachine,
                                  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{PRODUCT-1}",
                                  Platform::KeyAllAccess | Platform::KeyWow64_64Key)
        .setValue("InstallLocation", Platform::RegistryValue::string(folder));

    QProcess tray;
    tray.setProcessEnvironment(environment());
    tray.start(kProgram, QStringList());
    QVERIFY(tray.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->received().isEmpty(), 15000);
    // The first message the tray sends is a settings request.
    QCOMPARE(m_service->received().first().message.type(), SETTINGS);

    IpcMessage settings;
    settings.set_type(SETTINGS);
    settings.set_direction(RESPONSE);
    auto *s = settings.mutable_response()->mutable_settings()->mutable_settings();
    s->set_isshowtrayicon(true);
    s->set_systemproxyhost("proxy.test");
    s->set_systemproxyport(3128);
    QVERIFY(m_service->send(settings));
    // The tray applies the proxy from the settings; the test reads host and port, joined by a
    // colon, back through the same Platform class.
    QTRY_COMPARE_WITH_TIMEOUT(Platform::InternetSettings::perConnectionOptions().proxyServer,
                              QStringLiteral("proxy.test:3128"), 10000);
    // The mirror's new lock state goes back to the service.
    QTRY_VERIFY_WITH_TIMEOUT(m_service->received().size() >= 2, 10000);
    QVERIFY(m_service->received().last().message.query().settings().settings().proxylockstate());

    // Command words from later starts.
    m_service->clearReceived();
    QCOMPARE(runLater({"quickratingscan"}), 0);
    QCOMPARE(runLater({"fullratingscan"}), 0);
    QCOMPARE(runLater({"updateardo"}), 0);
    QCOMPARE(runLater({"new_instance"}), 0);
    QCOMPARE(runLater({"userownermessage7"}), 0);
    QCOMPARE(runLater({"reboot", "Driver update"}), 0);
    QCOMPARE(runLater({"reboot"}), 0);
    QCOMPARE(runLater({"removed"}), 0);
    // Each later start passes its word to the running instance and exits with 0. new_instance and
    // userownermessage7 add no command code, and both reboots send 17.
    QTRY_COMPARE_WITH_TIMEOUT(commandCodes(), QList<int>({12, 13, 11, 17, 17, 8}), 10000);
    QList<std::string> reasons;
    for (const auto &r : m_service->received())
        if (r.parsed && r.message.type() == COMMAND && r.message.query().command().command() == 17)
            reasons << r.message.query().command().rebootreason();
    // The first reboot carries its argument as the reason, the second an empty reason.
    QCOMPARE(reasons, QList<std::string>({"Driver update", ""}));
    // No hand-over file is left in the runtime folder.
    QVERIFY(!QFile::exists(m_dir->filePath("runtime/skguwbs")));

    // The service asks for the monitoring launcher.
    IpcMessage start;
    start.set_type(START_TOV);
    start.set_direction(QUERY);
    start.mutable_query()->mutable_starttov()->set_token("tok-secret");
    start.mutable_query()->mutable_starttov()->set_operation("1");
    start.mutable_query()->mutable_starttov()->set_deviceid("dev-1");
    QVERIFY(m_service->send(start));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(record).size() > 0, 10000);
    QFile got(record);
    QVERIFY(got.open(QIODevice::ReadOnly));
    // The launcher must get the token, operation and device id after -t, -o and -id, in that
    // order, one per line.
    QCOMPARE(QString::fromUtf8(got.readAll()), QStringLiteral("-t\ntok-secret\n-o\n1\n-id\ndev-1\n"));

    // The service goes away: the tray ends with 0.
    m_service->closeClient();
    QTRY_COMPARE_WITH_TIMEOUT(tray.state(), QProcess::NotRunning, 10000);
    QCOMPARE(tray.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tray.exitCode(), 0);
    const QByteArray log = tray.readAllStandardError();
    // The log must show the arguments with the token masked.
    QVERIFY2(log.contains("Arguments:") && log.contains("***"), log.constData());
    QVERIFY(!log.contains("tok-secret"));  // the token is never logged
    // Cleared so later tests do not use these files.
    qunsetenv("AGENT_REGISTRY_ROOT");
    qunsetenv("AGENT_INETSETTINGS_FILE");
}

void TrayProgramTest::exitWordFromLaterStart()
{
    QProcess tray;
    QVERIFY(startTray(tray));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->hasClient(), 15000);
    QCOMPARE(runLater({"exit"}), 0);
    // The "exit" word from a later start ends the running tray.
    QVERIFY(tray.waitForFinished(10000));
    QCOMPARE(tray.exitCode(), 0);
    // The next start is a first instance again.
    QProcess again;
    // Another "exit" start only succeeds as a first instance if the ended tray released its claim.
    QVERIFY(startTray(again, {"exit"}));
    QVERIFY(again.waitForFinished(10000));
    QCOMPARE(again.exitCode(), 0);
}

void TrayProgramTest::refusedFrameEndsProgram()
{
    QProcess tray;
    QVERIFY(startTray(tray));
    // Connected on the tray's side too: it has asked for the settings.
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->received().isEmpty(), 15000);
    // A frame of the tray's type whose payload is no message.
    QVERIFY(m_service->sendRaw(QByteArray("\x00\x00\x00\x03\x0a\xff\xff\xff", 8)));
    // (The event loop must run for the frame to leave.)
    QTRY_COMPARE_WITH_TIMEOUT(tray.state(), QProcess::NotRunning, 10000);
    // The tray ends normally with code 0 rather than crashing.
    QCOMPARE(tray.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tray.exitCode(), 0);
}

void TrayProgramTest::firstInstanceCarriesOutItsWord()
{
    // The reason travels through the hand-over file here too; the command
    // waits until the connection stands.
    QProcess tray;
    // The reboot word and reason are given to the first instance itself.
    QVERIFY(startTray(tray, {"reboot", "Own reason"}));
    QTRY_VERIFY_WITH_TIMEOUT(commandCodes().contains(17), 15000);
    for (const auto &r : m_service->received())
        if (r.parsed && r.message.type() == COMMAND)
            QCOMPARE(r.message.query().command().rebootreason(), std::string("Own reason"));
    // This start must also leave no hand-over file.
    QVERIFY(!QFile::exists(m_dir->filePath("runtime/skguwbs")));
    m_service->closeClient();
    QTRY_COMPARE_WITH_TIMEOUT(tray.state(), QProcess::NotRunning, 10000);
    QCOMPARE(tray.exitCode(), 0);
}

void TrayProgramTest::guiLoadFailures_data()
{
    QTest::addColumn<QString>("plugin");  // what stands as Gui.so beside the program
    QTest::addColumn<QString>("message");
    // %1 is replaced with the folder of the copied program.
    QTest::newRow("missing") << "" << "Gui plugin: %1/Gui.so not found.";
    QTest::newRow("only in the working folder") << "cwd" << "Gui plugin: %1/Gui.so not found.";
    // For a file that is not a library, the only requirement is that the error names Gui.so.
    QTest::newRow("not a plug-in") << "text" << "";
    QTest::newRow("another plug-in") << "foreign" << "Loaded plugin: %1/Gui.so is not instance of GuiInterface.";
}

void TrayProgramTest::guiLoadFailures()
{
    QFETCH(QString, plugin);
    QFETCH(QString, message);
    const QString folder = m_dir->filePath("bin");
    const QString work = m_dir->filePath("work");
    QDir().mkpath(folder);
    QDir().mkpath(work);
    // The program is copied to its own folder so that the test controls what stands beside it as
    // Gui.so.
    QVERIFY(QFile::copy(kProgram, folder + "/orsktray"));
    if (plugin == "cwd")
        QVERIFY(QFile::link(AGENT_BIN_DIR "/Gui.so", work + "/Gui.so"));
    if (plugin == "text") {
        QFile f(folder + "/Gui.so");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a library");
    }
    if (plugin == "foreign") {
        // The first .so in plugindlls serves as a plug-in of the wrong kind.
        const QStringList others = QDir(AGENT_BIN_DIR "/plugindlls").entryList({"*.so"}, QDir::Files);
        QVERIFY(!others.isEmpty());
        QVERIFY(QFile::copy(AGENT_BIN_DIR "/plugindlls/" + others.first(), folder + "/Gui.so"));
    }
    QProcess tray;
    QProcessEnvironment env = environment();
    // Lets the copied program find the shared libraries of the build folder.
    env.insert("LD_LIBRARY_PATH", AGENT_BIN_DIR);
    tray.setProcessEnvironment(env);
    tray.setWorkingDirectory(work);
    tray.start(folder + "/orsktray", QStringList());
    QVERIFY(tray.waitForFinished(15000));
    // CrashExit is expected in every row, since the fatal message aborts the program.
    QCOMPARE(tray.exitStatus(), QProcess::CrashExit);  // the fatal message aborts
    const QString err = QString::fromLocal8Bit(tray.readAllStandardError());
    if (!message.isEmpty())
        QVERIFY2(err.contains(message.arg(folder)), qPrintable(err));
    else
        QVERIFY2(err.contains("Gui.so"), qPrintable(err));
    QVERIFY2(err.contains("Fatal error"), qPrintable(err));
    QTest::qWait(50);
    // After a short wait the service must have seen no connection, so loading fails before any IPC
    // starts.
    QCOMPARE(m_service->connections(), 0);  // before any IPC
}

QTEST_MAIN(TrayProgramTest)
#include "trayprogramtest.moc"
