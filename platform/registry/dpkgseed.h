#pragma once

// Fills the uninstall keys of the registry from this machine's package
// database, so the installed-software inventory reports what is installed
// here. One key per installed package under
//   HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<package>
// (packages of a 32-bit architecture on a 64-bit system under
// SOFTWARE\Wow6432Node\...), with the values DisplayName (the package),
// DisplayVersion, Publisher (the maintainer's name), EstimatedSize
// (Installed-Size, KiB, a DWORD), InstallDate ("yyyyMMdd" of the package's
// file list) and UninstallString ("dpkg --remove <package>"). The package
// database has no install folder, so InstallLocation is not written.

#include <QString>
#include <QVector>

namespace Platform {

struct DpkgPackage
{
    QString name;          // "curl", or "libc6:i386" for a foreign architecture
    QString version;
    QString maintainer;    // the name part, without the mail address
    QString architecture;  // "amd64", "i386", "all", ...
    quint32 installedSizeKiB = 0;
    QString installDate;   // "yyyyMMdd", empty when unknown
};

namespace DpkgSeed {

// The installed packages of a dpkg status file, in file order. The install
// date is the modification date of <infoDir>/<package>[:<arch>].list (the
// name with the architecture looked at first for a package of
// "Multi-Arch: same", as dpkg names its file list).
QVector<DpkgPackage> readStatus(const QString &statusPath = QStringLiteral("/var/lib/dpkg/status"),
                                const QString &infoDir = QStringLiteral("/var/lib/dpkg/info"));

// Writes one uninstall key per package in one change of the hive, and
// removes keys written by an earlier seeding (UninstallString beginning
// "dpkg --remove ") whose package is gone. Returns a registry error number.
long seedUninstallKeys(const QVector<DpkgPackage> &packages);

} // namespace DpkgSeed

} // namespace Platform
