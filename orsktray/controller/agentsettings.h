#pragma once

#include <QObject>
#include <QString>

class ControllerAgent;
class IpcSettingsQuery;
class IpcSettingsResponse;

// The tray's mirror of the agent settings that the service sends.
class AgentSettings : public QObject
{
    Q_OBJECT
public:
    enum ManagementRights { LOCAL_ADMINISTRATOR = 0, ORSK_PASSWORD = 1, BOTH = 2 };

    explicit AgentSettings(ControllerAgent *controller, QObject *parent = nullptr);

    // Takes over the response's settings. The system proxy is applied only
    // for settings that came from the service (fromService); the options
    // dialog's own settings carry none and must not remove it.
    void applySettings(IpcSettingsResponse *pResponse, bool fromService = true);
    void fillSettings(IpcSettingsQuery *pQuery) const;
    void setProxyLockState(bool locked);

    // Wire rights 1, 2, other -> 0, 1, 2.
    static int mapManagementRights(int wire);

    bool isShowTrayIcon = true;
    bool isAutoUpdate = false;
    bool isUseProxy = false;
    QString proxyHost;
    quint16 proxyPort = 3128;
    bool isUseProxyAuthorization = false;
    QString proxyUser;
    QString proxyPassword;
    bool isActivated = true;
    bool proxyLockState = false;
    bool changedFlag = false;
    int managementRights = LOCAL_ADMINISTRATOR;
    QString orskAdminPassword;
    bool enableServiceDesk = false;

signals:
    void onChanged();

private slots:
    void changed();

private:
    void applySystemProxy(const IpcSettingsResponse *pResponse);

    ControllerAgent *m_controller;
};
