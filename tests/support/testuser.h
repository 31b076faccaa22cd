#pragma once

// A local account for tests that run something as another user. Made on
// first use (with a supplementary group, so the child's group list can be
// checked); null when the test does not run as root.

#include "usersession.h"

#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace TestUser {

inline QString name()
{
    return QStringLiteral("agentscripttest");
}

inline QString groupName()
{
    return QStringLiteral("agentscriptgrp");
}

inline Platform::UserToken ensure()
{
    // Switching to the user needs root, so without root there is no user.
    if (::geteuid() != 0)
        return Platform::UserToken();
    Platform::UserToken token = Platform::UserToken::forUserName(name());
    if (token)
        return token;
    const QStringList sbin{"/usr/sbin", "/sbin"};
    const QString groupadd = QStandardPaths::findExecutable("groupadd", sbin);
    const QString useradd = QStandardPaths::findExecutable("useradd", sbin);
    if (groupadd.isEmpty() || useradd.isEmpty())
        return token;
    QProcess::execute(groupadd, {"-f", groupName()});
    QProcess::execute(useradd, {"-m", "-s", "/bin/sh", "-G", groupName(), name()});
    return Platform::UserToken::forUserName(name());
}

} // namespace TestUser
