#pragma once

// A local account for tests that run something as another user. Made on
// first use when the test runs as root (with a supplementary group, so the
// child's group list can be checked); null otherwise.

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
    Platform::UserToken token = Platform::UserToken::forUserName(name());
    if (token || ::geteuid() != 0)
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
