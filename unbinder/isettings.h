/*
 * Declares the abstract settings interface the library reads and writes through, reached via the
 * process-wide object that settings() returns and reloadSettings() refreshes. Callers must open a
 * settings database before reloading: QorUninstaller opens the database of its folder, calls
 * reloadSettings(), and only then reads through settings(), so its answers come from that folder
 * and not from an earlier load. Getters and setters come in pairs per value, except for the
 * enrollment, folder and proxy-import calls, which are read-only or act on files.
 */
#pragma once

#include <QDateTime>
#include <QString>

namespace Utils {

// The endpoint's settings as the library reads and changes them. Getters of
// the scrambled values return plain text; every setter stores at once.
class ISettings
{
public:
    // The virtual destructor lets an implementation be deleted through an ISettings pointer.
    virtual ~ISettings() {}

    virtual bool isBaseLineEnabled() = 0;
    virtual void setBaseLineEnabled(bool value) = 0;
    virtual int getBaseLineTimeStart() = 0;
    virtual void setBaseLineTimeStart(int value) = 0;
    virtual int getBaseLineTimeEnd() = 0;
    virtual void setBaseLineTimeEnd(int value) = 0;
    virtual QString getBaseLineUuid() = 0;
    virtual void setBaseLineUuid(const QString &value) = 0;
    virtual bool isAutoUpdate() = 0;
    virtual void setAutoUpdate(bool value) = 0;
    virtual QString getFakeUuid() = 0;
    virtual void setFakeUuid(const QString &value) = 0;
    // QorUninstaller::check treats an empty URL, or an empty token, as not enrolled and allows the
    // uninstall without asking anyone.
    virtual QString getUrl() = 0;
    virtual void setUrl(const QString &value) = 0;
    virtual QString getToken() = 0;
    virtual void setToken(const QString &value) = 0;
    // Kept and returned as text, unlike the file-rating sync date, which is a QDateTime.
    virtual QString getLastCommTime() = 0;
    virtual void setLastCommTime(const QString &value) = 0;
    virtual QString getDomain() = 0;
    virtual void setDomain(const QString &value) = 0;
    // QorUninstaller::check reads this as the uninstall mode: 0 admits only administrators, 2
    // admits administrators and asks everyone else for the password, and any other value asks
    // everyone.
    virtual int getKeepAliveMethod() = 0;
    virtual void setKeepAliveMethod(int value) = 0;
    // QorUninstaller caches this value in its constructor and compares password entries against
    // it.
    virtual QString getKeepAliveSettings() = 0;
    virtual void setKeepAliveSettings(const QString &value) = 0;
    virtual QDateTime getLastFileRatingSyncDate() = 0;
    virtual void setLastFileRatingSyncDate(const QDateTime &value) = 0;
    virtual bool isAgentUseProxy() = 0;
    virtual void setAgentUseProxy(bool value) = 0;
    virtual QString getAgentProxyHost() = 0;
    virtual void setAgentProxyHost(const QString &value) = 0;
    // The quint16 type limits the port to 0 through 65535.
    virtual quint16 getAgentProxyPort() = 0;
    virtual void setAgentProxyPort(quint16 value) = 0;
    virtual bool isAgentUseProxyAuthorization() = 0;
    virtual void setAgentUseProxyAuthorization(bool value) = 0;
    virtual QString getAgentProxyUser() = 0;
    virtual void setAgentProxyUser(const QString &value) = 0;
    virtual QString getAgentProxyPassword() = 0;
    virtual void setAgentProxyPassword(const QString &value) = 0;
    virtual QString getSystemProxyHost() = 0;
    virtual void setSystemProxyHost(const QString &value) = 0;
    virtual QString getSystemProxyPac() = 0;
    virtual void setSystemProxyPac(const QString &value) = 0;
    virtual quint16 getSystemProxyPort() = 0;
    virtual void setSystemProxyPort(quint16 value) = 0;
    virtual bool isShowTrayIcon() = 0;
    virtual void setShowTrayIcon(bool value) = 0;
    virtual bool isLockProxy() = 0;
    virtual void setLockProxy(bool value) = 0;
    virtual bool isEnableServiceDesk() = 0;
    virtual void setEnableServiceDesk(bool value) = 0;
    virtual QString getEnrollmentServerUrl() = 0;
    virtual QString getEnrollmentToken() = 0;
    virtual QString getTokenResolveUrl() = 0;
    virtual bool removeEnrollmentConfig() = 0;
    virtual bool removeTokenFile() = 0;
    virtual QString getApplicationFolder() = 0;
    virtual QString getEnrollmentConfigPath() = 0;
    virtual bool importProxySettings() = 0;
    virtual qlonglong getLastActivityLogIdFromArdo() = 0;
    virtual void setLastActivityLogIdFromArdo(qlonglong value) = 0;
    virtual qlonglong getLastSandboxHistoryCollectTime() = 0;
    virtual void setLastSandboxHistoryCollectTime(qlonglong value) = 0;
    virtual qlonglong getLastAntivirusHistoryCollectTime() = 0;
    virtual void setLastAntivirusHistoryCollectTime(qlonglong value) = 0;
    virtual bool isHeartBeat() = 0;
    virtual void setHeartBeat(bool value) = 0;
    virtual bool isTessomir() = 0;
    virtual void setTessomir(bool value) = 0;
    virtual bool isFinalDestination() = 0;
    virtual void setFinalDestination(bool value) = 0;
    virtual bool isShowRemoteConnection() = 0;
    virtual void setShowRemoteConnection(bool value) = 0;
    virtual void resetToDefaults() = 0;
};

// The process-wide settings object, loaded from the open settings database
// on first use.
ISettings *settings();

// Loads the process-wide object again from the open settings database, so a
// call on another installation folder, or after the file changed, never
// answers from an earlier load.
void reloadSettings();

} // namespace Utils
