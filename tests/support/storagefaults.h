#pragma once

// Fixtures for the agent's files under faults: a limit on what a child
// process may write, a damaged SQLite file (garbage, or cut short), and a
// small file system of the test's own that can be made read-only or full.
// Mounting needs root with the right to mount; where that is refused the
// test skips the case.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace StorageFaults {

// Bytes that are no SQLite file (the header never matches).
// Runs f in a child process that cannot write files beyond limit bytes (a
// write past it fails with EFBIG); the child's exit status, or -1.
inline int withSmallFileLimit(const std::function<int()> &f, rlim_t limit = 4096)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit small = {limit, limit};
        ::_exit(::setrlimit(RLIMIT_FSIZE, &small) == 0 ? f() : 100);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

inline bool writeGarbage(const QString &path, int size = 16384)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(42);
    for (char &c : bytes)
        c = char(generator.bounded(256));
    bytes.replace(0, 16, "definitely-not!!");
    QFile file(path);
    // in place: a connection that is open on the file sees it too
    if (!file.open(QIODevice::ReadWrite))
        return false;
    file.resize(0);
    return file.write(bytes) == bytes.size();
}

inline bool truncateTo(const QString &path, qint64 size = 3000)
{
    return QFile::resize(path, size);
}

inline int modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// A file's bytes as a SHA-256 in hex (empty when it cannot be read): what a
// test compares to show that nothing touched a file.
inline QByteArray digestOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

// The files set aside in a folder: "<name>.damaged-*" without companions.
inline QStringList damagedCopies(const QString &folder, const QString &name = QStringLiteral("fenn.db"))
{
    QStringList found;
    const QStringList entries = QDir(folder).entryList({name + QStringLiteral(".damaged-*")}, QDir::Files);
    for (const QString &entry : entries) {
        if (!entry.endsWith(QLatin1String("-journal")) && !entry.endsWith(QLatin1String("-wal"))
            && !entry.endsWith(QLatin1String("-shm")))
            found << QDir(folder).filePath(entry);
    }
    return found;
}

// A tmpfs of a few hundred KiB on a temporary folder, unmounted when the
// object goes; with a bound on its files and folders (inodes) where given.
class ScratchFileSystem
{
public:
    explicit ScratchFileSystem(int kibibytes = 512, int inodes = 0)
    {
        if (!m_folder.isValid()) {
            m_error = QStringLiteral("no temporary folder");
            return;
        }
        QByteArray options = "size=" + QByteArray::number(kibibytes) + "k,mode=0755";
        if (inodes > 0)
            options += ",nr_inodes=" + QByteArray::number(inodes);
        if (::mount("tmpfs", path().toLocal8Bit().constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.constData())
            != 0) {
            m_error = QStringLiteral("mount: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        m_mounted = true;
    }
    ~ScratchFileSystem()
    {
        if (m_mounted)
            ::umount2(path().toLocal8Bit().constData(), MNT_DETACH);
    }
    ScratchFileSystem(const ScratchFileSystem &) = delete;
    ScratchFileSystem &operator=(const ScratchFileSystem &) = delete;

    bool ok() const { return m_mounted; }
    QString error() const { return m_error; }
    QString path() const { return m_folder.path(); }

    // Nothing open for writing may be left on it.
    bool makeReadOnly()
    {
        return ::mount(nullptr, path().toLocal8Bit().constData(), nullptr,
                       MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr)
            == 0;
    }

    bool makeWritable()
    {
        return ::mount(nullptr, path().toLocal8Bit().constData(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr)
            == 0;
    }

    // A filler file takes every free byte.
    bool fill()
    {
        QFile filler(fillerPath());
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append))
            return false;
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        filler.close();
        // the last partial block as well
        QFile rest(fillerPath());
        rest.open(QIODevice::WriteOnly | QIODevice::Append);
        while (rest.write("f", 1) == 1 && rest.flush()) {
        }
        return true;
    }
    void unfill() { QFile::remove(fillerPath()); }

private:
    QString fillerPath() const { return QDir(path()).filePath(QStringLiteral("filler")); }

    QTemporaryDir m_folder;
    bool m_mounted = false;
    QString m_error;
};

} // namespace StorageFaults
