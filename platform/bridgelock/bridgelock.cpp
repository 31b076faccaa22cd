#include "bridgelock.h"

#include "appdir.h"
#include "installerenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Platform {

namespace {

constexpr int DefaultInstallTimeoutMs = 30 * 60 * 1000;
// What a stop does after the install: its reports, the portal's last answers.
constexpr int StopAfterInstallMs = 30 * 1000;

// The locks this process holds, by path. Their descriptors are never
// closed: a lock is the process's until it ends.
QMutex &heldMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<QString, int> &heldLocks()
{
    static QHash<QString, int> held;
    return held;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Nothing can be made in the folder: a read-only or full file system, or a
// folder this account may not write in.
bool nothingCanBeWritten(int error)
{
    return error == EROFS || error == ENOSPC || error == EDQUOT || error == EACCES;
}

// Closes a descriptor at the end of a scope.
struct Descriptor
{
    int fd = -1;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

} // namespace

int BridgeLock::stopBoundMs()
{
    return InstallerEnvironment::installTimeoutMs(DefaultInstallTimeoutMs) + StopAfterInstallMs;
}

QString BridgeLock::path(const QString &kind)
{
    return QDir(AppDir::path()).filePath(kind + QStringLiteral(".lock"));
}

BridgeLock::Attempt BridgeLock::tryTake(const QString &kind, QString *reason)
{
    const auto refuse = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return Attempt::Refused;
    };
    const auto goOnUnlocked = [reason, &kind](const QString &why) {
        if (reason)
            *reason = why
                + QStringLiteral(": nothing can be written in the agent's folder, so no other %1 bridge can work "
                                 "its files either; this one goes on without the lock.")
                      .arg(kind);
        return Attempt::Unlocked;
    };
    const QString lockPath = path(kind);
    const QMutexLocker locker(&heldMutex());
    if (heldLocks().contains(lockPath))
        return Attempt::Taken;

    // The folder is made owner-only when missing; trust in the file comes
    // from it: root's or this account's, and no one else may write in it.
    const QString folder = AppDir::path();
    const QByteArray folderName = QFile::encodeName(folder);
    QDir().mkpath(QFileInfo(folder).absolutePath());
    if (::mkdir(folderName.constData(), 0700) != 0 && errno != EEXIST) {
        int error = errno;
        if (error == ENOENT) {
            // a folder above it could not be made: the reason is that one's
            QString above = QFileInfo(folder).absolutePath();
            while (!QFileInfo::exists(QFileInfo(above).absolutePath()))
                above = QFileInfo(above).absolutePath();
            if (::mkdir(QFile::encodeName(above).constData(), 0755) != 0 && errno != EEXIST)
                error = errno;
        }
        if (nothingCanBeWritten(error))
            return goOnUnlocked(QStringLiteral("The agent's folder %1 does not exist and cannot be made (%2)")
                                    .arg(folder, systemError(error)));
        return refuse(QStringLiteral("The agent's folder %1 cannot be made: %2").arg(folder, systemError(error)));
    }
    const Descriptor dir(::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0)
        return refuse(QStringLiteral("The agent's folder %1 cannot be opened: %2").arg(folder, systemError(errno)));
    struct stat folderStat;
    if (::fstat(dir.fd, &folderStat) != 0)
        return refuse(QStringLiteral("The agent's folder %1 cannot be read: %2").arg(folder, systemError(errno)));
    if ((folderStat.st_uid != 0 && folderStat.st_uid != ::geteuid()) || (folderStat.st_mode & (S_IWGRP | S_IWOTH)))
        return refuse(QStringLiteral("The agent's folder %1 belongs to another account or others may write in it")
                          .arg(folder));

    const QByteArray name = QFile::encodeName(kind + QStringLiteral(".lock"));
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Descriptor file(::openat(dir.fd, name.constData(), O_RDWR | O_CREAT | flags, 0600));
    if (file.fd < 0 && nothingCanBeWritten(errno)) {
        // flock needs no write access: a lock file made before serves, opened
        // read-only (a folder remounted read-only after errors, a full disk)
        const int writeError = errno;
        file.fd = ::openat(dir.fd, name.constData(), O_RDONLY | flags);
        if (file.fd < 0 && errno == ENOENT)
            return goOnUnlocked(QStringLiteral("The lock file %1 does not exist and cannot be made (%2)")
                                    .arg(lockPath, systemError(writeError)));
    }
    if (file.fd < 0)
        return refuse(QStringLiteral("The lock file %1 cannot be opened: %2").arg(lockPath, systemError(errno)));
    struct stat fileStat;
    if (::fstat(file.fd, &fileStat) != 0)
        return refuse(QStringLiteral("The lock file %1 cannot be read: %2").arg(lockPath, systemError(errno)));
    if (!S_ISREG(fileStat.st_mode) || fileStat.st_uid != ::geteuid())
        return refuse(QStringLiteral("The lock file %1 is not a file of this account").arg(lockPath));
    // No other account may open it, and so hold it. On a read-only file
    // system its mode stays as it is: the lock still serves.
    if ((fileStat.st_mode & 07777) != 0600 && ::fchmod(file.fd, 0600) != 0 && errno != EROFS)
        return refuse(QStringLiteral("The lock file %1 cannot be made owner-only: %2").arg(lockPath, systemError(errno)));
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR)
            return Attempt::Busy;
        return refuse(QStringLiteral("The lock file %1 cannot be locked: %2").arg(lockPath, systemError(errno)));
    }
    // Held, on the file that still has the name (it was not taken away
    // between the open and the lock).
    struct stat named;
    if (::fstatat(dir.fd, name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != fileStat.st_dev
        || named.st_ino != fileStat.st_ino)
        return Attempt::Busy;
    heldLocks().insert(lockPath, file.release());
    return Attempt::Taken;
}

BridgeLock::BridgeLock(const QString &kind, QObject *parent) : QObject(parent), m_kind(kind)
{
    m_poll.setInterval(PollMs);
    connect(&m_poll, &QTimer::timeout, this, &BridgeLock::tryAgain);
}

void BridgeLock::take()
{
    QString reason;
    switch (tryTake(m_kind, &reason)) {
    case Attempt::Taken:
        emit taken(QString());
        return;
    case Attempt::Unlocked:
        goOnWithoutTheLock(reason);
        return;
    case Attempt::Refused:
        // from the event loop: the owner's end may be the event loop's
        QMetaObject::invokeMethod(this, [this, reason] { refuse(reason); }, Qt::QueuedConnection);
        return;
    case Attempt::Busy:
        break;
    }
    m_boundMs = stopBoundMs();
    m_clock.start();
    m_poll.start();
    emit waiting(QStringLiteral("Another %1 bridge works the agent's files (it holds %2); it may be ending an "
                                "install under way. This one waits for it to end, up to %3 s, before it opens fenn.db.")
                     .arg(m_kind, path(m_kind))
                     .arg(m_boundMs / 1000));
}

void BridgeLock::tryAgain()
{
    QString reason;
    const Attempt attempt = tryTake(m_kind, &reason);
    if (m_unlocked) {
        // went on without the lock: held as soon as it can be made
        if (attempt != Attempt::Taken)
            return;
        m_poll.stop();
        emit warning(QStringLiteral("The agent's folder can be written again: this %1 bridge holds %2 from now on.")
                         .arg(m_kind, path(m_kind)));
        return;
    }
    switch (attempt) {
    case Attempt::Taken:
        m_poll.stop();
        emit taken(QStringLiteral("The other %1 bridge has ended after %2 s: this one starts.")
                       .arg(m_kind)
                       .arg(m_clock.elapsed() / 1000));
        return;
    case Attempt::Unlocked:
        goOnWithoutTheLock(reason);
        return;
    case Attempt::Refused:
        m_poll.stop();
        refuse(reason);
        return;
    case Attempt::Busy:
        break;
    }
    if (m_clock.elapsed() < m_boundMs)
        return;
    m_poll.stop();
    refuse(QStringLiteral("Another %1 bridge still holds %2 after %3 s").arg(m_kind, path(m_kind)).arg(m_boundMs / 1000));
}

void BridgeLock::goOnWithoutTheLock(const QString &line)
{
    // Nothing can be written in the folder now; once it can (space freed, a
    // read-only file system made writable), this process's files may be
    // written again, and a bridge started then must find the lock held.
    m_unlocked = true;
    m_poll.start();
    emit warning(line);
    emit taken(QString());
}

void BridgeLock::refuse(const QString &line)
{
    emit refused(line + QStringLiteral(": the %1 bridge ends without opening fenn.db.").arg(m_kind));
}

} // namespace Platform
