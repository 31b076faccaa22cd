#include "sqliteguard.h"

#include <QAtomicInt>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

// Companion files SQLite keeps beside a database.
const char *const kCompanions[] = {"-journal", "-wal", "-shm"};

// Findings of the integrity check that go into the log line.
constexpr int kReportedFindings = 3;

QByteArray local(const QString &path)
{
    return QFile::encodeName(path);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

int fullCode(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? code : -1;
}

int primaryCode(const QSqlError &error)
{
    const int code = fullCode(error);
    return code >= 0 ? (code & 0xff) : -1;
}

// Opens the connection; its errors then carry SQLite's extended codes
// (READONLY_DBMOVED among them) where the driver reports only the primary.
bool openWithExtendedCodes(QSqlDatabase &connection)
{
    if (!connection.open())
        return false;
    if (sqlite3 *handle = SqliteGuard::handleOf(connection))
        sqlite3_extended_result_codes(handle, 1);
    return true;
}

// The connection moves to the file now at the path (made when there is
// none, owner-only): another process renamed the one it opened (set it
// aside as damaged) and perhaps made a fresh one. What that file holds is
// checked as any file is, at the next write.
void reopenOnTheFileAtThePath(QSqlDatabase &connection, SqliteGuard::Outcome &out)
{
    connection.close();
    out.detail = QStringLiteral("the file at the path is no longer the one opened");
    SqliteGuard::makeOwnerOnly(out.path, &out.accessProblem);
    out.reopened = openWithExtendedCodes(connection);
    if (!out.reopened)
        out.problem = connection.lastError().text();
}

bool exists(const QString &path)
{
    struct stat st {};
    return ::lstat(local(path).constData(), &st) == 0;
}

SqliteGuard::Health healthOf(const QSqlError &error)
{
    if (SqliteGuard::isBusy(error))
        return SqliteGuard::Health::Busy;
    if (SqliteGuard::isDamage(error))
        return SqliteGuard::Health::Damaged;
    return SqliteGuard::Health::Unusable;
}

SqliteGuard::WriteHook &writeHook()
{
    static SqliteGuard::WriteHook hook;
    return hook;
}

QString connectionName()
{
    static QAtomicInt counter;
    return QStringLiteral("sqliteguard-inspection-%1").arg(counter.fetchAndAddRelaxed(1));
}

} // namespace

QString SqliteGuard::Outcome::logLine() const
{
    if (setAside)
        return QStringLiteral("The database %1 is damaged (%2): it was set aside as %3 and a fresh one was made.")
            .arg(path, detail, damagedPath);
    if (damaged)
        return QStringLiteral("The database %1 is damaged (%2) and could not be set aside: %3")
            .arg(path, detail, problem);
    if (setAsideElsewhere)
        return QStringLiteral("The database %1 is damaged (%2) and was set aside elsewhere: "
                              "the file now at its path is used.")
            .arg(path, detail);
    if (reopened)
        return QStringLiteral("The database %1 was replaced while it was open (%2): it was opened again.")
            .arg(path, detail);
    if (!problem.isEmpty())
        return QStringLiteral("The database %1 was replaced while it was open (%2) and could not be opened again: %3")
            .arg(path, detail, problem);
    return QString();
}

bool SqliteGuard::isBusy(const QSqlError &error)
{
    const int code = primaryCode(error);
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

bool SqliteGuard::mayPass(const QSqlError &error)
{
    return isBusy(error) || primaryCode(error) == SQLITE_IOERR || isFileChanged(error);
}

QSqlError SqliteGuard::fileChanged(const QString &detail)
{
    return QSqlError(QString(), detail, QSqlError::StatementError, QStringLiteral("fileChanged"));
}

bool SqliteGuard::isFileChanged(const QSqlError &error)
{
    return error.nativeErrorCode() == QLatin1String("fileChanged");
}

bool SqliteGuard::isDamage(const QSqlError &error)
{
    const int code = primaryCode(error);
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool SqliteGuard::isMoved(const QSqlError &error)
{
    return fullCode(error) == SQLITE_READONLY_DBMOVED;
}

bool SqliteGuard::hasMoved(const QSqlDatabase &connection)
{
    sqlite3 *handle = handleOf(connection);
    if (!handle)
        return false;
    int moved = 0;
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
        return false;
    return moved != 0;
}

bool SqliteGuard::mayRecover(const QSqlDatabase &connection, const QSqlError &failure)
{
    return isDamage(failure) || isMoved(failure) || hasMoved(connection);
}

sqlite3 *SqliteGuard::handleOf(const QSqlDatabase &connection)
{
    if (!connection.isOpen() || !connection.driver())
        return nullptr;
    const QVariant handle = connection.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

QSqlError SqliteGuard::lastError(const QSqlDatabase &connection)
{
    sqlite3 *handle = handleOf(connection);
    if (!handle)
        return connection.lastError();
    const int code = sqlite3_extended_errcode(handle);
    if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE)
        return QSqlError();
    return QSqlError(QString(), QString::fromUtf8(sqlite3_errmsg(handle)), QSqlError::StatementError,
                     QString::number(code));
}

QSqlError SqliteGuard::writeError(const QSqlDatabase &connection)
{
    const QSqlError latest = lastError(connection);
    if (latest.isValid())
        return latest;
    if (hasMoved(connection))
        return QSqlError(QString(),
                         QString::fromUtf8(sqlite3_errstr(SQLITE_READONLY_DBMOVED))
                             + QStringLiteral(": the file was renamed or replaced while it was open"),
                         QSqlError::StatementError, QString::number(SQLITE_READONLY_DBMOVED));
    return QSqlError(QString(), QStringLiteral("the write failed and SQLite gave no reason"),
                     QSqlError::StatementError);
}

SqliteGuard::Table SqliteGuard::findTable(const QSqlDatabase &connection, const QString &table)
{
    if (!connection.isOpen())
        return Table::Unreadable;
    QSqlQuery query(connection);
    query.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
    query.addBindValue(table);
    if (!query.exec())
        return Table::Unreadable;
    const bool present = query.next();
    query.finish();
    return present ? Table::Present : Table::Missing;
}

SqliteGuard::Inspection SqliteGuard::inspect(const QString &path, int busyTimeoutMs)
{
    Inspection result;
    struct stat st {};
    if (::lstat(local(path).constData(), &st) != 0) {
        if (errno != ENOENT) {
            result.health = Health::Unusable;
            result.detail = systemError(errno);
        }
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.health = Health::Unusable;
        result.detail = QStringLiteral("not a plain file");
        return result;
    }
    result.device = st.st_dev;
    result.inode = st.st_ino;
    if (st.st_size == 0)
        return result; // an empty file is an empty database

    const QString name = connectionName();
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
        database.setDatabaseName(path);
        if (!database.open()) {
            result.health = healthOf(database.lastError());
            result.detail = database.lastError().text();
        } else {
            QSqlQuery check(database);
            if (!check.exec(QStringLiteral("PRAGMA integrity_check(%1)").arg(kReportedFindings))) {
                result.health = healthOf(check.lastError());
                result.detail = check.lastError().databaseText();
            } else {
                QStringList findings;
                while (check.next())
                    findings << check.value(0).toString();
                if (findings != QStringList{QStringLiteral("ok")}) {
                    result.health = Health::Damaged;
                    result.detail = QStringLiteral("integrity check: ") + findings.join(QStringLiteral("; "));
                }
            }
            check.finish();
        }
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

bool SqliteGuard::makeOwnerOnly(const QString &path, QString *problem)
{
    const QByteArray file = local(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st {};
        if (::lstat(file.constData(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                if (problem)
                    *problem = QStringLiteral("not a plain file");
                return false;
            }
            if ((st.st_mode & 07777) == 0600)
                return true;
            if (::chmod(file.constData(), 0600) != 0) {
                if (problem)
                    *problem = systemError(errno);
                return false;
            }
            return true;
        }
        if (errno != ENOENT) {
            if (problem)
                *problem = systemError(errno);
            return false;
        }
        // Made here, owner-only from its first moment; SQLite opens it as
        // an empty database.
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != EEXIST) {
            if (problem)
                *problem = systemError(errno);
            return false;
        }
        // made by someone else just now: check that one
    }
    if (problem)
        *problem = QStringLiteral("the file keeps changing");
    return false;
}

SqliteGuard::Outcome SqliteGuard::setAside(const QString &path, const QDateTime &when, dev_t device, ino_t inode)
{
    Outcome out;
    out.path = path;
    out.damaged = true;
    // Another process set the damaged file aside first (and may have made
    // a fresh one): nothing is moved here.
    auto elsewhere = [&out] {
        out.damaged = false;
        out.setAsideElsewhere = true;
        return out;
    };
    struct stat st {};
    if (::lstat(local(path).constData(), &st) != 0) {
        if (errno == ENOENT)
            return elsewhere();
        out.problem = systemError(errno);
        return out;
    }
    if ((device != 0 || inode != 0) && (st.st_dev != device || st.st_ino != inode))
        return elsewhere();

    const QString base = path + QStringLiteral(".damaged-") + when.toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString target = base;
    auto taken = [](const QString &candidate) {
        if (exists(candidate))
            return true;
        for (const char *companion : kCompanions) {
            if (exists(candidate + QLatin1String(companion)))
                return true;
        }
        return false;
    };
    for (int n = 2; taken(target); ++n)
        target = base + QLatin1Char('-') + QString::number(n);

    if (::rename(local(path).constData(), local(target).constData()) != 0) {
        if (errno == ENOENT)
            return elsewhere();
        out.problem = systemError(errno);
        return out;
    }
    ::chmod(local(target).constData(), 0600);
    for (const char *companion : kCompanions) {
        const QByteArray from = local(path + QLatin1String(companion));
        if (!exists(path + QLatin1String(companion)))
            continue;
        const QByteArray to = local(target + QLatin1String(companion));
        if (::rename(from.constData(), to.constData()) == 0)
            ::chmod(to.constData(), 0600);
        else
            ::unlink(from.constData()); // never left beside the fresh file
    }
    out.setAside = true;
    out.damagedPath = target;
    makeOwnerOnly(path, &out.accessProblem);
    return out;
}

SqliteGuard::Outcome SqliteGuard::open(QSqlDatabase &connection)
{
    const QString path = connection.databaseName();
    Outcome out;
    out.path = path;
    const Inspection found = inspect(path);
    if (found.health == Health::Damaged) {
        out = setAside(path, QDateTime::currentDateTime(), found.device, found.inode);
        out.detail = found.detail;
    }
    makeOwnerOnly(path, &out.accessProblem);
    openWithExtendedCodes(connection);
    return out;
}

SqliteGuard::Outcome SqliteGuard::follow(QSqlDatabase &connection)
{
    Outcome out;
    out.path = connection.databaseName();
    sqlite3 *handle = handleOf(connection);
    if (!handle || !hasMoved(connection))
        return out;
    // Inside a transaction, or with a statement still reading, the old
    // file is kept until they end: closing would cut them off.
    if (!sqlite3_get_autocommit(handle))
        return out;
    for (sqlite3_stmt *statement = sqlite3_next_stmt(handle, nullptr); statement;
         statement = sqlite3_next_stmt(handle, statement)) {
        if (sqlite3_stmt_busy(statement))
            return out;
    }
    reopenOnTheFileAtThePath(connection, out);
    return out;
}

SqliteGuard::Outcome SqliteGuard::recover(QSqlDatabase &connection, const QSqlError &failure)
{
    const QString path = connection.databaseName();
    Outcome out;
    out.path = path;
    if (isBusy(failure))
        return out; // waited out the busy time-out: left as it is
    if (isMoved(failure) || hasMoved(connection)) {
        // this connection still writes to the renamed file
        reopenOnTheFileAtThePath(connection, out);
        return out;
    }
    const Inspection found = inspect(path);
    if (found.health == Health::Damaged) {
        connection.close();
        out = setAside(path, QDateTime::currentDateTime(), found.device, found.inode);
        out.detail = found.detail;
        makeOwnerOnly(path, &out.accessProblem);
        out.reopened = openWithExtendedCodes(connection);
        return out;
    }
    if (found.health == Health::Sound && isDamage(failure)) {
        // This connection still reads a damaged file that another process
        // has set aside meanwhile: it moves to the file now at the path.
        connection.close();
        out.detail = failure.databaseText();
        out.reopened = openWithExtendedCodes(connection);
    }
    return out;
}

SqliteGuard::Outcome SqliteGuard::setAsideOpenFile(QSqlDatabase &connection, const QString &detail)
{
    const QString path = connection.databaseName();
    Outcome out;
    out.path = path;
    struct stat st {};
    if (hasMoved(connection) || ::lstat(local(path).constData(), &st) != 0) {
        // moved away (or gone) meanwhile: the file now at the path is used
        reopenOnTheFileAtThePath(connection, out);
        return out;
    }
    connection.close();
    out = setAside(path, QDateTime::currentDateTime(), st.st_dev, st.st_ino);
    out.detail = detail;
    makeOwnerOnly(path, &out.accessProblem);
    out.reopened = openWithExtendedCodes(connection);
    if (!out.reopened && out.problem.isEmpty())
        out.problem = connection.lastError().text();
    return out;
}

void SqliteGuard::setWriteHook(const WriteHook &hook)
{
    writeHook() = hook;
}

void SqliteGuard::beforeWrite(const QSqlDatabase &connection)
{
    if (const WriteHook &hook = writeHook())
        hook(connection);
}

} // namespace Platform
