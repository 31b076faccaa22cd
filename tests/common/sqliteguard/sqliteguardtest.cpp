// The SQLite file guard: what it finds in sound, damaged, busy and odd
// files; how a damaged file is set aside with its companions; files made
// owner-only; opening over a damaged file; what it does after a failed
// write (busy left alone, damaged set aside, a file set aside or replaced
// by another process followed); how a connection follows a file set aside
// by another process before it reads; how it reads SQLite's error codes;
// what a connection leaves carried over; the locks of the process's other
// connections kept through every path that leaves or looks at a file.

#include "carryover.h"
#include "damagedheader.h"
#include "sqliteguard.h"
#include "storagefaults.h"

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using Platform::SqliteGuard;
Q_DECLARE_METATYPE(SqliteGuard::Health)

namespace {

// A database with a table and a few rows, closed again.
void makeDatabase(const QString &path, int rows = 20)
{
    const QString name = QStringLiteral("fixture-") + path;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")));
        QVERIFY(q.exec(QStringLiteral("CREATE INDEX t_v ON t(v)")));
        for (int i = 0; i < rows; ++i)
            QVERIFY(q.exec(QStringLiteral("INSERT INTO t (v) VALUES ('%1')").arg(QString(200, QLatin1Char('a' + i % 26)))));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

int countRows(QSqlDatabase &db)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT count(*) FROM t")) || !q.next())
        return -1;
    return q.value(0).toInt();
}

// The rows of t in a file, read on a connection of its own.
int rowsIn(const QString &path)
{
    const QString name = QStringLiteral("rows-") + path;
    int rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open())
            rows = countRows(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

} // namespace

class SqliteGuardTest : public QObject
{
    Q_OBJECT
private slots:
    void inspect_data();
    void inspect();
    void setAsideMovesCompanionsOwnerOnly();
    void setAsideLeavesAFileReplacedMeanwhile_data();
    void setAsideLeavesAFileReplacedMeanwhile();
    void makeOwnerOnly_data();
    void makeOwnerOnly();
    void openSetsADamagedFileAside();
    void recoverAfterAFailedWrite_data();
    void recoverAfterAFailedWrite();
    void readsNeverTheFileSetAside();
    void tableGoneFromTheOpenFile_data();
    void tableGoneFromTheOpenFile();
    void followsBetweenStatementsOnly_data();
    void followsBetweenStatementsOnly();
    void writeErrorSaysWhy_data();
    void writeErrorSaysWhy();
    void errorCodes_data();
    void errorCodes();
    void carriesItsOwnRowsOver_data();
    void carriesItsOwnRowsOver();
    void carryLeavesTheJournalAtThePathAlone();
    void keepsTheLocksOfItsOtherConnections_data();
    void keepsTheLocksOfItsOtherConnections();
    void aCopyOfAnotherFileGoesOnceItLeavesItsName();

private:
    QTemporaryDir m_dir;
};

void SqliteGuardTest::inspect_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<SqliteGuard::Health>("health");
    QTest::addColumn<QString>("detail");
    QTest::newRow("no file yet") << "missing" << SqliteGuard::Health::Sound << "";
    QTest::newRow("empty file") << "empty" << SqliteGuard::Health::Sound << "";
    QTest::newRow("sound") << "sound" << SqliteGuard::Health::Sound << "";
    QTest::newRow("garbage") << "garbage" << SqliteGuard::Health::Damaged << "not a database";
    QTest::newRow("cut to 3000 bytes") << "truncated" << SqliteGuard::Health::Damaged << "malformed";
    QTest::newRow("a page overwritten") << "page" << SqliteGuard::Health::Damaged << "";
    QTest::newRow("a folder in its place") << "folder" << SqliteGuard::Health::Unusable << "not a plain file";
    QTest::newRow("locked by another connection") << "locked" << SqliteGuard::Health::Busy << "locked";
}

void SqliteGuardTest::inspect()
{
    QFETCH(QString, fixture);
    QFETCH(SqliteGuard::Health, health);
    QFETCH(QString, detail);
    const QString path = m_dir.filePath(QStringLiteral("inspect-%1.db").arg(fixture));
    if (fixture == QLatin1String("empty")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (fixture == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (fixture != QLatin1String("missing")) {
        makeDatabase(path, 60);
    }
    if (fixture == QLatin1String("garbage"))
        QVERIFY(StorageFaults::writeGarbage(path));
    if (fixture == QLatin1String("truncated"))
        QVERIFY(StorageFaults::truncateTo(path, 3000));
    if (fixture == QLatin1String("page")) {
        // the index's root page filled with noise
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.seek(2 * 4096);
        f.write(QByteArray(4096, '\x5a'));
    }
    QSqlDatabase holder;
    if (fixture == QLatin1String("locked")) {
        holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
        holder.setDatabaseName(path);
        QVERIFY(holder.open());
        QVERIFY(QSqlQuery(holder).exec(QStringLiteral("BEGIN EXCLUSIVE")));
    }

    const SqliteGuard::Inspection found = SqliteGuard::inspect(path, 100);
    QCOMPARE(found.health, health);
    QVERIFY2(found.detail.contains(detail, Qt::CaseInsensitive), qPrintable(found.detail));
    if (health == SqliteGuard::Health::Damaged)
        QVERIFY(found.inode != 0);
    // inspecting never creates or changes a file
    QCOMPARE(QFileInfo::exists(path), fixture != QLatin1String("missing"));

    if (holder.isValid()) {
        QSqlQuery(holder).exec(QStringLiteral("ROLLBACK"));
        holder.close();
        holder = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    }
}

void SqliteGuardTest::setAsideMovesCompanionsOwnerOnly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fenn.db"));
    QVERIFY(StorageFaults::writeGarbage(path));
    for (const char *companion : {"-journal", "-wal"}) {
        QFile f(path + QLatin1String(companion));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("old");
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    }
    const QDateTime when(QDate(2024, 1, 2), QTime(3, 4, 5));
    const SqliteGuard::Outcome first = SqliteGuard::setAside(path, when);
    QVERIFY(first.setAside);
    QCOMPARE(first.damagedPath, path + QStringLiteral(".damaged-20240102-030405"));
    for (const QString &moved : {first.damagedPath, first.damagedPath + "-journal", first.damagedPath + "-wal"}) {
        QVERIFY2(QFileInfo::exists(moved), qPrintable(moved));
        QCOMPARE(StorageFaults::modeOf(moved), 0600);
    }
    // a fresh, empty, owner-only file in its place, without the old companions
    QCOMPARE(QFileInfo(path).size(), 0);
    QCOMPARE(StorageFaults::modeOf(path), 0600);
    QVERIFY(!QFileInfo::exists(path + "-journal"));
    QVERIFY(!QFileInfo::exists(path + "-wal"));

    // the same second again: a name of its own
    QVERIFY(StorageFaults::writeGarbage(path));
    const SqliteGuard::Outcome second = SqliteGuard::setAside(path, when);
    QCOMPARE(second.damagedPath, path + QStringLiteral(".damaged-20240102-030405-2"));
    QCOMPARE(StorageFaults::damagedCopies(dir.path()).size(), 2);
    QVERIFY(second.logLine().contains(path));
    QVERIFY(second.logLine().contains(second.damagedPath));
}

void SqliteGuardTest::setAsideLeavesAFileReplacedMeanwhile_data()
{
    QTest::addColumn<bool>("freshFile");
    QTest::newRow("renamed, a fresh file made") << true;
    QTest::newRow("renamed, no file made yet") << false;
}

void SqliteGuardTest::setAsideLeavesAFileReplacedMeanwhile()
{
    QFETCH(bool, freshFile);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fenn.db"));
    QVERIFY(StorageFaults::writeGarbage(path));
    const SqliteGuard::Inspection found = SqliteGuard::inspect(path);
    QCOMPARE(found.health, SqliteGuard::Health::Damaged);
    // another process sets it aside (and makes a fresh one) first
    QVERIFY(QFile::rename(path, path + ".elsewhere"));
    if (freshFile)
        makeDatabase(path, 1);
    const SqliteGuard::Outcome outcome = SqliteGuard::setAside(path, QDateTime::currentDateTime(), found.device,
                                                               found.inode);
    QVERIFY(!outcome.setAside);
    QVERIFY(!outcome.damaged); // no error line: the other process was first
    QVERIFY(outcome.setAsideElsewhere);
    QVERIFY(outcome.problem.isEmpty());
    QVERIFY2(outcome.logLine().contains(QLatin1String("set aside elsewhere")), qPrintable(outcome.logLine()));
    QVERIFY(StorageFaults::damagedCopies(dir.path()).isEmpty());
    QCOMPARE(QFileInfo::exists(path), freshFile);
    QCOMPARE(SqliteGuard::inspect(path).health, SqliteGuard::Health::Sound);
}

void SqliteGuardTest::makeOwnerOnly_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("made");
    QTest::newRow("missing: made 0600") << "missing" << true;
    QTest::newRow("0644 left by an older build") << "0644" << true;
    QTest::newRow("0600 already") << "0600" << true;
    QTest::newRow("a symbolic link") << "link" << false;
    QTest::newRow("a folder") << "folder" << false;
}

void SqliteGuardTest::makeOwnerOnly()
{
    QFETCH(QString, fixture);
    QFETCH(bool, made);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fenn.db"));
    const QString target = dir.filePath(QStringLiteral("target"));
    if (fixture == QLatin1String("0644") || fixture == QLatin1String("0600")) {
        makeDatabase(path, 1);
        QVERIFY(::chmod(QFile::encodeName(path).constData(), fixture == QLatin1String("0644") ? 0644 : 0600) == 0);
    } else if (fixture == QLatin1String("link")) {
        makeDatabase(target, 1);
        ::chmod(QFile::encodeName(target).constData(), 0644);
        QVERIFY(QFile::link(target, path));
    } else if (fixture == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    }
    // The system's word on each descriptor of the folder's files opened or
    // closed meanwhile (inotify).
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(events >= 0);
    QVERIFY(::inotify_add_watch(events, QFile::encodeName(dir.path()).constData(), IN_OPEN | IN_CLOSE) >= 0);
    const mode_t old = ::umask(0);
    QString problem;
    const bool result = SqliteGuard::makeOwnerOnly(path, &problem);
    ::umask(old);
    alignas(struct inotify_event) char seen[4096];
    const ssize_t opened = ::read(events, seen, sizeof seen);
    ::close(events);
    QCOMPARE(result, made);
    // It never opens the file: closing a descriptor of it would drop the
    // locks that a connection of the process holds on it (one that took the
    // file just made, or one not yet owner-only).
    QVERIFY2(opened < 0, "a descriptor of the file was opened and closed");
    if (made) {
        QCOMPARE(StorageFaults::modeOf(path), 0600);
    } else {
        QVERIFY(!problem.isEmpty());
        if (fixture == QLatin1String("link"))
            QCOMPARE(StorageFaults::modeOf(target), 0644); // never followed
    }
}

void SqliteGuardTest::openSetsADamagedFileAside()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fenn.db"));
    makeDatabase(path);
    QVERIFY(StorageFaults::truncateTo(path, 3000));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("open"));
        db.setDatabaseName(path);
        const SqliteGuard::Outcome outcome = SqliteGuard::open(db);
        QVERIFY(outcome.damaged);
        QVERIFY(outcome.setAside);
        QVERIFY(db.isOpen());
        QVERIFY(outcome.logLine().contains(path));
        QVERIFY(outcome.logLine().contains(outcome.damagedPath));
        QCOMPARE(QFileInfo(outcome.damagedPath).size(), 3000);
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("open"));
    QCOMPARE(StorageFaults::modeOf(path), 0600);
    // a sound file is opened as it is
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("again"));
        db.setDatabaseName(path);
        const SqliteGuard::Outcome outcome = SqliteGuard::open(db);
        QVERIFY(!outcome.damaged);
        QVERIFY(outcome.logLine().isEmpty());
        QCOMPARE(countRows(db), 0);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("again"));
    QCOMPARE(StorageFaults::damagedCopies(dir.path()).size(), 1);
}

void SqliteGuardTest::recoverAfterAFailedWrite_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("setAside");
    QTest::addColumn<bool>("writeAgain");
    QTest::addColumn<int>("damagedCopies");
    QTest::addColumn<int>("rowsAfter"); // in the file at the path, after the write ran again
    QTest::newRow("damaged while open") << "garbage" << true << true << 1 << 1;
    QTest::newRow("damaged, set aside by another process") << "elsewhere" << false << true << 0 << 4;
    // the other manager renamed a sound file and made a fresh one: the
    // write fails as on a read-only file (no damage code at all)
    QTest::newRow("renamed, a fresh file made by another process") << "moved" << false << true << 0 << 4;
    QTest::newRow("renamed, no file made yet") << "moved-away" << false << true << 0 << 1;
    QTest::newRow("busy: never set aside, even when damaged") << "busy" << false << false << 0 << 0;
    QTest::newRow("sound: nothing to do") << "sound" << false << false << 0 << 0;
}

void SqliteGuardTest::recoverAfterAFailedWrite()
{
    QFETCH(QString, fault);
    QFETCH(bool, setAside);
    QFETCH(bool, writeAgain);
    QFETCH(int, damagedCopies);
    QFETCH(int, rowsAfter);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fenn.db"));
    makeDatabase(path);
    const bool moved = fault.startsWith(QLatin1String("moved"));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("writer"));
        db.setDatabaseName(path);
        QVERIFY(!SqliteGuard::open(db).damaged);
        QVERIFY(db.isOpen());
        QCOMPARE(countRows(db), 20);
        if (fault == QLatin1String("garbage") || fault == QLatin1String("elsewhere") || fault == QLatin1String("busy"))
            QVERIFY(StorageFaults::writeGarbage(path));
        if (fault == QLatin1String("elsewhere") || moved)
            QVERIFY(QFile::rename(path, path + ".moved"));
        if (fault == QLatin1String("elsewhere") || fault == QLatin1String("moved"))
            makeDatabase(path, 3);
        QCOMPARE(SqliteGuard::hasMoved(db), fault == QLatin1String("elsewhere") || moved);
        QSqlQuery write(db);
        QSqlError failure;
        if (fault == QLatin1String("busy")) {
            failure = QSqlError(QStringLiteral("driver"), QStringLiteral("database is locked"),
                                QSqlError::StatementError, QStringLiteral("5"));
        } else if (fault == QLatin1String("sound")) {
            failure = QSqlError(QStringLiteral("driver"), QStringLiteral("database or disk is full"),
                                QSqlError::StatementError, QStringLiteral("13"));
        } else {
            // on a renamed file the write lock is still taken; the write
            // itself fails
            QCOMPARE(write.exec(QStringLiteral("BEGIN IMMEDIATE")), moved);
            QVERIFY(!write.exec(QStringLiteral("INSERT INTO t (v) VALUES ('x')")));
            failure = write.lastError();
            write.finish();
            // the same error is read from the connection (as a model layer
            // that keeps its statement's error to itself needs it)
            QCOMPARE(SqliteGuard::lastError(db).nativeErrorCode(), failure.nativeErrorCode());
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            QCOMPARE(SqliteGuard::isMoved(failure), moved);
            QCOMPARE(SqliteGuard::isDamage(failure), !moved);
            QVERIFY2(SqliteGuard::mayRecover(db, failure), qPrintable(failure.text()));
        }
        write.finish();

        const SqliteGuard::Outcome outcome = SqliteGuard::recover(db, failure);
        QCOMPARE(outcome.setAside, setAside);
        QCOMPARE(outcome.writeAgain(), writeAgain);
        QCOMPARE(outcome.damaged, setAside);
        QCOMPARE(StorageFaults::damagedCopies(dir.path()).size(), damagedCopies);
        if (writeAgain) {
            QVERIFY(db.isOpen());
            QVERIFY(!SqliteGuard::hasMoved(db));
            QVERIFY(!outcome.logLine().isEmpty());
            QSqlQuery(db).exec(QStringLiteral("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT)"));
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("INSERT INTO t (v) VALUES ('x')")));
            QCOMPARE(countRows(db), rowsAfter);
            QCOMPARE(StorageFaults::modeOf(path), 0600);
        } else if (fault == QLatin1String("busy")) {
            // the file is as it was: still the garbage, never moved
            QCOMPARE(SqliteGuard::inspect(path).health, SqliteGuard::Health::Damaged);
        }
        if (moved) {
            // the renamed file is left as it was, with its 20 rows
            db.close();
            db.setDatabaseName(path + ".moved");
            QVERIFY(db.open());
            QCOMPARE(countRows(db), 20);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("writer"));
}

void SqliteGuardTest::tableGoneFromTheOpenFile_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("table"); // as found on the open connection
    QTest::addColumn<int>("damagedCopies"); // after the file is set aside as one that lost its table
    QTest::newRow("sound") << "sound" << int(SqliteGuard::Table::Present) << -1;
    // an unreadable schema says nothing about the table: never "missing"
    QTest::newRow("held by another connection") << "held" << int(SqliteGuard::Table::Unreadable) << -1;
    QTest::newRow("emptied under the connection") << "emptied" << int(SqliteGuard::Table::Missing) << 1;
    // moved away and made afresh by another process meanwhile: followed
    QTest::newRow("set aside by another process first") << "moved" << int(SqliteGuard::Table::Present) << 0;
}

// A file cut to 0 bytes under an open connection still reads as a database,
// one without tables, and the integrity check finds nothing wrong with it:
// the owner tells it by a table it had in it, and has it set aside as a
// damaged file.
void SqliteGuardTest::tableGoneFromTheOpenFile()
{
    QFETCH(QString, fault);
    QFETCH(int, table);
    QFETCH(int, damagedCopies);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fenn.db"));
    makeDatabase(path);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("owner"));
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=50"));
        SqliteGuard::open(db);
        QCOMPARE(countRows(db), 20);
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
        other.setDatabaseName(path);
        if (fault == QLatin1String("held")) {
            QVERIFY(other.open());
            QVERIFY(QSqlQuery(other).exec(QStringLiteral("BEGIN EXCLUSIVE")));
        }
        if (fault == QLatin1String("emptied"))
            QVERIFY(StorageFaults::truncateTo(path, 0));
        if (fault == QLatin1String("moved")) {
            QVERIFY(QFile::rename(path, path + QStringLiteral(".damaged-20240102-030405")));
            makeDatabase(path, 3);
        }
        QCOMPARE(int(SqliteGuard::findTable(db, QStringLiteral("t"))), table);
        if (fault == QLatin1String("emptied"))
            QCOMPARE(SqliteGuard::inspect(path).health, SqliteGuard::Health::Sound);
        other.close();

        if (damagedCopies >= 0) {
            const SqliteGuard::Outcome outcome = SqliteGuard::setAsideOpenFile(db, QStringLiteral("the table t is gone"));
            QVERIFY(outcome.writeAgain());
            QCOMPARE(outcome.setAside, damagedCopies == 1);
            const QStringList copies = StorageFaults::damagedCopies(dir.path());
            if (damagedCopies == 1) {
                QCOMPARE(copies.size(), 1);
                QCOMPARE(QFileInfo(copies.first()).size(), qint64(0));
                QCOMPARE(StorageFaults::modeOf(copies.first()), 0600);
                QVERIFY(outcome.logLine().contains(copies.first()));
                QVERIFY(outcome.logLine().contains(QLatin1String("the table t is gone")));
                QCOMPARE(SqliteGuard::findTable(db, QStringLiteral("t")), SqliteGuard::Table::Missing); // a fresh file
            } else {
                // the one set aside elsewhere is left as it is; the file at the path is read
                QCOMPARE(copies.size(), 1);
                QCOMPARE(rowsIn(copies.first()), 20);
                QCOMPARE(countRows(db), 3);
            }
            QVERIFY(!SqliteGuard::hasMoved(db));
            QCOMPARE(StorageFaults::modeOf(path), 0600);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other"));
    QSqlDatabase::removeDatabase(QStringLiteral("owner"));
}

// Another process sets the file aside and makes a fresh one, in which a
// write transaction of its own has spilled to its journal, while this
// connection, still on the renamed file, is about to read. Read there,
// SQLite would take that journal for a hot one of its own: play it back
// into the renamed file and delete it under the other's transaction (which
// then could not be rolled back after a crash).
void SqliteGuardTest::readsNeverTheFileSetAside()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fenn.db"));
    const QString aside = path + QStringLiteral(".damaged-20240102-030405");
    const QString journal = path + QStringLiteral("-journal");
    makeDatabase(path, 20);
    {
        QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
        reader.setDatabaseName(path);
        reader.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=100"));
        QVERIFY(!SqliteGuard::open(reader).damaged);
        QCOMPARE(countRows(reader), 20);

        QVERIFY(QFile::rename(path, aside));
        makeDatabase(path, 3);
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
        other.setDatabaseName(path);
        QVERIFY(other.open());
        QSqlQuery write(other);
        QVERIFY(write.exec(QStringLiteral("PRAGMA journal_mode")) && write.next());
        QCOMPARE(write.value(0).toString(), QStringLiteral("delete"));
        // a small page cache: the transaction's pages spill into the file,
        // the journal that undoes them synced and marked
        QVERIFY(write.exec(QStringLiteral("PRAGMA cache_size = 10")));
        QVERIFY(write.exec(QStringLiteral("BEGIN IMMEDIATE")));
        QVERIFY(write.exec(QStringLiteral("INSERT INTO t (v) VALUES (hex(randomblob(200000)))")));
        const QByteArray journalBefore = StorageFaults::digestOf(journal);
        QVERIFY(!journalBefore.isEmpty());
        {
            QFile live(journal);
            QVERIFY(live.open(QIODevice::ReadOnly));
            QVERIFY(live.read(1) != QByteArray(1, '\0'));
        }
        const QByteArray asideBefore = StorageFaults::digestOf(aside);

        const SqliteGuard::Outcome outcome = SqliteGuard::follow(reader);
        QVERIFY(outcome.reopened);
        QVERIFY(!outcome.damaged);
        QVERIFY2(outcome.logLine().contains(QLatin1String("was replaced while it was open")),
                 qPrintable(outcome.logLine()));
        // the fresh file is the other's until it commits: busy, not read
        QCOMPARE(countRows(reader), -1);
        // the renamed file and the live journal are as they were
        QCOMPARE(StorageFaults::digestOf(aside), asideBefore);
        QCOMPARE(StorageFaults::digestOf(journal), journalBefore);
        QCOMPARE(StorageFaults::modeOf(path), 0600);

        // the other's transaction ends as it would have; the fresh file's
        // rows are read
        QVERIFY(write.exec(QStringLiteral("COMMIT")));
        write.finish();
        QCOMPARE(countRows(reader), 4);
        // nothing moved since: the connection stays
        const SqliteGuard::Outcome again = SqliteGuard::follow(reader);
        QVERIFY(!again.reopened);
        QVERIFY(again.logLine().isEmpty());
        other.close();
        reader.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other"));
    QSqlDatabase::removeDatabase(QStringLiteral("reader"));
    QCOMPARE(rowsIn(aside), 20);
    QCOMPARE(SqliteGuard::inspect(aside).health, SqliteGuard::Health::Sound);
    QCOMPARE(SqliteGuard::inspect(path).health, SqliteGuard::Health::Sound);
}

void SqliteGuardTest::followsBetweenStatementsOnly_data()
{
    QTest::addColumn<QString>("state"); // of the connection when the file moves
    QTest::addColumn<bool>("moved");
    QTest::addColumn<bool>("followedAtOnce");
    QTest::newRow("nothing moved") << "idle" << false << false;
    QTest::newRow("renamed, no file made yet") << "idle" << true << true;
    QTest::newRow("renamed inside a transaction") << "transaction" << true << false;
    QTest::newRow("renamed while a statement reads") << "reading" << true << false;
}

// A transaction or a read under way keeps the file it began on (closing
// the connection would cut it off); the connection follows once it ended.
void SqliteGuardTest::followsBetweenStatementsOnly()
{
    QFETCH(QString, state);
    QFETCH(bool, moved);
    QFETCH(bool, followedAtOnce);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fenn.db"));
    const QString aside = path + QStringLiteral(".aside");
    makeDatabase(path, 20);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("follower"));
        db.setDatabaseName(path);
        QVERIFY(!SqliteGuard::open(db).damaged);
        QSqlQuery held(db);
        if (state == QLatin1String("transaction"))
            QVERIFY(held.exec(QStringLiteral("BEGIN")));
        if (state == QLatin1String("reading"))
            QVERIFY(held.exec(QStringLiteral("SELECT v FROM t")) && held.next());
        if (moved)
            QVERIFY(QFile::rename(path, aside));

        const SqliteGuard::Outcome outcome = SqliteGuard::follow(db);
        QCOMPARE(outcome.reopened, followedAtOnce);
        QVERIFY(db.isOpen());
        if (!followedAtOnce) {
            QVERIFY(outcome.logLine().isEmpty());
            if (state == QLatin1String("reading"))
                QVERIFY(held.next()); // the read goes on
            if (state == QLatin1String("transaction"))
                QVERIFY(held.exec(QStringLiteral("COMMIT")));
            held.finish();
            QCOMPARE(SqliteGuard::follow(db).reopened, moved);
        }
        if (moved) {
            // a file of its own made at the path: empty, owner-only
            QCOMPARE(countRows(db), -1);
            QCOMPARE(QFileInfo(path).size(), 0);
            QCOMPARE(StorageFaults::modeOf(path), 0600);
        } else {
            QCOMPARE(countRows(db), 20);
        }
        held = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("follower"));
    if (moved)
        QCOMPARE(rowsIn(aside), 20);
}

void SqliteGuardTest::writeErrorSaysWhy_data()
{
    QTest::addColumn<bool>("lookedUp"); // a look-up still reading when the write fails, finished after it
    QTest::addColumn<bool>("moved");    // the file was renamed before the write
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("the write's own error") << false << false << "1555" << "UNIQUE constraint failed";
    QTest::newRow("cleared by the look-up, file moved") << true << true << "1032"
                                                        << "renamed or replaced while it was open";
    QTest::newRow("cleared by the look-up, file in place") << true << false << "" << "SQLite gave no reason";
}

// A model layer looks a row up and, while that statement still reads,
// writes; when the write fails, finishing the look-up clears the
// connection's error. The failure still says why it failed.
void SqliteGuardTest::writeErrorSaysWhy()
{
    QFETCH(bool, lookedUp);
    QFETCH(bool, moved);
    QFETCH(QString, code);
    QFETCH(QString, text);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fenn.db"));
    makeDatabase(path, 2);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("model"));
        db.setDatabaseName(path);
        QVERIFY(!SqliteGuard::open(db).damaged);
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE")));
        {
            QSqlQuery lookUp(db);
            if (lookedUp)
                QVERIFY(lookUp.exec(QStringLiteral("SELECT 1 FROM t WHERE id = 1")) && lookUp.next());
            if (moved)
                QVERIFY(QFile::rename(path, path + QStringLiteral(".aside")));
            QSqlQuery write(db);
            QVERIFY(!write.exec(moved ? QStringLiteral("UPDATE t SET v = 'x' WHERE id = 1")
                                      : QStringLiteral("INSERT INTO t (id, v) VALUES (1, 'x')")));
        }
        const QSqlError failure = SqliteGuard::writeError(db);
        QVERIFY(failure.isValid());
        QCOMPARE(failure.nativeErrorCode(), code);
        QVERIFY2(failure.text().contains(text), qPrintable(failure.text()));
        QCOMPARE(SqliteGuard::isMoved(failure), moved);
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("model"));
}

void SqliteGuardTest::errorCodes_data()
{
    // a driver error: its code (nativeErrorCode) and text; what the guard
    // makes of it
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("damage");
    QTest::addColumn<bool>("moved");
    QTest::newRow("busy") << "5" << "database is locked" << true << false << false;
    QTest::newRow("locked") << "6" << "database table is locked" << true << false << false;
    QTest::newRow("busy, extended (BUSY_SNAPSHOT)") << "517" << "database is locked" << true << false << false;
    QTest::newRow("corrupt") << "11" << "database disk image is malformed" << false << true << false;
    QTest::newRow("corrupt, extended (CORRUPT_INDEX)") << "779" << "database disk image is malformed" << false << true
                                                       << false;
    QTest::newRow("not a database") << "26" << "file is not a database" << false << true << false;
    QTest::newRow("full") << "13" << "database or disk is full" << false << false << false;
    QTest::newRow("read-only") << "8" << "attempt to write a readonly database" << false << false << false;
    QTest::newRow("read-only, moved (READONLY_DBMOVED)") << "1032" << "attempt to write a readonly database" << false
                                                         << false << true;
    // the words of a message never count: only the codes do
    QTest::newRow("'malformed' without a code") << "" << "database disk image is malformed" << false << false
                                                << false;
    QTest::newRow("'not a database' in another error") << "1" << "no such table: not a database" << false << false
                                                       << false;
    QTest::newRow("no error") << "" << "" << false << false << false;
}

void SqliteGuardTest::errorCodes()
{
    QFETCH(QString, code);
    QFETCH(QString, text);
    QFETCH(bool, busy);
    QFETCH(bool, damage);
    QFETCH(bool, moved);
    const QSqlError error = code.isEmpty() && text.isEmpty()
        ? QSqlError()
        : QSqlError(QStringLiteral("driver"), text, QSqlError::StatementError, code);
    QCOMPARE(SqliteGuard::isBusy(error), busy);
    QCOMPARE(SqliteGuard::isDamage(error), damage);
    QCOMPARE(SqliteGuard::isMoved(error), moved);
}

namespace {

// Statements on a connection of the test's own; false at the first that fails.
bool execOn(const QString &path, const QStringList &statements)
{
    const QString name = QStringLiteral("exec-") + path;
    bool done = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        done = db.open();
        for (const QString &statement : statements)
            done = done && QSqlQuery(db).exec(statement);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return done;
}

const char kRowsOfT[] = "SELECT id || ' ' || v FROM t ORDER BY id";

// "<id> <v>" of each row of t, by number; or of another table's first
// column ("failed" when it cannot be read).
QStringList rowsOf(QSqlDatabase &db, const QString &statement = QLatin1String(kRowsOfT))
{
    QStringList rows;
    QSqlQuery q(db);
    if (!q.exec(statement))
        return {QStringLiteral("failed")};
    while (q.next())
        rows << q.value(0).toString();
    return rows;
}

QStringList rowsOf(const QString &path, const QString &statement = QLatin1String(kRowsOfT))
{
    const QString name = QStringLiteral("rows-of-") + path;
    QStringList rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        rows = db.open() ? rowsOf(db, statement) : QStringList{QStringLiteral("failed")};
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

const char kOwnTable[] = "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT)";

} // namespace

void SqliteGuardTest::carriesItsOwnRowsOver_data()
{
    QTest::addColumn<QString>("damage");  // of the file the connection has open: "", "header", "index page"
    QTest::addColumn<QString>("move");    // what then becomes of it: "renamed", "removed", "in place" (found
                                          // damaged at a read, set aside here)
    QTest::addColumn<bool>("fresh");      // the other made a fresh file, with a row of t under number 3
    QTest::addColumn<bool>("byTheGuard"); // the connection was opened by the guard (else by a model layer)
    QTest::addColumn<int>("carried");     // -1: the tasks are lost (a warning names the file)
    QTest::addColumn<int>("kept");        // rows not carried: their numbers are taken
    QTest::newRow("renamed, a fresh file with a row of its own") << "" << "renamed" << true << true << 19 << 1;
    QTest::newRow("renamed, no file made yet") << "" << "renamed" << false << true << 20 << 0;
    QTest::newRow("renamed, a connection the guard did not open") << "" << "renamed" << true << false << 19 << 1;
    QTest::newRow("removed, a fresh file made") << "" << "removed" << true << true << 19 << 1;
    QTest::newRow("header overwritten, renamed") << "header" << "renamed" << true << true << -1 << 0;
    QTest::newRow("header overwritten, removed") << "header" << "removed" << false << true << -1 << 0;
    QTest::newRow("header overwritten in place, set aside here") << "header" << "in place" << false << true << -1
                                                                  << 0;
    // its rows read well; its integrity check fails
    QTest::newRow("an index page overwritten, renamed") << "index page" << "renamed" << true << true << -1 << 0;
}

// The other manager sets the file aside while this connection has it open
// (renames it, or removes it), perhaps damaged, perhaps making a fresh file
// holding a row of the owner's table under a number of the owner's; or the
// file is damaged in place and set aside here. Its owner carries the rows
// of its own table (t, never the other's table) over from the file left
// into the file now at the path: under their numbers, none over a row
// there, once; or, when that file cannot be read, a warning says that its
// tasks are lost and names where it is now (its name found by its inode:
// the other manager names its files as it likes). The file left is never
// written.
void SqliteGuardTest::carriesItsOwnRowsOver()
{
    QFETCH(QString, damage);
    QFETCH(QString, move);
    QFETCH(bool, fresh);
    QFETCH(bool, byTheGuard);
    QFETCH(int, carried);
    QFETCH(int, kept);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fenn.db"));
    const QString moved = path + QStringLiteral(".moved-by-the-other-manager");
    makeDatabase(path, 20);
    QVERIFY(execOn(path, {QStringLiteral("CREATE TABLE other (id INTEGER PRIMARY KEY, w TEXT)"),
                          QStringLiteral("INSERT INTO other (w) VALUES ('the other manager''s, before')")}));
    const QStringList before = rowsOf(path);
    QCOMPARE(before.size(), 20);
    const QString name = QStringLiteral("carrier");
    {
        QSqlDatabase owner = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        owner.setDatabaseName(path);
        owner.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=100"));
        if (byTheGuard) {
            QVERIFY(!SqliteGuard::open(owner).damaged);
        } else {
            QVERIFY(owner.open());
            QVERIFY(!SqliteGuard::follow(owner).reopened); // before its first read, as the managers do
        }
        QCOMPARE(countRows(owner), 20);

        if (damage == QLatin1String("header"))
            QVERIFY(DamagedHeader::overwrite(path));
        if (damage == QLatin1String("index page")) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.seek(2 * 4096));
            QCOMPARE(f.write(QByteArray(4096, '\x5a')), qint64(4096));
        }
        if (move == QLatin1String("renamed"))
            QVERIFY(QFile::rename(path, moved));
        if (move == QLatin1String("removed"))
            QVERIFY(QFile::remove(path));
        if (fresh)
            QVERIFY(execOn(path, {QLatin1String(kOwnTable), QStringLiteral("INSERT INTO t VALUES (3, 'theirs')"),
                                  QStringLiteral("CREATE TABLE other (id INTEGER PRIMARY KEY, w TEXT)"),
                                  QStringLiteral("INSERT INTO other (w) VALUES ('the other manager''s, after')")}));
        const QByteArray movedBefore = StorageFaults::digestOf(moved);

        SqliteGuard::Outcome outcome;
        if (move == QLatin1String("in place")) {
            QSqlQuery read(owner);
            QVERIFY(!read.exec(QStringLiteral("SELECT count(*) FROM t")));
            const QSqlError failure = read.lastError();
            read.finish();
            outcome = SqliteGuard::recover(owner, failure);
            QVERIFY(outcome.setAside);
        } else {
            outcome = SqliteGuard::follow(owner);
            QVERIFY(outcome.reopened);
        }
        QVERIFY(outcome.left);
        QVERIFY(owner.isOpen());

        Platform::CarryOver carry;
        carry.add(outcome);
        QVERIFY(carry.waiting());
        Platform::CarryOver::Report report;
        if (!fresh && carried >= 0) {
            // the owner makes its table first: until then nothing is carried
            QVERIFY(!carry.carry(owner, {QStringLiteral("t")}, &report));
            QVERIFY(carry.waiting());
            QVERIFY2(carry.failure().text().contains(QLatin1String("no such table: t")),
                     qPrintable(carry.failure().text()));
            report = Platform::CarryOver::Report();
        }
        QVERIFY(QSqlQuery(owner).exec(QLatin1String(kOwnTable)));
        QVERIFY(carry.carry(owner, {QStringLiteral("t")}, &report));
        QVERIFY(!carry.waiting());
        QVERIFY(!carry.failure().isValid());

        // where the file left is now, as the lines name it
        QString where;
        if (move == QLatin1String("in place")) {
            const QStringList copies = StorageFaults::damagedCopies(dir.path());
            QCOMPARE(copies.size(), 1);
            where = QStringLiteral("set aside as ") + copies.first();
        } else if (move == QLatin1String("renamed")) {
            where = QStringLiteral("set aside as ") + moved;
        } else {
            where = QStringLiteral("removed: no name is left for it in ") + dir.path();
        }

        QStringList expected = fresh ? QStringList({"3 theirs"}) : QStringList();
        if (carried >= 0) {
            expected = before;
            if (fresh)
                expected.replace(2, QStringLiteral("3 theirs")); // not overwritten
            QCOMPARE(report.info.size(), 1);
            QVERIFY2(report.info.first().contains(QStringLiteral("%1 rows of t were carried over into the database %2")
                                                      .arg(carried)
                                                      .arg(path))
                         && report.info.first().contains(where),
                     qPrintable(report.info.first()));
            QCOMPARE(report.warnings.size(), kept > 0 ? 1 : 0);
            if (kept > 0)
                QVERIFY2(report.warnings.first().startsWith(QStringLiteral("%1 rows of t").arg(kept))
                             && report.warnings.first().contains(QLatin1String("were not carried over"))
                             && report.warnings.first().contains(where),
                         qPrintable(report.warnings.first()));
        } else {
            QCOMPARE(report.info, QStringList());
            QCOMPARE(report.warnings.size(), 1);
            QVERIFY2(report.warnings.first().contains(QLatin1String("The tasks queued in"))
                         && report.warnings.first().contains(QLatin1String("(t) are lost"))
                         && report.warnings.first().contains(where),
                     qPrintable(report.warnings.first()));
        }
        QCOMPARE(rowsOf(owner), expected);
        // the other manager's table: never carried
        QCOMPARE(rowsOf(owner, QStringLiteral("SELECT w FROM other")),
                 fresh ? QStringList({"the other manager's, after"}) : QStringList({"failed"}));
        // once: nothing waits, nothing more comes
        Platform::CarryOver::Report again;
        QVERIFY(carry.carry(owner, {QStringLiteral("t")}, &again));
        QCOMPARE(again.info + again.warnings, QStringList());
        QCOMPARE(rowsOf(owner), expected);
        if (move == QLatin1String("renamed"))
            QCOMPARE(StorageFaults::digestOf(moved), movedBefore);
        owner.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (move == QLatin1String("renamed") && damage.isEmpty())
        QCOMPARE(rowsOf(moved), before);
}

// Another process sets the file aside and makes a fresh one, in which a
// write transaction of its own has spilled to its journal, while this
// connection is still on the renamed file. It follows, and its owner
// carries its rows over: the file left is read through its descriptor, so
// SQLite never takes that journal for a hot one of the renamed file's (it
// would play it back there and delete it under the other's transaction),
// and the rows wait, stored only once the other's transaction has ended.
void SqliteGuardTest::carryLeavesTheJournalAtThePathAlone()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fenn.db"));
    const QString aside = path + QStringLiteral(".moved-by-the-other-manager");
    const QString journal = path + QStringLiteral("-journal");
    makeDatabase(path, 20);
    const QStringList before = rowsOf(path);
    {
        QSqlDatabase owner = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("journal-owner"));
        owner.setDatabaseName(path);
        owner.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=100"));
        QVERIFY(!SqliteGuard::open(owner).damaged);
        QCOMPARE(countRows(owner), 20);

        QVERIFY(QFile::rename(path, aside));
        QVERIFY(execOn(path, {QLatin1String(kOwnTable)}));
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("journal-other"));
        other.setDatabaseName(path);
        QVERIFY(other.open());
        QSqlQuery write(other);
        QVERIFY(write.exec(QStringLiteral("PRAGMA cache_size = 10")));
        QVERIFY(write.exec(QStringLiteral("BEGIN IMMEDIATE")));
        QVERIFY(write.exec(QStringLiteral("CREATE TABLE bulk (b BLOB)")));
        QVERIFY(write.exec(QStringLiteral("INSERT INTO bulk VALUES (randomblob(200000))")));
        QVERIFY(write.exec(QStringLiteral("INSERT INTO t VALUES (100, 'the other''s')")));
        const QByteArray journalBefore = StorageFaults::digestOf(journal);
        QVERIFY(!journalBefore.isEmpty());
        {
            QFile live(journal);
            QVERIFY(live.open(QIODevice::ReadOnly));
            QVERIFY(live.read(1) != QByteArray(1, '\0')); // marked: hot to a reader without the lock
        }
        const QByteArray asideBefore = StorageFaults::digestOf(aside);

        const SqliteGuard::Outcome outcome = SqliteGuard::follow(owner);
        QVERIFY(outcome.reopened);
        Platform::CarryOver carry;
        carry.add(outcome);
        Platform::CarryOver::Report report;
        // the fresh file is the other's until it commits: the rows wait
        QVERIFY(!carry.carry(owner, {QStringLiteral("t")}, &report));
        QVERIFY(carry.waiting());
        QVERIFY2(SqliteGuard::isBusy(carry.failure()), qPrintable(carry.failure().text()));
        QCOMPARE(report.warnings.size(), 1);
        QVERIFY2(report.warnings.first().contains(QLatin1String("could not be carried over yet"))
                     && report.warnings.first().contains(aside),
                 qPrintable(report.warnings.first()));
        QCOMPARE(StorageFaults::digestOf(journal), journalBefore);
        QCOMPARE(StorageFaults::digestOf(aside), asideBefore);

        // the other's transaction ends as it would have; then the rows go in
        QVERIFY(write.exec(QStringLiteral("COMMIT")));
        write.finish();
        report = Platform::CarryOver::Report();
        QVERIFY(carry.carry(owner, {QStringLiteral("t")}, &report));
        QCOMPARE(report.info.size(), 1);
        QCOMPARE(rowsOf(owner), before + QStringList({"100 the other's"}));
        QCOMPARE(rowsOf(owner, QStringLiteral("SELECT length(b) FROM bulk")), QStringList({"200000"}));
        QCOMPARE(StorageFaults::digestOf(aside), asideBefore);
        other.close();
        owner.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("journal-other"));
    QSqlDatabase::removeDatabase(QStringLiteral("journal-owner"));
    QCOMPARE(SqliteGuard::inspect(aside).health, SqliteGuard::Health::Sound);
    QCOMPARE(SqliteGuard::inspect(path).health, SqliteGuard::Health::Sound);
    QCOMPARE(rowsOf(aside), before);
}

namespace {

// A file by its device and inode (zeros: none).
struct FileKey
{
    dev_t device = 0;
    ino_t inode = 0;
};

FileKey keyOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}

// Its name in the folder now (by its inode, whatever the name); empty when it has none there.
QString nameOf(const QString &folder, const FileKey &file)
{
    const QDir entries(folder);
    for (const QString &entry : entries.entryList(QDir::Files | QDir::Hidden)) {
        const FileKey found = keyOf(entries.filePath(entry));
        if (found.device == file.device && found.inode == file.inode)
            return entries.filePath(entry);
    }
    return QString();
}

// The descriptors of the file that this process holds, by number.
QList<int> descriptorNumbersOf(const FileKey &file)
{
    QList<int> numbers;
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return {-1};
    while (const dirent *entry = ::readdir(folder)) {
        struct stat st {};
        const int number = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && number != ::dirfd(folder) && ::fstat(number, &st) == 0
            && st.st_dev == file.device && st.st_ino == file.inode)
            numbers << number;
    }
    ::closedir(folder);
    return numbers;
}

int descriptorsOf(const FileKey &file)
{
    const QList<int> numbers = descriptorNumbersOf(file);
    return numbers == QList<int>{-1} ? -1 : numbers.size();
}

// Exit codes of the other process (sqlitewriteprobe.cpp).
constexpr int kCommitted = 0;
constexpr int kLockedOut = 3;

// Another process writes rows into the file at once, without waiting for a lock.
int otherProcessWrites(const QString &path, int rows)
{
    QProcess probe;
    probe.start(QStringLiteral(SQLITE_WRITE_PROBE), {path, QString::number(rows)});
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit)
        return -1;
    if (probe.exitCode() != kCommitted && probe.exitCode() != kLockedOut)
        qWarning("the other process: %s", probe.readAllStandardError().constData());
    return probe.exitCode();
}

} // namespace

void SqliteGuardTest::keepsTheLocksOfItsOtherConnections_data()
{
    QTest::addColumn<QString>("action"); // of another connection of the process, while the holder writes
    QTest::newRow("a connection opened (the file inspected and made owner-only again first) and closed") << "open";
    QTest::newRow("recover on the sound file after a damage error, twice") << "recover sound";
    QTest::newRow("recover on a damaged file: set aside here") << "recover damaged";
    QTest::newRow("the owner sets the open file aside (a table gone)") << "set aside open";
    QTest::newRow("renamed by another process: follow, rows carried") << "follow";
    QTest::newRow("renamed and made afresh by another process: recover, rows carried") << "recover moved";
    QTest::newRow("renamed by another process: follow, the carry cannot store yet") << "carry fails";
}

// Closing any descriptor of a file drops every POSIX lock that the process
// holds on it, those of its SQLite connections among them. A connection of
// this process (the holder) is inside a write transaction while another
// connection of the process reaches a path of the guard that opens, inspects,
// leaves, sets aside or carries from the holder's file: another process stays
// locked out of that file (wherever it is now) until the holder commits; the
// holder's commit succeeds with its rows, and the other's rows come after
// them. Once no connection holds the file and it has left the path, the
// process keeps no descriptor of it, whichever of the two comes last.
void SqliteGuardTest::keepsTheLocksOfItsOtherConnections()
{
    QFETCH(QString, action);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fenn.db"));
    makeDatabase(path, 20);
    // another table with an index of its own, which a damage reaches; t stays readable and writable
    QVERIFY(execOn(path, {QStringLiteral("CREATE TABLE d (id INTEGER PRIMARY KEY, w TEXT)"),
                          QStringLiteral("CREATE INDEX d_w ON d(w)"),
                          QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
                                         "INSERT INTO d (w) SELECT hex(randomblob(40)) FROM n")}));
    const FileKey file = keyOf(path);
    const QString holderName = QStringLiteral("lock-holder");
    const QString otherName = QStringLiteral("lock-other");
    QString where;
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), holderName);
        holder.setDatabaseName(path);
        QVERIFY(!SqliteGuard::open(holder).damaged);
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), otherName);
        other.setDatabaseName(path);
        other.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=100"));
        QVERIFY(!SqliteGuard::open(other).damaged);
        QCOMPARE(countRows(other), 20);
        if (action == QLatin1String("recover damaged")) {
            // the root page of d's index filled with noise, while no
            // connection of the process holds a lock
            const int page = rowsOf(path, QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'd_w'"))
                                 .value(0).toInt();
            const int pageSize = rowsOf(path, QStringLiteral("PRAGMA page_size")).value(0).toInt();
            QVERIFY(page > 1 && pageSize > 0);
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.seek(qint64(page - 1) * pageSize));
            QCOMPARE(f.write(QByteArray(pageSize, '\x5a')), qint64(pageSize));
        }
        QSqlQuery write(holder);
        // its journal in memory: the file may leave the path under the
        // transaction, and a journal at the path is the fresh file's
        QVERIFY(write.exec(QStringLiteral("PRAGMA journal_mode = MEMORY")));
        QVERIFY(write.exec(QStringLiteral("BEGIN IMMEDIATE")));
        for (int i = 0; i < 5; ++i)
            QVERIFY(write.exec(QStringLiteral("INSERT INTO t (v) VALUES ('the holder''s')")));
        QCOMPARE(otherProcessWrites(path, 300), kLockedOut);

        if (action == QLatin1String("open")) {
            // made readable by others meanwhile: the open takes that off
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
            {
                QSqlDatabase third = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lock-third"));
                third.setDatabaseName(path);
                QVERIFY(!SqliteGuard::open(third).damaged);
                QCOMPARE(SqliteGuard::inspect(path).health, SqliteGuard::Health::Sound);
                QCOMPARE(countRows(third), 20);
                third.close();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("lock-third"));
            QCOMPARE(StorageFaults::modeOf(path), 0600);
        } else {
            SqliteGuard::Outcome outcome;
            if (action == QLatin1String("recover sound")) {
                // twice: the process keeps one descriptor of the file at most
                for (int i = 0; i < 2; ++i) {
                    outcome = SqliteGuard::recover(other, QSqlError(QStringLiteral("driver"),
                                                                    QStringLiteral("database disk image is malformed"),
                                                                    QSqlError::StatementError, QStringLiteral("11")));
                    QVERIFY(!outcome.left); // the file it had open is the one at the path
                }
            } else if (action == QLatin1String("recover damaged")) {
                QSqlQuery read(other);
                QVERIFY(!read.exec(QStringLiteral("SELECT count(*) FROM d INDEXED BY d_w WHERE w > ''")));
                const QSqlError failure = read.lastError();
                read.finish();
                QVERIFY2(SqliteGuard::isDamage(failure), qPrintable(failure.text()));
                outcome = SqliteGuard::recover(other, failure);
                QVERIFY(outcome.setAside);
            } else if (action == QLatin1String("set aside open")) {
                outcome = SqliteGuard::setAsideOpenFile(other, QStringLiteral("the table t is gone"));
                QVERIFY(outcome.setAside);
            } else {
                QVERIFY(QFile::rename(path, path + QStringLiteral(".moved-by-the-other-manager")));
                if (action != QLatin1String("carry fails"))
                    QVERIFY(execOn(path, {QLatin1String(kOwnTable)}));
                outcome = action == QLatin1String("recover moved")
                    ? SqliteGuard::recover(other, QSqlError(QStringLiteral("driver"),
                                                            QStringLiteral("attempt to write a readonly database"),
                                                            QSqlError::StatementError, QStringLiteral("1032")))
                    : SqliteGuard::follow(other);
                QVERIFY(outcome.reopened);
                QVERIFY(outcome.left);
            }
            // the owner carries its rows over from what it left (or cannot
            // yet), then drops it
            Platform::CarryOver carry;
            carry.add(outcome);
            outcome = SqliteGuard::Outcome();
            Platform::CarryOver::Report report;
            QCOMPARE(carry.carry(other, {QStringLiteral("t")}, &report), action != QLatin1String("carry fails"));
        }

        where = nameOf(dir.path(), file);
        QVERIFY(!where.isEmpty());
        // still locked out, wherever the file is now, until the holder commits
        QCOMPARE(otherProcessWrites(where, 300), kLockedOut);
        QVERIFY2(write.exec(QStringLiteral("COMMIT")), qPrintable(write.lastError().text()));
        write.finish();
        QCOMPARE(rowsOf(where, QStringLiteral("SELECT count(*) FROM t WHERE v = 'the holder''s'")), QStringList{"5"});
        QCOMPARE(otherProcessWrites(where, 300), kCommitted);
        QCOMPARE(rowsOf(where, QStringLiteral("SELECT v, count(*) FROM t WHERE v LIKE 'the %' GROUP BY v ORDER BY v")),
                 QStringList({"the holder's", "the other process's"}));
        QCOMPARE(rowsOf(where, QStringLiteral("SELECT count(*) FROM t")), QStringList{"325"});

        // the connections end, the holder without a look at the file again
        holder.close();
        other.close();
    }
    QSqlDatabase::removeDatabase(holderName);
    QSqlDatabase::removeDatabase(otherName);
    if (where == path) {
        // at the path, one descriptor at most, until another process removes it
        QVERIFY2(descriptorsOf(file) <= 1, qPrintable(QString::number(descriptorsOf(file))));
        QVERIFY(QFile::remove(path));
    }
    // Nothing of the file is kept once no connection holds it and it has
    // left the path, whichever comes last, with no other call of the guard.
    QTRY_COMPARE_WITH_TIMEOUT(descriptorsOf(file), 0, 10000);
}

// The process's pool of descriptors takes a copy of a file through one of
// the process's descriptors; another thread may meanwhile turn that number
// to another file (here, over and over, with dup2), and the copy is then of
// that file. It is kept while that file has its name (a connection could
// open it there and lock it; closing the copy would drop that lock), and
// closed once the file has left its name and no other descriptor of the
// process refers to it.
void SqliteGuardTest::aCopyOfAnotherFileGoesOnceItLeavesItsName()
{
    QTemporaryDir dir;
    const QString otherPath = dir.filePath(QStringLiteral("other.db"));
    makeDatabase(otherPath, 1);
    const FileKey other = keyOf(otherPath);
    const int otherDescriptor = ::open(QFile::encodeName(otherPath).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(otherDescriptor >= 0);
    // turned between the two files; lower than the left files' own, so that
    // the pool meets it first
    const int turned = ::fcntl(otherDescriptor, F_DUPFD_CLOEXEC, 0);
    QVERIFY(turned >= 0);
    std::atomic<int> leftDescriptor{-1};
    std::atomic<bool> turning{true};
    std::atomic<int> rounds{0};
    std::thread turner([&] {
        while (turning) {
            const int left = leftDescriptor;
            if (left >= 0)
                ::dup2(left, turned);
            ::dup2(otherDescriptor, turned);
            ++rounds;
        }
    });
    const auto stopTurning = [&] {
        turning = false;
        if (turner.joinable())
            turner.join();
    };
    // stopped too when a check ends the test early
    struct AtExit
    {
        std::function<void()> run;
        ~AtExit() { run(); }
    } const stopped{stopTurning};
    // the pool looks at what it keeps, as at every file taken or given back
    const auto lookAgain = [&dir] {
        Platform::LeftFile none(dir.filePath(QStringLiteral("none.db")), Platform::LeftFile::Why::Moved);
        none.keep(0, 0);
    };
    // copies of the other file besides the test's two
    const auto copies = [&] {
        QList<int> numbers = descriptorNumbersOf(other);
        numbers.removeAll(otherDescriptor);
        numbers.removeAll(turned);
        return numbers.size();
    };
    int attempts = 0;
    for (; attempts < 20000 && copies() == 0; ++attempts) {
        // a file a connection left, held by a descriptor of the process
        const QString leftPath = dir.filePath(QStringLiteral("left-%1.db").arg(attempts));
        const int descriptor = ::open(QFile::encodeName(leftPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(descriptor > turned);
        const FileKey left = keyOf(leftPath);
        leftDescriptor = descriptor;
        {
            Platform::LeftFile kept(leftPath, Platform::LeftFile::Why::Moved);
            kept.keep(left.device, left.inode);
            leftDescriptor = -1;
            // the number turned to the other file for good
            for (const int from = rounds; rounds < from + 2;)
                std::this_thread::yield();
            QVERIFY(kept.descriptor >= 0);
        }
        // it leaves its path; then its copy goes with the last descriptor
        QVERIFY(QFile::remove(leftPath));
        ::close(descriptor);
        lookAgain();
        QCOMPARE(descriptorsOf(left), 0);
    }
    stopTurning();
    ::close(turned);
    ::close(otherDescriptor);
    QVERIFY2(copies() == 1, qPrintable(QStringLiteral("%1 copies after %2 attempts").arg(copies()).arg(attempts)));

    // kept while the file has its name; gone once it has left it
    lookAgain();
    QCOMPARE(descriptorsOf(other), 1);
    QVERIFY(QFile::rename(otherPath, otherPath + QStringLiteral(".moved")));
    lookAgain();
    QCOMPARE(descriptorsOf(other), 0);
}

QTEST_MAIN(SqliteGuardTest)
#include "sqliteguardtest.moc"
