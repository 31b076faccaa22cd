#include "sqliteguard.h"

#include "carryover.h"

#include <QAtomicInt>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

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

// The file each open connection opened (its device and inode), by its
// SQLite handle: what it leaves, when it reaches another file, is found by
// them among this process's descriptors. Taken when the guard opens a
// connection, and checked before each read or transaction (follow()), so a
// connection opened elsewhere (a model layer's copy for another thread) is
// known from its first read on.
struct FileId
{
    dev_t device = 0;
    ino_t inode = 0;
};

QMutex &openedLock()
{
    static QMutex lock;
    return lock;
}

QHash<const sqlite3 *, FileId> &openedFiles()
{
    static QHash<const sqlite3 *, FileId> files;
    return files;
}

bool openedFile(const sqlite3 *handle, FileId *id)
{
    const QMutexLocker locker(&openedLock());
    const auto found = openedFiles().constFind(handle);
    if (found == openedFiles().constEnd())
        return false;
    *id = found.value();
    return true;
}

void forgetOpened(const sqlite3 *handle)
{
    const QMutexLocker locker(&openedLock());
    openedFiles().remove(handle);
}

// The file at the path, when SQLite finds there the one the connection
// opened both before and after it is looked at (so it did not move in
// between).
void rememberOpened(const QSqlDatabase &connection, const struct stat *known = nullptr)
{
    const sqlite3 *handle = SqliteGuard::handleOf(connection);
    if (!handle || SqliteGuard::hasMoved(connection))
        return;
    struct stat st {};
    if (known)
        st = *known;
    else if (::stat(local(connection.databaseName()).constData(), &st) != 0)
        return;
    if (SqliteGuard::hasMoved(connection))
        return;
    const QMutexLocker locker(&openedLock());
    openedFiles().insert(handle, FileId{st.st_dev, st.st_ino});
}

// Opens the connection; its errors then carry SQLite's extended codes
// (READONLY_DBMOVED among them) where the driver reports only the primary.
bool openWithExtendedCodes(QSqlDatabase &connection)
{
    if (!connection.open())
        return false;
    if (sqlite3 *handle = SqliteGuard::handleOf(connection))
        sqlite3_extended_result_codes(handle, 1);
    rememberOpened(connection);
    return true;
}

// The one path by which a connection leaves the file it has open for
// another one (it follows a file moved away, or sets a damaged one aside):
// a descriptor of the file it opened is kept, before the connection closes
// it, for its owner to carry its rows over from (CarryOver). Nothing is
// read through the connection itself: it would look at the journal at the
// path, which belongs to the file now there.
std::shared_ptr<LeftFile> leaveTheOpenFile(QSqlDatabase &connection, LeftFile::Why why)
{
    auto left = std::make_shared<LeftFile>(connection.databaseName(), why);
    const sqlite3 *handle = SqliteGuard::handleOf(connection);
    FileId id;
    if (handle && openedFile(handle, &id))
        left->keep(id.device, id.inode);
    if (handle)
        forgetOpened(handle);
    connection.close();
    return left;
}

// The connection was opened again: when it is on the very file it left
// (nothing had moved after all), nothing was left.
void keepWhatWasLeft(const QSqlDatabase &connection, const std::shared_ptr<LeftFile> &left,
                     SqliteGuard::Outcome &out)
{
    FileId now;
    const sqlite3 *handle = SqliteGuard::handleOf(connection);
    if (left->known && handle && openedFile(handle, &now) && now.device == left->device && now.inode == left->inode)
        return;
    out.left = left;
}

// The connection moves to the file now at the path (made when there is
// none, owner-only): another process renamed the one it opened (set it
// aside as damaged) and perhaps made a fresh one. What that file holds is
// checked as any file is, at the next write.
void reopenOnTheFileAtThePath(QSqlDatabase &connection, SqliteGuard::Outcome &out)
{
    const std::shared_ptr<LeftFile> left = leaveTheOpenFile(connection, LeftFile::Why::Moved);
    out.detail = QStringLiteral("the file at the path is no longer the one opened");
    SqliteGuard::makeOwnerOnly(out.path, &out.accessProblem);
    out.reopened = openWithExtendedCodes(connection);
    if (!out.reopened)
        out.problem = connection.lastError().text();
    keepWhatWasLeft(connection, left, out);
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
        // Made here, owner-only from its first moment, and never opened:
        // closing a descriptor of it would drop the locks of a connection of
        // the process that opened it meanwhile. SQLite opens it as an empty
        // database. Like O_CREAT | O_EXCL, it follows no link.
        if (::mknod(file.constData(), S_IFREG | 0600, 0) == 0)
            return true;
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
    if (!handle)
        return out;
    if (!hasMoved(connection)) {
        // the file it opened is known (or known again, should the handle
        // be another connection's than the one remembered under it)
        FileId id;
        struct stat st {};
        if (::stat(local(out.path).constData(), &st) == 0
            && (!openedFile(handle, &id) || id.device != st.st_dev || id.inode != st.st_ino))
            rememberOpened(connection, &st);
        return out;
    }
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
        const std::shared_ptr<LeftFile> left = leaveTheOpenFile(connection, LeftFile::Why::Damaged);
        out = setAside(path, QDateTime::currentDateTime(), found.device, found.inode);
        out.detail = found.detail;
        left->detail = found.detail;
        left->setAsideAs = out.damagedPath;
        makeOwnerOnly(path, &out.accessProblem);
        out.reopened = openWithExtendedCodes(connection);
        keepWhatWasLeft(connection, left, out);
        return out;
    }
    if (found.health == Health::Sound && isDamage(failure)) {
        // This connection still reads a damaged file that another process
        // has set aside meanwhile: it moves to the file now at the path.
        const std::shared_ptr<LeftFile> left = leaveTheOpenFile(connection, LeftFile::Why::Damaged);
        out.detail = failure.databaseText();
        left->detail = out.detail;
        out.reopened = openWithExtendedCodes(connection);
        keepWhatWasLeft(connection, left, out);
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
    const std::shared_ptr<LeftFile> left = leaveTheOpenFile(connection, LeftFile::Why::Damaged);
    out = setAside(path, QDateTime::currentDateTime(), st.st_dev, st.st_ino);
    out.detail = detail;
    left->detail = detail;
    left->setAsideAs = out.damagedPath;
    makeOwnerOnly(path, &out.accessProblem);
    out.reopened = openWithExtendedCodes(connection);
    if (!out.reopened && out.problem.isEmpty())
        out.problem = connection.lastError().text();
    keepWhatWasLeft(connection, left, out);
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
