/*
 * A CSettings object holds one row of the QDjango settings table. Its setters save the row at once
 * through persist(), and the connection-related setters then copy the values into a local-machine
 * registry key through mirrorToRegistry(). The URL, token, keep-alive settings and agent proxy
 * password pass through SettingsScrambler on the way in and out, so those columns hold scrambled
 * text while the getters return plain text. Construction fixes the program folder, derives the
 * enrolment file path from it and imports proxy_settings.ini when present. Utils::settings() hands
 * out one process-wide object, loaded from the first row on first use, and reloadSettings() clears
 * and reloads that object.
 */
#include "csettings.h"

#include "databasemanager.h"
#include "settingsscrambler.h"
#include "registry.h"
#include "unbinderconfig.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QDjango.h>
#include <QDjangoQuerySet.h>
#include <QFile>
#include <QFileInfo>
#include <QMetaProperty>
#include <QSettings>
#include <QSqlDatabase>
#include <QScopeGuard>
#include <QUrl>

#include <memory>

namespace Orm {
namespace Models {
namespace Settings {

namespace {

const char kServiceKey[] = "Software\\VELTAN\\ORSK\\Communication\\Service";
const char kLockProxyKey[] = "Software\\Classes\\PYLO";

// Set while an object imports "proxy_settings.ini", so the temporary
// objects it builds to read the stored row do not import again.
bool g_importingProxySettings = false;

// Function-local static, so the override exists before any settings object is built; an empty
// value means no override.
QString &applicationFolderOverride()
{
    static QString folder;
    return folder;
}

// Every database access below checks this first, so a settings object can be built and edited in
// memory before the database is open.
bool databaseReady()
{
    return Orm::DatabaseManager::isReady();
}

} // namespace

// Order matters: the defaults come first, then the folder, which the enrolment path and the import
// both use. The import runs last because its setters save and mirror the columns that are already
// initialised.
CSettings::CSettings(QObject *parent)
    : QDjangoModel(parent)
{
    setDefaults();
    m_applicationFolder = applicationFolder();
    m_enrollmentConfigPath = QDir::toNativeSeparators(
        QDir(m_applicationFolder).filePath(QStringLiteral("enrollment_config.ini")));
    importProxySettings();
}

// Uses the same values as the member initialisers except in two places: the sync date becomes the
// epoch (0 ms, UTC) instead of a null QDateTime, and the strings become empty rather than null.
// The id, folder and enrolment path are left alone; clearColumns and resetToDefaults decide about
// the id.
void CSettings::setDefaults()
{
    m_baseLineEnabled = false;
    m_baseLineTimeStart = 0;
    m_baseLineTimeEnd = 0;
    m_baseLineUuid = QStringLiteral("");
    m_autoUpdate = false;
    m_fakeUuid = QStringLiteral("");
    m_url = QStringLiteral("");
    m_token = QStringLiteral("");
    m_lastCommTime = QStringLiteral("");
    m_domain = QStringLiteral("");
    m_keepAliveMethod = 2;
    m_keepAliveSettings = QStringLiteral("");
    m_lastFileRatingSyncDate = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    m_agentUseProxy = false;
    m_agentProxyHost = QStringLiteral("");
    m_agentProxyPort = 3128;
    m_agentUseProxyAuthorization = false;
    m_agentProxyUser = QStringLiteral("");
    m_agentProxyPassword = QStringLiteral("");
    m_systemProxyHost = QStringLiteral("");
    m_systemProxyPac = QStringLiteral("");
    m_systemProxyPort = 3128;
    m_showTrayIcon = true;
    m_lockProxy = false;
    m_enableServiceDesk = false;
    m_lastActivityLogIdFromArdo = 0;
    m_lastSandboxHistoryCollectTime = 0;
    m_lastAntivirusHistoryCollectTime = 0;
    m_heartBeat = false;
    m_tessomir = false;
    m_finalDestination = false;
    m_showRemoteConnection = false;}

// Unlike resetToDefaults, this also drops the id back to 0, unbinding the object from the row it
// loaded. Nothing is saved or mirrored here.
void CSettings::clearColumns()
{
    setDefaults();
    m_id = 0;
}

// A non-empty override wins. Otherwise the folder comes from resolving the /proc/self/exe link,
// which follows symbolic links to the real executable.
QString CSettings::applicationFolder()
{
    if (!applicationFolderOverride().isEmpty())
        return applicationFolderOverride();
    // The running program's folder, readable without an application object.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QDir::toNativeSeparators(QFileInfo(exe).absolutePath());
}

void CSettings::setApplicationFolderOverride(const QString &folder)
{
    applicationFolderOverride() = folder;
}

// An empty input is stored as an empty, non-null string, so the column never receives NULL.
// Otherwise a scrambler keyed from the program folder's configured key, with automatic compression
// and a checksum, produces the stored text; unscramble must use the same modes to read it back.
QString CSettings::scramble(const QString &plain) const
{
    if (plain.isEmpty())
        return QStringLiteral("");
    SettingsScrambler scrambler(SettingsScrambler::configuredKey(m_applicationFolder));
    scrambler.setCompressionMode(SettingsScrambler::CompressAuto);
    scrambler.setProtectionMode(SettingsScrambler::ProtectChecksum);
    return scrambler.scrambleText(plain);
}

// Gives a null string for an empty column, and also when the scrambler reports any error such as a
// checksum mismatch. Callers then see no value rather than garbled text.
QString CSettings::unscramble(const QString &stored) const
{
    if (stored.isEmpty())
        return QString();
    SettingsScrambler scrambler(SettingsScrambler::configuredKey(m_applicationFolder));
    scrambler.setCompressionMode(SettingsScrambler::CompressAuto);
    scrambler.setProtectionMode(SettingsScrambler::ProtectChecksum);
    const QString plain = scrambler.unscrambleText(stored);
    return scrambler.lastError() == SettingsScrambler::ScrambleOk ? plain : QString();
}

// Every setter goes through here. With no ready database nothing is written and false comes back,
// while the in-memory value stays changed; otherwise the result is that of QDjangoModel::save().
bool CSettings::persist()
{
    if (!databaseReady())
        return false;
    return save();
}

// Sorting by id and limiting to one row picks the lowest id. The temporary first object is a full
// CSettings, so its constructor also calls importProxySettings, which returns at once while an
// import is running. On success every column, id included, is overwritten, binding this object to
// that row.
bool CSettings::loadFirstRow()
{
    if (!databaseReady())
        return false;
    QDjangoQuerySet<CSettings> rows;
    CSettings first;
    QDjangoQuerySet<CSettings> firstRow = rows.orderBy(QStringList() << QStringLiteral("id")).limit(0, 1);
    if (firstRow.size() < 1 || !firstRow.at(0, &first))
        return false;
    copyColumnsFrom(first);
    return true;
}

// Walks only the properties CSettings declares, because propertyOffset skips the inherited ones.
// It copies them through the col accessors, so scrambled columns are copied as stored, not
// unscrambled. The program folder and enrolment path are not properties and keep their values.
void CSettings::copyColumnsFrom(const CSettings &other)
{
    const QMetaObject *meta = &CSettings::staticMetaObject;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        property.write(this, property.read(&other));
    }
}

// ---- plain columns

bool CSettings::isBaseLineEnabled()
{
    return m_baseLineEnabled;
}

// Each plain setter stores the value, then saves. The save result is dropped, so after a failed
// save the memory and the table differ until the next successful save.
void CSettings::setBaseLineEnabled(bool value)
{
    m_baseLineEnabled = value;
    persist();
}

int CSettings::getBaseLineTimeStart()
{
    return m_baseLineTimeStart;
}

void CSettings::setBaseLineTimeStart(int value)
{
    m_baseLineTimeStart = value;
    persist();
}

int CSettings::getBaseLineTimeEnd()
{
    return m_baseLineTimeEnd;
}

void CSettings::setBaseLineTimeEnd(int value)
{
    m_baseLineTimeEnd = value;
    persist();
}

QString CSettings::getBaseLineUuid()
{
    return m_baseLineUuid;
}

void CSettings::setBaseLineUuid(const QString &value)
{
    m_baseLineUuid = value;
    persist();
}

bool CSettings::isAutoUpdate()
{
    return m_autoUpdate;
}

void CSettings::setAutoUpdate(bool value)
{
    m_autoUpdate = value;
    persist();
}

QString CSettings::getFakeUuid()
{
    return m_fakeUuid;
}

void CSettings::setFakeUuid(const QString &value)
{
    m_fakeUuid = value;
    persist();
}

QString CSettings::getLastCommTime()
{
    return m_lastCommTime;
}

void CSettings::setLastCommTime(const QString &value)
{
    m_lastCommTime = value;
    persist();
}

QString CSettings::getDomain()
{
    return m_domain;
}

void CSettings::setDomain(const QString &value)
{
    m_domain = value;
    persist();
}

int CSettings::getKeepAliveMethod()
{
    return m_keepAliveMethod;
}

void CSettings::setKeepAliveMethod(int value)
{
    m_keepAliveMethod = value;
    persist();
}

QDateTime CSettings::getLastFileRatingSyncDate()
{
    return m_lastFileRatingSyncDate;
}

void CSettings::setLastFileRatingSyncDate(const QDateTime &value)
{
    m_lastFileRatingSyncDate = value;
    persist();
}

QString CSettings::getSystemProxyHost()
{
    return m_systemProxyHost;
}

void CSettings::setSystemProxyHost(const QString &value)
{
    m_systemProxyHost = value;
    persist();
}

QString CSettings::getSystemProxyPac()
{
    return m_systemProxyPac;
}

void CSettings::setSystemProxyPac(const QString &value)
{
    m_systemProxyPac = value;
    persist();
}

bool CSettings::isShowTrayIcon()
{
    return m_showTrayIcon;
}

void CSettings::setShowTrayIcon(bool value)
{
    m_showTrayIcon = value;
    persist();
}

bool CSettings::isEnableServiceDesk()
{
    return m_enableServiceDesk;
}

void CSettings::setEnableServiceDesk(bool value)
{
    m_enableServiceDesk = value;
    persist();
}

qlonglong CSettings::getLastActivityLogIdFromArdo()
{
    return m_lastActivityLogIdFromArdo;
}

void CSettings::setLastActivityLogIdFromArdo(qlonglong value)
{
    m_lastActivityLogIdFromArdo = value;
    persist();
}

qlonglong CSettings::getLastSandboxHistoryCollectTime()
{
    return m_lastSandboxHistoryCollectTime;
}

void CSettings::setLastSandboxHistoryCollectTime(qlonglong value)
{
    m_lastSandboxHistoryCollectTime = value;
    persist();
}

qlonglong CSettings::getLastAntivirusHistoryCollectTime()
{
    return m_lastAntivirusHistoryCollectTime;
}

void CSettings::setLastAntivirusHistoryCollectTime(qlonglong value)
{
    m_lastAntivirusHistoryCollectTime = value;
    persist();
}

bool CSettings::isHeartBeat()
{
    return m_heartBeat;
}

void CSettings::setHeartBeat(bool value)
{
    m_heartBeat = value;
    persist();
}

bool CSettings::isTessomir()
{
    return m_tessomir;
}

void CSettings::setTessomir(bool value)
{
    m_tessomir = value;
    persist();
}

bool CSettings::isFinalDestination()
{
    return m_finalDestination;
}

void CSettings::setFinalDestination(bool value)
{
    m_finalDestination = value;
    persist();
}

bool CSettings::isShowRemoteConnection()
{
    return m_showRemoteConnection;
}

void CSettings::setShowRemoteConnection(bool value)
{
    m_showRemoteConnection = value;
    persist();
}

// ---- scrambled and mirrored columns

QString CSettings::getUrl()
{
    return unscramble(m_url);
}

// These setters update the registry only after a successful save, so the registry gets no value
// that the table refused. mirrorToRegistry reads the URL back in plain text through getUrl.
void CSettings::setUrl(const QString &value)
{
    m_url = scramble(value);
    if (persist())
        mirrorToRegistry();
}

QString CSettings::getToken()
{
    return unscramble(m_token);
}

// Stored the same way as the URL; the registry receives only the token's SHA-1 hex digest.
void CSettings::setToken(const QString &value)
{
    m_token = scramble(value);
    if (persist())
        mirrorToRegistry();
}

QString CSettings::getKeepAliveSettings()
{
    return unscramble(m_keepAliveSettings);
}

// Scrambled like the URL but not mirrored; mirrorToRegistry does not write this value.
void CSettings::setKeepAliveSettings(const QString &value)
{
    m_keepAliveSettings = scramble(value);
    persist();
}

bool CSettings::isAgentUseProxy()
{
    return m_agentUseProxy;
}

void CSettings::setAgentUseProxy(bool value)
{
    m_agentUseProxy = value;
    if (persist())
        mirrorToRegistry();
}

QString CSettings::getAgentProxyHost()
{
    return m_agentProxyHost;
}

void CSettings::setAgentProxyHost(const QString &value)
{
    m_agentProxyHost = value;
    if (persist())
        mirrorToRegistry();
}

// The column is an int and the cast keeps the low 16 bits, so a stored 70000 reads as 4464.
quint16 CSettings::getAgentProxyPort()
{
    return static_cast<quint16>(m_agentProxyPort);
}

void CSettings::setAgentProxyPort(quint16 value)
{
    m_agentProxyPort = value;
    if (persist())
        mirrorToRegistry();
}

bool CSettings::isAgentUseProxyAuthorization()
{
    return m_agentUseProxyAuthorization;
}

void CSettings::setAgentUseProxyAuthorization(bool value)
{
    m_agentUseProxyAuthorization = value;
    if (persist())
        mirrorToRegistry();
}

QString CSettings::getAgentProxyUser()
{
    return m_agentProxyUser;
}

void CSettings::setAgentProxyUser(const QString &value)
{
    m_agentProxyUser = value;
    if (persist())
        mirrorToRegistry();
}

QString CSettings::getAgentProxyPassword()
{
    return unscramble(m_agentProxyPassword);
}

// Scrambled in the table; the registry copy uses the separate encoding of encodeProxyPassword.
void CSettings::setAgentProxyPassword(const QString &value)
{
    m_agentProxyPassword = scramble(value);
    if (persist())
        mirrorToRegistry();
}

quint16 CSettings::getSystemProxyPort()
{
    return static_cast<quint16>(m_systemProxyPort);
}

// The system proxy columns are saved but never mirrored.
void CSettings::setSystemProxyPort(quint16 value)
{
    m_systemProxyPort = value;
    persist();
}

bool CSettings::isLockProxy()
{
    return m_lockProxy;
}

// Writes its own registry key before the column, as the text "true" or "false" under the value
// "proxy". That write does not depend on the save, and a key that cannot be opened is skipped
// silently.
void CSettings::setLockProxy(bool value)
{
    Platform::RegistryKey key = Platform::RegistryKey::create(
        Platform::HiveLocalMachine, QString::fromLatin1(kLockProxyKey));
    if (key.isValid())
        key.setValue(QStringLiteral("proxy"), Platform::RegistryValue::string(
                                                  value ? QStringLiteral("true") : QStringLiteral("false")));
    m_lockProxy = value;
    persist();
}

// ---- registry mirror

QByteArray CSettings::proxyPasswordKey()
{
    return UnbinderConfig::proxyPasswordKey();
}

// Each UTF-8 byte is XOR'd with the key byte at the same position modulo the key length, so with a
// 3-byte key byte 4 uses key[1] (4 mod 3 = 1). An empty key leaves the bytes unchanged, giving
// plain Base64; an empty password gives an empty string.
QString CSettings::encodeProxyPassword(const QString &password)
{
    const QByteArray key = proxyPasswordKey();
    QByteArray bytes = password.toUtf8();
    if (!key.isEmpty()) {
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
    }
    return QString::fromLatin1(bytes.toBase64());
}

// Called after successful saves, and from resetToDefaults and Utils::load. When the key cannot be
// created or opened, nothing is written and only a warning is logged.
void CSettings::mirrorToRegistry()
{
    using Platform::RegistryValue;
    Platform::RegistryKey key = Platform::RegistryKey::create(
        Platform::HiveLocalMachine, QString::fromLatin1(kServiceKey));
    if (!key.isValid()) {
        qWarning() << "Could not open the service settings key";
        return;
    }
    const QUrl url = QUrl::fromUserInput(getUrl());
    key.setValue(QStringLiteral("Host"),
                 RegistryValue::string(url.host() + QLatin1Char(':') + QString::number(url.port(443))));
    // Only the SHA-1 of the Latin-1 token is written, as 40 lowercase hex characters; characters
    // outside Latin-1 are replaced before hashing.
    key.setValue(QStringLiteral("Token"),
                 RegistryValue::string(QString::fromLatin1(
                     QCryptographicHash::hash(getToken().toLatin1(), QCryptographicHash::Sha1).toHex())));
    key.setValue(QStringLiteral("IsUseProxy"), RegistryValue::dword(m_agentUseProxy ? 1 : 0));
    if (m_agentUseProxy) {
        key.setValue(QStringLiteral("ProxyHost"),
                     RegistryValue::string(QUrl::fromUserInput(m_agentProxyHost).host()));
        key.setValue(QStringLiteral("ProxyPort"), RegistryValue::dword(getAgentProxyPort()));
        key.setValue(QStringLiteral("IsUseProxyAuth"),
                     RegistryValue::dword(m_agentUseProxyAuthorization ? 1 : 0));
        if (m_agentUseProxyAuthorization) {
            key.setValue(QStringLiteral("ProxyUserName"), RegistryValue::string(m_agentProxyUser));
            key.setValue(QStringLiteral("ProxyPassword"),
                         RegistryValue::string(encodeProxyPassword(getAgentProxyPassword())));
        } else {
            // Without authorisation the user and password values are blanked, so none from an
            // earlier setup remain.
            key.setValue(QStringLiteral("ProxyUserName"), RegistryValue::string(QString()));
            key.setValue(QStringLiteral("ProxyPassword"), RegistryValue::string(QString()));
        }
    } else {
        // Without a proxy every proxy value is blanked or zeroed, so values from an earlier proxy
        // setup do not linger.
        key.setValue(QStringLiteral("ProxyHost"), RegistryValue::string(QString()));
        key.setValue(QStringLiteral("ProxyPort"), RegistryValue::dword(0));
        // a boolean as the settings layer writes it: the text "false"
        key.setValue(QStringLiteral("IsUseProxyAuth"), RegistryValue::string(QStringLiteral("false")));
        key.setValue(QStringLiteral("ProxyUserName"), RegistryValue::string(QString()));
        key.setValue(QStringLiteral("ProxyPassword"), RegistryValue::string(QString()));
    }
}

// ---- older proxy settings

bool CSettings::importProxySettings()
{
    // Looked up in the program folder. Returns false at once while another import is running or
    // when the file is absent.
    const QString path = QDir(m_applicationFolder).filePath(QStringLiteral("proxy_settings.ini"));
    if (g_importingProxySettings || !QFileInfo::exists(path))
        return false;
    g_importingProxySettings = true;
    // Clears the flag on every exit, the early returns below included.
    const auto done = qScopeGuard([] { g_importingProxySettings = false; });
    bool taken = false;
    {
        // Scoped to this block, so the QSettings object is gone before the file is removed below.
        QSettings ini(path, QSettings::IniFormat);
        // A file QSettings cannot read skips this block; the file is then deleted and false is
        // returned.
        if (ini.status() == QSettings::NoError) {
            const bool use = ini.value(QStringLiteral("proxy_use"), false).toBool();
            const QString host = ini.value(QStringLiteral("proxy_host")).toString();
            // Defaults to 3128 when the key is absent. A non-numeric value gives 0, and values
            // above 65535 wrap in the cast.
            const quint16 port = static_cast<quint16>(ini.value(QStringLiteral("proxy_port"), 3128).toUInt());
            const bool useAuth = ini.value(QStringLiteral("proxy_use_auth"), false).toBool();
            const QString user = ini.value(QStringLiteral("proxy_user")).toString();
            const QString password = ini.value(QStringLiteral("proxy_password")).toString();
            // A disabled proxy or an empty host returns here, before the removal, so the file
            // stays in place.
            if (!use || host.isEmpty())
                return false;
            // Update the stored row rather than adding a second one that
            // nobody reads; keep the file when the values cannot be saved.
            if (m_id == 0)
                loadFirstRow();
            // Each setter saves and mirrors on its own; the extra persist below decides whether
            // the import counts.
            setAgentUseProxy(use);
            setAgentProxyHost(host);
            setAgentProxyPort(port);
            setAgentUseProxyAuthorization(useAuth);
            setAgentProxyUser(user);
            setAgentProxyPassword(password);
            if (!persist()) {
                qWarning() << "Proxy settings could not be saved; \"proxy_settings.ini\" kept";
                return false;
            }
            taken = true;
        }
    }
    // Reached after a successful import or an unreadable file. A failed delete is only logged, and
    // the return still reports whether the import happened.
    if (!QFile::remove(path))
        qDebug().noquote() << "Could not delete \"proxy_settings.ini\" file";
    return taken;
}

// ---- enrolment files

QString CSettings::getEnrollmentServerUrl()
{
    QSettings ini(m_enrollmentConfigPath, QSettings::IniFormat);
    const QString host = ini.value(QStringLiteral("host")).toString();
    const QString port = ini.value(QStringLiteral("port")).toString();
    if (host.isEmpty())
        return QString();
    QString url = QStringLiteral("https://") + host;
    if (!port.isEmpty())
        url += QLatin1Char(':') + port;
    return url + QStringLiteral("/command/windows/");
}

QString CSettings::getEnrollmentToken()
{
    QSettings ini(m_enrollmentConfigPath, QSettings::IniFormat);
    return ini.value(QStringLiteral("token")).toString();
}

QString CSettings::getTokenResolveUrl()
{
    // Reads at most 64 KiB. A missing or unreadable token.ini, or one holding only whitespace,
    // gives a null string.
    QFile file(QDir(m_applicationFolder).filePath(QStringLiteral("token.ini")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // A token is one path segment: line breaks trimmed, path characters encoded.
    const QString token = QString::fromUtf8(file.read(64 * 1024)).trimmed();
    if (token.isEmpty())
        return QString();
    // Percent-encoding keeps only unreserved characters, so a token "a/b c" becomes "a%2Fb%20c".
    return QStringLiteral("https://") + UnbinderConfig::supportHost() + QStringLiteral("/enroll/resolve/token/")
           + QString::fromLatin1(QUrl::toPercentEncoding(token));
}

bool CSettings::removeEnrollmentConfig()
{
    // False when the file was absent or could not be removed; either way the result and the path
    // are logged.
    const bool removed = QFile::remove(m_enrollmentConfigPath);
    qInfo().noquote() << "EnrollConfig deleted: " << removed << "(" + m_enrollmentConfigPath + ")";
    return removed;
}

bool CSettings::removeTokenFile()
{
    const QString path = QDir(m_applicationFolder).filePath(QStringLiteral("token.ini"));
    const bool removed = QFile::remove(path);
    qInfo().noquote() << "ReserveEnrollConfig deleted: " << removed << "(" + path + ")";
    return removed;
}

QString CSettings::getApplicationFolder()
{
    return m_applicationFolder;
}

QString CSettings::getEnrollmentConfigPath()
{
    return m_enrollmentConfigPath;
}

// Keeps the id, so the existing row is overwritten rather than a new one added, and carries over
// the sync date and the four flags that follow it. The save is tried up to 10 times, stopping at
// the first success. The registry is mirrored whether or not any attempt succeeded, so it receives
// the default connection values, with an empty URL becoming ":443".
void CSettings::resetToDefaults()
{
    const int id = m_id;
    const QDateTime syncDate = m_lastFileRatingSyncDate;
    const bool heartBeat = m_heartBeat;
    const bool tessomir = m_tessomir;
    const bool finalDestination = m_finalDestination;
    const bool showRemoteConnection = m_showRemoteConnection;
    setDefaults();
    m_id = id;
    m_lastFileRatingSyncDate = syncDate;
    m_heartBeat = heartBeat;
    m_tessomir = tessomir;
    m_finalDestination = finalDestination;
    m_showRemoteConnection = showRemoteConnection;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (persist())
            break;
    }
    mirrorToRegistry();
}

} // namespace Settings
} // namespace Models
} // namespace Orm

// ---- the process-wide object

namespace Utils {

namespace {

// Function-local static, built on the first call; building it runs the constructor and so the
// proxy import. Every later call returns the same object.
Orm::Models::Settings::CSettings *processSettings()
{
    static Orm::Models::Settings::CSettings object;
    return &object;
}

// rows is -1 when the database is not ready. With no rows, or no database, the current values are
// saved, which creates the first row when the table is empty and fails quietly when the database
// is not ready; nothing is mirrored in that case.
void load(Orm::Models::Settings::CSettings *object)
{
    const int rows = Orm::DatabaseManager::isReady()
                         ? QDjangoQuerySet<Orm::Models::Settings::CSettings>().count()
                         : -1;
    if (rows <= 0) {
        object->persist();
        return;
    }
    // Mirror only what was read: defaults would overwrite the service's values.
    if (object->loadFirstRow())
        object->mirrorToRegistry();
}

} // namespace

// The static initialiser runs load once, on the first call, and C++ makes concurrent first calls
// wait for it to finish.
ISettings *settings()
{
    static const bool loaded = [] {
        load(processSettings());
        return true;
    }();
    Q_UNUSED(loaded);
    return processSettings();
}

// Calling settings() first makes sure the one-time load has already run, so it cannot run again
// after the reload below. clearColumns drops the id, so if the table is empty the defaults are
// saved as a new row.
void reloadSettings()
{
    settings();
    processSettings()->clearColumns();
    load(processSettings());
}

} // namespace Utils
