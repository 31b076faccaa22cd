#pragma once

// Administrator checks for the programs that ask a user to prove rights
// (the tray's options, the uninstall confirmation).
//
// An administrator is root or a member of one of the groups "sudo", "wheel"
// or "admin". Passwords are verified through PAM (service "login"); where
// PAM cannot verify (no PAM, or a program without the rights to read the
// password database) the check fails.
//
// AGENT_ACCOUNTS_FILE names an account list used in place of the system's
// databases (tests), one account a line:
//     name:crypt(3) hash:group,group,...
// Blank lines and lines starting with "#" are skipped. The current process's
// user is then the account named by AGENT_ACCOUNTS_USER (else the real login
// name).

#include <QString>
#include <QStringList>

namespace Platform {

namespace Accounts {

// The groups that make an account an administrator.
QStringList administratorGroups();

// True when login/password (domain ignored, there is none here) belong to
// an administrator. An empty login or an empty password always fails; the
// password is never logged.
bool checkAdministrator(const QString &login, const QString &password, const QString &domain);

// True when the account the calling process runs as is an administrator.
bool currentUserIsAdministrator();

// The login name of the calling process's real user.
QString currentUserName();

} // namespace Accounts

} // namespace Platform
