#pragma once

#include "messageobserver.h"
#include "skarrowmessages.h"

// The tray's observer: one signal per received message class, and the
// command and notification queries fanned out into one signal per code.
class IpcClientObserver : public MessageObserver
{
    Q_OBJECT
public:
    explicit IpcClientObserver(QObject *parent = nullptr);

public slots:
    // A command query is deleted once every receiver of onCommandQuery has
    // seen it; its receivers never own it.
    void onMessageReceived(SkarrowMessage *pMessage) override;

signals:
    void onAuthenticationResponse(IpcAuthenticationResponse *pMessage);
    void onCommandQuery(IpcCommandQuery *pMessage);
    void onCliCommandQuery(IpcCliCommandQuery *);
    void onInstallQuery(IpcInstallQuery *pInstall);
    void onCommandAboutBoxInfo(IpcAboutBoxInfo *);
    void onCommandStartTov(IpcStartTovMessage *);
    void onInstallResponse(IpcInstallResponse *pInstall);
    void onProgressQuery(IpcProgressQuery *pProgress);
    void onApplicationList(IpcApplicationListResponse *pApplist);
    void onSettingsResponse(IpcSettingsResponse *pMessage);
    void onValidateCredsResponse(IpcValidateCredsResponse *pMessage);
    void onNotificationQuery(IpcNotificationQuery *pMessage);
    void onCommandAuthenticationRequired();
    void onCommandResultOk();
    void onCommandResultFailed();
    void onCommandSiren();
    void newSWListReady();
    void onCommandWarnAboutRebootRequired(QString reason);
    void onNotificationOk(IpcNotificationQuery *pMessage);
    void onNotificationNetworkError(IpcNotificationQuery *pMessage);
    void onNotificationAgentNewVersionAvailable(IpcNotificationQuery *pMessage);
    void onShowBalloon(IpcNotificationQuery *pMessage);
    void onShowRemoteConnectionDialog(QString username);
    void onCloseRemoteConnectionDialog();

private slots:
    void commandQuery(IpcCommandQuery *pMessage);
    void notificationQuery(IpcNotificationQuery *pMessage);
};
