#include "processlist.h"

#include "procstat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace Platform {

namespace {

// "comm" holds at most 15 characters of the name.
constexpr int kCommLength = 15;

// The first line of a small file, read with plain system calls: a scan
// reads a few of these for every process.
QByteArray readSmallFile(const QString &path, size_t max)
{
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    char buffer[4096];
    ssize_t length;
    do {
        length = ::read(fd, buffer, qMin(max, sizeof buffer));
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    return length > 0 ? QByteArray(buffer, int(length)) : QByteArray();
}

QString readFirstLine(const QString &path, size_t max)
{
    QByteArray line = readSmallFile(path, max);
    const int end = line.indexOf('\n');
    if (end >= 0)
        line.truncate(end);
    return QString::fromUtf8(line);
}

QString linkTarget(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    char buffer[4096];
    const ssize_t length = ::readlink(encoded.constData(), buffer, sizeof buffer);
    if (length <= 0 || size_t(length) >= sizeof buffer)
        return QString();
    return QFile::decodeName(QByteArray(buffer, int(length)));
}

QString baseName(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

bool isPid(const char *name)
{
    if (!*name)
        return false;
    for (const char *c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

} // namespace

ProcessList::ProcessList() : ProcessList(ProcStat::procRoot()) {}

ProcessList::ProcessList(const QString &procRoot) : m_root(procRoot) {}

QString ProcessList::exeNameOf(const QString &processFolder)
{
    const QString exe = linkTarget(processFolder + QStringLiteral("/exe"));
    if (!exe.isEmpty()) {
        QString name = baseName(exe);
        static const QString deleted = QStringLiteral(" (deleted)");
        if (name.endsWith(deleted))
            name.chop(deleted.size());
        if (!name.isEmpty())
            return name;
    }
    // No readable link: a kernel thread, another user's process when not
    // privileged, or a process that has ended and waits to be reaped, which
    // no longer runs.
    const QString stat = readFirstLine(processFolder + QStringLiteral("/stat"), 512);
    const int nameEnd = stat.lastIndexOf(QLatin1Char(')'));
    if (nameEnd >= 0 && nameEnd + 2 < stat.size()) {
        const QChar state = stat.at(nameEnd + 2);
        if (state == QLatin1Char('Z') || state == QLatin1Char('X'))
            return QString();
    }
    // "comm" is cut to 15 characters, so take the program name
    // of the command line when it starts with the same text.
    const QString comm = readFirstLine(processFolder + QStringLiteral("/comm"), 64);
    if (comm.size() >= kCommLength) {
        const QByteArray raw = readSmallFile(processFolder + QStringLiteral("/cmdline"), 4096);
        const QString program = baseName(QString::fromUtf8(raw.left(raw.indexOf('\0'))));
        if (program.startsWith(comm))
            return program;
    }
    return comm;
}

bool ProcessList::snapshot(QList<Entry> *entries)
{
    entries->clear();
    const QByteArray root = QFile::encodeName(m_root);
    DIR *dir = ::opendir(root.constData());
    if (!dir) {
        m_lastError = QStringLiteral("cannot list %1: %2").arg(m_root, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    const QString prefix = m_root.endsWith(QLatin1Char('/')) ? m_root : m_root + QLatin1Char('/');
    int readError = 0;
    for (;;) {
        // readdir() tells the end of the folder from a failed read only by
        // errno, which the reading of each process changes.
        errno = 0;
        const dirent *item = ::readdir(dir);
        if (!item) {
            readError = errno;
            break;
        }
        if (!isPid(item->d_name))
            continue;
        const QString name = exeNameOf(prefix + QString::fromLatin1(item->d_name));
        if (name.isEmpty())
            continue; // ended while it was read
        Entry entry;
        entry.pid = QByteArray(item->d_name).toLongLong();
        entry.exeName = name;
        entries->append(entry);
    }
    ::closedir(dir);
    if (readError != 0) {
        // A list cut short is no list: a process missing from it may run.
        entries->clear();
        m_lastError = QStringLiteral("cannot read %1: %2").arg(m_root, QString::fromLocal8Bit(strerror(readError)));
        return false;
    }
    return true;
}

bool ProcessList::contains(const QString &exeName, bool *ok)
{
    QList<Entry> entries;
    const bool read = snapshot(&entries);
    if (ok)
        *ok = read;
    if (!read)
        return false;
    for (const Entry &entry : qAsConst(entries)) {
        if (entry.exeName == exeName)
            return true;
    }
    return false;
}

} // namespace Platform
