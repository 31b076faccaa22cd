#include "procedureexchange.h"

#include <QDir>
#include <QFile>
#include <QSharedMemory>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ProcedureExchange {

QString folderBesideRunner(const QString &runnerFolder)
{
    return QDir(runnerFolder).filePath(QStringLiteral("procedure-exchange"));
}

bool preparePrivateFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 077) == 0;
}

void setKey(QSharedMemory &segment, const QString &folder, const QString &key)
{
    segment.setNativeKey(QDir(folder).filePath(key));
}

// How old a key file without a segment must be before it counts as left over.
constexpr time_t kKeyFileGraceSeconds = 60;

int removeStale(const QString &folder)
{
    int removed = 0;
    const QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::System | QDir::Hidden)) {
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat file {};
        if (::lstat(path.constData(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid())
            continue;
        const key_t key = ::ftok(path.constData(), 'Q');
        if (key == -1)
            continue;
        const int id = ::shmget(key, 0, 0);
        if (id >= 0) {
            shmid_ds info {};
            if (::shmctl(id, IPC_STAT, &info) != 0 || info.shm_perm.uid != ::geteuid() || info.shm_nattch > 0)
                continue;
            const pid_t creator = info.shm_cpid;
            if (creator > 0 && (::kill(creator, 0) == 0 || errno == EPERM))
                continue;  // its run may still go on
            ::shmctl(id, IPC_RMID, nullptr);
            ++removed;
        } else if (errno != ENOENT || ::time(nullptr) - file.st_mtime < kKeyFileGraceSeconds) {
            // A key file without a segment may belong to a run that is being
            // set up right now (the file comes before its segment).
            continue;
        }
        ::unlink(path.constData());
    }
    return removed;
}

} // namespace ProcedureExchange
