// The tray controller between a fake agent service and the real dialog
// plug-in: settings mirror and system proxy, options and credentials,
// enrolment, about box and update, progress, ticket, reboot prompt, remote
// session, balloons, launcher.
#include "commanddirectoragent.h"
#include "controlleragent.h"
#include "fakeagentservice.h"
#include "guiinterface.h"
#include "guiloader.h"
#include "internetsettings.h"
#include "mainmenu.h"
#include "rebootreasonfile.h"
#include "registry.h"
#include "settingsscrambler.h"

#include "iaboutdialog.h"
#include "iacceptmessagedialog.h"
#include "iactivationdialog.h"
#include "ienterpassworddialog.h"
#include "ierrormessagedialog.h"
#include "ioptiondialog.h"
#include "iprogressdialog.h"
#include "irebootdialog.h"
#include "iremoteconnectiondialog.h"
#include "iservicedeskticketdialog.h"

#include <QDataStream>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <crypt.h>

#include <cstring>
#include <memory>

using namespace GpbVexaIpc;

namespace {

// Record of one tray message as TestController captured it, so cases can compare its title, text,
// icon and display time instead of looking at a real notification.
struct Balloon
{
    QString title;
    QString text;
    // The QSystemTrayIcon::MessageIcon converted to int. Balloon rows compare it with their icon
    // column: for example, number 7 on the wire is expected to arrive as 1.
    int icon;
    // Display time in milliseconds. Every balloon case here expects 10000.
    int ms;
};

// Controller whose tray-message output is captured. It reports message support and appends each
// message to balloons, so the balloon and silent-enrolment cases can read back what would have
// been shown.
class TestController : public ControllerAgent
{
public:
    using ControllerAgent::ControllerAgent;
    // Filled in the order messages arrive and never cleared here. Each case gets a fresh
    // controller from init(), so the list starts empty per case.
    QList<Balloon> balloons;

protected:
    bool supportsMessages() const override { return true; }
    void showTrayMessage(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon,
                         int ms) override
    {
        balloons << Balloon{title, text, int(icon), ms};
    }
};

// dynamic_cast from the dialog interface to QObject. It yields null if the concrete dialog is no
// QObject, and then fire() and the QPointer guards receive null.
QObject *objectOf(IBaseDialog *dialog)
{
    return dynamic_cast<QObject *>(dialog);
}

// A dialog counts as visible only if it is a QWidget and shown. A null dialog or a non-widget
// reads as not visible, so QTRY loops can wait for a dialog that does not exist yet.
bool visible(IBaseDialog *dialog)
{
    auto *w = dynamic_cast<QWidget *>(dialog);
    return w && w->isVisible();
}

// Emits the dialog's own event signal, as a click would.
template <class Dialog>
void fire(Dialog *dialog, typename Dialog::TEvent event, const char *type, const char *eventType)
{
    // Invokes the dialog's dialogEvent signal by name, with the dialog pointer and the event as
    // arguments. The type strings must match the signal's declared parameter types exactly, or the
    // meta-object lookup fails and QVERIFY reports it. DirectConnection makes connected slots run
    // before the call returns, so checks right after FIRE see their effects.
    QVERIFY(QMetaObject::invokeMethod(objectOf(dialog), "dialogEvent", Qt::DirectConnection,
                                      QGenericArgument(type, &dialog),
                                      QGenericArgument(eventType, &event)));
}
// With TRAY_SCREENSHOT_DIR set (a run under Xvfb), keeps a picture of the
// dialog as the flow left it.
void snap(IBaseDialog *dialog, const char *name)
{
    // An empty or unset variable turns snapshots off, so ordinary runs write no files.
    const QString dir = qEnvironmentVariable("TRAY_SCREENSHOT_DIR");
    auto *widget = dynamic_cast<QWidget *>(dialog);
    if (dir.isEmpty() || !widget)
        return;
    // Lets pending paint events run before the widget is grabbed, so the picture shows the current
    // state.
    QTest::qWait(100);
    widget->grab().save(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

// Builds both type strings from the interface name. For example, FIRE(d, IProgressDialog,
// EVENT_CANCEL) passes "IProgressDialog*" and "IProgressDialog::TEvent".
#define FIRE(dialog, Iface, event) fire<Iface>(dialog, Iface::event, #Iface "*", #Iface "::TEvent")

// Hashes with crypt_r and a fixed salt, so the accounts file holds crypt-format hashes for the
// credential cases. The crypt_data is zeroed first, as crypt_r requires before its first use.
QByteArray hashOf(const char *password)
{
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    return QByteArray(crypt_r(password, "$6$traytestsalt$", &data));
}

// Base of every message the fake service sends as if it were the agent service. Only the type and
// the QUERY direction are set; callers fill the payload.
IpcMessage query(IpcMessageType type)
{
    IpcMessage m;
    m.set_type(type);
    m.set_direction(QUERY);
    return m;
}

// COMMAND query carrying one command code, used to drive the controller as the service would.
IpcMessage commandMessage(CommandQuery_Command command)
{
    IpcMessage m = query(COMMAND);
    m.mutable_query()->mutable_command()->set_command(command);
    return m;
}

// NOTIFICATION query carrying one notification code. Callers add text, header or number when a
// case needs them.
IpcMessage notification(NotificationQuery_Notification n)
{
    IpcMessage m = query(NOTIFICATION);
    m.mutable_query()->mutable_notification()->set_notification(n);
    return m;
}

// Settings RESPONSE. Touching mutable_settings creates the settings payload even when no field is
// set, so an answer with all defaults still carries a settings part.
IpcMessage settingsResponse()
{
    IpcMessage m;
    m.set_type(SETTINGS);
    m.set_direction(RESPONSE);
    m.mutable_response()->mutable_settings();
    return m;
}

// Mutable access to the inner settings fields of a response built by settingsResponse().
IpcSettingsMessage *settingsOf(IpcMessage &m)
{
    return m.mutable_response()->mutable_settings()->mutable_settings();
}

} // namespace

// Each slot is a case run between init() and cleanup(). The GUI plug-in is loaded once, while the
// temporary directory, fake service, director and controller are rebuilt for every case.
class TrayControllerTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectsAndRequestsSettings();
    void settingsChangesGoBack();
    void systemProxy_data();
    void systemProxy();
    void optionsSaveKeepsAutoUpdateAndServiceProxy();
    void credentials_data();
    void credentials();
    void enrolmentInput_data();
    void enrolmentInput();
    void enrolmentResult_data();
    void enrolmentResult();
    void enrolmentCancelAndOffline();
    void loginConfirmation();
    void aboutBox();
    void compareVersions_data();
    void compareVersions();
    void progress();
    void ticket();
    void reboot_data();
    void reboot();
    void rebootRequest_data();
    void rebootRequest();
    void remoteSession();
    void balloon_data();
    void balloon();
    void siren();
    void launcherArguments_data();
    void launcherArguments();
    void installLocation_data();
    void installLocation();
    void registryLinesGoToTheServiceLog();
    void launcherStart();
    void commandLineOperations();

private:
    QList<CommandQuery> commandsSent() const;
    QList<IpcSettingsMessage> settingsSent() const;
    void sendSettings(IpcMessage m);
    void writeAccounts();
    void setUpLauncherRegistry(const QString &folder);

    // Loaded once in initTestCase and kept for all cases. cleanup() deletes the dialog instances
    // it hands out, so no case sees another's dialogs.
    GuiInterface *m_gui = nullptr;
    // Per-case scratch root for the runtime directory, registry, internet settings, accounts file
    // and offline ini. It is removed last in cleanup().
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeAgentService> m_service;
    // Created in init() and deleted in cleanup().
    CommandDirectorAgent *m_director = nullptr;
    // Set in init() and only cleared in cleanup(), where no separate delete is made for it.
    TestController *m_controller = nullptr;
};

void TrayControllerTest::initTestCase()
{
    // AGENT_BIN_DIR is a build-time definition naming where the dialog plug-in is looked up. A
    // failure here stops the run, since every case uses the plug-in.
    m_gui = GuiLoader::loadGui(QStringLiteral(AGENT_BIN_DIR));
    QVERIFY(m_gui);
}

void TrayControllerTest::init()
{
    // A fresh QTemporaryDir per case keeps registry, settings and account files from leaking
    // between cases.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    const QString runtime = m_dir->filePath("runtime");
    QDir().mkpath(runtime);
    // Owner-only permissions for the runtime directory, as the XDG base directory rules expect of
    // XDG_RUNTIME_DIR.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    // These variables point the registry, internet settings and accounts lookups into the
    // temporary directory. They are set before Registry::reset and before the controller is built.
    qputenv("AGENT_REGISTRY_ROOT", m_dir->filePath("registry").toLocal8Bit());
    qputenv("AGENT_INETSETTINGS_FILE", m_dir->filePath("inet.ini").toLocal8Bit());
    // Drops any registry state loaded under the previous case's root, so reads start from the new
    // one.
    Platform::Registry::reset();
    writeAccounts();

    m_service.reset(new FakeAgentService);
    // The service listens before AGENT_IPC_PORT is exported, so the director built next has that
    // port to connect to.
    QVERIFY(m_service->listen());
    qputenv("AGENT_IPC_PORT", QByteArray::number(m_service->port()));
    m_director = new CommandDirectorAgent(nullptr, 20);
    m_controller = new TestController(m_director, m_gui);
    // Points the offline-mode lookup at a file inside the temporary directory. It does not exist
    // until a case writes it.
    m_controller->setOfflineSettingsFile(m_dir->filePath("offline_mode.ini"));
    // Connected: one settings request without settings.
    QTRY_VERIFY(!m_service->received().isEmpty());
    QCOMPARE(m_service->received().first().message.type(), SETTINGS);
    QVERIFY(!m_service->received().first().message.query().settings().has_settings());
    // Clears the handshake, so each case counts only the messages its own steps cause.
    m_service->clearReceived();
}

void TrayControllerTest::cleanup()
{
    // The director is deleted before the fake service is reset. The controller pointer is only
    // cleared afterwards.
    delete m_director;
    m_director = nullptr;
    m_controller = nullptr;
    m_service.reset();
    // The plug-in outlives each case: close every dialog a case left open.
    m_gui->deleteAboutDialogInstance();
    m_gui->deleteActivationDialogInstance();
    m_gui->deleteAcceptMessageDialogInstance();
    m_gui->deleteErrorMessageDialogInstance();
    m_gui->deleteProgressDialogInstance();
    m_gui->deleteAuthorizationDialogInstance();
    m_gui->deleteOrskPasswordDialogInstance();
    m_gui->deleteOptionDialogInstance();
    m_gui->deleteRebootDialogInstance();
    m_gui->deleteEnterPasswordDialogInstance();
    m_gui->deleteServiceDeskTicketDialogInstance();
    m_gui->deleteRemoteConnectionDialogInstance();
    QTest::qWait(1);  // let the deferred deletions run
    // The temporary directory goes last, after the dialogs and the service are gone.
    m_dir.reset();
}

void TrayControllerTest::writeAccounts()
{
    // Both accounts share the password s3cret; alice is in the sudo group and bob in users. The
    // credential rows expect alice to pass the administrator route and bob to fail it.
    QFile list(m_dir->filePath("accounts"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write("alice:" + hashOf("s3cret") + ":sudo\n");
    list.write("bob:" + hashOf("s3cret") + ":users\n");
    list.close();
    qputenv("AGENT_ACCOUNTS_FILE", list.fileName().toLocal8Bit());
    // bob is the tray's own user by default, so saving options asks for credentials.
    // optionsSaveKeepsAutoUpdateAndServiceProxy switches to alice and back.
    qputenv("AGENT_ACCOUNTS_USER", "bob");
}

QList<CommandQuery> TrayControllerTest::commandsSent() const
{
    // Keeps only messages the fake service could parse that are COMMAND queries, in arrival order,
    // so first() and last() follow send order.
    QList<CommandQuery> commands;
    for (const auto &r : m_service->received())
        if (r.parsed && r.message.type() == COMMAND)
            commands << r.message.query().command();
    return commands;
}

QList<IpcSettingsMessage> TrayControllerTest::settingsSent() const
{
    // Same filter for SETTINGS queries. It gives the settings the controller sent back to the
    // service, oldest first.
    QList<IpcSettingsMessage> sent;
    for (const auto &r : m_service->received())
        if (r.parsed && r.message.type() == SETTINGS)
            sent << r.message.query().settings().settings();
    return sent;
}

void TrayControllerTest::sendSettings(IpcMessage m)
{
    // Whether settings were already valid decides how long to wait below.
    const bool wasValid = m_controller->property("Q_PROPERTY_SETTINGS_VALID").toBool();
    QVERIFY(m_service->send(m));
    // Waits until the controller has taken in settings. On the first send of a case this property
    // flips from false to true.
    QTRY_VERIFY(m_controller->property("Q_PROPERTY_SETTINGS_VALID").toBool());
    // When the property was already true, the QTRY above passes at once without proving the new
    // message was handled, so a fixed extra wait covers its processing.
    if (wasValid)
        QTest::qWait(100);
    QTest::qWait(60);  // settings sent back leave within a few ticks
}

void TrayControllerTest::connectsAndRequestsSettings()
{
    View::MainMenu *menu = m_controller->menu();
    QVERIFY(!menu->optionsAction->isEnabled());  // until the settings arrive
    // Before any settings arrive, the menu is expected to be in icon state 5; once settings
    // arrive, the options entry is enabled.
    QCOMPARE(menu->iconState, 5);
    IpcMessage m = settingsResponse();
    settingsOf(m)->set_isshowtrayicon(true);
    settingsOf(m)->set_pyloserver("https://srv.test");
    settingsOf(m)->set_lastcommunicationtime("today");
    sendSettings(m);
    QVERIFY(menu->optionsAction->isEnabled());
    QVERIFY(menu->trayIcon->isVisible());
    // The server and last-communication texts are taken straight from the settings fields.
    QCOMPARE(m_controller->serverText(), QStringLiteral("https://srv.test"));
    QCOMPARE(m_controller->lastCommunicationText(), QStringLiteral("today"));
    QVERIFY(settingsSent().isEmpty());  // nothing changed
}

void TrayControllerTest::settingsChangesGoBack()
{
    // The incoming settings differ from what the mirror holds, for example in the port it clamps.
    // Exactly one settings message is expected to return.
    IpcMessage m = settingsResponse();
    settingsOf(m)->set_isshowtrayicon(false);
    settingsOf(m)->set_enableservicedesk(true);
    settingsOf(m)->set_proxyport(70000);  // out of range: the mirror keeps 3128
    settingsOf(m)->set_managementrights(IpcSettingsMessage_ManagementRights_ORSK_PASSWORD);
    settingsOf(m)->set_orskadminpassword("agentpw");
    settingsOf(m)->set_isactivated(false);
    sendSettings(m);
    QTRY_COMPARE(settingsSent().size(), 1);
    const IpcSettingsMessage back = settingsSent().first();
    // has_ is checked along with the value, so a false that was really sent is told apart from an
    // absent field.
    QVERIFY(back.has_isshowtrayicon() && !back.isshowtrayicon());
    QVERIFY(back.has_enableservicedesk() && back.enableservicedesk());
    QCOMPARE(back.proxyport(), 3128u);
    QVERIFY(back.has_isactivated() && !back.isactivated());
    QVERIFY(back.has_proxylockstate());
    // Never sent back: rights, the agent password, PAC, system proxy, texts.
    QVERIFY(!back.has_managementrights() && !back.has_orskadminpassword() && !back.has_proxypac()
            && !back.has_systemproxyhost() && !back.has_pyloserver());
    View::MainMenu *menu = m_controller->menu();
    QVERIFY(!menu->trayIcon->isVisible());
    QVERIFY(menu->serviceDeskEnabled);
    // The wire enum is mapped into AgentSettings' own value and compared as int.
    QCOMPARE(m_controller->settings()->managementRights, int(AgentSettings::ORSK_PASSWORD));
    QCOMPARE(m_controller->property("Q_PROPERTY_ACCOUNT_ACTIVATED").toBool(), false);
    // With isactivated false, the tooltip switches to the activation text.
    QCOMPARE(menu->trayIcon->toolTip(), QStringLiteral("Activation required."));

    // The same settings again change nothing and send nothing.
    m_service->clearReceived();
    // This second send goes through sendSettings' extra wait, since the settings are already
    // valid.
    sendSettings(m);
    QVERIFY(settingsSent().isEmpty());
}

void TrayControllerTest::systemProxy_data()
{
    // Rows give the incoming host, port and PAC URL, then the expected system proxy flags, server
    // and auto-config URL, and whether the proxy lock stays on.
    QTest::addColumn<QString>("host");
    QTest::addColumn<quint32>("port");
    QTest::addColumn<QString>("pac");
    QTest::addColumn<unsigned>("flags");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("locked");
    QTest::newRow("manual") << "proxy.test" << 8080u << "" << 2u << "proxy.test:8080" << "" << true;
    // With both host and PAC set, the manual proxy is applied and the PAC URL is dropped.
    QTest::newRow("manual wins over pac") << "proxy.test" << 8080u << "http://pac.test/p.pac" << 2u
                                          << "proxy.test:8080" << "" << true;
    QTest::newRow("pac") << "" << 0u << "http://pac.test/p.pac" << 4u << "" << "http://pac.test/p.pac" << true;
    // A port above 65535, or no port at all, makes the row set no proxy. The lock set by the first
    // settings must then be released.
    QTest::newRow("port out of range") << "proxy.test" << 70000u << "" << 1u << "" << "" << false;
    QTest::newRow("host without port") << "proxy.test" << 0u << "" << 1u << "" << "" << false;
}

void TrayControllerTest::systemProxy()
{
    QFETCH(QString, host);
    QFETCH(quint32, port);
    QFETCH(QString, pac);
    // First a service proxy, so the lock is on and the row must clear it
    // when it sets none.
    IpcMessage first = settingsResponse();
    // A valid service proxy makes the controller write a manual proxy and turn the lock on, so
    // each row starts from that state.
    settingsOf(first)->set_systemproxyhost("first.test");
    settingsOf(first)->set_systemproxyport(3128);
    sendSettings(first);
    QVERIFY(m_controller->settings()->proxyLockState);
    QCOMPARE(Platform::InternetSettings::perConnectionOptions().proxyServer, QStringLiteral("first.test:3128"));
    const int notes = Platform::InternetSettings::changeCount();
    // Two change notifications are counted after the first apply. Each later apply is expected to
    // add exactly two more.
    QCOMPARE(notes, 2);

    // Drops the settings sent back after the first apply, so the checks below see only this row's.
    m_service->clearReceived();
    IpcMessage m = settingsResponse();
    // Empty or zero columns leave the field unset rather than sending it as empty or zero.
    if (!host.isEmpty())
        settingsOf(m)->set_systemproxyhost(host.toStdString());
    if (port)
        settingsOf(m)->set_systemproxyport(port);
    if (!pac.isEmpty())
        settingsOf(m)->set_proxypac(pac.toStdString());
    sendSettings(m);
    const Platform::ProxyOptions options = Platform::InternetSettings::perConnectionOptions();
    QTEST(options.flags, "flags");
    QTEST(options.proxyServer, "server");
    QTEST(options.autoConfigUrl, "url");
    // A bypass of "local" goes with flags 2, the manual rows; otherwise it is empty.
    QCOMPARE(options.proxyBypass, options.flags == 2 ? QStringLiteral("local") : QString());
    QTEST(m_controller->settings()->proxyLockState, "locked");
    // Even rows that set no proxy rewrite the settings and add two notifications.
    QCOMPARE(Platform::InternetSettings::changeCount(), notes + 2);
    QFETCH(bool, locked);
    if (!locked) {
        // The lock's change went back to the service.
        QTRY_VERIFY(!settingsSent().isEmpty());
        // The last settings sent back must carry the lock switched off.
        QVERIFY(!settingsSent().last().proxylockstate());
    }
}

void TrayControllerTest::optionsSaveKeepsAutoUpdateAndServiceProxy()
{
    // alice is in the sudo group, so saving options needs no credentials.
    qputenv("AGENT_ACCOUNTS_USER", "alice");  // the tray's own user is an administrator
    IpcMessage m = settingsResponse();
    settingsOf(m)->set_isautoupdate(true);
    settingsOf(m)->set_managementrights(IpcSettingsMessage_ManagementRights_LOCAL_ADMINISTRATOR);
    // This is the service's system proxy, not the agent proxy edited in the dialog.
    settingsOf(m)->set_systemproxyhost("corp.test");
    settingsOf(m)->set_systemproxyport(3128);
    sendSettings(m);
    m_service->clearReceived();

    m_controller->menu()->optionsAction->trigger();
    IOptionDialog *options = m_gui->getOptionDialogInstance();
    QVERIFY(visible(options));
    // The menu entry stays disabled while the dialog is open, so a second options dialog cannot be
    // started.
    QVERIFY(!m_controller->menu()->optionsAction->isEnabled());
    QCOMPARE(options->getProxyPort(), quint16(3128));
    options->setUseProxy(true);
    options->setProxyHost("agentproxy.test");
    snap(options, "options");
    // The QPointer turns null when the dialog object is deleted, which is how its closing is
    // observed.
    QPointer<QObject> gone = objectOf(options);
    FIRE(options, IOptionDialog, EVENT_SAVE);
    QTRY_VERIFY(gone.isNull());
    QTRY_VERIFY(!settingsSent().isEmpty());
    const IpcSettingsMessage back = settingsSent().last();
    // isautoupdate from the service survives the save, although the dialog never set it.
    QVERIFY(back.isautoupdate());
    QCOMPARE(QString::fromStdString(back.proxyhost()), QStringLiteral("agentproxy.test"));
    // The lock stays on because the system proxy came from the service.
    QVERIFY(back.proxylockstate());
    // The save changed only the agent proxy; the system proxy still shows the service's host and
    // port.
    QCOMPARE(Platform::InternetSettings::perConnectionOptions().proxyServer, QStringLiteral("corp.test:3128"));
    QVERIFY(m_controller->menu()->optionsAction->isEnabled());
    // Sets the default user back, as writeAccounts also does in each init().
    qputenv("AGENT_ACCOUNTS_USER", "bob");
}

void TrayControllerTest::credentials_data()
{
    // wireRights is the raw wire value; by the row tags, 1 is administrator rights, 2 the agent
    // password and 3 both. stored is the agent password in the settings, custom picks the dialog's
    // password mode, and applied says whether the save goes through.
    QTest::addColumn<int>("wireRights");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("custom");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("applied");
    QTest::newRow("admin route, administrator") << 1 << "" << false << "alice" << "s3cret" << true;
    QTest::newRow("admin route, wrong password") << 1 << "" << false << "alice" << "nope" << false;
    QTest::newRow("admin route, no administrator") << 1 << "" << false << "bob" << "s3cret" << false;
    QTest::newRow("admin route, empty login") << 1 << "" << false << "" << "" << false;
    // Password rights ignore a valid administrator login; only the stored agent password counts.
    QTest::newRow("admin route with password rights") << 2 << "agentpw" << false << "alice" << "s3cret" << false;
    QTest::newRow("password route") << 2 << "agentpw" << true << "" << "agentpw" << true;
    // The comparison is case-sensitive: "AgentPW" does not match "agentpw".
    QTest::newRow("password route, case differs") << 2 << "agentpw" << true << "" << "AgentPW" << false;
    // With no stored password, an empty typed password is still refused.
    QTest::newRow("password route, none stored, none typed") << 2 << "" << true << "" << "" << false;
    // The agent password is refused under administrator-only rights.
    QTest::newRow("password with admin rights") << 1 << "agentpw" << true << "" << "agentpw" << false;
    QTest::newRow("both, password") << 3 << "agentpw" << true << "" << "agentpw" << true;
    QTest::newRow("both, administrator") << 3 << "agentpw" << false << "alice" << "s3cret" << true;
}

void TrayControllerTest::credentials()
{
    QFETCH(int, wireRights);
    QFETCH(QString, stored);
    QFETCH(bool, custom);
    IpcMessage m = settingsResponse();
    // Cast straight from the row, so the wire carries exactly 1, 2 or 3.
    settingsOf(m)->set_managementrights(IpcSettingsMessage_ManagementRights(wireRights));
    if (!stored.isEmpty())
        settingsOf(m)->set_orskadminpassword(stored.toStdString());
    sendSettings(m);
    m_service->clearReceived();

    // The tray's own user (bob) is no administrator: saving asks for rights.
    m_controller->slMenuOptions();
    IOptionDialog *options = m_gui->getOptionDialogInstance();
    // A changed proxy host is the marker for whether the save was applied.
    options->setProxyHost("changed.test");
    FIRE(options, IOptionDialog, EVENT_SAVE);
    IEnterPasswordDialog *credentials = m_gui->getEnterPasswordDialogInstance();
    QVERIFY(visible(credentials));
    // The dialog receives the rights as AgentSettings::mapManagementRights maps them from the wire
    // value.
    QCOMPARE(credentials->getManagementRights(), AgentSettings::mapManagementRights(wireRights));
    credentials->setCustomPasswordMode(custom);
    QFETCH(QString, login);
    QFETCH(QString, password);
    credentials->setLogin(login);
    // Only the field of the chosen mode is filled; the other stays empty.
    if (custom)
        credentials->setCustomPassword(password);
    else
        credentials->setAdministratorPassword(password);
    QPointer<QObject> credentialsObject = objectOf(credentials);
    FIRE(credentials, IEnterPasswordDialog, EVENT_OK);
    // Gives the controller time to act on the attempt before the counts below are read, so a
    // refusal is seen to have sent nothing.
    QTest::qWait(100);
    QFETCH(bool, applied);
    // Applied means the mirror took the new proxy host; refused means it kept the old one.
    QCOMPARE(m_controller->settings()->proxyHost == QLatin1String("changed.test"), applied);
    if (applied)
        QTRY_COMPARE_WITH_TIMEOUT(settingsSent().size(), 1, 5000);
    else
        QCOMPARE(settingsSent().size(), 0);
    // The credential dialog is deleted on success and kept after a refusal.
    QCOMPARE(credentialsObject.isNull(), applied);
    if (!applied) {
        IErrorMessageDialog *error = m_gui->getErrorMessageDialogInstance();
        QCOMPARE(error->getText(), QStringLiteral("Incorrect credentials."));
        QVERIFY(visible(error));
        // One window at a time: the credential dialog waits behind the
        // message, hidden, and comes back for another try.
        QVERIFY(!visible(credentials));
        // Only one row snapshots the refusal message, so the directory holds a single picture of
        // it.
        if (QTest::currentDataTag() == QByteArray("password route, case differs"))
            snap(error, "credentials-refused");
        FIRE(error, IErrorMessageDialog, EVENT_ACCEPT);
        QVERIFY(visible(credentials));
        // Cancelling after a refusal must still close the dialog and re-enable the options entry.
        FIRE(credentials, IEnterPasswordDialog, EVENT_CANCEL);
    }
    QTRY_VERIFY(credentialsObject.isNull());
    QVERIFY(m_controller->menu()->optionsAction->isEnabled());
}

void TrayControllerTest::enrolmentInput_data()
{
    // Each row gives the typed server URL and token and the message expected. An empty message
    // means the input is accepted and sent.
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("error");
    QTest::newRow("nothing") << "" << "" << "Please, enter valid host, port, and token!";
    QTest::newRow("no address") << "" << "tok" << "Please, enter valid host and port!";
    QTest::newRow("no token") << "https://srv.test:443" << "" << "Please, enter valid token!";
    QTest::newRow("both") << "https://srv.test:443" << "tok" << "";
}

void TrayControllerTest::enrolmentInput()
{
    // The service's request opens the activation dialog; no menu action is used.
    QVERIFY(m_service->send(commandMessage(CommandQuery_Command_COMMAND_AUTHENTICATION_REQUIRED)));
    // (A hidden menu entry reads as disabled: wait for the dialog itself.)
    QTRY_VERIFY(visible(m_gui->getActivationDialogInstance()));
    IActivationDialog *activation = m_gui->getActivationDialogInstance();
    // The activation entry is disabled while the dialog is up.
    QVERIFY(!m_controller->menu()->activationAction->isEnabled());
    QCOMPARE(m_controller->menu()->trayIcon->toolTip(), QStringLiteral("Activation required."));
    QFETCH(QString, url);
    QFETCH(QString, token);
    QFETCH(QString, error);
    activation->setServerUrl(url);
    activation->setToken(token);
    // What the dialog returns for the fields decides, as the dialog reads them.
    url = activation->getServerUrl();
    FIRE(activation, IActivationDialog, EVENT_ENROLL);
    // The message or the waiting window stands alone in front of the
    // enrolment dialog (their frames differ in size), which comes back
    // with what was typed when the window goes.
    if (!error.isEmpty()) {
        IErrorMessageDialog *message = m_gui->getErrorMessageDialogInstance();
        QCOMPARE(message->getText(), error);
        QVERIFY(visible(message));
        QVERIFY(!visible(activation));
        // Only the row with an address but no token is snapshotted.
        if (token.isEmpty() && !url.isEmpty())
            snap(message, "enrolment-no-token");
        // Leaves room for a stray send to arrive before checking that bad input reached the
        // service with nothing.
        QTest::qWait(60);
        QVERIFY(m_service->received().isEmpty());
        FIRE(message, IErrorMessageDialog, EVENT_CLOSE);
        QVERIFY(visible(activation));
        // The typed token is kept when the dialog comes back.
        QCOMPARE(activation->getToken(), token);
        return;
    }
    QTRY_VERIFY(!m_service->received().isEmpty());
    const IpcMessage sent = m_service->received().first().message;
    // Valid input goes out as one AUTHENTICATION query holding the URL as the dialog read it, plus
    // the token.
    QCOMPARE(sent.type(), AUTHENTICATION);
    QCOMPARE(QString::fromStdString(sent.query().authentication().url()), url);
    QCOMPARE(QString::fromStdString(sent.query().authentication().token()), token);
    IProgressDialog *progress = m_gui->getProgressDialogInstance();
    QCOMPARE(progress->getText(), QStringLiteral("Activation..."));
    snap(activation, "enrolment");
    snap(progress, "enrolment-progress");
    QVERIFY(visible(progress));
    QVERIFY(!visible(activation));
    // Cancelling the waiting window brings the enrolment dialog back with its token. The request
    // already sent is not withdrawn, so the answer below can still arrive.
    FIRE(progress, IProgressDialog, EVENT_CANCEL);
    QVERIFY(visible(activation));
    QCOMPARE(activation->getToken(), token);

    // The service's answer after all: its window stands alone again.
    IpcMessage answer;
    answer.set_type(AUTHENTICATION);
    answer.set_direction(RESPONSE);
    // Result 2 is the same value as the "failed" row of enrolmentResult, so an error message is
    // expected.
    answer.mutable_response()->mutable_authentication()->set_result(AuthenticationResponse_Result(2));
    QVERIFY(m_service->send(answer));
    IErrorMessageDialog *failed = nullptr;
    QTRY_VERIFY((failed = m_gui->getErrorMessageDialogInstance()) && visible(failed));
    QVERIFY(!visible(activation));
    FIRE(failed, IErrorMessageDialog, EVENT_CLOSE);
}

void TrayControllerTest::enrolmentResult_data()
{
    // result is the raw AuthenticationResponse value and silent sets issilent. text is the
    // expected message, in a dialog or in a balloon.
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("text");
    QTest::newRow("ok") << 1 << false << "Your device is now enrolled!";
    QTest::newRow("ok, silent") << 1 << true << "Your device is now enrolled!";
    QTest::newRow("failed") << 2 << false << "Authentication error. Please check enrollment settings and try again.";
    QTest::newRow("exists") << 3 << false << "Error, device already exists. Please contact your administrator.";
    QTest::newRow("unknown") << 4 << false << "Error, unknown device. Please contact your administrator.";
    QTest::newRow("server, silent") << 5 << true
                                    << "Cannot connect to server. Please check network settings and try again.";
}

void TrayControllerTest::enrolmentResult()
{
    QFETCH(int, result);
    QFETCH(bool, silent);
    QFETCH(QString, text);
    // Opened through the menu here, rather than by a service request.
    m_controller->menu()->activationAction->trigger();
    IActivationDialog *activation = m_gui->getActivationDialogInstance();
    QPointer<QObject> activationObject = objectOf(activation);
    activation->setServerUrl("https://srv.test:443");
    activation->setToken("tok");
    FIRE(activation, IActivationDialog, EVENT_ENROLL);

    IpcMessage answer;
    answer.set_type(AUTHENTICATION);
    answer.set_direction(RESPONSE);
    answer.mutable_response()->mutable_authentication()->set_result(AuthenticationResponse_Result(result));
    if (silent)
        answer.mutable_response()->mutable_authentication()->set_issilent(true);
    QVERIFY(m_service->send(answer));
    // A silent answer is checked through a balloon instead of a message dialog.
    if (silent) {
        QTRY_COMPARE(m_controller->balloons.size(), 1);
        QCOMPARE(m_controller->balloons.first().text, text);
        QCOMPARE(m_controller->balloons.first().title, QStringLiteral("VELTAN  Dunvey"));
        QCOMPARE(m_controller->balloons.first().ms, 10000);
        // Silent success closes the enrolment dialog and sets icon state 1; any other silent
        // result shows the enrolment prompt again.
        if (result == 1) {
            QTRY_VERIFY(activationObject.isNull());
            QCOMPARE(m_controller->menu()->iconState, 1);
        } else {
            QVERIFY(visible(m_gui->getActivationDialogInstance()));  // prompted again
        }
        return;
    }
    if (result == 1) {
        IAcceptMessageDialog *accept = nullptr;
        QTRY_VERIFY((accept = m_gui->getAcceptMessageDialogInstance()) && visible(accept));
        QCOMPARE(accept->getText(), text);
        QVERIFY(!visible(activation));
        snap(accept, "enrolment-success");
        FIRE(accept, IAcceptMessageDialog, EVENT_ACCEPT);
        QTRY_VERIFY(activationObject.isNull());
        // Once the success message is accepted, the controller reports the account as activated.
        QCOMPARE(m_controller->property("Q_PROPERTY_ACCOUNT_ACTIVATED").toBool(), true);
        QCOMPARE(m_controller->menu()->iconState, 1);
        // The service may ask again later.
        QVERIFY(m_service->send(commandMessage(CommandQuery_Command_COMMAND_AUTHENTICATION_REQUIRED)));
        QTRY_VERIFY(visible(m_gui->getActivationDialogInstance()));
        return;
    }
    IErrorMessageDialog *error = nullptr;
    QTRY_VERIFY((error = m_gui->getErrorMessageDialogInstance()) && visible(error));
    QCOMPARE(error->getText(), text);
    QVERIFY(!visible(activation));
    if (result == 3)
        snap(error, "enrolment-failed");
    // Closing gives up: the service hears of the cancel.
    FIRE(error, IErrorMessageDialog, EVENT_CLOSE);
    // Closing the failure message also deletes the enrolment dialog, and a cancel command is then
    // sent to the service.
    QTRY_VERIFY(activationObject.isNull());
    QTRY_VERIFY(!commandsSent().isEmpty());
    QCOMPARE(commandsSent().last().command(), CommandQuery_Command_COMMAND_AUTHENTICATION_CANCELED);
}

void TrayControllerTest::enrolmentCancelAndOffline()
{
    // Cancel: the service's later requests no longer open the prompt.
    QVERIFY(m_service->send(commandMessage(CommandQuery_Command_COMMAND_AUTHENTICATION_REQUIRED)));
    QTRY_VERIFY(visible(m_gui->getActivationDialogInstance()));
    IActivationDialog *activation = m_gui->getActivationDialogInstance();
    QPointer<QObject> first = objectOf(activation);
    FIRE(activation, IActivationDialog, EVENT_CLOSE);
    QTRY_VERIFY(first.isNull());
    QTRY_COMPARE(commandsSent().size(), 1);
    QCOMPARE(commandsSent().first().command(), CommandQuery_Command_COMMAND_AUTHENTICATION_CANCELED);
    // After a cancel the entry is enabled again, and a later service request leaves it enabled
    // with no dialog shown.
    QVERIFY(m_controller->menu()->activationAction->isEnabled());
    QVERIFY(m_service->send(commandMessage(CommandQuery_Command_COMMAND_AUTHENTICATION_REQUIRED)));
    QTest::qWait(100);
    QVERIFY(m_controller->menu()->activationAction->isEnabled());
    QVERIFY(!visible(m_gui->getActivationDialogInstance()));
    // Deletes whatever activation dialog instance remains before the offline part starts.
    m_gui->deleteActivationDialogInstance();

    // Offline mode: the menu entry does nothing; NOTIFICATION_OK clears it.
    const struct { const char *value; bool offline; } rows[] = {
        {"true", true}, {"false", false}, {"garbage", false}};
    // Each row rewrites the ini and points the controller at it again. Only "true" reads as
    // offline; unparsable text reads as not offline.
    for (const auto &row : rows) {
        QFile ini(m_dir->filePath("offline_mode.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(QByteArray("[General]\noffline_mode=") + row.value + "\n");
        ini.close();
        m_controller->setOfflineSettingsFile(ini.fileName());
        QCOMPARE(m_controller->isOfflineMode(), row.offline);
    }
    // A missing file reads as not offline.
    m_controller->setOfflineSettingsFile(m_dir->filePath("missing.ini"));
    QVERIFY(!m_controller->isOfflineMode());
    QFile ini(m_dir->filePath("offline_mode.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[General]\noffline_mode=true\n");
    ini.close();
    m_controller->setOfflineSettingsFile(ini.fileName());
    // Triggered while offline, the entry stays enabled, unlike the prompt opened earlier, which
    // disabled it.
    m_controller->menu()->activationAction->trigger();
    QVERIFY(m_controller->menu()->activationAction->isEnabled());
    QVERIFY(m_service->send(notification(NotificationQuery_Notification_NOTIFICATION_OK)));
    QTRY_VERIFY(!m_controller->isOfflineMode());
    // NOTIFICATION_OK both clears the flag in memory and writes false back into the ini.
    QCOMPARE(QSettings(ini.fileName(), QSettings::IniFormat).value("offline_mode").toString(),
             QStringLiteral("false"));
    // Leaving offline mode also sets icon state 1.
    QCOMPARE(m_controller->menu()->iconState, 1);
    // A network error shows the offline look.
    QVERIFY(m_service->send(notification(NotificationQuery_Notification_NOTIFICATION_NETWORK_ERROR)));
    QTRY_COMPARE(m_controller->menu()->iconState, 4);
    QCOMPARE(m_controller->menu()->trayIcon->toolTip(), QStringLiteral("Network error"));
}

void TrayControllerTest::loginConfirmation()
{
    // Collects each validate-credentials result the controller signals, as int, in order.
    QList<int> results;
    connect(m_controller, &ControllerAgent::sigValidateCredsResult, this,
            [&](IPC::IpcValidateCredsResult r) { results << r; });
    // Invoked by name through the meta-object, so the method must be a slot or marked invokable.
    QVERIFY(QMetaObject::invokeMethod(m_controller, "slShowLoginConfirmation"));
    IAuthorizationDialog *login = m_gui->getAuthorizationDialogInstance();
    QVERIFY(visible(login));
    login->setLogin("user@corp.test");
    login->setPassword("pw");
    FIRE(login, IAuthorizationDialog, EVENT_LOGIN);
    QTRY_VERIFY(!m_service->received().isEmpty());
    const IpcMessage sent = m_service->received().first().message;
    QCOMPARE(sent.type(), VALIDATE_CREDS);
    // The login travels in the url field and the password in the token field of the validation
    // query.
    QCOMPARE(sent.query().validatecreds().url(), std::string("user@corp.test"));
    QCOMPARE(sent.query().validatecreds().token(), std::string("pw"));

    IpcMessage answer;
    answer.set_type(VALIDATE_CREDS);
    answer.set_direction(RESPONSE);
    answer.mutable_response()->mutable_validatecreds()->set_result(ValidateCredsResponse_Result_VALIDATE_CREDS_FAILED);
    QVERIFY(m_service->send(answer));
    // The failed answer is signalled as 2 and brings up an error message with the incorrect-login
    // text.
    QTRY_COMPARE(results, QList<int>({2}));
    QCOMPARE(m_gui->getErrorMessageDialogInstance()->getText(), QStringLiteral("Incorrect username or password."));
    QPointer<QObject> loginObject = objectOf(login);
    answer.mutable_response()->mutable_validatecreds()->set_result(ValidateCredsResponse_Result_VALIDATE_CREDS_OK);
    QVERIFY(m_service->send(answer));
    // The OK answer is signalled as 1 and closes the login dialog.
    QTRY_COMPARE(results, QList<int>({2, 1}));
    QTRY_VERIFY(loginObject.isNull());
}

void TrayControllerTest::aboutBox()
{
    // Before any settings the server comes from the registry's scrambled value.
    Platform::RegistryKey key = Platform::RegistryKey::create(
        Platform::HiveLocalMachine, "Software\\Classes\\Pylo.Set.Cr",
        Platform::KeyAllAccess | Platform::KeyWow64_64Key);
    // The value is scrambled with the configured key, which is what the controller is expected to
    // unscramble.
    SettingsScrambler scrambler(SettingsScrambler::configuredKey());
    key.setValue("1", Platform::RegistryValue::string(scrambler.scrambleText("https://srv.test:443/command/windows")));
    m_controller->menu()->aboutAction->trigger();
    IAboutDialog *about = m_gui->getAboutDialogInstance();
    QVERIFY(visible(about));
    QCOMPARE(about->getServer(), QStringLiteral("https://srv.test:443"));
    QCOMPARE(about->getVersion(), QCoreApplication::applicationVersion());
    // With no service answer yet, both texts read "pending...", and opening the box asks the
    // service for the information.
    QCOMPARE(about->getLastCommunicationTime(), QStringLiteral("pending..."));
    QCOMPARE(m_controller->serverText(), QStringLiteral("pending..."));
    QTRY_COMPARE(commandsSent().size(), 1);
    QCOMPARE(commandsSent().first().command(), CommandQuery_Command_COMMAND_ABOUT_BOX_INFO);
    // A garbage value gives an empty line.
    key.setValue("1", Platform::RegistryValue::string("not scrambled"));
    m_controller->menu()->aboutAction->trigger();
    // Triggering again refreshes the server line of the box that is already open.
    QCOMPARE(about->getServer(), QString());

    // The service announces a newer agent, then the information arrives.
    QCoreApplication::setApplicationVersion("6.5.6366.17043");
    IpcMessage version = notification(NotificationQuery_Notification_NOTIFICATION_AGENT_NEW_VERSION_AVAILABLE);
    version.mutable_query()->mutable_notification()->set_text("6.5.6400.1");
    QVERIFY(m_service->send(version));
    QTRY_VERIFY(m_controller->isUpdateAvailable());
    IpcMessage info = query(ABOUT_INFO);
    info.mutable_query()->mutable_aboutboxinfo()->set_pyloserver("https://srv.test:443/command/windows");
    info.mutable_query()->mutable_aboutboxinfo()->set_lastcommunicationtime("12:00");
    QVERIFY(m_service->send(info));
    QTRY_COMPARE(about->getLastCommunicationTime(), QStringLiteral("12:00"));
    QCOMPARE(about->getServer(), QStringLiteral("https://srv.test"));
    QCOMPARE(about->getUpdateText(), QStringLiteral("6.5.6400.1"));
    snap(about, "about-update");
    QCOMPARE(m_controller->serverText(), QStringLiteral("https://srv.test:443/command/windows"));

    m_service->clearReceived();
    QPointer<QObject> aboutObject = objectOf(about);
    // Update closes the box and asks the service to install.
    FIRE(about, IAboutDialog, EVENT_UPDATE);
    QTRY_VERIFY(aboutObject.isNull());
    // Periodic commands of the director may arrive in between: look for the
    // install request among what the service received.
    const auto installRequest = [this] {
        for (const auto &received : m_service->received())
            if (received.message.type() == INSTALL)
                return received.message;
        return IpcMessage();
    };
    QTRY_COMPARE(installRequest().type(), INSTALL);
    const IpcMessage install = installRequest();
    QVERIFY(install.query().install().isinstall());
    // The install request carries a fixed id and name; only isinstall, id and name are checked.
    QCOMPARE(install.query().install().id(), 18u);
    QCOMPARE(install.query().install().name(), std::string("Veltan Lorrim"));

    // Information while the box is closed: created hidden, shown later.
    QVERIFY(m_service->send(info));
    QTest::qWait(60);
    about = m_gui->getAboutDialogInstance();
    QVERIFY(!visible(about));
    // The hidden box already holds the new information. Opening it from the menu then shows the
    // full URL, as serverText holds it.
    QCOMPARE(about->getServer(), QStringLiteral("https://srv.test"));
    m_controller->menu()->aboutAction->trigger();
    QVERIFY(visible(about));
    QCOMPARE(about->getServer(), QStringLiteral("https://srv.test:443/command/windows"));
}

void TrayControllerTest::compareVersions_data()
{
    // a is the running version and b the other. The result is 0 when they are equal; otherwise it
    // is the 1-based index of the first differing dotted part, positive when b is newer and
    // negative when older.
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("result");
    QTest::newRow("newer third part") << "6.5.6366.17043" << "6.5.6400.1" << 3;
    QTest::newRow("same") << "6.5.6366.17043" << "6.5.6366.17043" << 0;
    QTest::newRow("older") << "6.5.6366.17043" << "6.4.9999.99999" << -2;
    // Parts missing from the shorter version are treated as equal: 17043 against nothing gives 0.
    QTest::newRow("shorter, equal so far") << "6.5.6366.17043" << "6.5.6366" << 0;
    // Example: x and y read as 0, so part 1 compares 6 with 0 and b is older, giving -1.
    QTest::newRow("letters read as zero") << "6.5" << "x.y" << -1;
    // Example: the empty middle part reads as 0, equal to 0; part 3 compares 1 with 2, giving 3.
    QTest::newRow("empty parts") << "6..1" << "6.0.2" << 3;
}

void TrayControllerTest::compareVersions()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    // A static call, so no controller state is involved.
    QTEST(ControllerAgent::compareVersions(a, b), "result");
}

void TrayControllerTest::progress()
{
    // Example: 5 downloaded of 100 should show progress 5, icon state 2 and the downloading
    // tooltip.
    IpcMessage p = query(PROGRESS);
    p.mutable_query()->mutable_progress()->set_appid(1);
    p.mutable_query()->mutable_progress()->set_downloaded(5);
    p.mutable_query()->mutable_progress()->set_total(100);
    QVERIFY(m_service->send(p));
    QTRY_COMPARE(m_controller->menu()->iconState, 2);
    QCOMPARE(m_controller->menu()->trayIcon->toolTip(), QStringLiteral("Downloading updates..."));
    IProgressDialog *dialog = m_gui->getProgressDialogInstance();
    QVERIFY(visible(dialog));
    QCOMPARE(dialog->getProgress(), 5);
    snap(dialog, "download-progress");
    // The end of the download closes it and restores the account's menu.
    p.mutable_query()->mutable_progress()->set_downloaded(0);
    p.mutable_query()->mutable_progress()->set_total(0);
    QPointer<QObject> dialogObject = objectOf(dialog);
    QVERIFY(m_service->send(p));
    QTRY_VERIFY(dialogObject.isNull());
    QCOMPARE(m_controller->menu()->iconState, 1);

    // Cancel asks the service to stop.
    p.mutable_query()->mutable_progress()->set_downloaded(50);
    p.mutable_query()->mutable_progress()->set_total(100);
    QVERIFY(m_service->send(p));
    QTRY_COMPARE(m_controller->menu()->iconState, 2);
    dialog = m_gui->getProgressDialogInstance();
    // Cancel sends the cancel command, and icon state 1 is restored without any reply from the
    // service.
    FIRE(dialog, IProgressDialog, EVENT_CANCEL);
    QTRY_COMPARE(commandsSent().size(), 1);
    QCOMPARE(commandsSent().first().command(), CommandQuery_Command_COMMAND_CANCEL_DOWNLOAD_AND_INSTALL);
    QCOMPARE(m_controller->menu()->iconState, 1);
}

void TrayControllerTest::ticket()
{
    m_controller->menu()->submitTicketAction->setVisible(true);  // hidden entries read as disabled
    m_controller->menu()->submitTicketAction->setEnabled(true);
    m_controller->menu()->submitTicketAction->trigger();
    // The entry is disabled while the ticket dialog is open and enabled again after submit.
    QVERIFY(!m_controller->menu()->submitTicketAction->isEnabled());
    IServiceDeskTicketDialog *dialog = m_gui->getServiceDeskTicketDialogInstance();
    QVERIFY(visible(dialog));
    // These are the dialog's default department and priority and its field length limits.
    QCOMPARE(dialog->getDepartmentText(), QStringLiteral("Support Department"));
    QCOMPARE(dialog->getPriorityText(), QStringLiteral("Normal"));
    QCOMPARE(dialog->getSubjectMaxLength(), 100);
    QCOMPARE(dialog->getDetailsMaxLength(), 5000);
    // A Cyrillic subject checks that the text survives conversion to the wire string and back as
    // UTF-8.
    dialog->setSubject(QStringLiteral("Принтер"));
    dialog->setIssueDetails("It jams.");
    dialog->setIncludeDeviceData(true);
    snap(dialog, "ticket");
    FIRE(dialog, IServiceDeskTicketDialog, EVENT_SUBMIT);
    QTRY_COMPARE(commandsSent().size(), 1);
    const CommandQuery c = commandsSent().first();
    QCOMPARE(c.command(), CommandQuery_Command_COMMAND_SERVICE_DESK_TICKET);
    QCOMPARE(QString::fromStdString(c.servicedeskticket().subject()), QStringLiteral("Принтер"));
    // Department and priority are each sent both as the enum and as the display name.
    QCOMPARE(c.servicedeskticket().department(), ServiceDeskTicket_Department_SUPPORT);
    QCOMPARE(c.servicedeskticket().departmentname(), std::string("Support Department"));
    QCOMPARE(c.servicedeskticket().prioritylevel(), ServiceDeskTicket_Priority_NORMAL);
    QCOMPARE(c.servicedeskticket().prioritylevelname(), std::string("Normal"));
    QCOMPARE(c.servicedeskticket().issuedetails(), std::string("It jams."));
    QVERIFY(c.servicedeskticket().includedevicedata());
    QVERIFY(m_controller->menu()->submitTicketAction->isEnabled());
}

void TrayControllerTest::reboot_data()
{
    // event is the raw IRebootDialog::TEvent and choice the remind-interval index. command is the
    // expected raw command code, and minutes the expected reboot timeout, with -1 meaning none.
    QTest::addColumn<int>("event");
    QTest::addColumn<int>("choice");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("minutes");
    QTest::newRow("reboot now") << 0 << 0 << 15 << -1;
    // Choice indexes 0 to 3 give 10, 30, 60 and 240 minutes.
    QTest::newRow("10 minutes") << 1 << 0 << 16 << 10;
    QTest::newRow("30 minutes") << 1 << 1 << 16 << 30;
    QTest::newRow("1 hour") << 1 << 2 << 16 << 60;
    QTest::newRow("4 hours") << 1 << 3 << 16 << 240;
    // Closing the dialog postpones by one minute, whatever interval is selected.
    QTest::newRow("closed") << 2 << 3 << 16 << 1;
}

void TrayControllerTest::reboot()
{
    IpcMessage warn = commandMessage(CommandQuery_Command_COMMAND_WARN_ABOUT_REBOOT_REQUIRED);
    warn.mutable_query()->mutable_command()->set_rebootreason("Updates installed");
    QVERIFY(m_service->send(warn));
    IRebootDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = m_gui->getRebootDialogInstance()) && visible(dialog));
    QCOMPARE(dialog->getReason(), QStringLiteral("Updates installed"));
    // The interval index starts at 0 for each prompt.
    QCOMPARE(dialog->getRemindInterval(), 0);
    if (QTest::currentDataTag() == QByteArray("reboot now"))
        snap(dialog, "reboot-prompt");
    QFETCH(int, event);
    QFETCH(int, choice);
    dialog->setRemindInterval(choice);
    // Built by hand instead of with FIRE, because the event comes from the data column.
    fire<IRebootDialog>(dialog, IRebootDialog::TEvent(event), "IRebootDialog*", "IRebootDialog::TEvent");
    QTRY_COMPARE(commandsSent().size(), 1);
    QTEST(int(commandsSent().first().command()), "command");
    QFETCH(int, minutes);
    // Only postponing carries a timeout field; rebooting now has none.
    QCOMPARE(commandsSent().first().has_reboottimeout(), minutes >= 0);
    if (minutes >= 0)
        QCOMPARE(int(commandsSent().first().reboottimeout()), minutes);
}

void TrayControllerTest::rebootRequest_data()
{
    QTest::addColumn<int>("file");  // 0 none, 1 with a reason, 2 empty, 3 cannot be opened
    // sent is the reason expected on the wire.
    QTest::addColumn<QString>("sent");
    // With no file, the handed reason is not used either: the field is present but empty.
    QTest::newRow("no file") << 0 << "";
    // A reason in the file replaces the handed one.
    QTest::newRow("reason in the file") << 1 << "from file";
    QTest::newRow("empty file") << 2 << "";
    // A directory at the file's path cannot be opened as a file, so the handed reason is sent.
    QTest::newRow("unopenable") << 3 << "handed";
}

void TrayControllerTest::rebootRequest()
{
    QFETCH(int, file);
    if (file == 1)
        QVERIFY(RebootReasonFile::write("from file"));
    if (file == 2) {
        QFile f(RebootReasonFile::path());
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    if (file == 3)
        QVERIFY(QDir().mkdir(RebootReasonFile::path()));
    m_controller->sendRebootRequest("handed");
    QTRY_COMPARE(commandsSent().size(), 1);
    QCOMPARE(commandsSent().first().command(), CommandQuery_Command_COMMAND_REBOOT);
    QVERIFY(commandsSent().first().has_rebootreason());
    QTEST(QString::fromStdString(commandsSent().first().rebootreason()), "sent");
    // This row's directory is removed by the case itself. In the other rows the request must leave
    // no file, and the check below covers every row.
    if (file == 3)
        QDir().rmdir(RebootReasonFile::path());
    QVERIFY(!QFileInfo::exists(RebootReasonFile::path()));
}

void TrayControllerTest::remoteSession()
{
    // START with a user name opens the session dialog.
    IpcMessage start = commandMessage(CommandQuery_Command_COMMAND_REMOTE_CONNECTION);
    start.mutable_query()->mutable_command()->mutable_remoteconnection()->set_action(RemoteConnection_Action_START);
    start.mutable_query()->mutable_command()->mutable_remoteconnection()->set_username("helpdesk");
    QVERIFY(m_service->send(start));
    IRemoteConnectionDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = m_gui->getRemoteConnectionDialogInstance()) && visible(dialog));
    QCOMPARE(dialog->getUserName(), QStringLiteral("helpdesk"));
    snap(dialog, "remote-session");
    FIRE(dialog, IRemoteConnectionDialog, EVENT_CLOSE_SESSION);
    QTRY_COMPARE(commandsSent().size(), 1);
    const CommandQuery stop = commandsSent().first();
    QCOMPARE(stop.command(), CommandQuery_Command_COMMAND_REMOTE_CONNECTION);
    QCOMPARE(stop.remoteconnection().action(), RemoteConnection_Action_STOP);
    // The tray's STOP carries only the action: no user name and no time.
    QVERIFY(!stop.remoteconnection().has_username() && !stop.remoteconnection().has_time());
    QVERIFY(visible(dialog));  // only the service's STOP closes it
    QPointer<QObject> dialogObject = objectOf(dialog);
    IpcMessage serviceStop = commandMessage(CommandQuery_Command_COMMAND_REMOTE_CONNECTION);
    serviceStop.mutable_query()->mutable_command()->mutable_remoteconnection()->set_action(RemoteConnection_Action_STOP);
    QVERIFY(m_service->send(serviceStop));
    QTRY_VERIFY(dialogObject.isNull());
}

void TrayControllerTest::balloon_data()
{
    // text and header are sent only when non-empty, and number only when it is not -1. shown and
    // icon are what the balloon is expected to carry.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("header");
    QTest::addColumn<int>("number");  // -1 absent
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("icon");
    QTest::newRow("text and header") << "Body" << "Title" << 2 << true << 2;
    QTest::newRow("no icon") << "Body" << "Title" << 0 << true << 0;
    QTest::newRow("critical") << "Body" << "Title" << 3 << true << 3;
    // A number outside the accepted icon values, or no number, falls back to icon 1.
    QTest::newRow("number 7") << "Body" << "Title" << 7 << true << 1;
    // A balloon with text but no header still shows, with an empty title.
    QTest::newRow("no number") << "Body" << "" << -1 << true << 1;
    QTest::newRow("header only") << "" << "Title" << -1 << true << 1;
    // With neither text nor header nothing is shown, whatever the number.
    QTest::newRow("neither") << "" << "" << 2 << false << 0;
}

void TrayControllerTest::balloon()
{
    QFETCH(QString, text);
    QFETCH(QString, header);
    QFETCH(int, number);
    IpcMessage m = notification(NotificationQuery_Notification_NOTIFICTION_AGENT_SHOW_TRAY_BALLOON);
    auto *n = m.mutable_query()->mutable_notification();
    if (!text.isEmpty())
        n->set_text(text.toStdString());
    if (!header.isEmpty())
        n->set_header(header.toStdString());
    if (number >= 0)
        n->set_number(number);
    QVERIFY(m_service->send(m));
    // A network error notification after it marks the end of processing.
    QVERIFY(m_service->send(notification(NotificationQuery_Notification_NOTIFICATION_NETWORK_ERROR)));
    // Reaching the sentinel's icon state means the balloon notification, sent first, has been
    // handled.
    QTRY_COMPARE(m_controller->menu()->iconState, 4);
    QFETCH(bool, shown);
    QCOMPARE(m_controller->balloons.size(), shown ? 1 : 0);
    if (shown) {
        const Balloon b = m_controller->balloons.first();
        QCOMPARE(b.title, header);
        QCOMPARE(b.text, text);
        QTEST(b.icon, "icon");
        QCOMPARE(b.ms, 10000);
    }
}

void TrayControllerTest::siren()
{
    // The siren command starts playback; stopSiren stops it at once.
    QVERIFY(m_service->send(commandMessage(CommandQuery_Command_COMMAND_SIREN)));
    QTRY_VERIFY(m_controller->player()->isPlaying());
    m_controller->player()->stopSiren();
    QVERIFY(!m_controller->player()->isPlaying());
}

void TrayControllerTest::launcherArguments_data()
{
    // Only an operation exactly equal to "1" gets -id with the device id, even an empty one. "01"
    // and "1 " are not read as 1.
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("1 with id") << "1" << "dev-7" << QStringList({"-t", "tok", "-o", "1", "-id", "dev-7"});
    QTest::newRow("1 empty id") << "1" << "" << QStringList({"-t", "tok", "-o", "1", "-id", ""});
    QTest::newRow("01") << "01" << "dev-7" << QStringList({"-t", "tok", "-o", "01"});
    QTest::newRow("1 blank") << "1 " << "dev-7" << QStringList({"-t", "tok", "-o", "1 "});
    QTest::newRow("2") << "2" << "dev-7" << QStringList({"-t", "tok", "-o", "2"});
}

void TrayControllerTest::launcherArguments()
{
    QFETCH(QString, operation);
    QFETCH(QString, deviceId);
    // The token and operation always follow -t and -o, whatever the operation.
    QTEST(ControllerAgent::tovLauncherArguments("tok", operation, deviceId), "arguments");
}

// Registers an install folder in two steps: a product code under the TC key, then InstallLocation
// under the uninstall key for that code, in the 64-bit view.
void TrayControllerTest::setUpLauncherRegistry(const QString &folder)
{
    Platform::RegistryKey tc = Platform::RegistryKey::create(Platform::HiveLocalMachine,
                                                             "SYSTEM\\Software\\VELTAN\\NUSK 4\\TC");
    tc.setValue("MsiProductCode", Platform::RegistryValue::string("{PRODUCT-1}"));
    Platform::RegistryKey uninstall = Platform::RegistryKey::create(
        Platform::HiveLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{PRODUCT-1}",
        Platform::KeyAllAccess | Platform::KeyWow64_64Key);
    uninstall.setValue("InstallLocation", Platform::RegistryValue::string(folder));
}

void TrayControllerTest::installLocation_data()
{
    // setup picks the registry state: 0 a string value, 1 no key, 2 a key without the value, 3 a
    // DWORD value, 4 a string with an embedded NUL, 5 the value only in the 32-bit view.
    QTest::addColumn<int>("setup");
    QTest::addColumn<QString>("location");
    QTest::newRow("found") << 0 << "/opt/agent";
    QTest::newRow("no key") << 1 << "";
    QTest::newRow("no value") << 2 << "";
    QTest::newRow("number value") << 3 << "";
    // Example: "/opt/agent", a NUL, then "junk" reads back as "/opt/agent".
    QTest::newRow("embedded NUL") << 4 << "/opt/agent";
    // A value present only in the 32-bit view is not found, since the lookup reads the 64-bit
    // view.
    QTest::newRow("32-bit view only") << 5 << "";
}

void TrayControllerTest::installLocation()
{
    QFETCH(int, setup);
    const QString path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{CODE}";
    const quint32 view = setup == 5 ? Platform::KeyWow64_32Key : Platform::KeyWow64_64Key;
    if (setup != 1) {
        Platform::RegistryKey key =
            Platform::RegistryKey::create(Platform::HiveLocalMachine, path, Platform::KeyAllAccess | view);
        if (setup == 0 || setup == 5)
            key.setValue("InstallLocation", Platform::RegistryValue::string("/opt/agent"));
        if (setup == 3)
            key.setValue("InstallLocation", Platform::RegistryValue::dword(7));
        if (setup == 4)
            key.setValue("InstallLocation", Platform::RegistryValue::string(QStringLiteral("/opt/agent") + QChar(0) + "junk"));
    }
    QTEST(m_controller->readInstallLocation("{CODE}"), "location");
}

// What the registry reports while the tray reads it (a machine hive with a
// line it cannot read) goes to the agent service's log as the tray's other
// lines for it do, at warning level, not to standard error.
void TrayControllerTest::registryLinesGoToTheServiceLog()
{
    // A machine hive file under the registry root. Its third line holds a DWORD that cannot be
    // parsed.
    const QString hive = QDir(m_dir->filePath("registry")).filePath("HKLM.reg");
    QVERIFY(QDir().mkpath(QFileInfo(hive).absolutePath()));
    QFile file(hive);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{CODE}]\n"
               "\"InstallLocation\"=sz:\"/opt/agent\"\n\"Broken\"=dword:x\n");
    file.close();
    // Reset makes the registry load the hand-written file.
    Platform::Registry::reset();

    // The good value is still read, even though the file has an unreadable line.
    QCOMPARE(m_controller->readInstallLocation("{CODE}"), QStringLiteral("/opt/agent"));
    const QByteArray expected = "Agent >>>>> Registry: unreadable line left out of \"" + QFile::encodeName(hive)
        + "\" \"line 3: unreadable value\"";
    // Collects the message text of every parsed warning-level log command the service received.
    const auto logged = [&] {
        QList<QByteArray> lines;
        for (const auto &r : m_service->received())
            if (r.parsed && r.message.type() == LOG_COMMAND
                && r.message.query().logcommand().type() == LogCommandQuery_Type_W)
                lines << QByteArray::fromStdString(r.message.query().logcommand().msg());
        return lines;
    };
    // Exactly one warning line is expected, naming the file and the broken line.
    QTRY_COMPARE(logged(), QList<QByteArray>{expected});
}

void TrayControllerTest::launcherStart()
{
    // A stand-in launcher that records its arguments.
    const QString folder = m_dir->filePath("install");
    QDir().mkpath(folder);
    const QString record = m_dir->filePath("launched.txt");
    QFile script(folder + "/tov_launcher.exe");
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script writes each argument on its own line to the record file, overwriting it on every
    // run.
    script.write(QString("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\n").arg(record).toUtf8());
    script.close();
    // The owner execute bit lets QProcess run the script, even though its name ends in .exe.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // No install folder known: nothing is started.
    IpcMessage start = query(START_TOV);
    start.mutable_query()->mutable_starttov()->set_token("secret-token");
    start.mutable_query()->mutable_starttov()->set_operation("1");
    start.mutable_query()->mutable_starttov()->set_deviceid("dev-7");
    QVERIFY(m_service->send(start));
    // A process object exists even when no install folder is known, but it is not running and no
    // record is written.
    QTRY_VERIFY(m_controller->launcherProcess());
    QTest::qWait(100);
    QCOMPARE(m_controller->launcherProcess()->state(), QProcess::NotRunning);
    QVERIFY(!QFile::exists(record));

    setUpLauncherRegistry(folder);
    // Each start request is expected to make a new process object, which is what the wait below
    // detects.
    QProcess *previous = m_controller->launcherProcess();
    QVERIFY(m_service->send(start));
    QTRY_VERIFY(m_controller->launcherProcess() != previous);
    const auto recorded = [&] {
        QFile got(record);
        return got.open(QIODevice::ReadOnly) ? QString::fromUtf8(got.readAll()) : QString();
    };
    // Example: the token, operation "1" and device id give the six arguments in order, as
    // tovLauncherArguments builds them.
    QTRY_COMPARE(recorded(), QStringLiteral("-t\nsecret-token\n-o\n1\n-id\ndev-7\n"));
}

void TrayControllerTest::commandLineOperations()
{
    // Each of these four calls sends one command. They are expected in call order as codes 8, 11,
    // 12 and 13.
    m_controller->notifyRemoved();
    m_controller->notifyArdoUpdaterRetcode();
    m_controller->runQuickRatingScan();
    m_controller->runFullRatingScan();
    QTRY_COMPARE(commandsSent().size(), 4);
    QList<int> codes;
    for (const CommandQuery &c : commandsSent())
        codes << c.command();
    QCOMPARE(codes, QList<int>({8, 11, 12, 13}));
    // Check commands: a log line to the service, then the command.
    m_service->clearReceived();
    // The menu signal is emitted directly, as a menu click would emit it.
    emit m_controller->menu()->checkCommands();
    QTRY_COMPARE(commandsSent().size(), 1);
    QCOMPARE(commandsSent().first().command(), CommandQuery_Command_COMMAND_CHECK_COMMANDS);
    bool logged = false;
    // Each LOG_COMMAND overwrites the flag, so the check passes only if the last log line in this
    // step is the one expected, at type A.
    for (const auto &r : m_service->received())
        if (r.parsed && r.message.type() == LOG_COMMAND)
            logged = r.message.query().logcommand().msg() == "Agent >>>>> Try to check commands"
                     && r.message.query().logcommand().type() == LogCommandQuery_Type_A;
    QVERIFY(logged);
}

// QTEST_MAIN creates the application the dialogs need. The moc include supplies the meta-object
// code for the Q_OBJECT class defined in this .cpp.
QTEST_MAIN(TrayControllerTest)
#include "traycontrollertest.moc"
