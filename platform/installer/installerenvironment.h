#pragma once

// Settings of the package installer that stand in for what Windows
// provides. Each has one override, read here only:
//   AGENT_WINDOWS_DIR         the Windows directory (default: the folder
//                             "windows" beside the running program)
//   AGENT_MSIEXEC             the installer command for ".msi" packages
//                             (default: "msiexec", looked up on the PATH)
//   AGENT_INSTALL_TIMEOUT_MS  the limit of one installation (default: the
//                             caller's value)

#include <QString>

namespace Platform {
namespace InstallerEnvironment {

QString windowsDirectory();
QString installerCommand();
int installTimeoutMs(int defaultMs);

// Makes (when missing) a folder that only the running account may enter,
// and checks one that exists: a real folder (not a link) owned by this
// account, which nobody else may write to. *reason says why it was refused.
bool makePrivateFolder(const QString &path, QString *reason);

} // namespace InstallerEnvironment
} // namespace Platform
