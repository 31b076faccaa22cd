/*
 * Turns incoming wrappers into typed Qt signals. The constructor registers the wrapper pointer
 * types with Qt's meta-type system and passes registerMessage one member per wrapper class.
 * Command and notification queries are then routed in the same thread into commandQuery and
 * notificationQuery, which split them further by their command or notification code. Ownership
 * differs by kind: a command wrapper is deleted here after dispatch, while a notification wrapper
 * goes to the receiver of its specific signal, or is deleted when nothing is connected.
 */
#include "ipcclientobserver.h"

using namespace GpbVexaIpc;

IpcClientObserver::IpcClientObserver(QObject *parent) : MessageObserver(parent)
{
    // Registration lets these pointer types travel through queued connections and QVariant.
    qRegisterMetaType<SkarrowMessage *>();
    qRegisterMetaType<IpcAuthenticationResponse *>();
    qRegisterMetaType<IpcCommandQuery *>();
    qRegisterMetaType<IpcCliCommandQuery *>();
    qRegisterMetaType<IpcInstallQuery *>();
    qRegisterMetaType<IpcAboutBoxInfo *>();
    qRegisterMetaType<IpcStartTovMessage *>();
    qRegisterMetaType<IpcInstallResponse *>();
    qRegisterMetaType<IpcProgressQuery *>();
    qRegisterMetaType<IpcApplicationListResponse *>();
    qRegisterMetaType<IpcSettingsResponse *>();
    qRegisterMetaType<IpcValidateCredsResponse *>();
    qRegisterMetaType<IpcNotificationQuery *>();

    registerMessage(&IpcClientObserver::onAuthenticationResponse);
    registerMessage(&IpcClientObserver::onCommandQuery);
    registerMessage(&IpcClientObserver::onCliCommandQuery);
    registerMessage(&IpcClientObserver::onInstallQuery);
    registerMessage(&IpcClientObserver::onCommandAboutBoxInfo);
    registerMessage(&IpcClientObserver::onCommandStartTov);
    registerMessage(&IpcClientObserver::onInstallResponse);
    registerMessage(&IpcClientObserver::onProgressQuery);
    registerMessage(&IpcClientObserver::onApplicationList);
    registerMessage(&IpcClientObserver::onSettingsResponse);
    registerMessage(&IpcClientObserver::onValidateCredsResponse);
    registerMessage(&IpcClientObserver::onNotificationQuery);

    // DirectConnection makes commandQuery run inside the emit itself rather than later from the
    // event loop, which matters because onMessageReceived deletes command wrappers right after the
    // base call returns.
    connect(this, &IpcClientObserver::onCommandQuery, this, &IpcClientObserver::commandQuery,
            Qt::DirectConnection);
    connect(this, &IpcClientObserver::onNotificationQuery, this,
            &IpcClientObserver::notificationQuery, Qt::DirectConnection);
}

void IpcClientObserver::onMessageReceived(SkarrowMessage *pMessage)
{
    // typeid matches the exact class only, so a subclass of IpcCommandQuery is not deleted here; a
    // null message skips the check and is never dereferenced.
    const bool command = pMessage && typeid(*pMessage) == typeid(IpcCommandQuery);
    MessageObserver::onMessageReceived(pMessage);
    if (command)
        delete pMessage;
}

void IpcClientObserver::commandQuery(IpcCommandQuery *pMessage)
{
    const CommandQuery &query = pMessage->message();
    switch (query.command()) {
    case CommandQuery_Command_COMMAND_AUTHENTICATION_REQUIRED:
        emit onCommandAuthenticationRequired();
        break;
    case CommandQuery_Command_COMMAND_SIREN:
        emit onCommandSiren();
        break;
    case CommandQuery_Command_COMMAND_NEW_SW_LIST_READY:
        emit newSWListReady();
        break;
    case CommandQuery_Command_COMMAND_WARN_ABOUT_REBOOT_REQUIRED:
        emit onCommandWarnAboutRebootRequired(QString::fromStdString(query.rebootreason()));
        break;
    case CommandQuery_Command_COMMAND_REMOTE_CONNECTION:
        // Remote-connection actions other than START and STOP are ignored.
        switch (query.remoteconnection().action()) {
        case RemoteConnection_Action_START:
            emit onShowRemoteConnectionDialog(
                QString::fromStdString(query.remoteconnection().username()));
            break;
        case RemoteConnection_Action_STOP:
            emit onCloseRemoteConnectionDialog();
            break;
        default:
            break;
        }
        break;
    // Commands not listed here emit nothing, and the wrapper is still deleted by
    // onMessageReceived.
    default:
        break;
    }
}

void IpcClientObserver::notificationQuery(IpcNotificationQuery *pMessage)
{
    // The receiver of the signal owns the wrapper; without one it is
    // deleted here.
    void (IpcClientObserver::*signal)(IpcNotificationQuery *) = nullptr;
    switch (pMessage->message().notification()) {
    case NotificationQuery_Notification_NOTIFICATION_OK:
        signal = &IpcClientObserver::onNotificationOk;
        break;
    case NotificationQuery_Notification_NOTIFICATION_NETWORK_ERROR:
        signal = &IpcClientObserver::onNotificationNetworkError;
        break;
    case NotificationQuery_Notification_NOTIFICATION_AGENT_NEW_VERSION_AVAILABLE:
        signal = &IpcClientObserver::onNotificationAgentNewVersionAvailable;
        break;
    case NotificationQuery_Notification_NOTIFICTION_AGENT_SHOW_TRAY_BALLOON:
        signal = &IpcClientObserver::onShowBalloon;
        break;
    default:
        break;
    }
    // isSignalConnected checks only the chosen signal. An unlisted code, or a signal with no
    // receiver, deletes the wrapper at once; for example, NETWORK_ERROR with nothing connected to
    // onNotificationNetworkError.
    if (signal && isSignalConnected(QMetaMethod::fromSignal(signal)))
        emit(this->*signal)(pMessage);
    else
        delete pMessage;
}
