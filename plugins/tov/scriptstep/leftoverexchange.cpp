/*
 * Scans a folder for segment key files, derives each System V key with ftok, and removes segments
 * this user created whose creator has exited and that nobody has attached. It then deletes the key
 * file and the matching lock semaphore with its own key file.
 */
#include "leftoverexchange.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TOV {

namespace {

const char kSegmentPrefix[] = "qipc_sharedmemory_";
const char kSemaphorePrefix[] = "qipc_systemsem_";

// A braced UUID key as the key file's name carries it: the letters of its
// hexadecimal digits (everything else is dropped), then the key's SHA-1.
const QRegularExpression &keySuffix()
{
    // The pattern is up to 32 letters a-f in either case followed by 40 lowercase hex digits;
    // other files with the prefix are left alone.
    static const QRegularExpression pattern(QStringLiteral("^[a-fA-F]{0,32}[0-9a-f]{40}$"));
    return pattern;
}

bool ownFile(const QByteArray &path)
{
    struct stat info {};
    // lstat reports a symbolic link as a link, not a regular file, so a link under the name is
    // skipped; only files owned by the effective user pass.
    return ::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

bool processAlive(pid_t pid)
{
    // Signal 0 only probes; EPERM means the process exists under another user, so it counts as
    // alive.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

} // namespace

int LeftoverExchange::removeStale(const QString &tempFolder)
{
    const QDir folder(tempFolder);
    int removed = 0;
    const QStringList names =
        folder.entryList({QLatin1String(kSegmentPrefix) + QLatin1Char('*')}, QDir::Files | QDir::System);
    for (const QString &name : names) {
        // sizeof includes the terminating zero, hence the minus one.
        const QString suffix = name.mid(int(sizeof kSegmentPrefix) - 1);
        if (!keySuffix().match(suffix).hasMatch())
            continue;
        const QByteArray path = QFile::encodeName(folder.filePath(name));
        if (!ownFile(path))
            continue;
        // The same path and project id give the same key as when the segment was made.
        const key_t key = ::ftok(path.constData(), 'Q');
        if (key == -1)
            continue;
        const int id = ::shmget(key, 0, 0);
        if (id >= 0) {
            shmid_ds info {};
            // This continue comes before the unlink, so a segment in use keeps its key file too.
            if (::shmctl(id, IPC_STAT, &info) != 0 || info.shm_perm.uid != ::geteuid() || info.shm_nattch > 0
                || processAlive(info.shm_cpid))
                continue;  // in use, or not ours
            ::shmctl(id, IPC_RMID, nullptr);
            ++removed;
        } else if (errno != ENOENT) {
            // Any lookup error other than ENOENT leaves the files alone, since the segment may
            // still exist.
            continue;
        }
        ::unlink(path.constData());
        // The lock semaphore of the same key.
        const QByteArray semaphorePath =
            QFile::encodeName(folder.filePath(QLatin1String(kSemaphorePrefix) + suffix));
        if (ownFile(semaphorePath)) {
            const key_t semaphoreKey = ::ftok(semaphorePath.constData(), 'Q');
            const int semaphore = semaphoreKey == -1 ? -1 : ::semget(semaphoreKey, 1, 0);
            if (semaphore >= 0)
                ::semctl(semaphore, 0, IPC_RMID);
            ::unlink(semaphorePath.constData());
        }
    }
    // Only removed segments are counted; key files whose segment was already gone are deleted
    // uncounted.
    return removed;
}

void LeftoverExchange::removeStaleOnce()
{
    static std::once_flag once;
    // Concurrent first callers wait for the single run, and later calls return at once.
    std::call_once(once, [] { removeStale(QDir::tempPath()); });
}

} // namespace TOV
