/*
 * Low-level file access behind the fallback channel. Writes refuse symbolic links and anything but
 * a regular file. Folders are made one level at a time with mode 0700, and reads are handed to
 * ProcedureExchange.
 */
#include "fallbackfile.h"

#include "procedureexchange.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TOV {
namespace FallbackFile {

bool write(const QString &path, const QByteArray &bytes)
{
    // O_NOFOLLOW makes open fail when the last component is a symbolic link, and O_NONBLOCK keeps
    // the open of a FIFO from blocking so that fstat can reject it.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return false;
    struct stat info;
    // The check runs on the open descriptor, so it covers the very file that is written, not
    // whatever the path names later.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    qint64 written = 0;
    while (ok && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        // An interrupted write is retried; a failing or zero-byte write ends the loop with false.
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        written += ok ? n : 0;
    }
    ::close(fd);
    return ok;
}

std::optional<QByteArray> read(const QString &path, qint64 maxBytes)
{
    return ProcedureExchange::readRegularFile(path, maxBytes);
}

bool remove(const QString &path)
{
    return !path.isEmpty() && ::unlink(QFile::encodeName(path).constData()) == 0;
}

bool makeFolder(const QString &path)
{
    QStringList missing;
    QString folder = QDir::cleanPath(path);
    // Walks up from the path, prepending each missing folder, so that the list runs outermost
    // first; for example, /a/b/c with only /a present gives /a/b, then /a/b/c.
    while (!folder.isEmpty() && !QFileInfo::exists(folder)) {
        missing.prepend(folder);
        const QString parent = QFileInfo(folder).path();
        // The root is its own parent, so the walk stops there.
        if (parent == folder)
            break;
        folder = parent;
    }
    for (const QString &part : missing) {
        // EEXIST is accepted when the folder appears between the check and the mkdir.
        if (::mkdir(QFile::encodeName(part).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // The final check also catches a path that exists but is not a folder.
    return QFileInfo(path).isDir();
}

} // namespace FallbackFile
} // namespace TOV
