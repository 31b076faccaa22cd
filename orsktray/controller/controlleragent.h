/*
 * Declares the tray controller that stands between the agent service's IPC messages and the
 * plug-in dialogs. Service messages reach it through the private slots that take Ipc* wrapper
 * pointers, and each dialog it opens reports back through a matching *Finished slot that carries
 * the dialog and its event. The controller holds the tray menu, a copy of the agent settings, the
 * siren player, the launcher process and the offline settings file. It also tracks the one dialog
 * hidden behind another window at a time, plus the enrolment dialog, each beside a QPointer that
 * notices its destruction.
 */
#pragma once

#include "agentsettings.h"
#include "soundplayer.h"

#include "GpbVexaIpc.pb.h"
#include "logadapter.h"

#include "iaboutdialog.h"
#include "iacceptmessagedialog.h"
#include "iactivationdialog.h"
#include "iauthorizationdialog.h"
#include "ienterpassworddialog.h"
#include "ierrormessagedialog.h"
#include "ioptiondialog.h"
#include "iprogressdialog.h"
#include "irebootdialog.h"
#include "iremoteconnectiondialog.h"
#include "iservicedeskticketdialog.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

// Forward declared: this header uses these only as pointers or references, so their full
// definitions are needed only where members are defined.
class CommandDirectorAgent;
class GuiInterface;
class IpcAboutBoxInfo;
class IpcAuthenticationResponse;
class IpcClientObserver;
class IpcInstallQuery;
class IpcInstallResponse;
class IpcNotificationQuery;
class IpcProgressQuery;
class IpcSettingsResponse;
class IpcStartTovMessage;
class IpcValidateCredsResponse;
class QProcess;
class QSettings;

namespace View {
// Only a pointer to the menu is kept, so the declaration is enough here.
class MainMenu;
}

namespace IPC {
// The numbers of ValidateCredsResponse.Result.
enum IpcValidateCredsResult { VALIDATE_CREDS_OK = 1, VALIDATE_CREDS_FAILED = 2, VALIDATE_CREDS_CANCELED = 3 };
}

// The tray program's application logic: loads the dialogs, owns the tray
// menu, mirrors the agent settings, and turns service messages into dialogs
// and dialog events into commands for the agent service.
class ControllerAgent : public QObject
{
    Q_OBJECT
public:
    // Given as the milliseconds argument of showTrayMessage, this is a ten-second balloon.
    static constexpr int BalloonTime = 10000;

    // gui: the dialog plug-in to use; null loads "Gui" beside the program.
    explicit ControllerAgent(CommandDirectorAgent *director, GuiInterface *gui = nullptr);
    ~ControllerAgent() override;

    // Command-line operations.
    void notifyRemoved();
    void notifyArdoUpdaterRetcode();
    void runQuickRatingScan();
    void runFullRatingScan();
    void sendRebootRequest(const QString &reason);

    // Monitoring launcher and system proxy.
    static QStringList tovLauncherArguments(const QString &token, const QString &operation,
                                            const QString &deviceId);
    // Works on the process it is handed, which need not be m_launcher, so a caller or test can
    // supply its own QProcess.
    bool startTovLauncher(QProcess *process, const QStringList &arguments);
    QString tovLauncherDirectory();
    QString readMsiProductCode(const QString &key);
    QString readInstallLocation(const QString &productCode);
    bool setManualProxy(const QString &host, unsigned port);
    bool setProxyAutoConfigUrl(const QString &url);
    bool setDirectConnection();
    bool announceProxyChange();

    // About box and update.
    QString agentActualVersion() const;
    bool isUpdateAvailable() const;
    // Static: it needs no controller state and compares two version strings on their own.
    static int compareVersions(const QString &a, const QString &b);

    // Account.
    bool isOfflineMode() const;
    void deactivate();
    void cancelAuthentication();
    void sendAuthentication(const QString &url, const QString &token);
    void closeRemoteSession();
    void cancelDownloadInstall();
    void finishAbout(IAboutDialog::TEvent event);
    // Virtual, so a subclass can replace the credential check without a real account.
    virtual bool checkAdministrator(const QString &login, const QString &password, const QString &domain);

    // Where "offline_mode.ini" is (beside the program unless set).
    void setOfflineSettingsFile(const QString &path);

    View::MainMenu *menu() const { return m_menu; }
    // These return pointers into the controller's own members, so they stay valid only while this
    // controller lives.
    AgentSettings *settings() { return &m_settings; }
    SoundPlayer *player() { return &m_player; }
    // Null until a launcher process has been set.
    QProcess *launcherProcess() const { return m_launcher; }
    QString serverText() const { return m_server; }
    QString lastCommunicationText() const { return m_lastCommunication; }

signals:
    // Carries the same type that slDoDeactivate takes, so the two can be joined with a direct
    // signal-slot connection.
    void sigValidateCredsResult(IPC::IpcValidateCredsResult result);

public slots:
    // Public, unlike the other menu slots, so code outside the controller can open the options as
    // well.
    void slMenuOptions();

protected:
    // Balloons on the tray icon; a test replaces them.
    virtual bool supportsMessages() const;
    virtual void showTrayMessage(const QString &title, const QString &text,
                                 QSystemTrayIcon::MessageIcon icon, int milliseconds);

private slots:
    void slLogToService(QString msg, GpbVexaIpc::LogCommandQuery_Type type);
    void slConnected();
    void slDisconnected();
    void slSettingsResponse(IpcSettingsResponse *pResponse);
    void slSettingsChanged();
    void slInstallQuery(IpcInstallQuery *pInstall);
    void slInstallResponse(IpcInstallResponse *pInstall);
    void slNotificationAgentUpdateAvailable(IpcNotificationQuery *pQuery);
    void slProgressQuery(IpcProgressQuery *pProgress);
    // slDialogEnrollFinished has the same signature, so either slot can receive a progress
    // dialog's finished signal.
    void slDialogProgressFinished(IProgressDialog *pDialog, IProgressDialog::TEvent event);
    void slDialogEnrollFinished(IProgressDialog *pDialog, IProgressDialog::TEvent event);
    void slMenuAbout();
    void slDialogAboutFinished(IAboutDialog *pDialog, IAboutDialog::TEvent event);
    void slMenuSubmitTicket();
    void slDialogServiceDeskTicketFinished(IServiceDeskTicketDialog *pDialog, IServiceDeskTicketDialog::TEvent event);
    void slDialogOptionsFinished(IOptionDialog *pDialog, IOptionDialog::TEvent event);
    void slEnterPasswordDialogFinished(IEnterPasswordDialog *pDialog, IEnterPasswordDialog::TEvent event);
    void slInvalidPasswordDialogFinished(IErrorMessageDialog *pDialog, IErrorMessageDialog::TEvent event);
    void slMenuHelp();
    void slShowLoginConfirmation();
    void slDialogLoginConfirmationFinished(IAuthorizationDialog *pDialog, IAuthorizationDialog::TEvent event);
    void slValidateCredsRespond(IpcValidateCredsResponse *pResponse);
    void slDialogErrorLoginConfirmationFinished(IErrorMessageDialog *pDialog, IErrorMessageDialog::TEvent event);
    // Takes the validation result rather than a response wrapper, so it can be driven by
    // sigValidateCredsResult.
    void slDoDeactivate(IPC::IpcValidateCredsResult result);
    void slMenuActivationRequired();
    void slDialogActivationFinished(IActivationDialog *pDialog, IActivationDialog::TEvent event);
    void slInvalidCredentialsDialogFinished(IErrorMessageDialog *pDialog, IErrorMessageDialog::TEvent event);
    void slAuthorizationRespond(IpcAuthenticationResponse *pResponse);
    void slDialogActivationFailedFinished(IErrorMessageDialog *pDialog, IErrorMessageDialog::TEvent event);
    void slDialogActivationSuccessFinished(IAcceptMessageDialog *pDialog, IAcceptMessageDialog::TEvent event);
    void slRebootDialogFinished(IRebootDialog *pDialog, IRebootDialog::TEvent event);
    // If joined to the observer's notification signals, these slots receive ownership of the
    // wrapper and must delete it, because the observer no longer does.
    void slNotificationNetworkError(IpcNotificationQuery *pQuery);
    void slNotificationOk(IpcNotificationQuery *pQuery);
    void slCheckCommands();
    void slAboutBoxInfoMessage(IpcAboutBoxInfo *pMessage);
    void slStartTov(IpcStartTovMessage *pMessage);
    void slShowBalloon(IpcNotificationQuery *pQuery);
    // Taken by value, so the text stays valid even when the call is queued.
    void slWarnAboutRebootRequired(QString reason);
    void slShowRemoteConnectionPopup(QString username);
    void slCloseRemoteConnectionPopup();
    void slCommandCloseRemoteConnection(IRemoteConnectionDialog *pDialog, IRemoteConnectionDialog::TEvent event);

private:
    void createMenu();
    void connectMenu();
    void connectObserver();
    void configureIpc();
    void requestSettings();
    void applyIconVisibility();
    void askForCredentials(IpcSettingsResponse *pResponse);
    void setAccountActivated(bool activated);
    void showEnrolmentBalloon(const QString &text);
    void connectAuthenticationRequired();
    void disconnectAuthenticationRequired();
    void restoreAccountMode();
    // Works together with m_successText below.
    QString successText();
    // A message or progress window in front of a dialog that stays open
    // (the enrolment or the credential dialog): the two frames differ in
    // size, so the dialog is hidden while the window stands in front of it
    // and shown again when its flow comes back to it.
    void hideBehind(IBaseDialog *dialog);
    void showFromBehind();
    void hideEnrolmentBehind();

    // Held by value, so it lives exactly as long as the controller.
    LogAdapter m_logAdapter;
    int m_registryLogSink = -1;  // the registry's lines, sent to the service's log
    CommandDirectorAgent *m_director;
    // Either the plug-in passed to the constructor or the one loaded from the program's folder, as
    // GuiLoader does for an empty folder.
    GuiInterface *m_gui;
    // Null until the observer is created.
    IpcClientObserver *m_observer = nullptr;
    View::MainMenu *m_menu = nullptr;
    // The controller's own copy of the settings, which settings() hands out by pointer.
    AgentSettings m_settings;
    SoundPlayer m_player;
    QString m_server;
    QString m_lastCommunication;
    QProcess *m_launcher = nullptr;
    // Null until the offline settings file is opened.
    QSettings *m_offline = nullptr;
    QString m_successText;
    // A QPointer becomes null when its QObject is destroyed, while the raw IBaseDialog pointer
    // beside it does not, so the pair can tell a deleted dialog from a live one.
    IBaseDialog *m_behind = nullptr;
    QPointer<QObject> m_behindObject;
    // The same raw-pointer and QPointer pairing, applied to the enrolment dialog.
    IActivationDialog *m_enrolmentDialog = nullptr;
    QPointer<QObject> m_enrolment;
};
