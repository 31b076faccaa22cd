/*
 * Hands out Qt's runtime location only when lstat, which does not follow a symlink, shows a real
 * folder owned by the effective user with no group or other permission bits; otherwise returns
 * empty.
 */
#include "runtimefolder.h"

#include <QDir>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace RuntimeFolder {

QString path()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        return QString();
    struct stat st;
    const QByteArray native = QFile::encodeName(folder);
    if (lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()
        || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return QString();
    return QDir(folder).absolutePath();
}

} // namespace RuntimeFolder
