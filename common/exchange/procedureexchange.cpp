#include "procedureexchange.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/random.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ProcedureExchange {

namespace {

// How old a key file without a living run must be before it counts as left
// over: a run writes the key file before its segment.
constexpr time_t kGraceSeconds = 60;
// A key file holds one short line.
constexpr int kMaxRecordBytes = 64;
const char kDataSuffix[] = ".data";

QByteArray keyFilePath(const QString &folder, const QString &key)
{
    return QFile::encodeName(QDir(folder).filePath(key));
}

bool isPrivateDir(const QByteArray &path)
{
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
           && (info.st_mode & 077) == 0;
}

// Writes all of bytes at the start of fd, replacing what was there.
bool replaceContent(int fd, const QByteArray &bytes)
{
    if (::ftruncate(fd, 0) != 0)
        return false;
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + written, size_t(bytes.size() - written), off_t(written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// The first maxBytes of a regular file (never through a link) that accept
// takes by its status; nothing otherwise.
template <typename Accept>
std::optional<QByteArray> readRegular(const QByteArray &path, qint64 maxBytes, Accept accept)
{
    // Non-blocking, so a FIFO in its place cannot hold the reader.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !accept(info)) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes;
    char buffer[65536];
    while (bytes.size() < maxBytes) {
        const ssize_t n = ::read(fd, buffer, size_t(qMin<qint64>(sizeof buffer, maxBytes - bytes.size())));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, int(n));
    }
    ::close(fd);
    return bytes;
}

std::optional<QByteArray> readOwnRegularFile(const QByteArray &path, qint64 maxBytes, bool privateOnly)
{
    return readRegular(path, maxBytes, [privateOnly](const struct stat &info) {
        return info.st_uid == ::geteuid() && (!privateOnly || (info.st_mode & 077) == 0);
    });
}

Record parseRecord(const QByteArray &content)
{
    Record record;
    const QList<QByteArray> parts = content.trimmed().split(' ');
    if (parts.size() != 2)
        return record;
    bool ok = false;
    const qint64 value = parts.at(1).toLongLong(&ok);
    if (!ok)
        return record;
    if (parts.at(0) == "segment" && value >= INT_MIN && value <= INT_MAX && value != IPC_PRIVATE) {
        record.way = Record::Segment;
        record.value = value;
    } else if (parts.at(0) == "file" && value > 0 && value <= INT_MAX) {
        record.way = Record::File;
        record.value = value;
    }
    return record;
}

// A key nobody can foresee: random over the whole key space, never the key
// that asks for a private segment. Nothing when the system gives no random
// bytes.
std::optional<key_t> randomKey()
{
    while (true) {
        key_t key = 0;
        const ssize_t n = ::getrandom(&key, sizeof key, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != ssize_t(sizeof key))
            return std::nullopt;
        if (key != IPC_PRIVATE)
            return key;
    }
}

bool processLives(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// The segment under the key when this account made it and owns it.
bool ownSegment(key_t key, int *id, shmid_ds *info)
{
    *id = ::shmget(key, 0, 0);
    return *id >= 0 && ::shmctl(*id, IPC_STAT, info) == 0 && info->shm_perm.uid == ::geteuid()
           && info->shm_perm.cuid == ::geteuid();
}

} // namespace

QString folderBesideRunner(const QString &runnerFolder)
{
    return QDir(runnerFolder).filePath(QStringLiteral("procedure-exchange"));
}

bool preparePrivateFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateDir(path);
}

bool isPrivateFolder(const QString &folder)
{
    return !folder.isEmpty() && isPrivateDir(QFile::encodeName(folder));
}

Record readRecord(const QString &folder, const QString &key)
{
    const std::optional<QByteArray> content = readOwnRegularFile(keyFilePath(folder, key), kMaxRecordBytes, true);
    return content ? parseRecord(*content) : Record();
}

QString privateFilePath(const QString &folder, const QString &key)
{
    return QDir(folder).filePath(key + QLatin1String(kDataSuffix));
}

bool recordPrivateFile(const QString &folder, const QString &key)
{
    const int fd = ::open(keyFilePath(folder, key).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = replaceContent(fd, "file " + QByteArray::number(qint64(::getpid())) + "\n");
    ::close(fd);
    if (!ok)
        ::unlink(keyFilePath(folder, key).constData());
    return ok;
}

void removeChannelFiles(const QString &folder, const QString &key)
{
    ::unlink(keyFilePath(folder, key).constData());
    ::unlink(QFile::encodeName(privateFilePath(folder, key)).constData());
}

std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes)
{
    return readRegular(QFile::encodeName(path), maxBytes, [](const struct stat &) { return true; });
}

std::optional<QByteArray> readPrivateFile(const QString &path, qint64 maxBytes)
{
    return readOwnRegularFile(QFile::encodeName(path), maxBytes, false);
}

bool writePrivateFile(const QString &path, const QByteArray &bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return false;
    struct stat info {};
    const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
                    && ::fchmod(fd, 0600) == 0 && replaceContent(fd, bytes);
    ::close(fd);
    return ok;
}

Segment::~Segment()
{
    release();
}

bool Segment::create(const QString &folder, const QString &key, int size)
{
    release();
    if (size <= 0) {
        errno = EINVAL;
        return false;
    }
    if (qgetenv(kSegmentsSwitch) == "off") {
        errno = ENOSPC;
        return false;
    }
    const QByteArray keyFile = keyFilePath(folder, key);
    const int fd = ::open(keyFile.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    int error = EEXIST;
    for (int attempt = 0; attempt < kKeyAttempts && error == EEXIST; ++attempt) {
        const std::optional<key_t> systemKey = randomKey();
        if (!systemKey) {
            error = errno;
            break;
        }
        // The key file names the key before its segment exists, so a host
        // killed in between leaves nothing that the clean-up cannot find.
        if (!replaceContent(fd, "segment " + QByteArray::number(*systemKey) + "\n")) {
            error = errno;
            break;
        }
        // Only ever a new segment: one that exists already (left over, or
        // made by someone else under a key they hoped for) is never used.
        const int id = ::shmget(*systemKey, size_t(size), IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) {
            error = errno;
            continue;
        }
        void *data = ::shmat(id, nullptr, 0);
        if (data == reinterpret_cast<void *>(-1)) {
            error = errno;
            ::shmctl(id, IPC_RMID, nullptr);
            break;
        }
        ::close(fd);
        m_id = id;
        m_data = data;
        m_size = size;
        m_made = true;
        m_keyFile = keyFile;
        return true;
    }
    ::close(fd);
    ::unlink(keyFile.constData());
    errno = error;
    return false;
}

bool Segment::attach(const QString &folder, const QString &key, bool readOnly)
{
    release();
    if (!isPrivateFolder(folder))
        return false;
    const Record record = readRecord(folder, key);
    if (record.way != Record::Segment)
        return false;
    int id = -1;
    shmid_ds info {};
    if (!ownSegment(key_t(record.value), &id, &info) || (info.shm_perm.mode & 077) != 0)
        return false;
    void *data = ::shmat(id, nullptr, readOnly ? SHM_RDONLY : 0);
    if (data == reinterpret_cast<void *>(-1))
        return false;
    // Checked again once attached: the id now stands for the same segment.
    if (::shmctl(id, IPC_STAT, &info) != 0 || info.shm_perm.uid != ::geteuid()
        || info.shm_perm.cuid != ::geteuid() || (info.shm_perm.mode & 077) != 0) {
        ::shmdt(data);
        return false;
    }
    m_id = id;
    m_data = data;
    m_size = int(qMin<size_t>(info.shm_segsz, INT_MAX));
    m_made = false;
    return true;
}

void Segment::release()
{
    if (m_data)
        ::shmdt(m_data);
    if (m_made) {
        // Gone once the last attachment is; its key is free from now on.
        ::shmctl(m_id, IPC_RMID, nullptr);
        ::unlink(m_keyFile.constData());
    }
    m_id = -1;
    m_data = nullptr;
    m_size = 0;
    m_made = false;
    m_keyFile.clear();
}

int removeStale(const QString &folder)
{
    int removed = 0;
    const QDir dir(folder);
    const time_t now = ::time(nullptr);
    for (const QString &name : dir.entryList(QDir::Files | QDir::System | QDir::Hidden)) {
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat file {};
        if (::lstat(path.constData(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid())
            continue;
        const bool old = now - file.st_mtime >= kGraceSeconds;
        if (name.endsWith(QLatin1String(kDataSuffix))) {
            // A private file goes with its key file; alone, once it is old.
            const QString key = name.left(name.size() - int(sizeof kDataSuffix - 1));
            if (old && !QFileInfo::exists(dir.filePath(key)))
                ::unlink(path.constData());
            continue;
        }
        const std::optional<QByteArray> content = readOwnRegularFile(path, kMaxRecordBytes, false);
        const Record record = content ? parseRecord(*content) : Record();
        bool stale = old;
        if (record.way == Record::Segment) {
            int id = -1;
            shmid_ds info {};
            if (ownSegment(key_t(record.value), &id, &info)) {
                if (info.shm_nattch > 0 || processLives(info.shm_cpid))
                    continue;  // its run may still go on
                ::shmctl(id, IPC_RMID, nullptr);
                ++removed;
                stale = true;
            }
            // A segment of another account under the key is left alone.
        } else if (record.way == Record::File) {
            stale = !processLives(pid_t(record.value));
        }
        if (stale)
            removeChannelFiles(folder, name);
    }
    return removed;
}

} // namespace ProcedureExchange
