/*
 * Qt Test cases that run DatabaseManager against real SQLite files in temporary folders and then
 * inspect the files through separate connections. Each test builds a starting state on disk:
 * nothing, an older table, a lone backup, damaged files, a locked file or an older sibling
 * installation. It then lets the manager construct and open, and closes the default connection so
 * the helpers can reopen the files privately. init points the program data folder and
 * AGENT_REGISTRY_ROOT into one temporary folder shared by every test, and cleanup closes the
 * default connection after each test.
 */
#include "databasemanager.h"
#include "migrations.h"

#include <QDjango.h>
#include <QDjangoQuerySet.h>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using Orm::DatabaseManager;

namespace {

// Runs statements on a private connection to a file.
QStringList runSql(const QString &path, const QStringList &statements, bool collect = false)
{
    // Returns collected first-column values plus one "error: <statement>" entry per failed
    // statement, so callers compare against an empty list to assert that every statement
    // succeeded.
    QStringList rows;
    {
        // The inner block destroys this handle before removeDatabase, because Qt warns and keeps
        // the connection while a QSqlDatabase copy is still alive.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        db.setDatabaseName(path);
        if (!db.open())
            return {QStringLiteral("cannot open")};
        for (const QString &statement : statements) {
            QSqlQuery query(db);
            if (!query.exec(statement))
                rows << QStringLiteral("error: ") + statement;
            // Rows are read only when collect is set; a failed query yields no rows, so only its
            // error entry is added.
            while (collect && query.next())
                rows << query.value(0).toString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    return rows;
}

// Reads the version column of the migrations table through QDjango's default connection, which
// must already be open; it returns an empty list when no migration was recorded.
QStringList migrationVersions()
{
    QStringList versions;
    QDjangoQuerySet<Orm::Models::Migrations::Migrations> rows;
    for (const QVariantList &row : rows.orderBy({QStringLiteral("version")}).valuesList({QStringLiteral("version")}))
        versions << row.first().toString();
    return versions;
}

// The manager is destroyed on return, but the default connection stays open
// (olderTableGainsMissingColumnsOnce queries it afterwards), so callers close it explicitly.
void openAndClose(const QString &folder)
{
    DatabaseManager manager(folder);
    manager.open();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A readable placeholder instead of empty bytes lets comparisons tell a missing file from an
    // empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates the parent folders first; the result is true only when the file opened and every
    // byte was written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A small valid database holding one marker row.
void makeMarkerDatabase(const QString &path, const QString &marker)
{
    runSql(path, {QStringLiteral("CREATE TABLE marker(text)"),
                  QStringLiteral("INSERT INTO marker VALUES('%1')").arg(marker)});
}

QString markerOf(const QString &path)
{
    const QStringList rows = runSql(path, {QStringLiteral("SELECT text FROM marker")}, true);
    // Gives an empty string both when the marker table is absent (query error) and when it has no
    // rows, which damagedDatabase uses as its "empty database" expectation.
    return rows.isEmpty() || rows.first().startsWith(QLatin1String("error")) ? QString() : rows.first();
}

} // namespace

class DatabaseManagerTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_programData.isValid());
        DatabaseManager::setProgramDataFolder(m_programData.path());
        // The registry root lies inside the shared program data folder, so nothing a test writes
        // there reaches the real environment.
        qputenv("AGENT_REGISTRY_ROOT", QFile::encodeName(m_programData.filePath(QStringLiteral("registry"))));
    }
    // Without this, the next test's manager would find the previous test's default connection
    // still open.
    void cleanup() { DatabaseManager::closeDefaultConnection(); }

    void freshFolderGetsEveryTableAndNoMigration();
    void olderTableGainsMissingColumnsOnce();
    void backupAloneBecomesTheDatabase();
    void damagedDatabase_data();
    void damagedDatabase();
    void busyDatabaseIsNotTreatedAsDamage();
    void olderInstallationMove_data();
    void olderInstallationMove();

private:
    // One temporary folder for the whole test object; init reuses it before every test.
    QTemporaryDir m_programData;
};

void DatabaseManagerTest::freshFolderGetsEveryTableAndNoMigration()
{
    QTemporaryDir temp;
    const QString folder = temp.filePath(QStringLiteral("missing/install"));
    {
        DatabaseManager manager(folder);
        QVERIFY(QDir(folder).exists());
        manager.open();
        QStringList tables = QSqlDatabase::database().tables();
        // SQLite adds this internal table as soon as a table uses AUTOINCREMENT, so it is removed
        // before comparing with the model tables.
        tables.removeAll(QStringLiteral("sqlite_sequence"));
        QCOMPARE(QSet<QString>(tables.begin(), tables.end()),
                 (QSet<QString>{QStringLiteral("orm::models::settings::csettings"),
                                QStringLiteral("orm::models::migrations::migrations"),
                                QStringLiteral("orm::models::filerating::filerating"),
                                QStringLiteral("orm::models::logger::clogger"),
                                QStringLiteral("orm::models::devicecontrol::exclusiondevice"),
                                QStringLiteral("orm::models::devicecontrol::detecteddevice"),
                                QStringLiteral("orm::models::scheduler::cscheduler"),
                                QStringLiteral("orm::models::installertasks::installertasks")}));
        // every column exists already, so no statement succeeds
        QCOMPARE(migrationVersions(), QStringList());
        // The backup is expected to exist right after the first open, before any later run.
        QVERIFY(QFileInfo::exists(manager.backupPath()));
    }
    DatabaseManager::closeDefaultConnection();
    // A second open of the same folder must still record no migrations.
    openAndClose(folder);
    QCOMPARE(migrationVersions(), QStringList());
    DatabaseManager::closeDefaultConnection();

    // secrets at rest: owner-only
    for (const QString &name : {QStringLiteral("pylo.db"), QStringLiteral("pylo.db.bck")}) {
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(QDir(folder).filePath(name)).constData(), &info), 0);
        // Only the permission bits are kept; 0600 means read and write for the owner and nothing
        // for group or others.
        QCOMPARE(int(info.st_mode & 0777), 0600);
    }
}

void DatabaseManagerTest::olderTableGainsMissingColumnsOnce()
{
    QTemporaryDir temp;
    const QString db = temp.filePath(QStringLiteral("pylo.db"));
    // the settings table of an older version: no domain, no keepAliveMethod
    QStringList columns = {"id integer PRIMARY KEY AUTOINCREMENT", "baseLineEnabled bool", "baseLineTimeStart integer",
                           "baseLineTimeEnd integer", "baseLineUuid text", "autoUpdate bool", "fakeUuid text",
                           "url text", "token text", "lastCommTime text", "keepAliveSettings text",
                           "lastFileRatingSyncDate datetime", "agentUseProxy bool", "agentProxyHost text",
                           "agentProxyPort integer", "agentUseProxyAuthorization bool", "agentProxyUser text",
                           "agentProxyPassword text", "systemProxyHost text", "systemProxyPac text",
                           "systemProxyPort integer", "showTrayIcon bool", "lockProxy bool", "enableServiceDesk bool",
                           "lastActivityLogIdFromArdo bigint", "lastSandboxHistoryCollectTime bigint",
                           "lastAntivirusHistoryCollectTime bigint", "heartBeat bool", "tessomir bool",
                           "finalDestination bool", "showRemoteConnection bool"};
    // An empty result means the CREATE statement succeeded; the quoted name keeps the colons of
    // the model table name.
    QCOMPARE(runSql(db, {QStringLiteral("CREATE TABLE 'orm::models::settings::csettings' (%1)").arg(columns.join(", "))}),
             QStringList());
    openAndClose(temp.path());
    // The two missing columns lead to migrations 1 and 2 being recorded.
    QCOMPARE(migrationVersions(), (QStringList{"1", "2"}));
    QSqlQuery query(QSqlDatabase::database());
    QVERIFY(query.exec(QStringLiteral("SELECT domain, keepAliveMethod FROM 'orm::models::settings::csettings'")));
    DatabaseManager::closeDefaultConnection();
    openAndClose(temp.path());
    // After a reopen the list is still exactly 1 and 2, so columns that now exist add no further
    // versions.
    QCOMPARE(migrationVersions(), (QStringList{"1", "2"}));
}

void DatabaseManagerTest::backupAloneBecomesTheDatabase()
{
    QTemporaryDir temp;
    const QString db = temp.filePath(QStringLiteral("pylo.db"));
    // Only the backup is created; the main file does not exist before the open.
    makeMarkerDatabase(db + QStringLiteral(".bck"), QStringLiteral("from backup"));
    openAndClose(temp.path());
    DatabaseManager::closeDefaultConnection();
    QCOMPARE(markerOf(db), QStringLiteral("from backup"));
    // the check passed, so a fresh backup of the restored file exists
    QCOMPARE(markerOf(db + QStringLiteral(".bck")), QStringLiteral("from backup"));
    QVERIFY(QFileInfo::exists(db));
}

void DatabaseManagerTest::damagedDatabase_data()
{
    // "badindex" is a file that opens but whose integrity check reports damage.
    QTest::addColumn<QString>("database");   // "garbage", "badindex"
    QTest::addColumn<QString>("backup");     // "good", "garbage", "none"
    // An empty expectation matches markerOf on a file without the marker table.
    QTest::addColumn<QString>("expected");   // marker after the open, "" for an empty database

    QTest::newRow("garbage file, good backup") << "garbage" << "good" << "good";
    // Both copies unreadable: the open must end with a new empty database rather than restoring
    // again and again.
    QTest::newRow("garbage file, garbage backup: empty, no loop") << "garbage" << "garbage" << "";
    QTest::newRow("garbage file, no backup") << "garbage" << "none" << "";
    QTest::newRow("index damage the check reports, good backup") << "badindex" << "good" << "good";
}

void DatabaseManagerTest::damagedDatabase()
{
    QFETCH(QString, database);
    QFETCH(QString, backup);
    QFETCH(QString, expected);
    QTemporaryDir temp;
    const QString db = temp.filePath(QStringLiteral("pylo.db"));
    const QString bck = db + QStringLiteral(".bck");
    // 8192 bytes of 'x' carry no SQLite header, so the file cannot be read as a database.
    const QByteArray garbage(8192, 'x');
    if (database == QLatin1String("garbage")) {
        QVERIFY(writeFile(db, garbage));
    } else {
        // The file opens and the check runs, but reports rows other than "ok":
        // the index no longer matches its table.
        QCOMPARE(runSql(db, {"CREATE TABLE marker(text)", "INSERT INTO marker VALUES('damaged')",
                             "CREATE TABLE t(a, b)", "CREATE INDEX i ON t(a)",
                             "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200) "
                             "INSERT INTO t SELECT x, 1000 - x FROM n",
                             "PRAGMA writable_schema = ON",
                             "UPDATE sqlite_master SET sql = 'CREATE INDEX i ON t(b)' WHERE name = 'i'"}),
                 QStringList());
        // Precondition: with the index redefined on b while its entries still hold the 200 values
        // of a (b is 1000 minus a), the check no longer returns a single "ok".
        QVERIFY(runSql(db, {"PRAGMA integrity_check"}, true) != QStringList{QStringLiteral("ok")});
    }
    if (backup == QLatin1String("good"))
        makeMarkerDatabase(bck, QStringLiteral("good"));
    else if (backup == QLatin1String("garbage"))
        QVERIFY(writeFile(bck, garbage));
    const QByteArray goodBackup = readAll(bck);

    openAndClose(temp.path());
    DatabaseManager::closeDefaultConnection();

    QCOMPARE(markerOf(db), expected);
    // Whatever path was taken, the main file ends up passing the integrity check.
    QCOMPARE(runSql(db, {"PRAGMA integrity_check"}, true), QStringList{QStringLiteral("ok")});
    // With a good backup, the damaged file never overwrote it.
    if (backup == QLatin1String("good")) // never replaced by the damaged file
        QCOMPARE(markerOf(bck), QStringLiteral("good"));
    // The backup passes the check in every row, including "none" and "garbage", where the open
    // must have written a fresh one.
    QCOMPARE(runSql(bck, {"PRAGMA integrity_check"}, true), QStringList{QStringLiteral("ok")});
    Q_UNUSED(goodBackup);
}

void DatabaseManagerTest::busyDatabaseIsNotTreatedAsDamage()
{
    QTemporaryDir temp;
    const QString db = temp.filePath(QStringLiteral("pylo.db"));
    makeMarkerDatabase(db, QStringLiteral("live"));
    {
        // A second connection under its own name holds the file during the manager's open.
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
        holder.setDatabaseName(db);
        QVERIFY(holder.open());
        QSqlQuery lock(holder);
        // An exclusive transaction locks the file for other connections until COMMIT.
        QVERIFY(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        QVERIFY(lock.exec(QStringLiteral("INSERT INTO marker VALUES('pending')")));

        openAndClose(temp.path());
        DatabaseManager::closeDefaultConnection();
        // A lock must not make the manager remove or replace the file.
        QVERIFY(QFileInfo::exists(db));

        QVERIFY(lock.exec(QStringLiteral("COMMIT")));
        holder.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    // Two rows, "live" and the committed "pending", prove the original file stayed in place and
    // received the held write.
    QCOMPARE(runSql(db, {"SELECT count(*) FROM marker"}, true), QStringList{QStringLiteral("2")});
}

void DatabaseManagerTest::olderInstallationMove_data()
{
    QTest::addColumn<bool>("trailingSeparator");
    QTest::addColumn<bool>("targetHasDatabase");
    QTest::addColumn<bool>("targetMissing");
    QTest::addColumn<QByteArray>("expected");
    // Every row expects the older sibling folder to be gone after the move.
    QTest::addColumn<bool>("siblingRemoved");

    QTest::newRow("beside, taken over") << true << false << false << QByteArray("older") << true;
    // When the target already has its own database, that file wins and the older one is not copied
    // over it.
    QTest::newRow("beside, own database kept") << true << true << false << QByteArray("own") << true;
    // The install folder does not exist before construction, so the move must create it.
    QTest::newRow("beside, folder created first") << true << false << true << QByteArray("older") << true;
    QTest::newRow("no separator: name with dots") << false << false << false << QByteArray("older") << true;
}

void DatabaseManagerTest::olderInstallationMove()
{
    QFETCH(bool, trailingSeparator);
    QFETCH(bool, targetHasDatabase);
    QFETCH(bool, targetMissing);
    QFETCH(QByteArray, expected);
    QFETCH(bool, siblingRemoved);
    QTemporaryDir temp;
    const QString install = temp.filePath(QStringLiteral("parent/install"));
    const QString folder = trailingSeparator ? install + QLatin1Char('/') : install;
    // Without a trailing separator the path is the folder text followed directly by "../" and the
    // name, giving a directory whose name is the install name plus two dots.
    const QString sibling = trailingSeparator ? temp.filePath(QStringLiteral("parent/Veltan Prisk Dunvey"))
                                              : install + QStringLiteral("../Veltan Prisk Dunvey");
    // The bytes are not a database; readAll compares raw bytes, so the check covers a file move,
    // not database content.
    QVERIFY(writeFile(sibling + QStringLiteral("/pylo.db"), "older"));
    if (!targetMissing)
        QVERIFY(QDir().mkpath(install));
    if (targetHasDatabase)
        QVERIFY(writeFile(install + QStringLiteral("/pylo.db"), "own"));
    // A leftover folder under the program data folder, expected to be deleted by the constructor.
    const QString programData = m_programData.filePath(QStringLiteral("Veltan/Veltan Prisk Dunvey"));
    QVERIFY(writeFile(programData + QStringLiteral("/old.txt"), "x"));

    // Only the constructor runs here; open is never called, so the move and the removal happen at
    // construction.
    DatabaseManager manager(folder);

    QCOMPARE(readAll(install + QStringLiteral("/pylo.db")), expected);
    QCOMPARE(!QFileInfo::exists(sibling), siblingRemoved);
    QVERIFY(!QFileInfo::exists(programData));
}

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(DatabaseManagerTest)
#include "databasemanagertest.moc"
