#include "registry.h"

#include "logsinklist.h"
#include "registrystore.h"
#include "signalsafetext.h"
#include "usersession.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Platform {

// ---------------------------------------------------------------- values

namespace {

QByteArray utf16Bytes(const QString &text, bool terminator)
{
    QByteArray out((text.size() + (terminator ? 1 : 0)) * 2, Qt::Uninitialized);
    char *p = out.data();
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    std::memcpy(p, text.constData(), size_t(text.size()) * 2);
    p += text.size() * 2;
#else
    for (const QChar c : text) {
        qToLittleEndian<quint16>(c.unicode(), p);
        p += 2;
    }
#endif
    if (terminator)
        qToLittleEndian<quint16>(0, p);
    return out;
}

} // namespace

RegistryValue RegistryValue::string(const QString &text)
{
    return raw(RegSz, utf16Bytes(text, true));
}

RegistryValue RegistryValue::expandString(const QString &text)
{
    return raw(RegExpandSz, utf16Bytes(text, true));
}

RegistryValue RegistryValue::multiString(const QStringList &texts)
{
    QByteArray data;
    for (const QString &text : texts)
        data += utf16Bytes(text, true);
    data += utf16Bytes(QString(), true);
    return raw(RegMultiSz, data);
}

RegistryValue RegistryValue::dword(quint32 number)
{
    QByteArray data(4, '\0');
    qToLittleEndian<quint32>(number, data.data());
    return raw(RegDword, data);
}

RegistryValue RegistryValue::qword(quint64 number)
{
    QByteArray data(8, '\0');
    qToLittleEndian<quint64>(number, data.data());
    return raw(RegQword, data);
}

RegistryValue RegistryValue::binary(const QByteArray &bytes)
{
    return raw(RegBinary, bytes);
}

RegistryValue RegistryValue::raw(quint32 type, const QByteArray &bytes)
{
    RegistryValue value;
    value.type = type;
    value.data = bytes;
    return value;
}

QString RegistryValue::utf16() const
{
    QString out(data.size() / 2, Qt::Uninitialized);
    const char *p = data.constData();
    QChar *chars = out.data();
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    std::memcpy(chars, p, size_t(out.size()) * 2);
#else
    for (int i = 0; i < out.size(); ++i)
        chars[i] = QChar(qFromLittleEndian<quint16>(p + 2 * i));
#endif
    return out;
}

QString RegistryValue::toString() const
{
    switch (type) {
    case RegSz:
    case RegExpandSz: {
        const QString all = utf16();
        const int nul = all.indexOf(QChar(0));
        return nul < 0 ? all : all.left(nul);
    }
    case RegMultiSz:
        return toStringList().join(QLatin1Char('\n'));
    case RegDword:
    case RegQword:
        return QString::number(toNumber());
    default:
        return QString();
    }
}

QStringList RegistryValue::toStringList() const
{
    QStringList out;
    const QString all = utf16();
    int start = 0;
    while (start < all.size()) {
        const int nul = all.indexOf(QChar(0), start);
        const int end = nul < 0 ? all.size() : nul;
        if (end == start)
            break;  // the empty string ends the list
        out << all.mid(start, end - start);
        start = end + 1;
    }
    return out;
}

quint64 RegistryValue::toNumber(bool *ok) const
{
    if (type == RegDword && data.size() == 4) {
        if (ok)
            *ok = true;
        return qFromLittleEndian<quint32>(data.constData());
    }
    if (type == RegQword && data.size() == 8) {
        if (ok)
            *ok = true;
        return qFromLittleEndian<quint64>(data.constData());
    }
    if (ok)
        *ok = false;
    return 0;
}

// ---------------------------------------------------------------- store

namespace {

// The registry's log lines (Registry::addLogSink).
LogSinkList &logSinks()
{
    static LogSinkList *const sinks = new LogSinkList;
    return *sinks;
}

template <typename... Items>
void warn(const Items &...items)
{
    logSinks().warn(items...);
}

void (*g_beforeCommitHook)() = nullptr;

const QString Hklm = QStringLiteral("HKLM");

// The read batch of the calling thread: 0 outside any.
thread_local int t_batchDepth = 0;
thread_local quint64 t_batchId = 0;
std::atomic<quint64> g_nextBatch{1};

long errnoToRegistry(int err)
{
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
        return RegAccessDenied;
    case ENOENT:
        return RegFileNotFound;
    default:
        return RegWriteFault;
    }
}

// Makes a folder (and its missing parents) readable by everybody, writable
// by its owner.
bool makeFolder(const QString &path)
{
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = QFileInfo(path).absolutePath();
    if (parent != path && !makeFolder(parent))
        return false;
    if (::mkdir(QFile::encodeName(path).constData(), 0755) == 0 || errno == EEXIST)
        return true;
    return false;
}

uid_t accountUid(const QString &name, gid_t *gid)
{
    struct passwd pw;
    struct passwd *result = nullptr;
    char buffer[4096];
    if (getpwnam_r(QFile::encodeName(name).constData(), &pw, buffer, sizeof buffer, &result) != 0 || !result)
        return uid_t(-1);
    *gid = pw.pw_gid;
    return pw.pw_uid;
}

QString joinPath(const QString &folder, const QString &name)
{
    if (folder.isEmpty())
        return name;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Who may read the private store of the machine hive.
enum class PrivateAccess {
    Absent,     // no private folder
    Readable,   // the folder is this process's own and owner-only
    Hidden,     // root's folder, and this process is not root
    Untrusted   // not a folder, not owner-only, or another account's
};

// The folder of this account that others may open is made owner-only.
PrivateAccess privateFolderAccess(const QByteArray &folder)
{
    struct stat st;
    if (::lstat(folder.constData(), &st) != 0)
        return errno == ENOENT ? PrivateAccess::Absent : PrivateAccess::Hidden;
    if (!S_ISDIR(st.st_mode))
        return PrivateAccess::Untrusted;
    // The account that file access goes as (a thread acting as a user reads
    // what the user may read).
    if (st.st_uid != Impersonation::currentFsUid())
        return st.st_uid == 0 ? PrivateAccess::Hidden : PrivateAccess::Untrusted;
    if ((st.st_mode & 077) == 0)
        return PrivateAccess::Readable;
    if (::chmod(folder.constData(), 0700) != 0)
        return PrivateAccess::Untrusted;
    warn("Registry: the private store was open to other users; made owner-only:", folder);
    return PrivateAccess::Readable;
}

bool containsSecrets(const RegistryNode &node)
{
    for (const auto &entry : node.values) {
        if (RegistryNode::isSecret(node.name, entry.first))
            return true;
    }
    for (const auto &child : node.children) {
        if (containsSecrets(*child.second))
            return true;
    }
    return false;
}

// Puts the values of the private store into the keys of the hive that
// exist; values of keys that are gone are left out (and dropped at the
// next write). A value that the hive has already is replaced, or kept with
// keepExisting.
void mergeValues(RegistryNode &into, const RegistryNode &from, bool keepExisting)
{
    for (const auto &entry : from.values) {
        const int index = into.valueIndex(entry.first);
        if (index < 0)
            into.values.push_back(entry);
        else if (!keepExisting)
            into.values[size_t(index)].second = entry.second;
    }
    for (const auto &child : from.children) {
        const auto it = into.children.find(child.first);
        if (it != into.children.end())
            mergeValues(*it->second, *child.second, keepExisting);
    }
}

// Where a file lives: a folder's descriptor and the file's name in it
// (outside the folder of the user hives: AT_FDCWD and the whole path), and
// its whole path (what the lock file records and the log lines name).
struct Place
{
    int folder = AT_FDCWD;
    QByteArray name;
    QByteArray path;

    static Place at(const QByteArray &path) { return Place{AT_FDCWD, path, path}; }
    Place withSuffix(const QByteArray &suffix) const { return Place{folder, name + suffix, path + suffix}; }
};

// One writer of a hive at a time across processes: an advisory lock on
// "<hive>.lock", a file that its holder makes (owner-only) and removes.
// The lock lives in the kernel, so nothing is synced to the disk for it,
// and it goes with a writer that dies. While it writes, the holder keeps in
// the lock file the path of the new file it is making (one line, written
// before the file is made, emptied once the file is renamed or removed), so
// the next writer, which takes over the lock file of a writer that died,
// learns exactly which file that writer left. A lock file that names no
// file (between two new files, or left by an older version that kept
// nothing in it) leaves nothing to remove.
class HiveWriteLock
{
public:
    explicit HiveWriteLock(const Place &lockFile) : m_place(lockFile) {}
    ~HiveWriteLock()
    {
        if (m_fd >= 0) {
            // Still held: a writer waiting on this file looks again.
            ::unlinkat(m_place.folder, m_place.name.constData(), 0);
            ::close(m_fd);
        }
    }

    // RegSuccess, or the error once timeoutMs have gone by without the lock.
    long lock(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        bool linkWarned = false;
        const int folder = m_place.folder;
        const char *const name = m_place.name.constData();
        for (;;) {
            // Made here, or found: a file found is another writer's.
            bool made = true;
            int fd = ::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0 && errno == EEXIST) {
                made = false;
                fd = ::openat(folder, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
                if (fd < 0 && errno == ENOENT)
                    continue;  // removed by its holder meanwhile
                if (fd < 0 && errno == ELOOP) {
                    // A symbolic link in its place is not followed: the
                    // link goes and the lock file is made afresh.
                    if (!linkWarned)
                        warn("Registry: the lock file is a symbolic link; not followed, made afresh:",
                             QFile::decodeName(m_place.path));
                    linkWarned = true;
                    if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
                        return errno == EACCES || errno == EPERM ? long(RegAccessDenied) : long(RegWriteFault);
                    continue;
                }
            }
            if (fd < 0)
                return errno == EACCES || errno == EPERM ? long(RegAccessDenied) : long(RegWriteFault);
            struct stat held;
            struct stat named;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // Held only if it is still the file of that name (the
                // holder before removes it while it still holds it), a
                // regular file with no other name (a hard link to a file
                // elsewhere is not written), owner-only and this account's
                // (else it is made afresh, and what it names is not
                // trusted).
                if (::fstat(fd, &held) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0
                    && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                    if (S_ISREG(held.st_mode) && held.st_nlink == 1 && (held.st_mode & 077) == 0
                        && held.st_uid == Impersonation::currentFsUid()) {
                        m_fd = fd;
                        // A file found that nobody holds: its writer died
                        // with it, maybe leaving the new file it names.
                        if (!made)
                            m_deadWritersFile = recordedFile();
                        return RegSuccess;
                    }
                    ::unlinkat(folder, name, 0);
                }
            } else if (errno != EWOULDBLOCK) {
                ::close(fd);
                return RegWriteFault;
            }
            ::close(fd);
            if (clock.hasExpired(timeoutMs))
                return RegWriteFault;
            ::usleep(2000);
        }
    }

    // The path of the new file that a writer which died holding the lock
    // was making, as it recorded it; empty when it recorded none.
    QByteArray deadWritersFile() const { return m_deadWritersFile; }

    // Keeps the path of the new file about to be made in the lock file;
    // false when it cannot be kept (the file is then not to be made).
    bool recordNewFile(const QByteArray &path)
    {
        const QByteArray line = path + '\n';
        if (!clearNewFile())
            return false;
        ssize_t written;
        do
            written = ::pwrite(m_fd, line.constData(), size_t(line.size()), 0);
        while (written < 0 && errno == EINTR);
        if (written == line.size())
            return true;
        clearNewFile();
        return false;
    }

    // The recorded file is gone (renamed into place or removed).
    bool clearNewFile() { return ::ftruncate(m_fd, 0) == 0; }

private:
    // The path the lock file names: its one line, without the line end;
    // empty when it holds anything else (nothing at all, a line cut short).
    QByteArray recordedFile() const
    {
        char buffer[8192];
        ssize_t size;
        do
            size = ::pread(m_fd, buffer, sizeof buffer, 0);
        while (size < 0 && errno == EINTR);
        if (size < 2 || size_t(size) == sizeof buffer || buffer[size - 1] != '\n')
            return QByteArray();
        const QByteArray path(buffer, int(size - 1));
        return path.contains('\n') || path.contains('\0') ? QByteArray() : path;
    }

    Place m_place;
    int m_fd = -1;
    QByteArray m_deadWritersFile;
};

// The file that a write of path replaces (outside the folder of the user
// hives, whose names are never followed): a symbolic link in its place is
// followed to the file it names, as far as it leads (its target may not
// exist yet).
QByteArray finalPath(const QString &path)
{
    QFileInfo file(path);
    for (int depth = 0; depth < 128 && file.isSymLink(); ++depth)
        file.setFile(file.symLinkTarget());
    return QFile::encodeName(file.isSymLink() ? QFileInfo(path).absoluteFilePath() : file.absoluteFilePath());
}

// The name of a new file for a target: the target's name, ".new-" and six
// letters; a marker that no copy an administrator keeps beside the file
// has (HKLM.reg.backup, HKLM.reg.before, ...), and the only name that a
// dead writer's lock is trusted to name.
constexpr char NewFileMarker[] = ".new-";
constexpr int NewFileMarkerSize = sizeof NewFileMarker - 1;
constexpr int NewFileLetters = 6;

QByteArray newFileSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    constexpr quint64 count = sizeof letters - 1;
    quint64 bits = QRandomGenerator::system()->generate64();  // 64 bits hold six letters
    QByteArray suffix = NewFileMarker;
    for (int i = 0; i < NewFileLetters; ++i, bits /= count)
        suffix += letters[bits % count];
    return suffix;
}

bool isNewFilePath(const QByteArray &path, const QByteArray &target)
{
    const int prefix = target.size() + NewFileMarkerSize;
    if (path.size() != prefix + NewFileLetters || !path.startsWith(target)
        || std::memcmp(path.constData() + target.size(), NewFileMarker, NewFileMarkerSize) != 0)
        return false;
    for (int i = prefix; i < path.size(); ++i) {
        const char c = path.at(i);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

// Writes a file whole: a new file of this writer's in the same folder
// (made with O_EXCL, its path first recorded in the lock), with the given
// mode (and owner), synced and renamed over the old one. *made is the
// file written, as it was before it was renamed into place.
long saveFile(const Place &target, const QByteArray &text, mode_t mode, uid_t owner, gid_t group,
              HiveWriteLock &lock, struct stat *made)
{
    Place temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = target.withSuffix(newFileSuffix());
        if (!lock.recordNewFile(temporary.path))
            return RegWriteFault;
        fd = ::openat(temporary.folder, temporary.name.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            lock.clearNewFile();  // a file of that name is not this writer's
            if (error != EEXIST || attempt >= 100)
                return RegAccessDenied;
        }
    }
    ::fchmod(fd, mode);
    if (owner != uid_t(-1) && ::fchown(fd, owner, group) != 0)
        warn("Registry: cannot hand the hive file to its user:", QFile::decodeName(target.path));
    // A write cut short (a full file system, a size limit) fails it.
    bool written = SignalSafeText::writeAll(fd, text.constData(), size_t(text.size()))
        && (::fsync(fd) == 0 || errno == EINVAL) && ::fstat(fd, made) == 0;
    written = ::close(fd) == 0 && written;
    if (written && g_beforeCommitHook)
        g_beforeCommitHook();
    if (written
        && ::renameat(temporary.folder, temporary.name.constData(), target.folder, target.name.constData()) == 0) {
        lock.clearNewFile();
        return RegSuccess;
    }
    ::unlinkat(temporary.folder, temporary.name.constData(), 0);
    lock.clearNewFile();
    return RegWriteFault;
}

// Removes the new file that a writer which died holding the lock had
// recorded, when it is one that a write of the hive's file or of its
// private store (none: an empty path) makes, and still a regular file (not
// a link) of this account's or of owner (the account a user hive is handed
// to). Nothing else in the folders is touched, whatever its name looks
// like; a lock that names any other file (an administrator's copy, a file
// of an older version's name) removes nothing. Called with the lock held,
// so no other writer is at work.
void removeDeadWritersFile(const QByteArray &recorded, const Place &hiveFile, const Place &privateFile, uid_t owner)
{
    if (recorded.isEmpty())
        return;
    for (const Place *target : {&hiveFile, &privateFile}) {
        if (target->path.isEmpty() || !isNewFilePath(recorded, target->path))
            continue;
        const Place left = target->withSuffix(recorded.mid(target->path.size()));
        struct stat st;
        if (::fstatat(left.folder, left.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || (st.st_uid != Impersonation::currentFsUid() && (owner == uid_t(-1) || st.st_uid != owner)))
            return;
        if (::unlinkat(left.folder, left.name.constData(), 0) == 0)
            warn("Registry: removed the new hive file that a writer left unfinished:", QFile::decodeName(recorded));
        return;
    }
}

} // namespace

namespace {

// Hands the heap's free memory back to the system, once a tree has gone:
// glibc keeps what a tree of small blocks freed for the process otherwise,
// in the heap of the thread that made it (where a read in another thread
// cannot use it).
void trimHeap()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

} // namespace

RegistryStore &RegistryStore::instance()
{
    static RegistryStore store;
    return store;
}

void RegistryStore::setBeforeCommitHook(void (*hook)())
{
    g_beforeCommitHook = hook;
}

void RegistryStore::beginBatch()
{
    if (t_batchDepth++ == 0)
        t_batchId = g_nextBatch.fetch_add(1);
}

void RegistryStore::endBatch()
{
    if (t_batchDepth > 0 && --t_batchDepth == 0)
        t_batchId = 0;
}

QString RegistryStore::filePath(const QString &root, const QString &fileId)
{
    return joinPath(root, fileId + QStringLiteral(".reg"));
}

QString RegistryStore::privateFolder(const QString &root)
{
    return joinPath(root, QStringLiteral("private"));
}

bool RegistryStore::validUserHiveName(const QString &name)
{
    if (name.isEmpty() || name.size() > 255 || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20)
            return false;
    }
    return true;
}

void RegistryStore::reset()
{
    QMutexLocker locker(&m_mutex);
    m_hives.clear();
    m_paths.clear();
    m_root.clear();
    m_rootBatch = 0;
    m_lastKey = LastKey();
}

QString RegistryStore::hivePath(const QString &fileId)
{
    // Inside a read batch the root is looked up once too.
    if (t_batchId == 0 || m_rootBatch != t_batchId) {
        const QString root = Registry::rootPath();
        if (root != m_root) {
            m_paths.clear();
            m_root = root;
        }
        m_rootBatch = t_batchId;
    }
    auto it = m_paths.find(fileId);
    if (it == m_paths.end())
        it = m_paths.emplace(fileId, filePath(m_root, fileId)).first;
    return it->second;
}

namespace {

// Looks at a file: false with *error set when it cannot be looked at (a
// missing file is a state: *exists false); *seen is what was looked at
// (what a symbolic link names).
bool lookAtFile(const QByteArray &path, struct stat *seen, bool *exists, long *error)
{
    *exists = ::stat(path.constData(), seen) == 0;
    if (*exists || errno == ENOENT)
        return true;
    *error = errnoToRegistry(errno);
    return false;
}

bool isUserHive(const QString &fileId)
{
    return fileId.startsWith(QLatin1String("HKU/"));
}

// Trust in a user's hive comes from the folder that makes its name. The
// folder of the user hives (<root>/HKU, made root's and 0755 by the
// writer) must be a folder, not a link to one, of root's (or of this
// process's own account, where the process is not root and keeps a
// registry of its own), that no one but its owner may write: then no user
// can make, swap or take away a name in it, and a hive is opened relative
// to that very folder (openat on its descriptor, never through a link), so
// the folder checked is the folder read. A folder that fails refuses every
// hive in it. In a folder that passes, a hive is a regular file of its
// user's, root's or this process's account; its link count is no matter
// (a backup made with hard links names every hive twice, and a write never
// goes through the file: a new file is renamed over the hive's name).
enum class HiveRefusal { None, Folder, SymbolicLink, NotRegular, OtherOwner };

bool trustedFolderOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

// Opens the folder of the user hives for the files in it: its descriptor;
// -1 with *refusal Folder when it is not one to trust (*seen then what
// stands there), or with *error set when it cannot be opened (RegSuccess:
// there is none yet, so no hive either).
int openUserHiveFolder(const QByteArray &path, struct stat *seen, HiveRefusal *refusal, long *error)
{
    *refusal = HiveRefusal::None;
    *error = RegSuccess;
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int openError = errno;
        if (openError == ENOENT)
            return -1;
        if ((openError == ELOOP || openError == ENOTDIR) && ::lstat(path.constData(), seen) == 0) {
            *refusal = HiveRefusal::Folder;  // a link or a file in the folder's place
            return -1;
        }
        *error = errnoToRegistry(openError);
        return -1;
    }
    if (::fstat(fd, seen) != 0) {
        *error = errnoToRegistry(errno);
        ::close(fd);
        return -1;
    }
    if (!trustedFolderOwner(seen->st_uid) || (seen->st_mode & (S_IWGRP | S_IWOTH))) {
        *refusal = HiveRefusal::Folder;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes a folder's descriptor at the end of a scope.
struct FolderDescriptor
{
    int fd = -1;
    FolderDescriptor() = default;
    FolderDescriptor(const FolderDescriptor &) = delete;
    FolderDescriptor &operator=(const FolderDescriptor &) = delete;
    ~FolderDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// What a user's hive file (as fstatat or fstat shows it) is.
HiveRefusal userHiveFileKind(const struct stat &st, const QString &fileId)
{
    if (S_ISLNK(st.st_mode))
        return HiveRefusal::SymbolicLink;
    if (!S_ISREG(st.st_mode))
        return HiveRefusal::NotRegular;
    if (st.st_uid == 0 || st.st_uid == ::geteuid())
        return HiveRefusal::None;
    gid_t group = gid_t(-1);
    return st.st_uid == accountUid(fileId.mid(4), &group) ? HiveRefusal::None : HiveRefusal::OtherOwner;
}

void warnRefused(HiveRefusal kind, const QString &path)
{
    switch (kind) {
    case HiveRefusal::Folder:
        warn("Registry: the folder of the user hives is not a folder of root's (or of this process's account)"
             " that only its owner may write; no hive in it is read or written:",
             QFileInfo(path).absolutePath());
        break;
    case HiveRefusal::SymbolicLink:
        warn("Registry: the hive file is a symbolic link; not read or written through it:", path);
        break;
    case HiveRefusal::NotRegular:
        warn("Registry: the hive file is not a regular file; not read or written through it:", path);
        break;
    case HiveRefusal::OtherOwner:
        warn("Registry: the hive file belongs to another account than its user, root or this process; not read or"
             " written through it:",
             path);
        break;
    case HiveRefusal::None:
        break;
    }
}

// Reads an opened hive file to its end, up to the size limit: false when
// it holds more (*tooLarge) or a read fails (errno set). What the look at
// the file showed (sizeHint) is only a first guess of the memory needed:
// the file may hold more by the time it is read, and what does not tell a
// size (a pipe) tells none.
bool readHiveText(int fd, qint64 sizeHint, QByteArray *text, bool *tooLarge)
{
    *tooLarge = false;
    text->resize(int(qBound<qint64>(0, sizeHint, RegistryText::MaxFileSize) + 1));
    qint64 got = 0;
    for (;;) {
        if (got == text->size()) {
            if (got > RegistryText::MaxFileSize) {
                *tooLarge = true;
                text->clear();
                return false;
            }
            text->resize(int(qMin<qint64>(RegistryText::MaxFileSize + 1, qMax<qint64>(2 * got, 64 * 1024))));
        }
        const ssize_t n = ::read(fd, text->data() + got, size_t(text->size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            text->clear();
            errno = error;
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    text->resize(int(got));
    return true;
}

} // namespace

RegistryStore::FileStamp RegistryStore::FileStamp::of(const struct stat &st)
{
    FileStamp stamp;
    stamp.exists = true;
    stamp.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.size = qint64(st.st_size);
    stamp.device = quint64(st.st_dev);
    stamp.inode = quint64(st.st_ino);
    stamp.owner = st.st_uid;
    stamp.mode = quint32(st.st_mode);
    return stamp;
}

RegistryStore::Hive &RegistryStore::refuse(Hive &hive, int kind, const FileStamp &seen, const QString &path,
                                            long *error)
{
    // Told once while what was refused stays as it is.
    if (!hive.refused || hive.refusal != kind || !(seen == hive.refusedStamp))
        warnRefused(HiveRefusal(kind), path);
    hive.refused = true;
    hive.refusal = kind;
    hive.refusedStamp = seen;
    dropTree(hive);
    *error = RegAccessDenied;
    return hive;
}

void RegistryStore::dropTree(Hive &hive)
{
    const bool held = hive.root != nullptr;
    hive.root.reset();
    hive.cost = 0;
    hive.loaded = false;
    hive.generation = ++m_generations;  // what pointed into the tree is stale
    if (held)
        trimHeap();
}

qint64 RegistryStore::heldCost() const
{
    qint64 held = 0;
    for (const auto &entry : m_hives)
        held += entry.second.root ? entry.second.cost : 0;
    return held;
}

qint64 RegistryStore::dropLeastUsed(const Hive &keep)
{
    Hive *least = nullptr;
    for (auto &entry : m_hives) {
        Hive &hive = entry.second;
        if (&hive != &keep && hive.root && (!least || hive.used < least->used))
            least = &hive;
    }
    if (!least)
        return 0;
    const qint64 freed = least->cost;
    dropTree(*least);
    return freed;
}

namespace {

// The stamp that a refusal of the folder of the user hives is told once
// for: the folder (or what stands in its place), its owner and mode, not
// the changes of the names in it.
RegistryStore::FileStamp folderStamp(const struct stat &st)
{
    RegistryStore::FileStamp stamp = RegistryStore::FileStamp::of(st);
    stamp.mtimeNs = -1;
    stamp.size = -1;
    return stamp;
}

// Reads a hive file's text into root, adding to *cost (see
// RegistryText::read); false when it passes the bounds of a read (told).
bool parseHiveText(const QByteArray &text, RegistryNode *root, qint64 *cost, const RegistryText::GiveBack &giveBack,
                   bool *broken, const QString &path)
{
    QStringList problems;
    switch (RegistryText::read(text, root, &problems, cost, giveBack)) {
    case RegistryText::ReadResult::Whole:
        return true;
    case RegistryText::ReadResult::LinesLeftOut:
        *broken = true;
        for (const QString &problem : qAsConst(problems))
            warn("Registry: unreadable line left out of", path, problem);
        return true;
    case RegistryText::ReadResult::TooLarge:
        break;
    }
    *broken = true;
    warn("Registry: the hive file holds more keys and values than a hive may (their count of memory passes",
         RegistryText::MaxTreeCost >> 20, "MiB); not read:", path);
    return false;
}

} // namespace

RegistryStore::Hive &RegistryStore::refresh(const QString &fileId, const QString &path, long *error, bool forWrite,
                                             int userFolder)
{
    *error = RegSuccess;
    Hive &hive = m_hives[path];
    hive.used = ++m_uses;
    // Inside a read batch the files are looked at once.
    if (!forWrite && t_batchId != 0 && hive.loaded && hive.batch == t_batchId)
        return hive;

    // A user's hive is looked at and opened in the folder of the user
    // hives, once that has been found one to trust; any other file by its
    // path, through links.
    const bool userHive = isUserHive(fileId);
    const QByteArray userHiveName = userHive ? QFile::encodeName(fileId.mid(4) + QStringLiteral(".reg")) : QByteArray();
    FolderDescriptor openedHere;
    int folder = userFolder;
    struct stat seen;
    bool exists = false;
    if (userHive && folder < 0) {
        HiveRefusal refusal = HiveRefusal::None;
        folder = openedHere.fd = openUserHiveFolder(QFile::encodeName(QFileInfo(path).absolutePath()), &seen,
                                                    &refusal, error);
        if (refusal != HiveRefusal::None)
            return refuse(hive, int(refusal), folderStamp(seen), path, error);
        if (*error != RegSuccess)
            return hive;
    }
    if (userHive) {
        // No folder yet: no hive either.
        exists = folder >= 0 && ::fstatat(folder, userHiveName.constData(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && folder >= 0 && errno != ENOENT) {
            *error = errnoToRegistry(errno);
            return hive;
        }
    } else if (!lookAtFile(QFile::encodeName(path), &seen, &exists, error)) {
        return hive;
    }
    FileStamp stamp = exists ? FileStamp::of(seen) : FileStamp();
    if (exists && userHive) {
        const HiveRefusal kind = userHiveFileKind(seen, fileId);
        if (kind != HiveRefusal::None)
            return refuse(hive, int(kind), stamp, path, error);
    }
    const bool machine = fileId == Hklm;
    const QByteArray privateFolderPath = machine ? QFile::encodeName(privateFolder(m_root)) : QByteArray();
    const PrivateAccess access = machine ? privateFolderAccess(privateFolderPath) : PrivateAccess::Absent;
    FileStamp privateStamp;
    const QByteArray privatePath = privateFolderPath + "/HKLM.reg";
    bool hidden = access == PrivateAccess::Hidden || access == PrivateAccess::Untrusted;
    if (access == PrivateAccess::Readable) {
        long privateError = RegSuccess;
        struct stat privateSeen;
        bool privateExists = false;
        if (!lookAtFile(privatePath, &privateSeen, &privateExists, &privateError)) {
            if (privateError != RegAccessDenied) {
                *error = privateError;
                return hive;
            }
            hidden = true;  // the hive without its secret values
        } else if (privateExists) {
            privateStamp = FileStamp::of(privateSeen);
        }
    }
    // The same files in the same state give the same tree: a private file
    // that could not be used is not opened (nor reported) again until it
    // changes.
    if (hive.loaded && stamp.sameFile(hive.stamp) && privateStamp.sameFile(hive.privateStamp)
        && hidden == hive.privateClosed) {
        hive.batch = t_batchId;
        return hive;
    }

    // The tree read before goes first: one tree of a hive at a time. The
    // new one is counted with the trees of the other hives, which give way
    // to it as it grows (dropLeastUsed).
    dropTree(hive);
    auto root = std::make_unique<RegistryNode>();
    bool broken = false;
    bool refused = false;
    qint64 cost = heldCost();  // with the count of a read (RegistryText::read)
    const auto giveBack = [this, &hive] { return dropLeastUsed(hive); };
    if (stamp.exists) {
        if (stamp.size > RegistryText::MaxFileSize) {
            warn("Registry: hive file too large, not read:", path);
            broken = true;
        } else {
            const int fd = userHive ? ::openat(folder, userHiveName.constData(),
                                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                                    : ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            struct stat opened;
            if (fd < 0 && userHive && errno == ELOOP)
                return refuse(hive, int(HiveRefusal::SymbolicLink), stamp, path, error);
            if (fd < 0 && errno == ENOENT) {
                stamp = FileStamp();  // gone since it was looked at: no file
            } else if (fd < 0 || ::fstat(fd, &opened) != 0) {
                if (fd >= 0)
                    ::close(fd);
                *error = RegAccessDenied;
                return hive;
            } else {
                // The tree is of the file read, whatever its name showed before.
                stamp = FileStamp::of(opened);
                const HiveRefusal kind = userHive ? userHiveFileKind(opened, fileId) : HiveRefusal::None;
                if (kind != HiveRefusal::None) {
                    ::close(fd);
                    return refuse(hive, int(kind), stamp, path, error);
                }
                QByteArray text;
                bool tooLarge = false;
                const bool read = readHiveText(fd, qint64(opened.st_size), &text, &tooLarge);
                const int readError = errno;
                ::close(fd);
                if (tooLarge) {
                    warn("Registry: hive file too large, not read:", path);
                    broken = true;
                } else if (!read) {
                    warn("Registry: the hive file could not be read:", path,
                         QString::fromLocal8Bit(std::strerror(readError)));
                    *error = RegAccessDenied;
                    return hive;
                } else if (!parseHiveText(text, root.get(), &cost, giveBack, &broken, path)) {
                    root = std::make_unique<RegistryNode>();  // none of it is kept
                    cost = heldCost();
                    refused = true;
                }
            }
        }
    }
    hive.refused = false;  // the file is used: a refusal is told again
    const bool publicSecrets = machine && stamp.owner == Impersonation::currentFsUid() && containsSecrets(*root);

    bool secretsHidden = hidden;
    if (access == PrivateAccess::Untrusted && !hive.secretsHidden)
        warn("Registry: the private store is not owner-only or not this account's; not used:", privateFolderPath);
    if (privateStamp.exists) {
        // The file must be a regular file of this account's, owner-only.
        const int fd = ::open(privatePath.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        bool usable = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
            && st.st_uid == Impersonation::currentFsUid();
        if (usable && (st.st_mode & 077)) {
            usable = ::fchmod(fd, 0600) == 0;
            if (usable)
                warn("Registry: the private store file was open to other users; made owner-only:", privatePath);
        }
        QByteArray text;
        bool tooLarge = false;
        usable = usable && st.st_size <= RegistryText::MaxFileSize
            && readHiveText(fd, qint64(st.st_size), &text, &tooLarge);
        if (fd >= 0)
            ::close(fd);
        if (!usable) {
            warn("Registry: the private store file is not this account's or not readable; not used:", privatePath);
            secretsHidden = true;
        } else {
            // Counted with the readable file: the two make one tree.
            const qint64 publicCost = cost - heldCost();
            RegistryNode secrets;
            if (parseHiveText(text, &secrets, &cost, giveBack, &broken, QFile::decodeName(privatePath))) {
                // A secret value written by hand into the readable file wins
                // over the stored one (and replaces it when it is moved).
                mergeValues(*root, secrets, publicSecrets);
            } else {
                secretsHidden = true;
                cost = heldCost() + publicCost;
                refused = true;
            }
        }
    }

    if (refused)
        trimHeap();  // the part of a tree that a refused read made, and the texts, are gone
    hive.root = std::move(root);
    hive.cost = cost - heldCost();
    hive.generation = ++m_generations;
    hive.loaded = true;
    hive.broken = broken;
    hive.secretsHidden = secretsHidden;
    hive.privateClosed = hidden;
    hive.publicSecrets = publicSecrets;
    hive.moveTried = hive.moveTried && stamp.sameFile(hive.moveStamp) && privateStamp.sameFile(hive.movePrivateStamp);
    hive.stamp = stamp;
    hive.privateStamp = privateStamp;
    hive.batch = t_batchId;
    return hive;
}

long RegistryStore::read(const QString &fileId, CallbackRef<long(const RegistryNode &)> f)
{
    return read(fileId, [&f](const RegistryNode &root, bool) { return f(root); });
}

long RegistryStore::read(const QString &fileId, CallbackRef<long(const RegistryNode &, bool)> f)
{
    return readHive(fileId, [&f](Hive &hive) { return f(*hive.root, hive.secretsHidden); });
}

long RegistryStore::readKey(const QString &fileId, const QStringList &foldedPath,
                            CallbackRef<long(const RegistryNode *, bool)> f)
{
    return readHive(fileId, [&](Hive &hive) { return f(findKey(hive, foldedPath), hive.secretsHidden); });
}

const RegistryNode *RegistryStore::findKey(const Hive &hive, const QStringList &foldedPath)
{
    LastKey &last = m_lastKey;
    const int size = foldedPath.size();
    if (last.hive == &hive && last.generation == hive.generation) {
        if (last.foldedPath == foldedPath)
            return last.node;
        // A sibling of the last key: in an enumeration, the next one in
        // name order, else a search among the siblings.
        if (last.parent && size == last.foldedPath.size()
            && std::equal(foldedPath.cbegin(), foldedPath.cend() - 1, last.foldedPath.cbegin())) {
            const auto &siblings = last.parent->children;
            const QString &name = foldedPath.last();
            auto it = last.position;
            if (it != siblings.end())
                ++it;
            if (it == siblings.end() || it->first != name)
                it = siblings.find(name);
            last.foldedPath = foldedPath;
            last.position = it;
            last.node = it == siblings.end() ? nullptr : it->second.get();
            return last.node;
        }
    }
    last.hive = &hive;
    last.generation = hive.generation;
    last.foldedPath = foldedPath;
    last.parent = nullptr;
    const RegistryNode *node = hive.root.get();
    for (int i = 0; i < size && node; ++i) {
        const auto it = node->children.find(foldedPath.at(i));
        if (i == size - 1) {
            last.parent = node;
            last.position = it;
        }
        node = it == node->children.end() ? nullptr : it->second.get();
    }
    last.node = node;
    return node;
}

long RegistryStore::readHive(const QString &fileId, CallbackRef<long(Hive &)> f)
{
    QMutexLocker locker(&m_mutex);
    const QString path = hivePath(fileId);
    long error = RegSuccess;
    Hive *hive = &refresh(fileId, path, &error, false);
    if (error != RegSuccess)
        return error;
    if (hive->publicSecrets && !hive->moveTried) {
        // A readable hive file holding secret values (written before they
        // had a store of their own, or by hand): its owner moves them. A
        // move that fails is tried again once the files have changed, not
        // at every read (it may wait for the lock).
        const long moved = writeLocked(fileId, path, [](RegistryNode &, bool *changed) {
            *changed = true;
            return long(RegSuccess);
        });
        if (moved != RegSuccess)
            warn("Registry: secret values could not be moved out of", path, "error", moved);
        hive = &refresh(fileId, path, &error, false);
        if (moved != RegSuccess) {
            hive->moveTried = true;
            hive->moveStamp = hive->stamp;
            hive->movePrivateStamp = hive->privateStamp;
        }
        if (error != RegSuccess)
            return error;
    }
    return f(*hive);
}

long RegistryStore::write(const QString &fileId, CallbackRef<long(RegistryNode &, bool *)> f)
{
    QMutexLocker locker(&m_mutex);
    return writeLocked(fileId, hivePath(fileId), f);
}

namespace {

// A write whose files a read would refuse is not made: the files stay as
// they were.
void warnWriteRefused(RegistryText::WriteResult result, const QString &path)
{
    if (result == RegistryText::WriteResult::TooDeep)
        warn("Registry: a write would store a key deeper than", RegistryText::MaxKeyDepth,
             "levels, which a read leaves out; not written, the file left as it was:", path);
    else if (result == RegistryText::WriteResult::TooLarge)
        warn("Registry: a write would store a hive file of more than", RegistryText::MaxFileSize >> 20,
             "MiB, which a read refuses; not written, the file left as it was:", path);
    else
        warn("Registry: a write would store more keys and values than a read takes (their count of memory passes",
             RegistryText::MaxTreeCost >> 20, "MiB); not written, the file left as it was:", path);
}

} // namespace

long RegistryStore::writeLocked(const QString &fileId, const QString &path,
                                CallbackRef<long(RegistryNode &, bool *)> f)
{
    const bool userHive = isUserHive(fileId);
    const bool machine = fileId == Hklm;
    const QString folderPath = QFileInfo(path).absolutePath();
    if (!makeFolder(folderPath))
        return errnoToRegistry(errno);

    // A user's hive is written in the folder of the user hives that was
    // checked (its lock, its new file, the rename), any other file where
    // its path leads.
    FolderDescriptor userFolder;
    Place hiveFile;
    if (userHive) {
        struct stat seen;
        HiveRefusal refusal = HiveRefusal::None;
        long error = RegSuccess;
        userFolder.fd = openUserHiveFolder(QFile::encodeName(folderPath), &seen, &refusal, &error);
        if (refusal != HiveRefusal::None) {
            refuse(m_hives[path], int(refusal), folderStamp(seen), path, &error);
            return error;
        }
        if (userFolder.fd < 0)
            return error != RegSuccess ? error : RegWriteFault;
        const QByteArray name = QFile::encodeName(fileId.mid(4) + QStringLiteral(".reg"));
        hiveFile = Place{userFolder.fd, name, QFile::encodeName(QFileInfo(path).absoluteFilePath())};
    } else {
        hiveFile = Place::at(finalPath(path));
    }
    const QString privatePath = joinPath(privateFolder(m_root), QStringLiteral("HKLM.reg"));

    // One writer at a time across processes; readers need no lock because
    // a hive file is only ever replaced whole.
    HiveWriteLock lock(userHive ? hiveFile.withSuffix(".lock") : Place::at(QFile::encodeName(path + ".lock")));
    const long locked = lock.lock(10000);
    if (locked != RegSuccess)
        return locked;
    // A user's hive written by root is handed to its user.
    auto handedTo = [&](gid_t *group) {
        return userHive && geteuid() == 0 ? accountUid(fileId.mid(4), group) : uid_t(-1);
    };
    if (!lock.deadWritersFile().isEmpty()) {
        // A writer died holding the lock: the new file it was making goes.
        const bool privateUsable = machine
            && privateFolderAccess(QFile::encodeName(privateFolder(m_root))) == PrivateAccess::Readable;
        gid_t group = gid_t(-1);
        removeDeadWritersFile(lock.deadWritersFile(), hiveFile,
                              privateUsable ? Place::at(finalPath(privatePath)) : Place(), handedTo(&group));
        lock.clearNewFile();
    }

    long error = RegSuccess;
    Hive &hive = refresh(fileId, path, &error, true, userFolder.fd);
    if (error != RegSuccess)
        return error;
    if (hive.broken)
        return RegBadDatabase;  // writing would lose the lines that could not be read
    if (hive.secretsHidden)
        return RegAccessDenied;  // writing would lose the secret values
    const bool movingSecrets = hive.publicSecrets;

    bool changed = false;
    hive.generation = ++m_generations;  // f may change the tree
    const long result = f(*hive.root, &changed);
    if (result != RegSuccess || !changed)
        return result;
    hive.loaded = false;  // until both files are written: read again if anything fails

    // Both texts are made, and checked against what a read takes, before
    // either file is written.
    int secretCount = 0;
    qint64 cost = 0;
    QByteArray text;
    RegistryText::WriteResult made = RegistryText::write(
        *hive.root, machine ? RegistryText::Part::Public : RegistryText::Part::Whole, &text, &cost, nullptr,
        &secretCount);
    const bool writePrivate = machine && (secretCount > 0 || hive.privateStamp.exists);
    QByteArray secretText;
    if (made == RegistryText::WriteResult::Written && writePrivate)
        made = RegistryText::write(*hive.root, RegistryText::Part::Private, &secretText, &cost);
    if (made != RegistryText::WriteResult::Written || cost > RegistryText::MaxTreeCost) {
        warnWriteRefused(made, path);
        dropTree(hive);  // with the change; read again next
        return RegWriteFault;
    }
    // The tree as changed is what a read of the files takes; the other
    // hives' trees give way to it.
    hive.cost = cost;
    while (heldCost() > RegistryText::MaxTreeCost && dropLeastUsed(hive) > 0) {
    }

    // The secret values first: a crash in between leaves them stored, and
    // the hive file as it was.
    struct stat privateMade;
    if (writePrivate) {
        const QString folder = privateFolder(m_root);
        const QByteArray nativeFolder = QFile::encodeName(folder);
        if (::mkdir(nativeFolder.constData(), 0700) != 0 && errno != EEXIST)
            return errnoToRegistry(errno);
        if (privateFolderAccess(nativeFolder) != PrivateAccess::Readable) {
            warn("Registry: the private store is not owner-only or not this account's; secret values"
                 " not written:",
                 folder);
            return RegAccessDenied;
        }
        const long saved = saveFile(Place::at(finalPath(privatePath)), secretText, 0600, uid_t(-1), gid_t(-1), lock,
                                    &privateMade);
        if (saved != RegSuccess)
            return saved;
        secretText = QByteArray();
    }

    // Machine settings are readable by every account (their secret values
    // are not in this file); a user's hive only by its user.
    gid_t group = gid_t(-1);
    const uid_t owner = handedTo(&group);
    struct stat hiveMade;
    const long saved = saveFile(hiveFile, text, userHive ? 0600 : 0644, owner, group, lock, &hiveMade);
    if (saved != RegSuccess)
        return saved;
    if (movingSecrets)
        warn("Registry: secret values found in", path, "moved to the private store");

    // The tree is what both files now hold: the files as written (whatever
    // their names name by now), and the private store as it is when it was
    // not written.
    long stampError = RegSuccess;
    FileStamp privateStamp;
    struct stat privateSeen;
    bool privateExists = false;
    if (writePrivate)
        privateStamp = FileStamp::of(privateMade);
    if (!machine || writePrivate
        || lookAtFile(QFile::encodeName(privatePath), &privateSeen, &privateExists, &stampError)) {
        if (privateExists)
            privateStamp = FileStamp::of(privateSeen);
        hive.stamp = FileStamp::of(hiveMade);
        hive.privateStamp = privateStamp;
        hive.publicSecrets = false;
        hive.loaded = true;
        hive.batch = t_batchId;
    }
    return RegSuccess;
}

// ---------------------------------------------------------------- registry

namespace Registry {

QString rootPath()
{
    // Read on every access: cheap while the variable keeps its text.
    static QMutex mutex;
    static QByteArray lastText;
    static bool lastSet = false;
    static QString lastRoot;
    static QString besideProgram;
    QMutexLocker locker(&mutex);
    const char *text = ::getenv("AGENT_REGISTRY_ROOT");
    const bool set = text && *text;
    if (set == lastSet && (!set || std::strcmp(text, lastText.constData()) == 0) && !lastRoot.isEmpty())
        return lastRoot;
    lastSet = set;
    if (set) {
        lastText = QByteArray(text);
        lastRoot = QFile::decodeName(lastText);
        return lastRoot;
    }
    lastText.clear();
    if (besideProgram.isEmpty()) {
        const QString programDir = QCoreApplication::instance()
            ? QCoreApplication::applicationDirPath()
            : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
        besideProgram = QDir(programDir).filePath(QStringLiteral("registry"));
    }
    lastRoot = besideProgram;
    return lastRoot;
}

int bitness()
{
    static QMutex mutex;
    static QString cachedFor;
    static quint64 cachedBatch = 0;
    static bool cachedExists = false;
    static qint64 cachedMtimeNs = -1;
    static quint64 cachedInode = 0;
    static qint64 cachedSize = -1;
    static int cachedValue = 0;

    const QString root = rootPath();
    QMutexLocker locker(&mutex);
    // Inside a read batch the file is looked at once.
    if (t_batchId != 0 && cachedBatch == t_batchId && cachedFor == root)
        return cachedValue;
    const QByteArray overridePath = QFile::encodeName(joinPath(root, QStringLiteral("bitness")));
    struct stat st;
    const bool exists = ::stat(overridePath.constData(), &st) == 0;
    const qint64 mtimeNs = exists ? qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : -1;
    const quint64 inode = exists ? quint64(st.st_ino) : 0;
    const qint64 size = exists ? qint64(st.st_size) : -1;
    if (cachedFor == root && cachedExists == exists && cachedMtimeNs == mtimeNs && cachedInode == inode
        && cachedSize == size) {
        cachedBatch = t_batchId;
        return cachedValue;
    }

    int value = 0;
    QFile file(QFile::decodeName(overridePath));
    if (exists && file.open(QIODevice::ReadOnly)) {
        const QByteArray word = file.read(64).trimmed();
        value = word == "64" ? 2 : word == "32" ? 1 : 0;
    } else {
        struct utsname name;
        if (::uname(&name) == 0) {
            const QByteArray machine(name.machine);
            value = (machine.contains("64") || machine == "s390x") ? 2 : 1;
        }
    }
    cachedFor = root;
    cachedBatch = t_batchId;
    cachedExists = exists;
    cachedMtimeNs = mtimeNs;
    cachedInode = inode;
    cachedSize = size;
    cachedValue = value;
    return value;
}

QString currentUserHiveName()
{
    const uid_t uid = Impersonation::currentFsUid();
    struct passwd pw;
    struct passwd *result = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &result) == 0 && result)
        return QFile::decodeName(pw.pw_name);
    return QString::number(uid);
}

void reset()
{
    RegistryStore::instance().reset();
}

int addLogSink(LogSink sink)
{
    return logSinks().add(std::move(sink));
}

void removeLogSink(int id)
{
    logSinks().remove(id);
}

} // namespace Registry

// ---------------------------------------------------------------- keys

namespace {

QStringList splitPath(const QString &path)
{
    return path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

// A 32-bit program on a 64-bit system sees HKLM\SOFTWARE\Wow6432Node in
// place of HKLM\SOFTWARE unless it asks for the 64-bit view.
void redirect(const QString &fileId, QStringList *path, quint32 access)
{
    if (fileId != Hklm || path->isEmpty())
        return;
    const bool view64 = (access & KeyWow64_64Key) && !(access & KeyWow64_32Key);
    if (view64 || Registry::bitness() != 2)
        return;
    if (!RegistryNode::foldsTo(path->at(0), QLatin1String("software")))
        return;
    if (path->size() > 1 && RegistryNode::foldsTo(path->at(1), QLatin1String("wow6432node")))
        return;
    path->insert(1, QStringLiteral("Wow6432Node"));
}

bool validKeyName(const QString &name)
{
    if (name.isEmpty() || name.size() > 255)
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20)
            return false;
    }
    return true;
}

void setError(long *error, long value)
{
    if (error)
        *error = value;
}

} // namespace

namespace {

// Where a hive and a path inside it lead: the hive file and the path in it.
// fileId is empty for the root of HKEY_USERS.
bool locate(RegistryHive hive, const QStringList &parts, quint32 access, QString *fileId,
            QStringList *path, long *error)
{
    switch (hive) {
    case HiveLocalMachine:
        *fileId = Hklm;
        *path = parts;
        break;
    case HiveClassesRoot:
        *fileId = Hklm;
        *path = QStringList{QStringLiteral("SOFTWARE"), QStringLiteral("Classes")} + parts;
        break;
    case HiveCurrentUser: {
        const QString user = Registry::currentUserHiveName();
        if (!RegistryStore::validUserHiveName(user)) {
            setError(error, RegFileNotFound);
            return false;
        }
        *fileId = QStringLiteral("HKU/") + user;
        *path = parts;
        break;
    }
    case HiveUsers:
        if (parts.isEmpty()) {
            fileId->clear();
            path->clear();
            return true;
        }
        if (!RegistryStore::validUserHiveName(parts.first())) {
            setError(error, RegFileNotFound);
            return false;
        }
        *fileId = QStringLiteral("HKU/") + parts.first();
        *path = parts.mid(1);
        break;
    default:
        setError(error, RegInvalidHandle);
        return false;
    }
    redirect(*fileId, path, access);
    return true;
}

bool userHiveFileExists(const QString &fileId)
{
    return QFileInfo::exists(RegistryStore::filePath(Registry::rootPath(), fileId));
}

} // namespace

namespace {

// Runs f on the node of a key that exists; RegKeyDeleted when it is gone.
long readNode(const QString &file, const QStringList &foldedPath, CallbackRef<long(const RegistryNode &)> f)
{
    return RegistryStore::instance().readKey(file, foldedPath, [&](const RegistryNode *node, bool) {
        return node ? f(*node) : long(RegKeyDeleted);
    });
}

// RegSuccess when the key at a folded path exists, RegFileNotFound when it
// does not, or the error of its hive.
long keyExists(const QString &file, const QStringList &foldedPath)
{
    return RegistryStore::instance().readKey(file, foldedPath, [](const RegistryNode *node, bool) {
        return node ? long(RegSuccess) : long(RegFileNotFound);
    });
}

// Changes the node of a key that exists and stamps its last-write time.
long editNode(const QString &file, const QStringList &path, CallbackRef<long(RegistryNode &)> f)
{
    return RegistryStore::instance().write(file, [&](RegistryNode &root, bool *changed) {
        RegistryNode *node = root.find(path);
        if (!node)
            return long(RegKeyDeleted);
        const long result = f(*node);
        if (result == RegSuccess) {
            node->lastWriteMs = QDateTime::currentMSecsSinceEpoch();
            *changed = true;
        }
        return result;
    });
}

} // namespace

RegistryKey RegistryKey::open(RegistryHive hive, const QString &path, quint32 access, long *error)
{
    RegistryKey key;
    const QStringList parts = splitPath(path);
    if (!locate(hive, parts, access, &key.m_file, &key.m_path, error))
        return RegistryKey();
    key.setPath(key.m_path);
    key.m_hive = hive;
    key.m_access = access;
    if (key.m_file.isEmpty()) {
        key.m_valid = true;
        setError(error, RegSuccess);
        return key;
    }
    // HKEY_USERS\<name> exists when the user's hive file does.
    if (hive == HiveUsers && key.m_path.isEmpty() && !userHiveFileExists(key.m_file)) {
        setError(error, RegFileNotFound);
        return RegistryKey();
    }
    const long result = keyExists(key.m_file, key.m_folded);
    setError(error, result);
    if (result != RegSuccess)
        return RegistryKey();
    key.m_valid = true;
    return key;
}

void RegistryKey::setPath(const QStringList &path)
{
    m_path = path;
    m_folded = RegistryNode::fold(path);
}

void RegistryKey::setPathBelow(const QStringList &path, const RegistryKey &parent)
{
    // The names this key shares with its parent keep their folded forms.
    const int common = qMin(path.size(), parent.m_path.size());
    int kept = 0;
    while (kept < common && path.at(kept) == parent.m_path.at(kept))
        ++kept;
    m_path = path;
    m_folded = parent.m_folded;
    if (kept < m_folded.size())
        m_folded.erase(m_folded.begin() + kept, m_folded.end());
    m_folded.reserve(path.size());
    for (int i = kept; i < path.size(); ++i)
        m_folded << RegistryNode::fold(path.at(i));
}

namespace {

// Creates the stored path of a located key with its missing parents.
long createStored(const QString &fileId, const QStringList &storedPath, bool *isNew)
{
    *isNew = false;
    return RegistryStore::instance().write(fileId, [&](RegistryNode &root, bool *changed) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        RegistryNode *node = &root;
        for (const QString &part : storedPath) {
            RegistryNode *next = node->child(part);
            if (!next) {
                node->lastWriteMs = now;
                next = node->addChild(part, now);
                *isNew = true;
            }
            node = next;
        }
        // A new user hive is written even when it holds nothing yet.
        *changed = *isNew || !userHiveFileExists(fileId);
        return long(RegSuccess);
    });
}

bool validPath(const QStringList &parts)
{
    for (const QString &part : parts) {
        if (!validKeyName(part))
            return false;
    }
    return true;
}

} // namespace

RegistryKey RegistryKey::create(RegistryHive hive, const QString &path, quint32 access, long *error,
                                bool *created)
{
    if (created)
        *created = false;
    RegistryKey key;
    const QStringList parts = splitPath(path);
    if (!validPath(parts)) {
        setError(error, RegInvalidParameter);
        return RegistryKey();
    }
    if (!locate(hive, parts, access, &key.m_file, &key.m_path, error))
        return RegistryKey();
    if (key.m_path.size() > RegistryText::MaxKeyDepth) {
        setError(error, RegInvalidParameter);  // deeper than a hive is read
        return RegistryKey();
    }
    key.setPath(key.m_path);
    key.m_hive = hive;
    key.m_access = access;
    if (key.m_file.isEmpty()) {
        key.m_valid = true;
        setError(error, RegSuccess);
        return key;
    }
    bool isNew = false;
    const long result = createStored(key.m_file, key.m_path, &isNew);
    setError(error, result);
    if (result != RegSuccess)
        return RegistryKey();
    if (created)
        *created = isNew;
    key.m_valid = true;
    return key;
}

RegistryKey RegistryKey::openSubKey(const QString &path, long *error) const
{
    if (!m_valid) {
        setError(error, RegInvalidHandle);
        return RegistryKey();
    }
    if (m_file.isEmpty())
        return open(HiveUsers, path, m_access, error);
    RegistryKey key = *this;
    QStringList storedPath = m_path + splitPath(path);
    redirect(key.m_file, &storedPath, m_access);
    key.setPathBelow(storedPath, *this);
    const long result = keyExists(key.m_file, key.m_folded);
    setError(error, result);
    return result == RegSuccess ? key : RegistryKey();
}

RegistryKey RegistryKey::createSubKey(const QString &path, long *error) const
{
    if (!m_valid) {
        setError(error, RegInvalidHandle);
        return RegistryKey();
    }
    if (m_file.isEmpty())
        return create(HiveUsers, path, m_access, error);
    const QStringList parts = splitPath(path);
    if (!validPath(parts)) {
        setError(error, RegInvalidParameter);
        return RegistryKey();
    }
    RegistryKey key = *this;
    QStringList storedPath = m_path + parts;
    redirect(key.m_file, &storedPath, m_access);
    if (storedPath.size() > RegistryText::MaxKeyDepth) {
        setError(error, RegInvalidParameter);  // deeper than a hive is read
        return RegistryKey();
    }
    key.setPath(storedPath);
    bool isNew = false;
    const long result = createStored(key.m_file, key.m_path, &isNew);
    setError(error, result);
    return result == RegSuccess ? key : RegistryKey();
}

QString RegistryKey::storedPath() const
{
    return m_path.join(QLatin1Char('\\'));
}

QString RegistryKey::hiveFilePath() const
{
    return m_file.isEmpty() ? QDir(Registry::rootPath()).filePath(QStringLiteral("HKU"))
                            : RegistryStore::filePath(Registry::rootPath(), m_file);
}

namespace {

// A value of a key's node, as queryValue gives it.
long valueOf(const RegistryNode &node, bool secretsHidden, const QString &name, RegistryValue *value)
{
    const int index = node.valueIndex(name);
    if (index < 0) {
        // A secret value that this account may not read.
        return secretsHidden && RegistryNode::isSecret(node.name, name) ? long(RegAccessDenied)
                                                                        : long(RegFileNotFound);
    }
    if (value)
        *value = node.values[size_t(index)].second;
    return long(RegSuccess);
}

} // namespace

long RegistryKey::queryValue(const QString &name, RegistryValue *value) const
{
    if (!m_valid)
        return RegInvalidHandle;
    if (m_file.isEmpty())
        return RegFileNotFound;
    return RegistryStore::instance().readKey(m_file, m_folded, [&](const RegistryNode *node, bool secretsHidden) {
        return node ? valueOf(*node, secretsHidden, name, value) : long(RegKeyDeleted);
    });
}

long RegistryKey::queryValues(const QString *names, int count, RegistryValue *values, long *results) const
{
    long status = RegSuccess;
    if (!m_valid) {
        status = RegInvalidHandle;
    } else if (m_file.isEmpty()) {
        status = RegFileNotFound;
    } else {
        auto look = [&](const RegistryNode *node, bool secretsHidden) {
            if (!node)
                return long(RegKeyDeleted);
            for (int i = 0; i < count; ++i)
                results[i] = valueOf(*node, secretsHidden, names[i], &values[i]);
            return long(RegSuccess);
        };
        status = RegistryStore::instance().readKey(m_file, m_folded, look);
    }
    if (status != RegSuccess)
        std::fill(results, results + count, status);
    return status;
}

bool RegistryKey::hasValue(const QString &name) const
{
    return queryValue(name, nullptr) == RegSuccess;
}

QString RegistryKey::stringValue(const QString &name, const QString &defaultText) const
{
    RegistryValue value;
    if (queryValue(name, &value) != RegSuccess)
        return defaultText;
    return value.toString();
}

long RegistryKey::setValue(const QString &name, const RegistryValue &value)
{
    if (!m_valid)
        return RegInvalidHandle;
    if (m_file.isEmpty())
        return RegAccessDenied;
    if (name.size() > 16383)
        return RegInvalidParameter;
    return editNode(m_file, m_path, [&](RegistryNode &node) {
        const int index = node.valueIndex(name);
        if (index >= 0)
            node.values[size_t(index)].second = value;
        else
            node.values.emplace_back(name, value);
        return long(RegSuccess);
    });
}

long RegistryKey::deleteValue(const QString &name)
{
    if (!m_valid)
        return RegInvalidHandle;
    if (m_file.isEmpty())
        return RegFileNotFound;
    return editNode(m_file, m_path, [&](RegistryNode &node) {
        const int index = node.valueIndex(name);
        if (index < 0)
            return long(RegFileNotFound);
        node.values.erase(node.values.begin() + index);
        return long(RegSuccess);
    });
}

QStringList RegistryKey::valueNames(long *error) const
{
    QStringList names;
    if (!m_valid) {
        setError(error, RegInvalidHandle);
        return names;
    }
    if (m_file.isEmpty()) {
        setError(error, RegSuccess);
        return names;
    }
    setError(error, readNode(m_file, m_folded, [&](const RegistryNode &node) {
        for (const auto &entry : node.values)
            names << entry.first;
        return long(RegSuccess);
    }));
    return names;
}

long RegistryKey::enumValue(int index, QString *name, RegistryValue *value) const
{
    if (!m_valid)
        return RegInvalidHandle;
    if (m_file.isEmpty())
        return RegNoMoreItems;
    return readNode(m_file, m_folded, [&](const RegistryNode &node) {
        if (index < 0 || size_t(index) >= node.values.size())
            return long(RegNoMoreItems);
        if (name)
            *name = node.values[size_t(index)].first;
        if (value)
            *value = node.values[size_t(index)].second;
        return long(RegSuccess);
    });
}

namespace {

QStringList userHiveNames()
{
    QStringList names;
    QDir dir(QDir(Registry::rootPath()).filePath(QStringLiteral("HKU")));
    const QStringList files = dir.entryList({QStringLiteral("*.reg")}, QDir::Files, QDir::Name);
    for (const QString &file : files)
        names << file.left(file.size() - 4);
    return names;
}

} // namespace

QStringList RegistryKey::subKeyNames(long *error) const
{
    QStringList names;
    if (!m_valid) {
        setError(error, RegInvalidHandle);
        return names;
    }
    if (m_file.isEmpty()) {
        setError(error, RegSuccess);
        return userHiveNames();
    }
    setError(error, readNode(m_file, m_folded, [&](const RegistryNode &node) {
        for (const auto &child : node.children)
            names << child.second->name;
        return long(RegSuccess);
    }));
    return names;
}

long RegistryKey::enumKey(int index, QString *name, QDateTime *lastWrite) const
{
    if (!m_valid)
        return RegInvalidHandle;
    if (index < 0)
        return RegNoMoreItems;
    if (m_file.isEmpty()) {
        const QStringList users = userHiveNames();
        if (index >= users.size())
            return RegNoMoreItems;
        if (name)
            *name = users.at(index);
        if (lastWrite) {
            *lastWrite = QFileInfo(RegistryStore::filePath(Registry::rootPath(),
                                                           QStringLiteral("HKU/") + users.at(index)))
                             .lastModified()
                             .toUTC();
        }
        return RegSuccess;
    }
    return readNode(m_file, m_folded, [&](const RegistryNode &node) {
        const RegistryNode *found = node.childAt(size_t(index));
        if (!found)
            return long(RegNoMoreItems);
        const RegistryNode &child = *found;
        if (name)
            *name = child.name;
        if (lastWrite)
            *lastWrite = QDateTime::fromMSecsSinceEpoch(child.lastWriteMs, Qt::UTC);
        return long(RegSuccess);
    });
}

namespace {

long removeSubKey(const QString &file, const QStringList &keyPath, const QString &name, bool tree)
{
    const QStringList sub = splitPath(name);
    return RegistryStore::instance().write(file, [&](RegistryNode &root, bool *changed) {
        RegistryNode *node = root.find(keyPath);
        if (!node)
            return long(RegKeyDeleted);
        if (sub.isEmpty()) {
            if (!tree)
                return long(RegInvalidParameter);
            node->clearChildren();
            node->values.clear();
        } else {
            RegistryNode *parent = node->find(sub.mid(0, sub.size() - 1));
            RegistryNode *target = parent ? parent->child(sub.last()) : nullptr;
            if (!target)
                return long(RegFileNotFound);
            if (!tree && !target->children.empty())
                return long(RegAccessDenied);
            parent->removeChild(sub.last());
            node = parent;
        }
        node->lastWriteMs = QDateTime::currentMSecsSinceEpoch();
        *changed = true;
        return long(RegSuccess);
    });
}

} // namespace

long RegistryKey::deleteSubKey(const QString &name)
{
    if (!m_valid)
        return RegInvalidHandle;
    if (m_file.isEmpty())
        return RegAccessDenied;
    return removeSubKey(m_file, m_path, name, false);
}

long RegistryKey::deleteTree(const QString &name)
{
    if (!m_valid)
        return RegInvalidHandle;
    if (m_file.isEmpty())
        return RegAccessDenied;
    return removeSubKey(m_file, m_path, name, true);
}

QDateTime RegistryKey::lastWriteTime(long *error) const
{
    QDateTime when;
    if (!m_valid) {
        setError(error, RegInvalidHandle);
        return when;
    }
    if (m_file.isEmpty()) {
        setError(error, RegSuccess);
        return QFileInfo(hiveFilePath()).lastModified().toUTC();
    }
    setError(error, readNode(m_file, m_folded, [&](const RegistryNode &node) {
        when = QDateTime::fromMSecsSinceEpoch(node.lastWriteMs, Qt::UTC);
        return long(RegSuccess);
    }));
    return when;
}

RegistryReadBatch::RegistryReadBatch()
{
    RegistryStore::beginBatch();
}

RegistryReadBatch::~RegistryReadBatch()
{
    RegistryStore::endBatch();
}

} // namespace Platform
