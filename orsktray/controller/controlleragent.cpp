/*
 * Drives the tray side of the agent: it turns messages from the service, delivered through the IPC
 * client observer, into menu states, dialogs and balloons, and it turns user actions into commands
 * queued on the command director. The constructor wires things in a fixed order: it builds the
 * menu, connects the menu signals, connects the observer signals and then queues the periodic IPC
 * configuration, which the first connection stops before asking for settings. Each dialog is
 * fetched from the GUI interface and given an event handler by slot signature, and the handler
 * that ends it deletes it; at most one dialog at a time is parked by hideBehind and brought back
 * by showFromBehind. Account state is kept in step across the settings' activation flag, a dynamic
 * property and the menu mode. An offline-mode INI file next to the executable suppresses enrolment
 * prompts.
 */
#include "controlleragent.h"

#include "settingsuserdata.h"

#include "accounts.h"
#include "commanddirectoragent.h"
#include "guiinterface.h"
#include "guiloader.h"
#include "internetsettings.h"
#include "ipcagentcommands.h"
#include "ipcclientobserver.h"
#include "ipcendpoint.h"
#include "ipcmessagecommands.h"
#include "ipctransmitterclient.h"
#include "mainmenu.h"
#include "productconstants.h"
#include "rebootreasonfile.h"
#include "registry.h"
#include "settingsscrambler.h"
#include "skarrowmessages.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSettings>

namespace {

// Names of dynamic Qt properties on this object. They hold whether the account is activated,
// whether a settings response has been applied, and the agent version the service announced.
const char kAccountActivated[] = "Q_PROPERTY_ACCOUNT_ACTIVATED";
const char kSettingsValid[] = "Q_PROPERTY_SETTINGS_VALID";
const char kActualVersion[] = "Q_PROPERTY_AGENT_ACTUAL_VERSION";
// Shown for the server and the last communication time until the service reports them. slMenuAbout
// compares the server with it to decide whether to fall back to the registry.
const QString kPending = QStringLiteral("pending...");

// Translates in the View::MainMenu context, so tooltips set here use the same translations as the
// menu's own texts.
QString menuText(const char *text)
{
    return QCoreApplication::translate("View::MainMenu", text);
}

// The service's log type of a line of the given logger level.
GpbVexaIpc::LogCommandQuery_Type logTypeOfLevel(int level)
{
    // Levels 0 to 3 map one to one; any other level, including a negative one, is logged as E.
    switch (level) {
    case 0:
        return GpbVexaIpc::LogCommandQuery_Type_V;
    case 1:
        return GpbVexaIpc::LogCommandQuery_Type_D;
    case 2:
        return GpbVexaIpc::LogCommandQuery_Type_I;
    case 3:
        return GpbVexaIpc::LogCommandQuery_Type_W;
    default:
        return GpbVexaIpc::LogCommandQuery_Type_E;
    }
}

// Compares the UTF-8 bytes. When the lengths match, every byte is visited and the differences are
// ORed together, so the run time does not depend on where the first difference is. Example: "ab"
// and "ac" give diff 0x01 and return false; inputs of different lengths return false at once.
bool constantTimeEquals(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    if (x.size() != y.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x.at(i) ^ y.at(i));
    return diff == 0;
}

} // namespace

ControllerAgent::ControllerAgent(CommandDirectorAgent *director, GuiInterface *gui)
    : QObject(nullptr),
      m_director(director),
      m_gui(gui ? gui : GuiLoader::loadGui(QString())),
      m_settings(this),
      m_server(kPending),
      m_lastCommunication(kPending)
{
    qRegisterMetaType<IPC::IpcValidateCredsResult>("IPC::IpcValidateCredsResult");
    // Without a primary screen the value stays at 96 dpi, giving a ratio of 1.0; a 144 dpi screen
    // gives 1.5.
    qreal dpi = 96.0;
    if (QScreen *screen = QGuiApplication::primaryScreen())
        dpi = screen->logicalDotsPerInchX();
    m_gui->setRatio(float(dpi / 96.0));
    // The object is created without a parent and then parented to the director, so destroying the
    // director also destroys this controller.
    setParent(director);

    // connectMenu connects signals of the menu that createMenu builds, so the menu must exist
    // first; the IPC configuration is queued only after every slot is connected.
    createMenu();
    connectMenu();
    connectObserver();
    // Starts as activated with no valid settings. The false flag is what makes slConnected ask for
    // settings.
    setProperty(kAccountActivated, true);
    setProperty(kSettingsValid, false);
    m_menu->setConnectingMode();
    configureIpc();
    // Log lines from the adapter, including those coming from the registry, become IPC log
    // commands through slLogToService.
    connect(&m_logAdapter, &LogAdapter::sendLog, this, &ControllerAgent::slLogToService);
    // What the registry reports while the tray reads it (a hive it cannot
    // read whole) goes to the service's log with the tray's other lines.
    // The registry calls a sink on the reading thread with its lock held:
    // the line is sent from this object's thread once the event loop runs.
    m_registryLogSink = Platform::Registry::addLogSink([this](int level, const QString &line) {
        // Queued to this object's thread so the sink returns at once while the registry's lock is
        // held; line and level are captured by value because the call runs later.
        QMetaObject::invokeMethod(
            this, [this, level, line] { emit m_logAdapter.sendLog(line, logTypeOfLevel(level)); },
            Qt::QueuedConnection);
    });
}

ControllerAgent::~ControllerAgent()
{
    // Removed first, so the registry's thread queues no further lines for an object that is being
    // destroyed.
    Platform::Registry::removeLogSink(m_registryLogSink);
    // Deleting the QProcess also ends a launcher that is still running. Earlier launchers that
    // were left running delete themselves when they finish.
    delete m_launcher;
    m_launcher = nullptr;
    delete m_offline;
    m_offline = nullptr;
    // Hides the tray icon so it does not stay visible after the tray ends.
    m_menu->showIcon = false;
    m_menu->setTrayIcon(View::MainMenu::ICON_HIDDEN);
}

void ControllerAgent::createMenu()
{
    // Starts in the same state slDisconnected sets: network-error icon, ticket submission
    // disabled, go-to action hidden and the connecting tooltip.
    m_menu = new View::MainMenu(this);
    m_menu->setTrayIcon(View::MainMenu::ICON_NETWORK_ERROR);
    m_menu->submitTicketAction->setEnabled(false);
    m_menu->goToAction->setVisible(false);
    m_menu->trayIcon->setToolTip(menuText("Connecting to server..."));
}

void ControllerAgent::connectMenu()
{
    connect(m_director, &CommandDirectorAgent::sigIpcConnected, this, &ControllerAgent::slConnected);
    connect(m_director, &CommandDirectorAgent::sigIpcDisconected, this, &ControllerAgent::slDisconnected);
    connect(m_menu, &View::MainMenu::showAboutDialog, this, &ControllerAgent::slMenuAbout);
    connect(m_menu, &View::MainMenu::showOptionsDialog, this, &ControllerAgent::slMenuOptions);
    connect(m_menu, &View::MainMenu::sigHelp, this, &ControllerAgent::slMenuHelp);
    connect(m_menu, &View::MainMenu::sigActivate, this, &ControllerAgent::slMenuActivationRequired);
    connect(m_menu, &View::MainMenu::sigSubmitTicket, this, &ControllerAgent::slMenuSubmitTicket);
    connect(m_menu, &View::MainMenu::checkCommands, this, &ControllerAgent::slCheckCommands);
    // The offline-mode INI file sits in the executable's canonical folder; isOfflineMode reads a
    // missing file as online.
    const QString folder = QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath();
    m_offline = new QSettings(folder + QStringLiteral("/offline_mode.ini"), QSettings::IniFormat);
}

// Replaces the offline-mode file. The previous QSettings object is deleted, and its destructor
// writes any changes not yet saved.
void ControllerAgent::setOfflineSettingsFile(const QString &path)
{
    delete m_offline;
    m_offline = new QSettings(path, QSettings::IniFormat);
}

void ControllerAgent::connectObserver()
{
    // The observer is kept because connectAuthenticationRequired and
    // disconnectAuthenticationRequired use it later.
    m_observer = m_director->transmitterClient()->clientObserver();
    IpcClientObserver *o = m_observer;
    connect(&m_settings, &AgentSettings::onChanged, this, &ControllerAgent::slSettingsChanged);
    connect(o, &IpcClientObserver::onSettingsResponse, this, &ControllerAgent::slSettingsResponse);
    connect(o, &IpcClientObserver::onInstallQuery, this, &ControllerAgent::slInstallQuery);
    connect(o, &IpcClientObserver::onInstallResponse, this, &ControllerAgent::slInstallResponse);
    connect(o, &IpcClientObserver::onNotificationAgentNewVersionAvailable, this,
            &ControllerAgent::slNotificationAgentUpdateAvailable);
    connect(o, &IpcClientObserver::onProgressQuery, this, &ControllerAgent::slProgressQuery);
    connect(o, &IpcClientObserver::onValidateCredsResponse, this, &ControllerAgent::slValidateCredsRespond);
    connect(o, &IpcClientObserver::onAuthenticationResponse, this, &ControllerAgent::slAuthorizationRespond);
    connectAuthenticationRequired();
    connect(o, &IpcClientObserver::onNotificationNetworkError, this, &ControllerAgent::slNotificationNetworkError);
    connect(o, &IpcClientObserver::onNotificationOk, this, &ControllerAgent::slNotificationOk);
    connect(o, &IpcClientObserver::onCommandAboutBoxInfo, this, &ControllerAgent::slAboutBoxInfoMessage);
    connect(o, &IpcClientObserver::onCommandStartTov, this, &ControllerAgent::slStartTov);
    connect(o, &IpcClientObserver::onShowBalloon, this, &ControllerAgent::slShowBalloon);
    connect(o, &IpcClientObserver::onCommandWarnAboutRebootRequired, this,
            &ControllerAgent::slWarnAboutRebootRequired);
    connect(o, &IpcClientObserver::onShowRemoteConnectionDialog, this,
            &ControllerAgent::slShowRemoteConnectionPopup);
    connect(o, &IpcClientObserver::onCloseRemoteConnectionDialog, this,
            &ControllerAgent::slCloseRemoteConnectionPopup);
    // The siren command goes straight to the sound player without passing through this controller.
    connect(o, &IpcClientObserver::onCommandSiren, &m_player, &SoundPlayer::playSiren);
}

void ControllerAgent::connectAuthenticationRequired()
{
    // UniqueConnection lets every successful enrolment call this again without the slot then
    // firing twice for one request.
    connect(m_observer, &IpcClientObserver::onCommandAuthenticationRequired, this,
            &ControllerAgent::slMenuActivationRequired, Qt::UniqueConnection);
}

void ControllerAgent::disconnectAuthenticationRequired()
{
    // Keeps the service's authentication-required command from reopening the enrolment dialog
    // while one is open or after the user cancelled.
    disconnect(m_observer, &IpcClientObserver::onCommandAuthenticationRequired, this,
               &ControllerAgent::slMenuActivationRequired);
}

void ControllerAgent::configureIpc()
{
    // Queued as a periodic command named IpcConfigCommand with period 10. slConnected removes it
    // by that same name, so the two strings must stay equal.
    auto *command = new IpcConfigCommand(QByteArray(IpcEndpoint::Host), IpcEndpoint::port());
    command->setPeriodic(QStringLiteral("IpcConfigCommand"), 10);
    m_director->addCommand(command);
}

// ---------------------------------------------------------------- connection

void ControllerAgent::slConnected()
{
    // After connecting, the IPC configuration no longer needs repeating. Settings are requested
    // only while no response has been applied, so a reconnect after a valid response asks for
    // nothing.
    m_director->removePeriodic(QStringLiteral("IpcConfigCommand"));
    if (!property(kSettingsValid).toBool())
        requestSettings();
}

void ControllerAgent::requestSettings()
{
    // Options stay disabled until slSettingsResponse enables them, so the dialog is not opened
    // before the service's values have arrived.
    m_menu->optionsAction->setEnabled(false);
    m_director->addCommand(new IpcSettingsQueryCommand);
}

void ControllerAgent::slDisconnected()
{
    m_menu->setTrayIcon(View::MainMenu::ICON_NETWORK_ERROR);
    m_menu->submitTicketAction->setEnabled(false);
    m_menu->goToAction->setVisible(false);
    m_menu->trayIcon->setToolTip(menuText("Connecting to server..."));
    // Losing the service ends the tray: the event loop exits with code 0.
    QCoreApplication::exit(0);
}

void ControllerAgent::applyIconVisibility()
{
    // When the icon is hidden the menu still keeps iconState, so showing the icon again restores
    // its last state rather than a default.
    m_menu->showIcon = m_settings.isShowTrayIcon;
    m_menu->setTrayIcon(m_menu->showIcon ? m_menu->iconState : int(View::MainMenu::ICON_HIDDEN));
}

void ControllerAgent::slSettingsResponse(IpcSettingsResponse *pResponse)
{
    // Fields are read before applySettings and the delete, because pResponse is owned here and
    // cannot be used once it is deleted.
    m_lastCommunication = QString::fromUtf8(pResponse->lastCommunicationTime());
    m_server = QString::fromUtf8(pResponse->pyloServer());
    m_settings.applySettings(pResponse, true);
    delete pResponse;
    // Icon visibility is applied here only for the first response; later changes reach the icon
    // through slSettingsChanged.
    if (!property(kSettingsValid).toBool()) {
        setProperty(kSettingsValid, true);
        applyIconVisibility();
    }
    m_menu->optionsAction->setEnabled(true);
    // A response can only deactivate the account here; activation comes through
    // setAccountActivated, for example from slNotificationOk.
    if (!m_settings.isActivated) {
        setProperty(kAccountActivated, false);
        m_menu->setActivationRequiredMode();
    }
}

void ControllerAgent::slSettingsChanged()
{
    // Sends the whole current settings back to the service on every change, then mirrors icon
    // visibility and the service desk choice in the menu.
    auto *command = new IpcSettingsQueryCommand;
    command->setSettings(m_settings);
    m_director->addCommand(command);
    applyIconVisibility();
    m_menu->serviceDeskEnabled = m_settings.enableServiceDesk;
    m_menu->submitTicketAction->setVisible(m_settings.enableServiceDesk);
}

void ControllerAgent::slInstallQuery(IpcInstallQuery *pInstall)
{
    // Install messages are taken over and deleted with no other effect.
    delete pInstall;
}

void ControllerAgent::slInstallResponse(IpcInstallResponse *pInstall)
{
    delete pInstall;
}

// ------------------------------------------------------------------- options

void ControllerAgent::slMenuOptions()
{
    // The handler is attached by slot signature text, which must match slDialogOptionsFinished
    // exactly or no event arrives.
    IOptionDialog *dialog = m_gui->getOptionDialogInstance();
    m_gui->attachOptionDialogEventHandler(this, SLOT(slDialogOptionsFinished(IOptionDialog*,IOptionDialog::TEvent)));
    // The deactivate control is visible only while the account is activated.
    dialog->setDeactivateVisible(property(kAccountActivated).toBool());
    dialog->setShowTrayIcon(m_settings.isShowTrayIcon);
    dialog->setAutoUpdateHidden(true);
    // The hidden box carries the current choice, so a save keeps it.
    dialog->setAutoUpdate(m_settings.isAutoUpdate);
    dialog->setUseProxy(m_settings.isUseProxy);
    dialog->setProxyHost(m_settings.proxyHost);
    dialog->setProxyPort(m_settings.proxyPort);
    dialog->setUseProxyAuthorization(m_settings.isUseProxyAuthorization);
    dialog->setProxyUser(m_settings.proxyUser);
    dialog->setProxyPassword(m_settings.proxyPassword);
    // Stays disabled while the dialog is open; either slDialogOptionsFinished or the end of the
    // password dialog enables it again.
    m_menu->optionsAction->setEnabled(false);
    dialog->show();
}

void ControllerAgent::slDialogOptionsFinished(IOptionDialog *pDialog, IOptionDialog::TEvent event)
{
    if (event == IOptionDialog::EVENT_SAVE) {
        // The dialog's values are packed into a response so they pass through the same
        // applySettings path as the service's settings.
        auto *response = new IpcSettingsResponse;
        GpbVexaIpc::IpcSettingsMessage *s = response->mutableSettings();
        s->set_isshowtrayicon(pDialog->isShowTrayIcon());
        s->set_isautoupdate(pDialog->isAutoUpdate());
        s->set_isuseproxy(pDialog->isUseProxy());
        s->set_proxyhost(pDialog->getProxyHost().toStdString());
        s->set_proxyport(pDialog->getProxyPort());
        s->set_isuseproxyauthorization(pDialog->isUseProxyAuthorization());
        s->set_proxyuser(pDialog->getProxyUser().toStdString());
        s->set_proxypassword(pDialog->getProxyPassword().toStdString());
        // An empty login checks the user the tray runs as. Settings apply without asking only if
        // that user is an administrator and the rights allow local administrators. Example: rights
        // ORSK_PASSWORD with an administrator user still goes to askForCredentials.
        const bool admin = checkAdministrator(QString(), QString(), QString());
        if (admin && (m_settings.managementRights == AgentSettings::LOCAL_ADMINISTRATOR
                      || m_settings.managementRights == AgentSettings::BOTH)) {
            m_settings.applySettings(response, false);
            delete response;
            m_menu->optionsAction->setEnabled(true);
        } else {
            // Options stay disabled in this branch; the password dialog's handler enables them
            // again.
            askForCredentials(response);
        }
    } else {
        m_menu->optionsAction->setEnabled(true);
    }
    // The options dialog is deleted after every event, so pDialog must not be used once this
    // returns.
    m_gui->deleteOptionDialogInstance();
}

void ControllerAgent::askForCredentials(IpcSettingsResponse *pResponse)
{
    IEnterPasswordDialog *dialog = m_gui->getEnterPasswordDialogInstance();
    m_gui->attachEnterPasswordDialogEventHandler(
        this, SLOT(slEnterPasswordDialogFinished(IEnterPasswordDialog*,IEnterPasswordDialog::TEvent)));
    m_menu->optionsAction->setEnabled(false);
    dialog->setManagementRights(m_settings.managementRights);
    // The pending response travels as the dialog's user data and is read back in
    // slEnterPasswordDialogFinished once the credentials pass.
    dialog->setUserData(std::unique_ptr<IEnterPasswordDialog::IUserData>(new SettingsUserData(pResponse)));
    dialog->show();
}

void ControllerAgent::slEnterPasswordDialogFinished(IEnterPasswordDialog *pDialog, IEnterPasswordDialog::TEvent event)
{
    // Any event other than OK abandons the change, re-enables Options and removes the dialog.
    if (event != IEnterPasswordDialog::EVENT_OK) {
        m_menu->optionsAction->setEnabled(true);
        m_gui->deleteEnterPasswordDialogInstance();
        return;
    }
    const int rights = pDialog->getManagementRights();
    const bool custom = pDialog->isCustomPasswordMode();
    bool ok = false;
    // Which check runs depends on the mode and the rights. Administrator credentials count only
    // for rights 0 or 2, and the custom password only for rights 1 or 2. Any other pair, such as
    // custom mode with LOCAL_ADMINISTRATOR, leaves ok false and shows the error.
    if (!custom && (rights == AgentSettings::LOCAL_ADMINISTRATOR || rights == AgentSettings::BOTH)) {
        // An empty login never stands for the tray's own user here.
        const QString login = pDialog->getLogin();
        ok = !login.isEmpty()
             && checkAdministrator(login, pDialog->getAdministratorPassword(), pDialog->getDomain());
    } else if (custom && (rights == AgentSettings::ORSK_PASSWORD || rights == AgentSettings::BOTH)) {
        // No stored password means no password can match.
        ok = !m_settings.orskAdminPassword.isEmpty()
             && constantTimeEquals(pDialog->getCustomPassword(), m_settings.orskAdminPassword);
    }
    if (ok) {
        auto *data = dynamic_cast<SettingsUserData *>(pDialog->getUserData());
        // A missing or different user data object skips the apply, but the dialog still closes as
        // a success.
        if (data && data->response())
            m_settings.applySettings(data->response(), false);
        m_menu->optionsAction->setEnabled(true);
        m_gui->deleteEnterPasswordDialogInstance();
        return;
    }
    // On failure the password dialog is kept and hidden behind the error.
    // slInvalidPasswordDialogFinished shows it again so the user can retry, while Options stay
    // disabled.
    IErrorMessageDialog *error = m_gui->getErrorMessageDialogInstance();
    m_gui->attachErrorMessageDialogEventHandler(
        this, SLOT(slInvalidPasswordDialogFinished(IErrorMessageDialog*,IErrorMessageDialog::TEvent)));
    error->setText(tr("Incorrect credentials."));
    error->setModal(true);
    hideBehind(pDialog);
    error->show();
}

void ControllerAgent::slInvalidPasswordDialogFinished(IErrorMessageDialog *, IErrorMessageDialog::TEvent)
{
    // The error dialog is deleted before the hidden password dialog is shown again.
    m_gui->deleteErrorMessageDialogInstance();
    showFromBehind();
}

bool ControllerAgent::checkAdministrator(const QString &login, const QString &password, const QString &domain)
{
    // An empty login means the user the tray runs as; slDialogOptionsFinished relies on this.
    if (login.isEmpty())
        return Platform::Accounts::currentUserIsAdministrator();
    return Platform::Accounts::checkAdministrator(login, password, domain);
}

void ControllerAgent::slMenuHelp() {}

// ------------------------------------------------------------ log, commands

void ControllerAgent::slLogToService(QString msg, GpbVexaIpc::LogCommandQuery_Type type)
{
    // Each line is prefixed so the service's log can tell the tray's lines apart, then sent as
    // UTF-8.
    m_director->addCommand(new IpcLogCommand(QStringLiteral("Agent >>>>> %1").arg(msg).toUtf8(), type));
}

void ControllerAgent::slCheckCommands()
{
    // An account that is not activated never asks the service for commands.
    if (!m_settings.isActivated)
        return;
    // The attempt itself is logged at level A before the query is queued.
    emit m_logAdapter.sendLog(QStringLiteral("Try to check commands"), GpbVexaIpc::LogCommandQuery_Type_A);
    m_director->addCommand(new IpcCheckCommandsCommand);
}

void ControllerAgent::notifyRemoved()
{
    m_director->addCommand(new IpcNotifyRemovedCommand);
}

void ControllerAgent::notifyArdoUpdaterRetcode()
{
    qDebug() << "ControllerAgent::notifyArdoUpdaterRetcode()";
    m_director->addCommand(new IpcUpdateArdoCommand);
}

void ControllerAgent::runQuickRatingScan()
{
    qDebug() << "Running quick rating scan";
    m_director->addCommand(new IpcQuickRatingScanCommand);
}

void ControllerAgent::runFullRatingScan()
{
    qDebug() << "Running full rating scan";
    m_director->addCommand(new IpcFullRatingScanCommand);
}

void ControllerAgent::sendRebootRequest(const QString &reason)
{
    QString fromFile;
    QString sent = reason;
    // A missing file reads as an empty reason; only a file that exists but
    // cannot be opened leaves the handed reason.
    if (RebootReasonFile::take(&fromFile) != RebootReasonFile::Unreadable)
        sent = fromFile;
    qDebug() << "Send reboot command to service";
    m_director->addCommand(new IpcRebootCommand(sent));
}

// ----------------------------------------------------- launcher and proxy

QStringList ControllerAgent::tovLauncherArguments(const QString &token, const QString &operation,
                                                  const QString &deviceId)
{
    QStringList arguments{QStringLiteral("-t"), token, QStringLiteral("-o"), operation};
    // Only operation "1" carries a device id. Example: token t1, operation 1 and device d9 give -t
    // t1 -o 1 -id d9; operation 2 gives -t t1 -o 2.
    if (operation == QLatin1String("1"))
        arguments << QStringLiteral("-id") << deviceId;
    return arguments;
}

void ControllerAgent::slStartTov(IpcStartTovMessage *pMessage)
{
    // The arguments are built before the message is deleted, since they are read from it.
    const QStringList arguments =
        tovLauncherArguments(pMessage->token(), pMessage->operation(), pMessage->deviceId());
    delete pMessage;
    QProcess *previous = m_launcher;
    // Each command gets a new QProcess, so a launcher that is still running is never restarted or
    // cut short.
    m_launcher = new QProcess;
    if (previous) {
        // The earlier launcher keeps running; its object goes when it ends.
        if (previous->state() == QProcess::NotRunning)
            delete previous;
        else
            connect(previous, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), previous,
                    &QObject::deleteLater);
    }
    // The result is not used; a missing install folder is only logged.
    startTovLauncher(m_launcher, arguments);
}

bool ControllerAgent::startTovLauncher(QProcess *process, const QStringList &arguments)
{
    // The folder comes from the registry through the product code, and an empty answer from either
    // lookup stops here.
    const QString folder = tovLauncherDirectory();
    const QFileInfo info(folder);
    // Never a program from the file system's root or a relative place.
    if (folder.isEmpty() || !info.isAbsolute() || !info.isDir()) {
        qDebug() << "Monitoring launcher not started: no install folder";
        return false;
    }
    const QString program = folder + QStringLiteral("/tov_launcher.exe");
    // Its output is not read: do not keep it.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // start returns at once, so true means the start was requested; whether the launcher actually
    // runs is not awaited.
    process->start(program, arguments, QIODevice::ReadWrite);
    // The value after -t is masked before logging. Example: -t abc -o 2 is logged as -t *** -o 2;
    // a -t in last place has no value and stays as it is.
    QStringList shown = arguments;
    for (int i = 0; i + 1 < shown.size(); ++i)
        if (shown.at(i) == QLatin1String("-t"))
            shown[i + 1] = QStringLiteral("***");
    QString line;
    // QDebug writes the list into the string with its own quoting and spacing; trimmed removes the
    // surrounding spaces.
    QDebug(&line) << shown;
    qDebug().noquote() << "Arguments: " + line.trimmed();
    return true;
}

QString ControllerAgent::tovLauncherDirectory()
{
    // Two steps: first the product code stored under the key TC, then that product's install
    // location from the uninstall entries.
    return readInstallLocation(readMsiProductCode(QStringLiteral("TC")));
}

QString ControllerAgent::readMsiProductCode(const QString &key)
{
    // A missing key gives an empty code, which readInstallLocation rejects.
    const Platform::RegistryKey regKey = Platform::RegistryKey::open(
        Platform::HiveLocalMachine, QStringLiteral("SYSTEM\\Software\\VELTAN\\NUSK 4\\") + key);
    if (!regKey.isValid())
        return QString();
    return regKey.stringValue(QStringLiteral("MsiProductCode"));
}

QString ControllerAgent::readInstallLocation(const QString &productCode)
{
    long error = 0;
    // Opened in the 64-bit registry view, so a 32-bit build still reads the native uninstall
    // entries.
    const Platform::RegistryKey key = Platform::RegistryKey::open(
        Platform::HiveLocalMachine,
        QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + productCode,
        Platform::KeyRead | Platform::KeyWow64_64Key, &error);
    // An empty code would name the Uninstall key itself, so it is rejected even when the open
    // succeeded.
    if (productCode.isEmpty() || !key.isValid() || error != Platform::RegSuccess) {
        qDebug() << "Could not open registry key";
        return QString();
    }
    Platform::RegistryValue value;
    if (key.queryValue(QStringLiteral("InstallLocation"), &value) != Platform::RegSuccess) {
        qDebug() << "Could not read registry value";
        return QString();
    }
    // Only a plain string value is accepted; any other value type returns empty.
    if (value.type != Platform::RegSz) {
        qDebug() << "Incorrect registry value type";
        return QString();
    }
    QString text = value.utf16();
    // Registry strings may carry their terminating NUL, so the text is cut at the first one.
    // Example: C:\Prog followed by a NUL and padding becomes C:\Prog.
    const int nul = text.indexOf(QChar(0));
    if (nul >= 0)
        text.truncate(nul);
    return text;
}

namespace {

bool writeProxyOptions(const Platform::ProxyOptions &options, const char *what)
{
    // Logs the step's name with its outcome and passes the result on.
    const bool ok = Platform::InternetSettings::setPerConnectionOptions(options);
    qDebug().noquote() << QString::fromLatin1(what) + (ok ? QStringLiteral(" succeeded.") : QStringLiteral(" failed!"));
    return ok;
}

} // namespace

bool ControllerAgent::setManualProxy(const QString &host, unsigned port)
{
    Platform::ProxyOptions options;
    options.autoConfigUrl = QString();
    options.proxyServer = host + QLatin1Char(':') + QString::number(port);
    options.proxyBypass = QStringLiteral("local");
    options.flags = Platform::ProxyOptions::Proxy;
    const bool ok = writeProxyOptions(options, "Setting up proxy settings");
    // The change is announced even when the write failed, and the returned value reflects only the
    // write; the same holds for the two setters below.
    announceProxyChange();
    return ok;
}

bool ControllerAgent::setProxyAutoConfigUrl(const QString &url)
{
    Platform::ProxyOptions options;
    options.autoConfigUrl = url;
    options.flags = Platform::ProxyOptions::AutoProxyUrl;
    const bool ok = writeProxyOptions(options, "Setting up proxy auto configuration URL");
    announceProxyChange();
    return ok;
}

bool ControllerAgent::setDirectConnection()
{
    Platform::ProxyOptions options;
    options.flags = Platform::ProxyOptions::Direct;
    const bool ok = writeProxyOptions(options, "Setting up direct connection");
    announceProxyChange();
    return ok;
}

bool ControllerAgent::announceProxyChange()
{
    // Both steps run even when the first fails, each failure is logged, and the result is true
    // only if both succeed.
    const bool changed = Platform::InternetSettings::notifySettingsChanged();
    if (!changed)
        qDebug() << "Proxy settings changed notification failed!";
    const bool refreshed = Platform::InternetSettings::refresh();
    if (!refreshed)
        qDebug() << "Proxy settings refreshing failed!";
    return changed && refreshed;
}

// --------------------------------------------------------- account state

void ControllerAgent::setAccountActivated(bool activated)
{
    // Keeps the settings flag, the property and the menu mode in step; changing only one of them
    // would let the menu and later checks disagree.
    m_settings.isActivated = activated;
    setProperty(kAccountActivated, activated);
    if (activated)
        m_menu->setActivatedMode();
    else
        m_menu->setActivationRequiredMode();
}

bool ControllerAgent::isOfflineMode() const
{
    // No file object, or a file with an error status, counts as online; a file that does not exist
    // returns the default false.
    if (!m_offline || m_offline->status() != QSettings::NoError)
        return false;
    const QVariant value = m_offline->value(QStringLiteral("offline_mode"), false);
    // A value that is already a boolean is used directly; values read from the INI file usually
    // arrive as text.
    if (value.type() == QVariant::Bool)
        return value.toBool();
    // Only a boolean text counts; anything else reads as false.
    const QString text = value.toString().trimmed().toLower();
    // Example: " TRUE " and "1" give true, while "yes" and "2" give false.
    return text == QLatin1String("true") || text == QLatin1String("1");
}

QString ControllerAgent::successText()
{
    // Translated at first use and then cached, so later calls return the same text.
    if (m_successText.isEmpty())
        m_successText = tr("Your device is now enrolled!");
    return m_successText;
}

bool ControllerAgent::supportsMessages() const
{
    return QSystemTrayIcon::supportsMessages();
}

void ControllerAgent::showTrayMessage(const QString &title, const QString &text,
                                      QSystemTrayIcon::MessageIcon icon, int milliseconds)
{
    m_menu->trayIcon->showMessage(title, text, icon, milliseconds);
}

void ControllerAgent::hideBehind(IBaseDialog *dialog)
{
    // Only one dialog can be parked; a second call replaces the first without showing it again.
    m_behind = dialog;
    // The dialog's QObject is tracked so that showFromBehind skips a dialog deleted while hidden;
    // a dialog that is not a QObject is never shown again.
    m_behindObject = dynamic_cast<QObject *>(dialog);
    dialog->hide();
}

void ControllerAgent::showFromBehind()
{
    // Both pointers are reset either way, so later calls do nothing until hideBehind runs again.
    if (m_behind && m_behindObject)
        m_behind->show();
    m_behind = nullptr;
    m_behindObject.clear();
}

// The answer's window stands in front of the enrolment dialog, which was
// hidden behind the waiting window, or shown again when that was cancelled.
void ControllerAgent::hideEnrolmentBehind()
{
    // Runs only while the enrolment dialog's object still exists.
    if (m_enrolment)
        hideBehind(m_enrolmentDialog);
}

void ControllerAgent::showEnrolmentBalloon(const QString &text)
{
    // Without balloon support the text is dropped without notice.
    if (supportsMessages())
        showTrayMessage(View::MainMenu::productDisplayName(), text, QSystemTrayIcon::Information, BalloonTime);
}

void ControllerAgent::slMenuActivationRequired()
{
    // Offline mode suppresses the enrolment dialog entirely, including when the service's
    // authentication-required command triggers this slot.
    if (isOfflineMode())
        return;
    IActivationDialog *dialog = m_gui->getActivationDialogInstance();
    m_enrolmentDialog = dialog;
    m_enrolment = dynamic_cast<QObject *>(dialog);
    m_gui->attachActivationDialogEventHandler(
        this, SLOT(slDialogActivationFinished(IActivationDialog*,IActivationDialog::TEvent)));
    // While this dialog is open the service's authentication-required command no longer reaches
    // this slot; a successful enrolment reconnects it.
    disconnectAuthenticationRequired();
    // Opening the dialog marks the account as not activated straight away, before any answer from
    // the service.
    setAccountActivated(false);
    m_menu->activationAction->setEnabled(false);
    // The fields start empty every time the dialog opens.
    dialog->setServerUrl(QString());
    dialog->setToken(QString());
    dialog->show();
}

void ControllerAgent::slDialogActivationFinished(IActivationDialog *pDialog, IActivationDialog::TEvent event)
{
    // Closing cancels the enrolment at the service and leaves the account not activated.
    if (event == IActivationDialog::EVENT_CLOSE) {
        setAccountActivated(false);
        cancelAuthentication();
        m_menu->activationAction->setEnabled(true);
        m_gui->deleteActivationDialogInstance();
    } else if (event == IActivationDialog::EVENT_ENROLL) {
        const QString url = pDialog->getServerUrl();
        const QString token = pDialog->getToken();
        // With both fields present, the activation dialog is hidden behind the progress window
        // rather than deleted, so a cancelled wait can show it again.
        if (!url.isEmpty() && !token.isEmpty()) {
            hideBehind(pDialog);
            sendAuthentication(url, token);
            return;
        }
        IErrorMessageDialog *error = m_gui->getErrorMessageDialogInstance();
        m_gui->attachErrorMessageDialogEventHandler(
            this, SLOT(slInvalidCredentialsDialogFinished(IErrorMessageDialog*,IErrorMessageDialog::TEvent)));
        error->setModal(true);
        // The message names exactly what is missing: both fields, only the host and port, or only
        // the token.
        if (url.isEmpty() && token.isEmpty())
            error->setText(QStringLiteral("Please, enter valid host, port, and token!"));
        else if (url.isEmpty())
            error->setText(QStringLiteral("Please, enter valid host and port!"));
        else
            error->setText(QStringLiteral("Please, enter valid token!"));
        // The activation dialog waits behind the error and comes back through
        // slInvalidCredentialsDialogFinished.
        hideBehind(pDialog);
        error->show();
    }
}

void ControllerAgent::slInvalidCredentialsDialogFinished(IErrorMessageDialog *, IErrorMessageDialog::TEvent)
{
    m_gui->deleteErrorMessageDialogInstance();
    showFromBehind();
}

void ControllerAgent::sendAuthentication(const QString &url, const QString &token)
{
    // The query is queued first; the progress dialog then waits for slAuthorizationRespond or the
    // user.
    m_director->addCommand(new IpcAuthQueryCommand(url, token));
    IProgressDialog *progress = m_gui->getProgressDialogInstance();
    m_gui->attachProgressDialogEventHandler(
        this, SLOT(slDialogEnrollFinished(IProgressDialog*,IProgressDialog::TEvent)));
    progress->setText(tr("Activation..."));
    progress->hidePercent();
    progress->show();
}

void ControllerAgent::slDialogEnrollFinished(IProgressDialog *, IProgressDialog::TEvent event)
{
    // Closing or cancelling the wait only shows the activation dialog again. Nothing is sent to
    // the service, so a late answer can still arrive.
    if (event == IProgressDialog::EVENT_CLOSE || event == IProgressDialog::EVENT_CANCEL) {
        m_gui->deleteProgressDialogInstance();
        showFromBehind();
    }
}

void ControllerAgent::cancelAuthentication()
{
    // Tells the service the enrolment was abandoned and stops its requests from reopening the
    // dialog.
    m_director->addCommand(new IpcAuthCanceledCommand);
    disconnectAuthenticationRequired();
}

void ControllerAgent::slAuthorizationRespond(IpcAuthenticationResponse *pResponse)
{
    const GpbVexaIpc::AuthenticationResponse &r = pResponse->message();
    // Fields are read before the response is deleted; silent is true only when the flag is both
    // present and set.
    const bool silent = r.has_issilent() && r.issilent();
    const int result = r.result();
    delete pResponse;
    // The progress window is removed for every result, while the activation dialog it hid stays
    // parked for the next window.
    m_gui->deleteProgressDialogInstance();
    if (result == GpbVexaIpc::AuthenticationResponse_Result_AUTHENTICATION_OK) {
        // Every success lets the service ask for enrolment again later.
        connectAuthenticationRequired();
        // A silent success finishes at once with a balloon. Otherwise an accept dialog waits, and
        // slDialogActivationSuccessFinished finishes the enrolment.
        if (silent) {
            showEnrolmentBalloon(successText());
            m_menu->activationAction->setEnabled(true);
            m_gui->deleteActivationDialogInstance();
            setAccountActivated(true);
        } else {
            IAcceptMessageDialog *dialog = m_gui->getAcceptMessageDialogInstance();
            m_gui->attachAcceptMessageDialogEventHandler(
                this, SLOT(slDialogActivationSuccessFinished(IAcceptMessageDialog*,IAcceptMessageDialog::TEvent)));
            dialog->setText(successText());
            dialog->setModal(true);
            hideEnrolmentBehind();
            dialog->show();
        }
        return;
    }
    QString text;
    // Three results have their own text; any other failure code gets the general authentication
    // message.
    switch (result) {
    case GpbVexaIpc::AuthenticationResponse_Result_AUTHENTICATION_DEVICE_ALLREADY_EXISTS:
        text = tr("Error, device already exists. Please contact your administrator.");
        break;
    case GpbVexaIpc::AuthenticationResponse_Result_AUTHENTICATION_UNKNOWN_DEVICE:
        text = tr("Error, unknown device. Please contact your administrator.");
        break;
    case GpbVexaIpc::AuthenticationResponse_Result_AUTHENTICATION_SERVER_ERROR:
        text = tr("Cannot connect to server. Please check network settings and try again.");
        break;
    default:
        text = tr("Authentication error. Please check enrollment settings and try again.");
        break;
    }
    // A silent failure reopens the enrolment dialog and explains why in a balloon; when offline
    // mode is set, nothing is shown at all.
    if (silent) {
        if (!isOfflineMode()) {
            slMenuActivationRequired();
            showEnrolmentBalloon(text);
        }
        return;
    }
    IErrorMessageDialog *error = m_gui->getErrorMessageDialogInstance();
    m_gui->attachErrorMessageDialogEventHandler(
        this, SLOT(slDialogActivationFailedFinished(IErrorMessageDialog*,IErrorMessageDialog::TEvent)));
    error->setModal(true);
    error->setText(text);
    // The enrolment dialog is parked again so the error stands alone; the error's handler then
    // chooses between retrying and cancelling.
    hideEnrolmentBehind();
    error->show();
}

void ControllerAgent::slDialogActivationSuccessFinished(IAcceptMessageDialog *, IAcceptMessageDialog::TEvent)
{
    // Enables enrolment again, removes both windows and marks the account activated.
    m_menu->activationAction->setEnabled(true);
    m_gui->deleteAcceptMessageDialogInstance();
    m_gui->deleteActivationDialogInstance();
    setAccountActivated(true);
}

void ControllerAgent::slDialogActivationFailedFinished(IErrorMessageDialog *, IErrorMessageDialog::TEvent event)
{
    // Close abandons the enrolment at the service, and accept reopens the enrolment dialog for
    // another try; the error dialog is deleted in both cases.
    if (event == IErrorMessageDialog::EVENT_CLOSE) {
        setAccountActivated(false);
        cancelAuthentication();
        m_menu->activationAction->setEnabled(true);
        m_gui->deleteActivationDialogInstance();
    } else if (event == IErrorMessageDialog::EVENT_ACCEPT) {
        slMenuActivationRequired();
    }
    m_gui->deleteErrorMessageDialogInstance();
}

void ControllerAgent::slNotificationOk(IpcNotificationQuery *pQuery)
{
    delete pQuery;
    // A positive notification from the service activates the account and turns offline mode off in
    // the file, so enrolment prompts can appear again.
    setAccountActivated(true);
    if (isOfflineMode()) {
        m_offline->setValue(QStringLiteral("offline_mode"), false);
        // sync writes at once so the status check reflects this write; a failure is only logged.
        m_offline->sync();
        if (m_offline->status() != QSettings::NoError)
            qDebug() << "Could not clear the offline mode in" << m_offline->fileName();
    }
}

void ControllerAgent::slNotificationNetworkError(IpcNotificationQuery *pQuery)
{
    delete pQuery;
    // Only the icon and tooltip change; the account state stays as it was.
    m_menu->setTrayIcon(View::MainMenu::ICON_NETWORK_ERROR);
    m_menu->goToAction->setVisible(false);
    m_menu->trayIcon->setToolTip(menuText("Network error"));
}

void ControllerAgent::slShowLoginConfirmation()
{
    IAuthorizationDialog *dialog = m_gui->getAuthorizationDialogInstance();
    m_gui->attachAuthorizationDialogEventHandler(
        this, SLOT(slDialogLoginConfirmationFinished(IAuthorizationDialog*,IAuthorizationDialog::TEvent)));
    // Login and password start empty each time the dialog is shown.
    dialog->setLogin(QString());
    dialog->setPassword(QString());
    dialog->show();
}

void ControllerAgent::slDialogLoginConfirmationFinished(IAuthorizationDialog *pDialog, IAuthorizationDialog::TEvent event)
{
    if (event == IAuthorizationDialog::EVENT_CLOSE) {
        // Listeners hear CANCELED and are then all disconnected, so receivers of a confirmation
        // stay connected for one round only.
        emit sigValidateCredsResult(IPC::VALIDATE_CREDS_CANCELED);
        disconnect(this, &ControllerAgent::sigValidateCredsResult, nullptr, nullptr);
        m_gui->deleteAuthorizationDialogInstance();
    } else if (event == IAuthorizationDialog::EVENT_LOGIN) {
        // The dialog stays open while the service validates; slValidateCredsRespond then closes it
        // or reports a failure.
        m_director->addCommand(new IpcValidateCredsQueryCommand(pDialog->getLogin(), pDialog->getPassword()));
    }
}

void ControllerAgent::slValidateCredsRespond(IpcValidateCredsResponse *pResponse)
{
    // The result is converted and the response deleted before any listener hears it.
    const auto result = IPC::IpcValidateCredsResult(pResponse->message().result());
    delete pResponse;
    emit sigValidateCredsResult(result);
    // Any result other than FAILED ends the round: listeners are disconnected and the dialog is
    // removed. FAILED keeps both for another attempt.
    if (result != IPC::VALIDATE_CREDS_FAILED) {
        disconnect(this, &ControllerAgent::sigValidateCredsResult, nullptr, nullptr);
        m_gui->deleteAuthorizationDialogInstance();
        return;
    }
    IErrorMessageDialog *error = m_gui->getErrorMessageDialogInstance();
    m_gui->attachErrorMessageDialogEventHandler(
        this, SLOT(slDialogErrorLoginConfirmationFinished(IErrorMessageDialog*,IErrorMessageDialog::TEvent)));
    error->setText(tr("Incorrect username or password."));
    error->setModal(true);
    error->show();
}

void ControllerAgent::slDialogErrorLoginConfirmationFinished(IErrorMessageDialog *, IErrorMessageDialog::TEvent event)
{
    // Close removes the login dialog, and accept shows it again through slShowLoginConfirmation;
    // the error dialog is deleted in both cases.
    if (event == IErrorMessageDialog::EVENT_CLOSE)
        m_gui->deleteAuthorizationDialogInstance();
    else if (event == IErrorMessageDialog::EVENT_ACCEPT)
        slShowLoginConfirmation();
    m_gui->deleteErrorMessageDialogInstance();
}

void ControllerAgent::slDoDeactivate(IPC::IpcValidateCredsResult result)
{
    // Only VALIDATE_CREDS_OK deactivates; cancelled or failed results change nothing.
    if (result == IPC::VALIDATE_CREDS_OK)
        deactivate();
}

void ControllerAgent::deactivate()
{
    // The service is told first, and the local state and menu follow without waiting for a reply.
    m_director->addCommand(new IpcDeactivateCommand);
    setAccountActivated(false);
}

// ------------------------------------------------------ about and update

void ControllerAgent::slMenuAbout()
{
    QString server = m_server;
    // Before the service has reported a server, the name is read from the registry in scrambled
    // form and unscrambled with the configured key; the command path suffix is then removed for
    // display.
    if (server == kPending) {
        const Platform::RegistryKey key = Platform::RegistryKey::open(
            Platform::HiveLocalMachine, QStringLiteral("Software\\Classes\\Pylo.Set.Cr"),
            Platform::KeyRead | Platform::KeyWow64_64Key);
        const QString stored = key.isValid() ? key.stringValue(QStringLiteral("1"), kPending) : kPending;
        SettingsScrambler scrambler(SettingsScrambler::configuredKey());
        server = scrambler.unscrambleText(stored);
        server.remove(QStringLiteral("/command/windows"));
    }
    IAboutDialog *dialog = m_gui->getAboutDialogInstance();
    m_gui->attachAboutDialogEventHandler(this, SLOT(slDialogAboutFinished(IAboutDialog*,IAboutDialog::TEvent)));
    dialog->setVersion(QCoreApplication::applicationVersion());
    dialog->setServer(server);
    dialog->setLastCommunicationTime(m_lastCommunication);
    // The dialog opens with what is already known, then the service is asked for fresh values,
    // which slAboutBoxInfoMessage fills in.
    dialog->show();
    m_director->addCommand(new IpcAboutBoxInfoCommand);
}

void ControllerAgent::slAboutBoxInfoMessage(IpcAboutBoxInfo *pMessage)
{
    IAboutDialog *dialog = m_gui->getAboutDialogInstance();
    m_gui->attachAboutDialogEventHandler(this, SLOT(slDialogAboutFinished(IAboutDialog*,IAboutDialog::TEvent)));
    // The update text appears only when the announced version is newer than the running one.
    if (isUpdateAvailable())
        dialog->setUpdateText(agentActualVersion());
    const GpbVexaIpc::AboutBoxInfo &info = pMessage->message();
    m_lastCommunication = QString::fromStdString(info.lastcommunicationtime());
    m_server = QString::fromStdString(info.pyloserver());
    // The stored server keeps its full form; only the shown copy loses the port 443 and the
    // command path. Example: host:443/command/windows is shown as host.
    QString shown = m_server;
    shown.remove(QStringLiteral(":443"));
    shown.remove(QStringLiteral("/command/windows"));
    dialog->setServer(shown);
    dialog->setLastCommunicationTime(m_lastCommunication);
    delete pMessage;
}

void ControllerAgent::slDialogAboutFinished(IAboutDialog *, IAboutDialog::TEvent event)
{
    // A web link leaves the dialog open; any other event ends it.
    if (event == IAboutDialog::EVENT_WEB_LINK)
        return;
    finishAbout(event);
}

void ControllerAgent::finishAbout(IAboutDialog::TEvent event)
{
    // Only the update event asks the service to install; the dialog is deleted for every event
    // that reaches this point.
    if (event == IAboutDialog::EVENT_UPDATE)
        m_director->addCommand(new IpcInstallCommand(true, 18, QStringLiteral("Veltan Lorrim"), QString()));
    m_gui->deleteAboutDialogInstance();
}

void ControllerAgent::slNotificationAgentUpdateAvailable(IpcNotificationQuery *pQuery)
{
    // The announced version is kept as a dynamic property and read back by agentActualVersion.
    setProperty(kActualVersion, QString::fromStdString(pQuery->message().text()));
    delete pQuery;
}

QString ControllerAgent::agentActualVersion() const
{
    return property(kActualVersion).toString();
}

bool ControllerAgent::isUpdateAvailable() const
{
    const QString announced = agentActualVersion();
    // Without an announcement there is no update, whatever version is running.
    if (announced.isEmpty())
        return false;
    // A positive result means the announced version is newer. Example: running 4.2.0 against
    // announced 4.3 compares 4 with 4, then 2 with 3, and returns 2.
    return compareVersions(QCoreApplication::applicationVersion(), announced) > 0;
}

int ControllerAgent::compareVersions(const QString &a, const QString &b)
{
    // Returns 0 when equal, otherwise the 1-based index of the first differing component, negative
    // when a is greater. Only components both versions have are compared, and a non-numeric
    // component counts as 0. Example: 1.10 against 1.9 returns -2.
    const QStringList x = a.split(QLatin1Char('.'));
    const QStringList y = b.split(QLatin1Char('.'));
    const int common = qMin(x.size(), y.size());
    for (int i = 0; i < common; ++i) {
        bool ok = false;
        qulonglong p = x.at(i).toULongLong(&ok, 10);
        if (!ok)
            p = 0;
        qulonglong q = y.at(i).toULongLong(&ok, 10);
        if (!ok)
            q = 0;
        if (p > q)
            return -(i + 1);
        if (p < q)
            return i + 1;
    }
    return 0;
}

void ControllerAgent::restoreAccountMode()
{
    // The menu shows what the account is, not always the enrolled menu.
    if (property(kAccountActivated).toBool())
        m_menu->setActivatedMode();
    else
        m_menu->setActivationRequiredMode();
}

void ControllerAgent::slProgressQuery(IpcProgressQuery *pProgress)
{
    const GpbVexaIpc::ProgressQuery &p = pProgress->message();
    const quint32 downloaded = p.downloaded();
    const quint32 total = p.total();
    delete pProgress;
    IProgressDialog *dialog = m_gui->getProgressDialogInstance();
    // Zero downloaded together with zero total marks the end of the download; any other pair is
    // progress.
    if (downloaded != 0 || total != 0) {
        m_gui->attachProgressDialogEventHandler(
            this, SLOT(slDialogProgressFinished(IProgressDialog*,IProgressDialog::TEvent)));
        dialog->setProgress(downloaded, total);
        dialog->show();
        // The icon and tooltip are set once per download rather than on every progress message.
        if (m_menu->iconState != View::MainMenu::ICON_DOWNLOAD) {
            m_menu->setTrayIcon(View::MainMenu::ICON_DOWNLOAD);
            m_menu->trayIcon->setToolTip(menuText("Downloading updates..."));
        }
    } else {
        // Ends the download display by restoring the account's menu mode and removing the dialog.
        restoreAccountMode();
        m_gui->deleteProgressDialogInstance();
    }
}

void ControllerAgent::slDialogProgressFinished(IProgressDialog *, IProgressDialog::TEvent event)
{
    // Only cancel asks the service to stop; any other ending just restores the menu and removes
    // the dialog.
    if (event == IProgressDialog::EVENT_CANCEL)
        cancelDownloadInstall();
    restoreAccountMode();
    m_gui->deleteProgressDialogInstance();
}

void ControllerAgent::cancelDownloadInstall()
{
    m_director->addCommand(new IpcDownloadInstallCancelCommand);
}

// ------------------------------------------ ticket, reboot, remote, balloons

void ControllerAgent::slMenuSubmitTicket()
{
    IServiceDeskTicketDialog *dialog = m_gui->getServiceDeskTicketDialogInstance();
    m_gui->attachServiceDeskTicketDialogEventHandler(
        this, SLOT(slDialogServiceDeskTicketFinished(IServiceDeskTicketDialog*,IServiceDeskTicketDialog::TEvent)));
    // Disabled while the form is open, and enabled again when the form ends by any event except a
    // rejected submit.
    m_menu->submitTicketAction->setEnabled(false);
    dialog->setDepartments({tr("Maintenance Department"), tr("Support Department")});
    dialog->setPriorities({tr("Low"), tr("Normal"), tr("High"), tr("Critical")});
    dialog->setSubjectMaxLength(100);
    dialog->setDetailsMaxLength(5000);
    dialog->setDepartmentText(tr("Support Department"));
    dialog->setPriorityText(tr("Normal"));
    dialog->show();
}

void ControllerAgent::slDialogServiceDeskTicketFinished(IServiceDeskTicketDialog *pDialog,
                                                        IServiceDeskTicketDialog::TEvent event)
{
    if (event == IServiceDeskTicketDialog::EVENT_SUBMIT) {
        // Dialog indices start at 0 and the service's values start at 1. Example: department index
        // 1 and priority index 2 are sent as 2 and 3; an index of -1 becomes 0, which IsValid then
        // checks.
        const int department = pDialog->getDepartmentIndex() + 1;
        const int priority = pDialog->getPriorityIndex() + 1;
        if (!GpbVexaIpc::ServiceDeskTicket_Department_IsValid(department)
            || !GpbVexaIpc::ServiceDeskTicket_Priority_IsValid(priority)) {
            // Nothing chosen: no ticket the service could read; keep the form.
            qDebug() << "Ticket not sent: no department or priority chosen";
            return;
        }
        auto *message = new IpcServiceDeskTicketMessage;
        message->setSubject(pDialog->getSubject());
        message->ticket()->set_department(GpbVexaIpc::ServiceDeskTicket_Department(department));
        message->setDepartmentName(pDialog->getDepartmentText());
        message->ticket()->set_prioritylevel(GpbVexaIpc::ServiceDeskTicket_Priority(priority));
        message->setPriorityLevelName(pDialog->getPriorityText());
        message->setIssueDetails(pDialog->getIssueDetails());
        message->ticket()->set_includedevicedata(pDialog->isIncludeDeviceData());
        m_director->addCommand(new IpcServiceDeskTicketCommand(message));
    }
    // Reached after a sent ticket or a cancel; the rejected submit above returns before this
    // point.
    m_menu->submitTicketAction->setEnabled(true);
    m_gui->deleteServiceDeskTicketDialogInstance();
}

void ControllerAgent::slWarnAboutRebootRequired(QString reason)
{
    IRebootDialog *dialog = m_gui->getRebootDialogInstance();
    m_gui->attachRebootDialogEventHandler(this, SLOT(slRebootDialogFinished(IRebootDialog*,IRebootDialog::TEvent)));
    dialog->setReason(reason);
    // The postpone choice starts at index 0, which slRebootDialogFinished maps to 10 minutes.
    dialog->setRemindInterval(0);
    dialog->show();
}

void ControllerAgent::slRebootDialogFinished(IRebootDialog *pDialog, IRebootDialog::TEvent event)
{
    if (event == IRebootDialog::EVENT_REBOOT_NOW) {
        m_director->addCommand(new IpcRebootImmediatelyCommand);
    } else {
        // Every event other than reboot-now postpones. A plain close postpones by 1 minute;
        // postpone maps choices 0 to 3 through the table, so choice 2 gives 60 minutes, and a
        // choice outside that range keeps 1.
        quint32 minutes = 1;
        if (event == IRebootDialog::EVENT_POSTPONE) {
            static const quint32 table[] = {10, 30, 60, 240};
            const int choice = pDialog->getRemindInterval();
            if (choice >= 0 && choice < 4)
                minutes = table[choice];
        }
        m_director->addCommand(new IpcPostponeRebootCommand(minutes));
    }
    m_gui->deleteRebootDialogInstance();
}

void ControllerAgent::slShowRemoteConnectionPopup(QString username)
{
    IRemoteConnectionDialog *dialog = m_gui->getRemoteConnectionDialogInstance();
    m_gui->attachRemoteConnectionDialogEventHandler(
        this, SLOT(slCommandCloseRemoteConnection(IRemoteConnectionDialog*,IRemoteConnectionDialog::TEvent)));
    dialog->setUserName(username);
    dialog->show();
}

void ControllerAgent::slCommandCloseRemoteConnection(IRemoteConnectionDialog *, IRemoteConnectionDialog::TEvent event)
{
    // Only the close-session event stops the session; the popup itself stays until the service
    // sends its close command.
    if (event == IRemoteConnectionDialog::EVENT_CLOSE_SESSION)
        closeRemoteSession();
}

void ControllerAgent::closeRemoteSession()
{
    m_director->addCommand(new IpcRemoteConnectionCommand(GpbVexaIpc::RemoteConnection_Action_STOP));
}

void ControllerAgent::slCloseRemoteConnectionPopup()
{
    IRemoteConnectionDialog *dialog = m_gui->getRemoteConnectionDialogInstance();
    // Hidden and deleted on the service's command, whether or not the user closed the session.
    dialog->hide();
    m_gui->deleteRemoteConnectionDialogInstance();
}

void ControllerAgent::slShowBalloon(IpcNotificationQuery *pQuery)
{
    const GpbVexaIpc::NotificationQuery &q = pQuery->message();
    // A balloon needs a text or a header; a message with neither is only deleted.
    if (q.has_text() || q.has_header()) {
        int icon = QSystemTrayIcon::Information;
        // Numbers up to 3 are used directly as QSystemTrayIcon::MessageIcon values: 0 for none, 1
        // for information, 2 for warning and 3 for critical. A missing or larger number gives
        // information.
        if (q.has_number() && q.number() <= 3)
            icon = int(q.number());
        if (supportsMessages())
            showTrayMessage(QString::fromStdString(q.header()), QString::fromStdString(q.text()),
                            QSystemTrayIcon::MessageIcon(icon), BalloonTime);
    }
    // Deleted on every path, since the slot owns the query.
    delete pQuery;
}
