/*
 * Keeps the SQLite settings file usable by the QDjango models. The constructor takes over an older
 * installation's copy and starts an hourly backup timer. open() tightens file permissions and
 * opens the default connection. It then runs an integrity check and falls back to the backup or to
 * an empty file. It then hands the connection to QDjango, creates tables, applies the numbered
 * column additions and imports registry settings. Each file created here is made owner-only before
 * SQLite writes into it. Closing goes through closeDefaultConnection, which gives QDjango an idle
 * in-memory connection before the default one is dropped.
 */
#include "databasemanager.h"

#include "clogger.h"
#include "csettings.h"
#include "cscheduler.h"
#include "detecteddevice.h"
#include "exclusiondevice.h"
#include "filerating.h"
#include "installertasks.h"
#include "migrations.h"
#include "registry.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QDir>
#include <QDjango.h>
#include <QDjangoQuerySet.h>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Orm {

namespace {

// A function-local static, so the override exists on first use whatever the static initialisation
// order; an empty value makes programDataFolder fall back to /var/lib.
QString &programDataOverride()
{
    static QString folder;
    return folder;
}

// Entry n is migration version n (index n-1), recorded once it runs. Entries must keep this order,
// and new ones go at the end, or a stored version would name a different statement. The 18 entries
// give versions 1 to 18.
const char *const kSchemaChanges[] = {
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN domain",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN keepAliveMethod",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN keepAliveSettings",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN agentUseProxy",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN agentProxyHost",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN agentProxyPort",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN agentUseProxyAuthorization",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN agentProxyUser",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN agentProxyPassword",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN systemProxyHost",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN systemProxyPac",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN systemProxyPort",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN enableServiceDesk bool NOT NULL DEFAULT 0",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN heartBeat bool DEFAULT 0",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN tessomir bool DEFAULT 0",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN finalDestination bool DEFAULT 0",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN lastFileRatingSyncDate datetime",
    "ALTER TABLE 'orm::models::settings::csettings' ADD COLUMN showRemoteConnection bool DEFAULT 0",
};

// Creates an empty owner-only file when none exists (the settings hold
// secrets, scrambled only); a file of ours that others may read or write
// (left by an older version) is made owner-only.
void createOwnerOnly(const QString &path)
{
    // encodeName gives the bytes the local filesystem expects for the name.
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes the call fail with EEXIST instead of touching an existing file, O_NOFOLLOW
    // refuses a symbolic link as the last component, and 0600 (less the umask) applies only to a
    // file created here.
    int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Reopened read-only only to get a descriptor for fstat and fchmod; the content is never
        // read.
        fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        // Only a regular file owned by the effective user with some group or other bit set is
        // changed; files of other owners, non-regular files and files already owner-only are left
        // alone.
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
            && (st.st_mode & 077) != 0) {
            // Masking with 0700 keeps the owner bits and drops the rest: 0644 becomes 0600, 0755
            // becomes 0700.
            if (::fchmod(fd, st.st_mode & 0700) == 0)
                qWarning().noquote() << "Settings file was readable by other users; now owner-only:" << path;
        }
    }
    // Other open failures are ignored here, and nothing is created then.
    if (fd >= 0)
        ::close(fd);
}

// A copy that does not widen what the source allowed beyond owner-only.
bool copyOwnerOnly(const QString &from, const QString &to)
{
    // QFile::copy fails when the target already exists, so open() removes a damaged database
    // before restoring into its path.
    if (!QFile::copy(from, to))
        return false;
    // Applied after the copy and not checked; the copy counts as done either way.
    QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner);
    return true;
}

// A missing value gives the fallback, and a numeric value is true when non-zero. Text "true" or
// "false" in any case, with spaces around it, is taken literally. Other text goes through
// toLongLong, so "2" is true while "yes" or "" is false rather than the fallback.
bool readBool(const Platform::RegistryKey &key, const QString &name, bool fallback)
{
    Platform::RegistryValue value;
    if (key.queryValue(name, &value) != Platform::RegSuccess)
        return fallback;
    bool isNumber = false;
    const quint64 number = value.toNumber(&isNumber);
    if (isNumber)
        return number != 0;
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    return text.toLongLong() != 0;
}

// Tries the value as a number, then as trimmed decimal text, so " 8080 " gives 8080; a missing
// value or text that is not an unsigned number, such as "-1" or "abc", gives the fallback.
quint64 readNumber(const Platform::RegistryKey &key, const QString &name, quint64 fallback)
{
    Platform::RegistryValue value;
    if (key.queryValue(name, &value) != Platform::RegSuccess)
        return fallback;
    bool ok = false;
    quint64 number = value.toNumber(&ok);
    if (!ok)
        number = value.toString().trimmed().toULongLong(&ok);
    return ok ? number : fallback;
}

QString readText(const Platform::RegistryKey &key, const QString &name)
{
    return key.stringValue(name);
}

// Deletes every value under the key but leaves the key itself in place.
void clearValues(Platform::RegistryKey &key)
{
    for (const QString &name : key.valueNames())
        key.deleteValue(name);
}

} // namespace

// An empty override means the default, so setProgramDataFolder(QString()) restores /var/lib.
QString DatabaseManager::programDataFolder()
{
    return programDataOverride().isEmpty() ? QStringLiteral("/var/lib") : programDataOverride();
}

void DatabaseManager::setProgramDataFolder(const QString &folder)
{
    programDataOverride() = folder;
}

DatabaseManager::DatabaseManager(const QString &folder, QObject *parent)
    : QObject(parent)
{
    // With the separator '/', the folder "/opt/x" gives "/opt/x/pylo.db" and "/opt/x/pylo.db.bck".
    m_databasePath = folder + QDir::separator() + QStringLiteral("pylo.db");
    m_backupPath = m_databasePath + QStringLiteral(".bck");
    // Runs before anything opens the file, so a taken-over older database is the one open() later
    // checks.
    moveOlderInstallation(folder);
    m_backupTimer = new QTimer(this);
    // 3600000 ms is one hour between slTimeout backups.
    m_backupTimer->setInterval(3600000);
    connect(m_backupTimer, &QTimer::timeout, this, &DatabaseManager::slTimeout);
    // Timers need an event dispatcher; isEnrolled runs without one.
    if (QAbstractEventDispatcher::instance(QThread::currentThread()))
        m_backupTimer->start();
}

DatabaseManager::~DatabaseManager() = default;

void DatabaseManager::moveOlderInstallation(const QString &folder)
{
    // The older program-data copy is deleted outright; nothing is taken from it.
    QDir(QDir(programDataFolder()).filePath(QStringLiteral("Veltan/Veltan Prisk Dunvey"))).removeRecursively();
    // The folder text is used as given: with a trailing separator this is
    // the folder beside the installation folder.
    const QString sibling = folder + QStringLiteral("..") + QDir::separator()
                            + QStringLiteral("Veltan Prisk Dunvey") + QDir::separator();
    // The folder exists before anything is copied into it.
    if (!QDir(folder).exists())
        QDir().mkpath(folder);
    const QString olderDatabase = sibling + QStringLiteral("pylo.db");
    bool safeToRemove = true;
    // A copy happens only when the older file exists and this installation has no database yet, so
    // an existing database is never overwritten.
    if (QFileInfo(olderDatabase).isFile() && !QFileInfo::exists(m_databasePath)) {
        // The older file is the only copy until it is taken over.
        safeToRemove = copyOwnerOnly(olderDatabase, m_databasePath);
        if (!safeToRemove)
            qWarning().noquote() << "Could not take over the older database" << olderDatabase;
    }
    // The older folder goes when no copy was needed or the copy succeeded; a failed copy keeps it,
    // so its data is not lost.
    if (safeToRemove && QFileInfo(sibling).isDir())
        QDir(sibling).removeRecursively();
}

bool DatabaseManager::isReady()
{
    const QSqlDatabase db = QDjango::database();
    // The idle connection left by closeDefaultConnection is open but holds no settings, so it
    // counts as not ready.
    return db.isOpen() && db.connectionName() != QLatin1String("unbinder-idle");
}

void DatabaseManager::closeConnection()
{
    // Drops this object's handle first, so no copy of the default connection is alive when
    // closeDefaultConnection removes it.
    m_database = QSqlDatabase();
    closeDefaultConnection();
}

bool DatabaseManager::openConnection()
{
    // Removing any earlier default connection lets addDatabase register a fresh one under the
    // default name.
    closeConnection();
    // The file exists owner-only before SQLite opens it, so SQLite never creates it with a wider
    // mode.
    createOwnerOnly(m_databasePath);
    // No connection name is given, so this becomes the default connection.
    m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    m_database.setDatabaseName(m_databasePath);
    // The agent service has the file open too: wait for its locks.
    m_database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    return m_database.open();
}

void DatabaseManager::closeDefaultConnection()
{
    if (!QSqlDatabase::contains(QSqlDatabase::defaultConnection))
        return;
    {
        // Fetched with open=false so it is not reopened just to be closed. The inner scope
        // destroys this handle before removeDatabase, which otherwise warns that the connection is
        // still in use.
        QSqlDatabase existing = QSqlDatabase::database(QSqlDatabase::defaultConnection, false);
        existing.close();
    }
    // QDjango keeps a handle of its own: hand it an idle, never opened
    // connection so the default one can go.
    const QString idle = QStringLiteral("unbinder-idle");
    // The idle connection is made once per process and reused by later calls.
    if (!QSqlDatabase::contains(idle)) {
        QSqlDatabase memory = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), idle);
        memory.setDatabaseName(QStringLiteral(":memory:"));
        memory.open();
    }
    QDjango::setDatabase(QSqlDatabase::database(idle));
    QSqlDatabase::removeDatabase(QSqlDatabase::defaultConnection);
}

DatabaseManager::CheckResult DatabaseManager::integrityCheck()
{
    // Runs on m_database, so openConnection must have succeeded first.
    QSqlQuery query(m_database);
    if (!query.prepare(QStringLiteral("pragma integrity_check")) || !query.exec()) {
        const QString code = query.lastError().nativeErrorCode();
        // SQLITE_BUSY (5) and SQLITE_LOCKED (6): in use, not damaged.
        if (code == QLatin1String("5") || code == QLatin1String("6"))
            return CheckBusy;
        qWarning().noquote() << "Database integrity check failed:" << query.lastError().text();
        return CheckDamaged;
    }
    QStringList rows;
    // At most 10 report lines are kept for the log; a healthy database returns exactly one row,
    // "ok".
    while (query.next() && rows.size() < 10)
        rows << query.value(0).toString();
    // Any other result, including no rows or several rows, counts as damage.
    if (rows == QStringList{QStringLiteral("ok")})
        return CheckPassed;
    qWarning().noquote() << "Database integrity check reports damage:" << rows.join(QStringLiteral("; "));
    return CheckDamaged;
}

void DatabaseManager::open()
{
    // An existing backup is tightened to owner-only before anything else.
    if (QFileInfo::exists(m_backupPath))
        createOwnerOnly(m_backupPath);
    // A backup without a database is promoted to be the database and the backup file removed; the
    // check below then judges that copy.
    if (QFileInfo::exists(m_backupPath) && !QFileInfo::exists(m_databasePath)) {
        if (copyOwnerOnly(m_backupPath, m_databasePath))
            QFile::remove(m_backupPath);
    }

    // Restore at most once; a backup that is damaged too gives an empty file.
    enum { Original, Restored, Empty } stage = Original;
    // Set when the file was in use, which later skips table creation, schema changes and the
    // import.
    bool busy = false;
    // With a damaged original and a good backup, the file is removed and the backup copied in
    // (Restored), then the check passes. If the restored copy is damaged too, stage becomes Empty
    // and the next pass opens a new empty file. A failure at that stage returns without
    // registering models.
    for (;;) {
        if (!openConnection()) {
            qCritical("Database open error");
            closeConnection();
            return;
        }
        const CheckResult check = integrityCheck();
        if (check == CheckPassed) {
            // Only a database that passed the check is copied over the backup, so the backup never
            // takes in a damaged file.
            backup();
            break;
        }
        if (check == CheckBusy) {
            qWarning("Database is busy; integrity check skipped");
            busy = true;
            break;
        }
        closeConnection();
        // Removed first because QFile::copy does not overwrite; if the copy then fails, the next
        // pass starts with an empty file.
        QFile::remove(m_databasePath);
        if (stage == Original && QFileInfo::exists(m_backupPath)
            && copyOwnerOnly(m_backupPath, m_databasePath)) {
            qWarning("Database damaged; restored from the backup");
            stage = Restored;
            continue;
        }
        if (stage == Empty) {
            qCritical("Database open error");
            return;
        }
        qWarning("Database damaged and no usable backup; starting with an empty database");
        stage = Empty;
    }

    // Until here QDjango may still hold the idle connection.
    QDjango::setDatabase(m_database);
    // Each model is registered before createTables, which creates tables for the registered
    // models.
    QDjango::registerModel<Models::Settings::CSettings>();
    QDjango::registerModel<Models::Migrations::Migrations>();
    QDjango::registerModel<Models::FileRating::FileRating>();
    QDjango::registerModel<Models::Logger::CLogger>();
    QDjango::registerModel<Models::DeviceControl::ExclusionDevice>();
    QDjango::registerModel<Models::DeviceControl::DetectedDevice>();
    QDjango::registerModel<Models::Scheduler::CScheduler>();
    QDjango::registerModel<Models::InstallerTasks::InstallerTasks>();
    // On a busy file the models are registered, but no table, column or registry value is written
    // and no backup is taken.
    if (busy) {
        // Reads may still work; nothing is written into a file in use.
        qInfo("Database opened");
        return;
    }
    // Tables already present are not altered here; applySchemaChanges adds the newer columns to
    // them.
    QDjango::createTables();
    qInfo("Database opened");

    // Older tables gain their columns before older settings are saved into them.
    applySchemaChanges();
    importLegacySettings();
}

void DatabaseManager::applySchemaChanges()
{
    // Versions already recorded are skipped, so each statement succeeds at most once.
    QSet<int> applied;
    QDjangoQuerySet<Models::Migrations::Migrations> records;
    for (const QVariantList &row : records.valuesList(QStringList() << QStringLiteral("version")))
        if (!row.isEmpty())
            applied.insert(row.first().toInt());
    // The array length, 18 here, so versions run from 1 to 18.
    const int count = int(sizeof(kSchemaChanges) / sizeof(kSchemaChanges[0]));
    for (int version = 1; version <= count; ++version) {
        if (applied.contains(version))
            continue;
        QSqlQuery query(m_database);
        // A failing statement gets no record and is tried again on the next open; ADD COLUMN
        // fails, for instance, when the column already exists.
        if (!query.exec(QString::fromLatin1(kSchemaChanges[version - 1])))
            continue;
        Models::Migrations::Migrations record;
        record.setVersion(version);
        // Recorded only after the statement succeeded.
        record.save();
    }
}

void DatabaseManager::importLegacySettings()
{
    using Platform::RegistryKey;
    // Full access is requested because the values are deleted once imported.
    RegistryKey older = RegistryKey::open(Platform::HiveLocalMachine,
                                          QStringLiteral("Software\\VELTAN WILN\\Settings"), Platform::KeyAllAccess);
    RegistryKey baseline = RegistryKey::open(Platform::HiveLocalMachine,
                                             QStringLiteral("Software\\Classes\\Pylo.Set.Cr"), Platform::KeyAllAccess);
    // A key that is missing or has no values counts as absent; with both absent, nothing is loaded
    // or saved.
    const bool hasOlder = older.isValid() && !older.valueNames().isEmpty();
    const bool hasBaseline = baseline.isValid() && !baseline.valueNames().isEmpty();
    if (!hasOlder && !hasBaseline)
        return;

    // The values go into the stored row (a new row only into an empty table),
    // and leave the registry only once they are saved.
    Models::Settings::CSettings imported;
    // Starts from the stored row, so settings the registry does not mention keep their current
    // values.
    imported.loadFirstRow();
    if (hasOlder) {
        imported.setAutoUpdate(readBool(older, QStringLiteral("auto_update"), false));
        imported.setAgentUseProxy(readBool(older, QStringLiteral("proxy_use"), false));
        imported.setAgentProxyHost(readText(older, QStringLiteral("proxy_host")));
        imported.setSystemProxyPac(readText(older, QStringLiteral("proxy_pac")));
        imported.setAgentProxyPort(static_cast<quint16>(readNumber(older, QStringLiteral("proxy_port"), 0)));
        imported.setAgentUseProxyAuthorization(readBool(older, QStringLiteral("proxy_use_auth"), false));
        imported.setAgentProxyUser(readText(older, QStringLiteral("proxy_user")));
        imported.setAgentProxyPassword(readText(older, QStringLiteral("proxy_password")));
        // show_tray_icon is the only flag here that defaults to true when missing.
        imported.setShowTrayIcon(readBool(older, QStringLiteral("show_tray_icon"), true));
        imported.setEnableServiceDesk(readBool(older, QStringLiteral("enable_service_desk"), false));
        imported.setLastActivityLogIdFromArdo(qlonglong(readNumber(older, QStringLiteral("last_ardo_log_id"), 0)));
        imported.setLastSandboxHistoryCollectTime(qlonglong(readNumber(older, QStringLiteral("sb_history_log_ts"), 0)));
        imported.setLastAntivirusHistoryCollectTime(qlonglong(readNumber(older, QStringLiteral("av_history_log_ts"), 0)));
        imported.setFakeUuid(readText(older, QStringLiteral("fakeUuid")));
    }
    if (hasBaseline) {
        imported.setBaseLineEnabled(readBool(baseline, QStringLiteral("baseline_enabled"), false));
        imported.setBaseLineTimeStart(int(readNumber(baseline, QStringLiteral("baseline_time_start"), 0)));
        imported.setBaseLineTimeEnd(int(readNumber(baseline, QStringLiteral("baseline_time_end"), 0)));
        imported.setBaseLineUuid(readText(baseline, QStringLiteral("baseline_uuid")));
        // The baseline key's values named "1" and "2" supply the URL and the token.
        imported.setUrl(readText(baseline, QStringLiteral("1")));
        imported.setToken(readText(baseline, QStringLiteral("2")));
    }
    // If the save fails, both keys keep their values and the import is tried again on the next
    // open.
    if (!imported.persist()) {
        qWarning("Older settings could not be saved; registry values kept");
        return;
    }
    // Values are cleared only for keys that had any, and only after the save succeeded.
    if (hasOlder)
        clearValues(older);
    if (hasBaseline)
        clearValues(baseline);
}

bool DatabaseManager::backup()
{
    // Without an open connection nothing is written and false is returned.
    if (!m_database.isOpen())
        return false;
    // Written beside the backup under a fresh name, then renamed over it,
    // so a failed or torn copy never replaces the last good backup.
    const QString temporary = m_backupPath + QStringLiteral(".")
                              + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".tmp");
    // VACUUM INTO accepts only a missing or empty target; creating it empty and owner-only first
    // gives the copy mode 0600.
    createOwnerOnly(temporary);
    QSqlQuery query(m_database);
    query.prepare(QStringLiteral("VACUUM INTO ?"));
    // Bound as a parameter, so quotes in the folder name need no escaping.
    query.addBindValue(temporary);
    if (!query.exec()) {
        qWarning().noquote() << "Database backup failed:" << query.lastError().text();
        QFile::remove(temporary);
        return false;
    }
    // rename replaces the old backup in one step on the same filesystem; on failure the old backup
    // stays and the temporary is removed.
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(m_backupPath).constData()) != 0) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

void DatabaseManager::slTimeout()
{
    // The result is ignored; a failed run leaves the previous backup in place.
    backup();
}

} // namespace Orm
