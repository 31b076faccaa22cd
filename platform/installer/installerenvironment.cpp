/*
 * Resolves the installer's Windows directory, command and time limit from environment overrides
 * with built-in defaults, and prepares the private download folder. Each call reads the
 * environment anew.
 */
#include "installerenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace InstallerEnvironment {

QString windowsDirectory()
{
    const QString fromEnvironment = qEnvironmentVariable("AGENT_WINDOWS_DIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // Without an application object, the executable's folder comes from resolving /proc/self/exe.
    const QString programDir = QCoreApplication::instance()
        ? QCoreApplication::applicationDirPath()
        : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    return QDir(programDir).filePath(QStringLiteral("windows"));
}

QString installerCommand()
{
    const QString fromEnvironment = qEnvironmentVariable("AGENT_MSIEXEC");
    return fromEnvironment.isEmpty() ? QStringLiteral("msiexec") : fromEnvironment;
}

int installTimeoutMs(int defaultMs)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("AGENT_INSTALL_TIMEOUT_MS", &ok);
    // Unset, non-numeric, zero or negative values fall back, so "0" or "abc" gives defaultMs.
    return ok && value > 0 ? value : defaultMs;
}

bool makePrivateFolder(const QString &path, QString *reason)
{
    const QByteArray name = QFile::encodeName(path);
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent)) {
        *reason = QStringLiteral("Download folder %1 cannot be created").arg(parent);
        return false;
    }
    // Unlike mkpath, mkdir sets mode 0700 as it creates; a path that already exists passes here
    // and is judged by the checks below.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        *reason = QStringLiteral("Download folder %1 cannot be created: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test.
    if (::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *reason = QStringLiteral("Download folder %1 is not a folder").arg(path);
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *reason = QStringLiteral("Download folder %1 belongs to another account or others may write to it").arg(path);
        return false;
    }
    return true;
}

} // namespace InstallerEnvironment
} // namespace Platform
