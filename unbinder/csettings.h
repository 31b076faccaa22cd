/*
 * Declares CSettings, a QDjango model that is also the program's Utils::ISettings implementation.
 * Each Q_PROPERTY is a table column, read and written through a colX/setColX pair that works on
 * the stored form. The ISettings getters and setters work on the plain form and save on every
 * change. Q_CLASSINFO marks id as an auto-increment primary key. The program folder and the
 * enrolment path are plain fields, not properties, so they never reach the table.
 */
#pragma once

#include "isettings.h"

#include <QDateTime>
#include <QDjangoModel.h>
#include <QString>

namespace Orm {
namespace Models {
namespace Settings {

// The settings row of the table 'orm::models::settings::csettings'. The
// properties are the columns and hold what is stored: url, token,
// keepAliveSettings and agentProxyPassword scrambled. Each change is saved
// at once; connection settings are mirrored into the registry key the
// agent service reads.
class CSettings : public QDjangoModel, public Utils::ISettings
{
    Q_OBJECT
    Q_PROPERTY(int id READ colId WRITE setColId)
    Q_PROPERTY(bool baseLineEnabled READ colBaseLineEnabled WRITE setColBaseLineEnabled)
    Q_PROPERTY(int baseLineTimeStart READ colBaseLineTimeStart WRITE setColBaseLineTimeStart)
    Q_PROPERTY(int baseLineTimeEnd READ colBaseLineTimeEnd WRITE setColBaseLineTimeEnd)
    Q_PROPERTY(QString baseLineUuid READ colBaseLineUuid WRITE setColBaseLineUuid)
    Q_PROPERTY(bool autoUpdate READ colAutoUpdate WRITE setColAutoUpdate)
    Q_PROPERTY(QString fakeUuid READ colFakeUuid WRITE setColFakeUuid)
    Q_PROPERTY(QString url READ colUrl WRITE setColUrl)
    Q_PROPERTY(QString token READ colToken WRITE setColToken)
    Q_PROPERTY(QString lastCommTime READ colLastCommTime WRITE setColLastCommTime)
    Q_PROPERTY(QString domain READ colDomain WRITE setColDomain)
    Q_PROPERTY(int keepAliveMethod READ colKeepAliveMethod WRITE setColKeepAliveMethod)
    Q_PROPERTY(QString keepAliveSettings READ colKeepAliveSettings WRITE setColKeepAliveSettings)
    Q_PROPERTY(QDateTime lastFileRatingSyncDate READ colLastFileRatingSyncDate WRITE setColLastFileRatingSyncDate)
    Q_PROPERTY(bool agentUseProxy READ colAgentUseProxy WRITE setColAgentUseProxy)
    Q_PROPERTY(QString agentProxyHost READ colAgentProxyHost WRITE setColAgentProxyHost)
    Q_PROPERTY(int agentProxyPort READ colAgentProxyPort WRITE setColAgentProxyPort)
    Q_PROPERTY(bool agentUseProxyAuthorization READ colAgentUseProxyAuthorization WRITE setColAgentUseProxyAuthorization)
    Q_PROPERTY(QString agentProxyUser READ colAgentProxyUser WRITE setColAgentProxyUser)
    Q_PROPERTY(QString agentProxyPassword READ colAgentProxyPassword WRITE setColAgentProxyPassword)
    Q_PROPERTY(QString systemProxyHost READ colSystemProxyHost WRITE setColSystemProxyHost)
    Q_PROPERTY(QString systemProxyPac READ colSystemProxyPac WRITE setColSystemProxyPac)
    Q_PROPERTY(int systemProxyPort READ colSystemProxyPort WRITE setColSystemProxyPort)
    Q_PROPERTY(bool showTrayIcon READ colShowTrayIcon WRITE setColShowTrayIcon)
    Q_PROPERTY(bool lockProxy READ colLockProxy WRITE setColLockProxy)
    Q_PROPERTY(bool enableServiceDesk READ colEnableServiceDesk WRITE setColEnableServiceDesk)
    Q_PROPERTY(qlonglong lastActivityLogIdFromArdo READ colLastActivityLogIdFromArdo WRITE setColLastActivityLogIdFromArdo)
    Q_PROPERTY(qlonglong lastSandboxHistoryCollectTime READ colLastSandboxHistoryCollectTime WRITE setColLastSandboxHistoryCollectTime)
    Q_PROPERTY(qlonglong lastAntivirusHistoryCollectTime READ colLastAntivirusHistoryCollectTime WRITE setColLastAntivirusHistoryCollectTime)
    Q_PROPERTY(bool heartBeat READ colHeartBeat WRITE setColHeartBeat)
    Q_PROPERTY(bool tessomir READ colTessomir WRITE setColTessomir)
    Q_PROPERTY(bool finalDestination READ colFinalDestination WRITE setColFinalDestination)
    Q_PROPERTY(bool showRemoteConnection READ colShowRemoteConnection WRITE setColShowRemoteConnection)    Q_CLASSINFO("id", "primary_key=true auto_increment=true")

public:
    // Runs setDefaults, fixes the program folder and enrolment path, then tries the
    // proxy_settings.ini import. That import may save to the database and write the registry
    // during construction.
    explicit CSettings(QObject *parent = nullptr);

    // Column accessors used by the object-relational layer (stored values).
    int colId() const { return m_id; }
    // Writing the id here, as loadFirstRow does through copyColumnsFrom, decides which row later
    // saves target.
    void setColId(int value) { m_id = value; }
    bool colBaseLineEnabled() const { return m_baseLineEnabled; }
    void setColBaseLineEnabled(bool value) { m_baseLineEnabled = value; }
    int colBaseLineTimeStart() const { return m_baseLineTimeStart; }
    void setColBaseLineTimeStart(int value) { m_baseLineTimeStart = value; }
    int colBaseLineTimeEnd() const { return m_baseLineTimeEnd; }
    void setColBaseLineTimeEnd(int value) { m_baseLineTimeEnd = value; }
    // The text column getters turn a null string into an empty one, so the table receives empty
    // text rather than NULL; the setters store whatever they are given.
    QString colBaseLineUuid() const { return m_baseLineUuid.isNull() ? QStringLiteral("") : m_baseLineUuid; }
    void setColBaseLineUuid(const QString &value) { m_baseLineUuid = value; }
    bool colAutoUpdate() const { return m_autoUpdate; }
    void setColAutoUpdate(bool value) { m_autoUpdate = value; }
    QString colFakeUuid() const { return m_fakeUuid.isNull() ? QStringLiteral("") : m_fakeUuid; }
    void setColFakeUuid(const QString &value) { m_fakeUuid = value; }
    // Returns the scrambled stored text, while getUrl gives the plain value; colToken,
    // colKeepAliveSettings and colAgentProxyPassword behave the same way.
    QString colUrl() const { return m_url.isNull() ? QStringLiteral("") : m_url; }
    void setColUrl(const QString &value) { m_url = value; }
    QString colToken() const { return m_token.isNull() ? QStringLiteral("") : m_token; }
    void setColToken(const QString &value) { m_token = value; }
    QString colLastCommTime() const { return m_lastCommTime.isNull() ? QStringLiteral("") : m_lastCommTime; }
    void setColLastCommTime(const QString &value) { m_lastCommTime = value; }
    QString colDomain() const { return m_domain.isNull() ? QStringLiteral("") : m_domain; }
    void setColDomain(const QString &value) { m_domain = value; }
    int colKeepAliveMethod() const { return m_keepAliveMethod; }
    void setColKeepAliveMethod(int value) { m_keepAliveMethod = value; }
    QString colKeepAliveSettings() const { return m_keepAliveSettings.isNull() ? QStringLiteral("") : m_keepAliveSettings; }
    void setColKeepAliveSettings(const QString &value) { m_keepAliveSettings = value; }
    // No null substitution here: a null QDateTime goes to the table as it is.
    QDateTime colLastFileRatingSyncDate() const { return m_lastFileRatingSyncDate; }
    void setColLastFileRatingSyncDate(const QDateTime &value) { m_lastFileRatingSyncDate = value; }
    bool colAgentUseProxy() const { return m_agentUseProxy; }
    void setColAgentUseProxy(bool value) { m_agentUseProxy = value; }
    QString colAgentProxyHost() const { return m_agentProxyHost.isNull() ? QStringLiteral("") : m_agentProxyHost; }
    void setColAgentProxyHost(const QString &value) { m_agentProxyHost = value; }
    // Stored as int, while the ISettings accessors take and give quint16.
    int colAgentProxyPort() const { return m_agentProxyPort; }
    void setColAgentProxyPort(int value) { m_agentProxyPort = value; }
    bool colAgentUseProxyAuthorization() const { return m_agentUseProxyAuthorization; }
    void setColAgentUseProxyAuthorization(bool value) { m_agentUseProxyAuthorization = value; }
    QString colAgentProxyUser() const { return m_agentProxyUser.isNull() ? QStringLiteral("") : m_agentProxyUser; }
    void setColAgentProxyUser(const QString &value) { m_agentProxyUser = value; }
    QString colAgentProxyPassword() const { return m_agentProxyPassword.isNull() ? QStringLiteral("") : m_agentProxyPassword; }
    void setColAgentProxyPassword(const QString &value) { m_agentProxyPassword = value; }
    QString colSystemProxyHost() const { return m_systemProxyHost.isNull() ? QStringLiteral("") : m_systemProxyHost; }
    void setColSystemProxyHost(const QString &value) { m_systemProxyHost = value; }
    QString colSystemProxyPac() const { return m_systemProxyPac.isNull() ? QStringLiteral("") : m_systemProxyPac; }
    void setColSystemProxyPac(const QString &value) { m_systemProxyPac = value; }
    int colSystemProxyPort() const { return m_systemProxyPort; }
    void setColSystemProxyPort(int value) { m_systemProxyPort = value; }
    bool colShowTrayIcon() const { return m_showTrayIcon; }
    void setColShowTrayIcon(bool value) { m_showTrayIcon = value; }
    bool colLockProxy() const { return m_lockProxy; }
    void setColLockProxy(bool value) { m_lockProxy = value; }
    bool colEnableServiceDesk() const { return m_enableServiceDesk; }
    void setColEnableServiceDesk(bool value) { m_enableServiceDesk = value; }
    qlonglong colLastActivityLogIdFromArdo() const { return m_lastActivityLogIdFromArdo; }
    void setColLastActivityLogIdFromArdo(qlonglong value) { m_lastActivityLogIdFromArdo = value; }
    qlonglong colLastSandboxHistoryCollectTime() const { return m_lastSandboxHistoryCollectTime; }
    void setColLastSandboxHistoryCollectTime(qlonglong value) { m_lastSandboxHistoryCollectTime = value; }
    qlonglong colLastAntivirusHistoryCollectTime() const { return m_lastAntivirusHistoryCollectTime; }
    void setColLastAntivirusHistoryCollectTime(qlonglong value) { m_lastAntivirusHistoryCollectTime = value; }
    bool colHeartBeat() const { return m_heartBeat; }
    void setColHeartBeat(bool value) { m_heartBeat = value; }
    bool colTessomir() const { return m_tessomir; }
    void setColTessomir(bool value) { m_tessomir = value; }
    bool colFinalDestination() const { return m_finalDestination; }
    void setColFinalDestination(bool value) { m_finalDestination = value; }
    bool colShowRemoteConnection() const { return m_showRemoteConnection; }
    void setColShowRemoteConnection(bool value) { m_showRemoteConnection = value; }
    // Utils::ISettings
    bool isBaseLineEnabled() override;
    // Every ISettings setter saves at once. setUrl, setToken and the agent proxy setters also
    // mirror to the registry after a successful save.
    void setBaseLineEnabled(bool value) override;
    int getBaseLineTimeStart() override;
    void setBaseLineTimeStart(int value) override;
    int getBaseLineTimeEnd() override;
    void setBaseLineTimeEnd(int value) override;
    QString getBaseLineUuid() override;
    void setBaseLineUuid(const QString &value) override;
    bool isAutoUpdate() override;
    void setAutoUpdate(bool value) override;
    QString getFakeUuid() override;
    void setFakeUuid(const QString &value) override;
    QString getLastCommTime() override;
    void setLastCommTime(const QString &value) override;
    QString getDomain() override;
    void setDomain(const QString &value) override;
    int getKeepAliveMethod() override;
    void setKeepAliveMethod(int value) override;
    QDateTime getLastFileRatingSyncDate() override;
    void setLastFileRatingSyncDate(const QDateTime &value) override;
    QString getSystemProxyHost() override;
    void setSystemProxyHost(const QString &value) override;
    QString getSystemProxyPac() override;
    void setSystemProxyPac(const QString &value) override;
    bool isShowTrayIcon() override;
    void setShowTrayIcon(bool value) override;
    bool isEnableServiceDesk() override;
    void setEnableServiceDesk(bool value) override;
    qlonglong getLastActivityLogIdFromArdo() override;
    void setLastActivityLogIdFromArdo(qlonglong value) override;
    qlonglong getLastSandboxHistoryCollectTime() override;
    void setLastSandboxHistoryCollectTime(qlonglong value) override;
    qlonglong getLastAntivirusHistoryCollectTime() override;
    void setLastAntivirusHistoryCollectTime(qlonglong value) override;
    bool isHeartBeat() override;
    void setHeartBeat(bool value) override;
    bool isTessomir() override;
    void setTessomir(bool value) override;
    bool isFinalDestination() override;
    void setFinalDestination(bool value) override;
    bool isShowRemoteConnection() override;
    // From getUrl on, the URL, token, keep-alive settings and agent proxy password are scrambled
    // in the table. Their getters return the plain value, or null when unscrambling fails.
    void setShowRemoteConnection(bool value) override;    QString getUrl() override;
    void setUrl(const QString &value) override;
    QString getToken() override;
    void setToken(const QString &value) override;
    QString getKeepAliveSettings() override;
    void setKeepAliveSettings(const QString &value) override;
    bool isAgentUseProxy() override;
    void setAgentUseProxy(bool value) override;
    QString getAgentProxyHost() override;
    void setAgentProxyHost(const QString &value) override;
    quint16 getAgentProxyPort() override;
    void setAgentProxyPort(quint16 value) override;
    bool isAgentUseProxyAuthorization() override;
    void setAgentUseProxyAuthorization(bool value) override;
    QString getAgentProxyUser() override;
    void setAgentProxyUser(const QString &value) override;
    QString getAgentProxyPassword() override;
    void setAgentProxyPassword(const QString &value) override;
    quint16 getSystemProxyPort() override;
    void setSystemProxyPort(quint16 value) override;
    bool isLockProxy() override;
    void setLockProxy(bool value) override;
    // These read or delete files in the program folder rather than columns, reading them afresh on
    // each call.
    QString getEnrollmentServerUrl() override;
    QString getEnrollmentToken() override;
    QString getTokenResolveUrl() override;
    bool removeEnrollmentConfig() override;
    bool removeTokenFile() override;
    QString getApplicationFolder() override;
    QString getEnrollmentConfigPath() override;
    // Copies the proxy values of proxy_settings.ini into the row and deletes the file; true only
    // when the values were saved.
    bool importProxySettings() override;
    // Restores the defaults except the id, the sync date and four flags, saves, and rewrites the
    // registry.
    void resetToDefaults() override;

    // Binds this object to the first settings row (lowest id) when the table
    // holds one: its columns are loaded and later saves update that row.
    // Returns false when there is no row or it cannot be read.
    bool loadFirstRow();
    // Copies every column (id included) from another settings object.
    void copyColumnsFrom(const CSettings &other);
    // Sets every column back to its construction value, id included.
    void clearColumns();
    // Saves the row; false when the database refused it.
    bool persist();
    // Writes the connection settings to the registry key of the agent service.
    void mirrorToRegistry();

    // The folder of the running program (where the enrolment files and
    // "proxy_settings.ini" live); tests point it at a fixture folder.
    static QString applicationFolder();
    // An empty folder clears the override and goes back to the running program's folder.
    static void setApplicationFolderOverride(const QString &folder);

    // Reversible encoding of the proxy password for the agent service: the
    // UTF-8 bytes XOR'd with the configured key, in Base64.
    static QString encodeProxyPassword(const QString &password);
    // Comes from UnbinderConfig; when it is empty, encodeProxyPassword yields plain Base64.
    static QByteArray proxyPasswordKey();

private:
    // Needs m_applicationFolder set, since the scrambler key is looked up from it.
    QString scramble(const QString &plain) const;
    QString unscramble(const QString &stored) const;
    // Leaves m_id, the folder and the enrolment path untouched.
    void setDefaults();

    // Set once in the constructor; neither stored in the table nor copied by copyColumnsFrom.
    QString m_applicationFolder;
    // enrollment_config.ini inside the program folder.
    QString m_enrollmentConfigPath;
    // 0 while the object is not bound to a row. loadFirstRow sets it, clearColumns puts it back to
    // 0 and resetToDefaults keeps it.
    int m_id = 0;
    bool m_baseLineEnabled = false;
    int m_baseLineTimeStart = 0;
    int m_baseLineTimeEnd = 0;
    QString m_baseLineUuid;
    bool m_autoUpdate = false;
    QString m_fakeUuid;
    // Scrambled text, as are m_token, m_keepAliveSettings and m_agentProxyPassword.
    QString m_url;
    QString m_token;
    QString m_lastCommTime;
    QString m_domain;
    int m_keepAliveMethod = 2;
    QString m_keepAliveSettings;
    // Null until the constructor's setDefaults call sets it to the epoch.
    QDateTime m_lastFileRatingSyncDate;
    bool m_agentUseProxy = false;
    QString m_agentProxyHost;
    // 3128 here and in setDefaults; importProxySettings uses the same default for a missing port.
    int m_agentProxyPort = 3128;
    bool m_agentUseProxyAuthorization = false;
    QString m_agentProxyUser;
    QString m_agentProxyPassword;
    QString m_systemProxyHost;
    QString m_systemProxyPac;
    int m_systemProxyPort = 3128;
    // The only flag that starts true.
    bool m_showTrayIcon = true;
    // Also written to its own registry key by setLockProxy, not by mirrorToRegistry.
    bool m_lockProxy = false;
    bool m_enableServiceDesk = false;
    qlonglong m_lastActivityLogIdFromArdo = 0;
    qlonglong m_lastSandboxHistoryCollectTime = 0;
    qlonglong m_lastAntivirusHistoryCollectTime = 0;
    // This flag and the next three survive resetToDefaults.
    bool m_heartBeat = false;
    bool m_tessomir = false;
    bool m_finalDestination = false;
    bool m_showRemoteConnection = false;};

} // namespace Settings
} // namespace Models
} // namespace Orm
