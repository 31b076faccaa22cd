#include "carryover.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDatabase>

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

// A read-only SQLite file layer over a descriptor this process holds. The
// name SQLite is given is the descriptor's number; the layer never opens a
// path: no journal or write-ahead log exists for it, it takes no lock, and
// the file never changes. The default layer would open "/proc/self/fd/N",
// resolve the link to the file's name (none when it was removed), and look
// for a hot journal beside that name.
const char kVfsName[] = "agent-left-file";
const char kNamePrefix[] = "left-file-";

struct LeftHandle
{
    sqlite3_file base;
    int descriptor;
};

int descriptorOf(sqlite3_file *file)
{
    return reinterpret_cast<LeftHandle *>(file)->descriptor;
}

int leftClose(sqlite3_file *)
{
    return SQLITE_OK; // the descriptor is the LeftFile's
}

int leftRead(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    char *out = static_cast<char *>(buffer);
    int got = 0;
    while (got < amount) {
        const ssize_t n = ::pread(descriptorOf(file), out + got, size_t(amount - got), off_t(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return SQLITE_IOERR_READ;
        }
        if (n == 0)
            break;
        got += int(n);
    }
    if (got < amount) {
        std::memset(out + got, 0, size_t(amount - got));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int leftWrite(sqlite3_file *, const void *, int, sqlite3_int64)
{
    return SQLITE_READONLY;
}

int leftTruncate(sqlite3_file *, sqlite3_int64)
{
    return SQLITE_READONLY;
}

int leftSync(sqlite3_file *, int)
{
    return SQLITE_OK;
}

int leftFileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    struct stat st {};
    if (::fstat(descriptorOf(file), &st) != 0)
        return SQLITE_IOERR_FSTAT;
    *size = st.st_size;
    return SQLITE_OK;
}

int leftLock(sqlite3_file *, int)
{
    return SQLITE_OK;
}

int leftCheckReservedLock(sqlite3_file *, int *reserved)
{
    *reserved = 0;
    return SQLITE_OK;
}

int leftFileControl(sqlite3_file *, int, void *)
{
    return SQLITE_NOTFOUND;
}

int leftSectorSize(sqlite3_file *)
{
    return 4096;
}

int leftDeviceCharacteristics(sqlite3_file *)
{
    return SQLITE_IOCAP_IMMUTABLE;
}

const sqlite3_io_methods kLeftMethods = {
    1, leftClose, leftRead, leftWrite, leftTruncate, leftSync, leftFileSize, leftLock, leftLock,
    leftCheckReservedLock, leftFileControl, leftSectorSize, leftDeviceCharacteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

sqlite3_vfs *baseVfs(sqlite3_vfs *vfs)
{
    return static_cast<sqlite3_vfs *>(vfs->pAppData);
}

int leftOpen(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    file->pMethods = nullptr;
    const size_t prefix = sizeof(kNamePrefix) - 1;
    if (!name || !(flags & SQLITE_OPEN_MAIN_DB) || std::strncmp(name, kNamePrefix, prefix) != 0)
        return SQLITE_CANTOPEN; // no journal, no temporary file
    char *end = nullptr;
    const long descriptor = std::strtol(name + prefix, &end, 10);
    if (end == name + prefix || *end != '\0' || descriptor < 0 || descriptor > INT_MAX)
        return SQLITE_CANTOPEN;
    reinterpret_cast<LeftHandle *>(file)->descriptor = int(descriptor);
    file->pMethods = &kLeftMethods;
    if (outFlags)
        *outFlags = SQLITE_OPEN_READONLY;
    return SQLITE_OK;
}

int leftDelete(sqlite3_vfs *, const char *, int)
{
    return SQLITE_IOERR_DELETE;
}

int leftAccess(sqlite3_vfs *, const char *, int, int *found)
{
    *found = 0; // neither a journal nor a write-ahead log
    return SQLITE_OK;
}

int leftFullPathname(sqlite3_vfs *, const char *name, int size, char *out)
{
    sqlite3_snprintf(size, out, "%s", name); // as it is: no link resolved
    return SQLITE_OK;
}

int leftRandomness(sqlite3_vfs *vfs, int size, char *out)
{
    return baseVfs(vfs)->xRandomness(baseVfs(vfs), size, out);
}

int leftSleep(sqlite3_vfs *vfs, int microseconds)
{
    return baseVfs(vfs)->xSleep(baseVfs(vfs), microseconds);
}

int leftCurrentTime(sqlite3_vfs *vfs, double *now)
{
    return baseVfs(vfs)->xCurrentTime(baseVfs(vfs), now);
}

int leftGetLastError(sqlite3_vfs *, int, char *)
{
    return 0;
}

const char *leftVfs()
{
    static sqlite3_vfs vfs;
    static std::once_flag registered;
    std::call_once(registered, [] {
        vfs.iVersion = 1;
        vfs.szOsFile = int(sizeof(LeftHandle));
        vfs.mxPathname = 64;
        vfs.zName = kVfsName;
        vfs.pAppData = sqlite3_vfs_find(nullptr);
        vfs.xOpen = leftOpen;
        vfs.xDelete = leftDelete;
        vfs.xAccess = leftAccess;
        vfs.xFullPathname = leftFullPathname;
        vfs.xRandomness = leftRandomness;
        vfs.xSleep = leftSleep;
        vfs.xCurrentTime = leftCurrentTime;
        vfs.xGetLastError = leftGetLastError;
        sqlite3_vfs_register(&vfs, 0);
    });
    return kVfsName;
}

// The descriptors this process keeps of the files its connections left, one
// per file (device and inode), shared by every LeftFile of that file.
// Closing any descriptor of a file drops every POSIX lock that the process
// holds on it, those of its SQLite connections among them (SQLite's own
// layer keeps a closed connection's descriptor open while another connection
// of the process holds a lock, for that reason). So a kept descriptor is
// closed only once no connection of the process can hold a lock on its file:
// no LeftFile uses it; no descriptor of the process outside this pool refers
// to the file (a connection that holds a lock has one); and none can be
// opened anew, since the file is no longer at its path (the database's, or
// the name it had when a race gave a descriptor of another file; the guard
// never moves a file back), or has no name at all. Once that holds, it holds
// for good: no lock can be taken between the look and the close.
// Until then the descriptor is kept, and looked at again whenever one is
// taken or given back, and whenever its file changes in a way that may end
// the wait: a thread of the pool waits for the system's word (inotify) that
// the file was renamed (IN_MOVE_SELF), lost a name (IN_ATTRIB: its link
// count), or that a descriptor of it was closed (IN_CLOSE_*: a connection of
// the process ended). Each kept descriptor is an open of its own of the file,
// so that closing the descriptor it was copied from is seen too. A file left
// at the path (found sound after all) keeps its one meanwhile.
class KeptDescriptors
{
public:
    static KeptDescriptors &instance()
    {
        static KeptDescriptors *const kept = new KeptDescriptors; // outlives every LeftFile
        return *kept;
    }

    // A descriptor of the file of that device and inode: the one kept, or a
    // copy (closed on exec) of one of this process's own; -1 when the
    // process has none.
    int take(const QString &path, dev_t device, ino_t inode)
    {
        const QMutexLocker locker(&m_lock);
        int descriptor = -1;
        for (Kept &kept : m_kept) {
            if (kept.device == device && kept.inode == inode) {
                kept.path = QFile::encodeName(path);
                ++kept.users;
                descriptor = kept.descriptor;
                break;
            }
        }
        if (descriptor < 0)
            descriptor = copyOf(QFile::encodeName(path), device, inode);
        closeWhatMayClose();
        return descriptor;
    }

    void giveBack(int descriptor)
    {
        const QMutexLocker locker(&m_lock);
        for (Kept &kept : m_kept) {
            if (kept.descriptor == descriptor) {
                --kept.users;
                break;
            }
        }
        closeWhatMayClose();
    }

private:
    struct Kept
    {
        dev_t device;
        ino_t inode;
        int descriptor;
        int users;       // LeftFiles
        QByteArray path; // where a connection may open it anew; empty: it has no name
        int watch;       // its inotify watch; -1: none
    };

    static QByteArray linkOf(int descriptor)
    {
        return "/proc/self/fd/" + QByteArray::number(descriptor);
    }

    template<typename Found>
    static bool eachDescriptor(const Found &found)
    {
        DIR *folder = ::opendir("/proc/self/fd");
        if (!folder)
            return false;
        const int own = ::dirfd(folder);
        while (const dirent *entry = ::readdir(folder)) {
            char *end = nullptr;
            const long number = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || number == own || number < 0 || number > INT_MAX)
                continue;
            struct stat st {};
            if (::fstat(int(number), &st) == 0 && S_ISREG(st.st_mode) && found(int(number), st))
                break;
        }
        ::closedir(folder);
        return true;
    }

    int copyOf(const QByteArray &path, dev_t device, ino_t inode)
    {
        int descriptor = -1;
        eachDescriptor([&](int number, const struct stat &st) {
            if (st.st_dev != device || st.st_ino != inode)
                return false;
            // an open of its own (read-only, whatever the file's name now);
            // a duplicate where the file does not let itself be read
            int copy = -1;
            while ((copy = ::open(linkOf(number).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) < 0
                   && errno == EINTR) {
            }
            if (copy < 0)
                copy = ::fcntl(number, F_DUPFD_CLOEXEC, 0);
            if (copy < 0)
                return false;
            // Another thread may have closed that number and opened another
            // file under it: that copy is kept too (closing it could drop a
            // lock on that file), by what it is and the name it has. What
            // is not a plain file (a socket, a pipe) is no connection's
            // file: it goes.
            struct stat now {};
            const bool known = ::fstat(copy, &now) == 0;
            if (known && now.st_dev == device && now.st_ino == inode) {
                keep(Kept{device, inode, copy, 1, path, -1});
                descriptor = copy;
                return true;
            }
            if (known && !S_ISREG(now.st_mode))
                ::close(copy);
            else
                keep(Kept{now.st_dev, now.st_ino, copy, 0, nameOf(copy), -1});
            return false;
        });
        return descriptor;
    }

    // The name the file has now; none when it has none.
    static QByteArray nameOf(int descriptor)
    {
        char name[PATH_MAX + 1];
        const ssize_t length = ::readlink(linkOf(descriptor).constData(), name, PATH_MAX);
        if (length <= 0 || name[0] != '/')
            return QByteArray();
        const QByteArray found(name, int(length));
        return found.endsWith(" (deleted)") ? QByteArray() : found;
    }

    void keep(Kept kept)
    {
        if (m_events < 0 && (m_events = ::inotify_init1(IN_CLOEXEC)) >= 0)
            std::thread([this] { waitForChanges(); }).detach();
        if (m_events >= 0)
            kept.watch = ::inotify_add_watch(m_events, linkOf(kept.descriptor).constData(),
                                             IN_MOVE_SELF | IN_ATTRIB | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
        m_kept.append(kept);
    }

    void waitForChanges()
    {
        alignas(struct inotify_event) char events[4096];
        for (;;) {
            const ssize_t got = ::read(m_events, events, sizeof events);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;
            const QMutexLocker locker(&m_lock);
            closeWhatMayClose();
        }
    }

    bool mayClose(const Kept &kept) const
    {
        if (kept.users > 0)
            return false;
        struct stat st {};
        if (kept.path.isEmpty()) {
            if (::fstat(kept.descriptor, &st) != 0 || st.st_nlink > 0)
                return false;
        } else if (::lstat(kept.path.constData(), &st) == 0 && st.st_dev == kept.device && st.st_ino == kept.inode) {
            return false;
        }
        bool elsewhere = false;
        const bool looked = eachDescriptor([&](int number, const struct stat &other) {
            elsewhere = other.st_dev == kept.device && other.st_ino == kept.inode && !isKept(number);
            return elsewhere;
        });
        return looked && !elsewhere;
    }

    bool isKept(int descriptor) const
    {
        for (const Kept &kept : m_kept) {
            if (kept.descriptor == descriptor)
                return true;
        }
        return false;
    }

    void closeWhatMayClose()
    {
        for (int i = m_kept.size() - 1; i >= 0; --i) {
            const Kept kept = m_kept.at(i);
            if (!mayClose(kept))
                continue;
            m_kept.removeAt(i);
            // a watch is the file's: it goes with the file's last descriptor here
            bool watched = false;
            for (const Kept &other : qAsConst(m_kept))
                watched = watched || other.watch == kept.watch;
            if (kept.watch >= 0 && !watched)
                ::inotify_rm_watch(m_events, kept.watch);
            ::close(kept.descriptor);
        }
    }

    QMutex m_lock;
    QList<Kept> m_kept;
    int m_events = -1; // the inotify descriptor
};

QString quoted(const QString &identifier)
{
    QString text = identifier;
    text.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QSqlError errorOf(sqlite3 *handle, const QString &what = QString())
{
    const int code = handle ? sqlite3_extended_errcode(handle) : SQLITE_CANTOPEN;
    QString text = handle ? QString::fromUtf8(sqlite3_errmsg(handle)) : QString::fromUtf8(sqlite3_errstr(code));
    if (!what.isEmpty())
        text = what + QStringLiteral(": ") + text;
    return QSqlError(QString(), text, QSqlError::StatementError, QString::number(code));
}

// A statement that finalizes itself.
class Statement
{
public:
    Statement(sqlite3 *handle, const QString &sql)
    {
        const QByteArray text = sql.toUtf8();
        m_status = sqlite3_prepare_v2(handle, text.constData(), text.size(), &m_statement, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    bool prepared() const { return m_status == SQLITE_OK && m_statement; }
    sqlite3_stmt *get() const { return m_statement; }

private:
    sqlite3_stmt *m_statement = nullptr;
    int m_status = SQLITE_ERROR;
};

// The columns of the table (none when it has none there); false when they
// could not be read.
bool columnsOf(sqlite3 *handle, const QString &table, QStringList *columns)
{
    columns->clear();
    Statement query(handle, QStringLiteral("SELECT name FROM pragma_table_info(?1, 'main')"));
    if (!query.prepared())
        return false;
    const QByteArray name = table.toUtf8();
    sqlite3_bind_text(query.get(), 1, name.constData(), name.size(), SQLITE_TRANSIENT);
    int status;
    while ((status = sqlite3_step(query.get())) == SQLITE_ROW)
        columns->append(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(query.get(), 0))));
    return status == SQLITE_DONE;
}

// The file left, opened read-only through its descriptor.
class LeftReader
{
public:
    explicit LeftReader(const LeftFile &left)
    {
        const QByteArray name = kNamePrefix + QByteArray::number(left.descriptor);
        if (sqlite3_open_v2(name.constData(), &m_handle, SQLITE_OPEN_READONLY, leftVfs()) == SQLITE_OK) {
            sqlite3_extended_result_codes(m_handle, 1);
            m_open = sqlite3_exec(m_handle, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
    }
    ~LeftReader() { sqlite3_close_v2(m_handle); }
    LeftReader(const LeftReader &) = delete;
    LeftReader &operator=(const LeftReader &) = delete;

    sqlite3 *handle() const { return m_handle; }
    // Why it cannot be read, or nothing: SQLite's words, or the findings
    // of its integrity check.
    QString problem() const
    {
        if (!m_open)
            return errorOf(m_handle).databaseText();
        Statement check(m_handle, QStringLiteral("PRAGMA integrity_check(3)"));
        if (!check.prepared())
            return errorOf(m_handle).databaseText();
        QStringList findings;
        int status;
        while ((status = sqlite3_step(check.get())) == SQLITE_ROW)
            findings << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(check.get(), 0)))
                            .simplified(); // one line
        if (status != SQLITE_DONE)
            return errorOf(m_handle).databaseText();
        if (findings != QStringList{QStringLiteral("ok")})
            return QStringLiteral("integrity check: ") + findings.join(QStringLiteral("; "));
        return QString();
    }

private:
    sqlite3 *m_handle = nullptr;
    bool m_open = false;
};

QString lostLine(const LeftFile &left, const QStringList &tables, const QString &why)
{
    if (left.why == LeftFile::Why::Damaged)
        return QStringLiteral("The tasks queued in the database %1 (%2) are lost: it was found damaged (%3) and is %4, "
                              "where they may be recovered from.")
            .arg(left.path, tables.join(QStringLiteral(", ")), why, left.whereNow());
    return QStringLiteral("The tasks queued in the file that the database %1 had open before it was replaced (%2) are "
                          "lost: that file cannot be read (%3). It is %4, where they may be recovered from.")
        .arg(left.path, tables.join(QStringLiteral(", ")), why, left.whereNow());
}

} // namespace

LeftFile::LeftFile(const QString &databasePath, Why reason) : path(databasePath), why(reason) {}

LeftFile::~LeftFile()
{
    if (descriptor >= 0)
        KeptDescriptors::instance().giveBack(descriptor);
}

void LeftFile::keep(dev_t fileDevice, ino_t fileInode)
{
    known = true;
    device = fileDevice;
    inode = fileInode;
    descriptor = KeptDescriptors::instance().take(path, device, inode);
}

QString LeftFile::whereNow() const
{
    if (!setAsideAs.isEmpty())
        return QStringLiteral("set aside as %1").arg(setAsideAs);
    const QFileInfo database(path);
    const QString folder = database.absolutePath();
    if (!known)
        return QStringLiteral("somewhere unknown (it was not known which file had been opened)");
    if (DIR *entries = ::opendir(QFile::encodeName(folder).constData())) {
        QString found;
        while (const dirent *entry = ::readdir(entries)) {
            struct stat st {};
            if (::fstatat(::dirfd(entries), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
                && st.st_dev == device && st.st_ino == inode) {
                found = QDir(folder).filePath(QFile::decodeName(entry->d_name));
                break;
            }
        }
        ::closedir(entries);
        if (!found.isEmpty())
            return QStringLiteral("set aside as %1").arg(found);
    }
    struct stat st {};
    if (descriptor >= 0 && ::fstat(descriptor, &st) == 0 && st.st_nlink == 0)
        return QStringLiteral("removed: no name is left for it in %1").arg(folder);
    return QStringLiteral("no longer in the folder %1").arg(folder);
}

void CarryOver::add(const SqliteGuard::Outcome &outcome)
{
    if (outcome.left)
        m_left.append(outcome.left);
}

bool CarryOver::carry(const QSqlDatabase &connection, const QStringList &tables, Report *report)
{
    while (!m_left.isEmpty()) {
        const Result result = carryFrom(*m_left.first(), connection, tables, report, &m_failure);
        if (result == Result::NotStored)
            return false;
        m_left.removeFirst(); // the descriptor goes with it
    }
    m_failure = QSqlError();
    return true;
}

CarryOver::Result CarryOver::carryFrom(const LeftFile &left, const QSqlDatabase &connection,
                                       const QStringList &tables, Report *report, QSqlError *failure)
{
    if (tables.isEmpty())
        return Result::Carried; // nothing of the owner's
    if (left.why == LeftFile::Why::Damaged) {
        report->warnings << lostLine(left, tables, left.detail);
        return Result::Unreadable;
    }
    if (left.descriptor < 0) {
        report->warnings << lostLine(left, tables, QStringLiteral("its descriptor could not be kept"));
        return Result::Unreadable;
    }
    const LeftReader reader(left);
    const QString problem = reader.problem();
    if (!problem.isEmpty()) {
        report->warnings << lostLine(left, tables, problem);
        return Result::Unreadable;
    }
    sqlite3 *target = SqliteGuard::handleOf(connection);
    auto notStored = [&](const QSqlError &error) {
        *failure = error;
        report->warnings << QStringLiteral("The rows in the file that the database %1 had open before it was replaced "
                                           "(it is %2) could not be carried over yet: %3. Nothing is read or written "
                                           "there until they are.")
                                .arg(left.path, left.whereNow(), error.databaseText());
        return Result::NotStored;
    };
    if (!target)
        return notStored(QSqlError(QString(), QStringLiteral("the database connection is not open"),
                                   QSqlError::ConnectionError));

    // What each table carries: the columns both files' tables have.
    struct Carried
    {
        QString table;
        QStringList columns;
        int stored = 0;
        int kept = 0; // not carried: the file at the path holds their numbers
    };
    QList<Carried> plan;
    for (const QString &table : tables) {
        QStringList from;
        QStringList to;
        if (!columnsOf(reader.handle(), table, &from)) {
            report->warnings << lostLine(left, tables, errorOf(reader.handle()).databaseText());
            return Result::Unreadable;
        }
        if (from.isEmpty())
            continue; // none of its rows were ever there
        if (!columnsOf(target, table, &to))
            return notStored(errorOf(target, QStringLiteral("the table %1").arg(table)));
        if (to.isEmpty())
            return notStored(QSqlError(QString(), QStringLiteral("no such table: %1").arg(table),
                                       QSqlError::StatementError));
        Carried carried;
        carried.table = table;
        for (const QString &column : qAsConst(to)) {
            if (from.contains(column))
                carried.columns << column;
        }
        plan << carried;
    }
    if (plan.isEmpty())
        return Result::Carried;

    if (sqlite3_exec(target, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return notStored(errorOf(target));
    auto rollBack = [target] { sqlite3_exec(target, "ROLLBACK", nullptr, nullptr, nullptr); };
    for (Carried &carried : plan) {
        QStringList names;
        QStringList places;
        for (const QString &column : qAsConst(carried.columns)) {
            names << quoted(column);
            places << QStringLiteral("?");
        }
        const QString list = names.join(QStringLiteral(", "));
        const Statement read(reader.handle(),
                             QStringLiteral("SELECT %1 FROM main.%2").arg(list, quoted(carried.table)));
        if (!read.prepared()) {
            const QString why = errorOf(reader.handle()).databaseText();
            rollBack();
            report->warnings << lostLine(left, tables, why);
            return Result::Unreadable;
        }
        const Statement write(target, QStringLiteral("INSERT OR IGNORE INTO main.%1 (%2) VALUES (%3)")
                                          .arg(quoted(carried.table), list, places.join(QStringLiteral(", "))));
        if (!write.prepared()) {
            const QSqlError error = errorOf(target);
            rollBack();
            return notStored(error);
        }
        int status;
        while ((status = sqlite3_step(read.get())) == SQLITE_ROW) {
            for (int i = 0; i < carried.columns.size(); ++i)
                sqlite3_bind_value(write.get(), i + 1, sqlite3_column_value(read.get(), i));
            if (sqlite3_step(write.get()) != SQLITE_DONE) {
                const QSqlError error = errorOf(target);
                rollBack();
                return notStored(error);
            }
            if (sqlite3_changes(target) > 0)
                ++carried.stored;
            else
                ++carried.kept;
            sqlite3_reset(write.get());
            sqlite3_clear_bindings(write.get());
        }
        if (status != SQLITE_DONE) {
            const QString why = errorOf(reader.handle()).databaseText();
            rollBack();
            report->warnings << lostLine(left, tables, why);
            return Result::Unreadable;
        }
    }
    if (sqlite3_exec(target, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const QSqlError error = errorOf(target);
        rollBack();
        return notStored(error);
    }
    const QString where = left.whereNow();
    for (const Carried &carried : qAsConst(plan)) {
        report->info << QStringLiteral("%1 rows of %2 were carried over into the database %3 from the file it had "
                                       "open before (it is %4).")
                            .arg(carried.stored)
                            .arg(carried.table, left.path, where);
        if (carried.kept > 0)
            report->warnings << QStringLiteral("%1 rows of %2 in the file that the database %3 had open before it was "
                                               "replaced were not carried over: the file now at the path holds rows "
                                               "under their numbers. They stay in that file (it is %4).")
                                    .arg(carried.kept)
                                    .arg(carried.table, left.path, where);
    }
    return Result::Carried;
}

} // namespace Platform
