/*
 * Finds the interactive user's token on top of the session layer and reads a token's account name,
 * writing each step's outcome to an optional log sink. GetLoggedInUserToken chooses by emulated
 * Windows version. On old versions the user is the owner of the first explorer.exe process;
 * otherwise it is the console session's user, else the user of each active session in turn, in the
 * order the session layer lists them. GetUserTokenFromSessinID maps NoSessionId to the active
 * console session and passes the id to GetPrimmaryAccessToken. That function queries the token
 * and, when the privilege is missing, enables it and queries once more.
 */
#include "sessiontokens.h"

#include "processlist.h"
#include "winversion.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

using Platform::LogSink;
using Platform::UserToken;

namespace {

// The lines read as if their pieces were streamed into the logger: a text
// that ends in a blank ("..., Error is ") and a number come out with two
// blanks between them.
void logLine(const LogSink &log, int level, const QString &line)
{
    // An empty sink drops the line, so callers pass theirs on without testing it.
    if (log)
        log(level, line);
}

} // namespace

UserToken GetLoggedInUserToken(const LogSink &log)
{
    if (Platform::WinVersion::majorVersion() <= 5) {
        // Windows XP and Server 2003 have no session query: the user is the
        // owner of the shell process.
        const qint64 pid = GetExplorerProcessId();
        if (pid == 0)
            return UserToken();
        return UserToken::forProcess(pid);
    }

    UserToken token = GetUserTokenFromSessinID(Platform::NoSessionId, log);
    // The console session is tried first; the lines logged below appear only when it yields no
    // token.
    if (token)
        return token;

    logLine(log, Platform::LogError,
            QStringLiteral("Couldn't get valid user token with session id returned from WTS api. "
                           "Fallback method will be tried."));
    logLine(log, Platform::LogInfo,
            QStringLiteral("Fallback / All active session ids will be enumerated to find a valid token with."));

    const QVector<Platform::UserSession> sessions = Platform::UserSessions::sessions();
    for (const Platform::UserSession &session : sessions) {
        // Only active sessions are tried, and the first that yields a token wins and has its id
        // logged.
        if (session.state != Platform::UserSession::Active)
            continue;
        token = GetUserTokenFromSessinID(session.id, log);
        if (token) {
            logLine(log, Platform::LogInfo, QStringLiteral("Session ID: %1").arg(session.id));
            return token;
        }
    }
    return UserToken();
}

UserToken GetUserTokenFromSessinID(quint32 sessionId, const LogSink &log)
{
    quint32 consoleError = 0;
    if (sessionId == Platform::NoSessionId)
        sessionId = Platform::UserSessions::activeConsoleSessionId(&consoleError);
    logLine(log, Platform::LogInfo, QStringLiteral("Session ID: %1").arg(sessionId));
    // Reached when the caller gave NoSessionId and no console session is active; consoleError
    // stays 0 when that simply means no console session.
    if (sessionId == Platform::NoSessionId) {
        logLine(log, Platform::LogError,
                QStringLiteral("[GetUserTokenFromSessinID] WTSGetActiveConsoleSessionId returns as NULL, Error is  %1")
                    .arg(consoleError));
        return UserToken();
    }
    quint32 error = 0;
    UserToken token = GetPrimmaryAccessToken(sessionId, &error, log);
    // The token goes back as it is; the reason for a null one is only written to the log here.
    if (error != 0 || token.isNull()) {
        logLine(log, Platform::LogError,
                QStringLiteral("[GetUserTokenFromSessinID] GetPrimmaryAccessToken returns as NULL, Error is  %1")
                    .arg(error));
    }
    return token;
}

UserToken GetPrimmaryAccessToken(quint32 sessionId, quint32 *error, const LogSink &log)
{
    quint32 dummy = 0;
    // err refers to *error, or to a local when error is null, so the code below writes it without
    // null checks.
    quint32 &err = error ? *error : dummy;
    err = 0;
    quint32 queryError = 0;
    UserToken token = Platform::UserSessions::queryUserToken(sessionId, &queryError);
    if (token)
        return token;

    // Only a missing privilege leads to a retry; any other query error is logged and returned
    // below.
    if (queryError == Platform::ErrorPrivilegeNotHeld) {
        logLine(log, Platform::LogError,
                QStringLiteral("[GetPrimmaryAccessToken]The current process does not have the "
                               "SE_TCB_NAME privilege., Error is  %1").arg(queryError));
        if (!SetPrivilege(log))
            return UserToken();
        token = Platform::UserSessions::queryUserToken(sessionId, &queryError);
        if (token)
            return token;
        logLine(log, Platform::LogError,
                QStringLiteral("[GetPrimmaryAccessToken] WTSQueryUserToken returns as NULL, Error is  %1")
                    .arg(queryError));
        err = queryError;
        return UserToken();
    }

    logLine(log, Platform::LogError,
            QStringLiteral("[GetPrimmaryAccessToken] WTSQueryUserToken returns as NULL, Error is  %1")
                .arg(queryError));
    err = queryError;
    return UserToken();
}

qint64 GetExplorerProcessId()
{
    Platform::ProcessList processes;
    QList<Platform::ProcessList::Entry> entries;
    if (!processes.snapshot(&entries))
        return 0;
    for (const Platform::ProcessList::Entry &entry : entries) {
        if (entry.exeName == QLatin1String("explorer.exe"))
            return entry.pid;
    }
    return 0;
}

bool SetPrivilege(const LogSink &log)
{
    if (Platform::Privileges::setTcbEnabled(true) == Platform::ErrorNotAllAssigned) {
        logLine(log, Platform::LogError,
                QStringLiteral("[SetPrivilege] The token does not have the specified privilege."));
        return false;
    }
    return true;
}

bool LookupTokenAccountName(const UserToken &token, std::string &name)
{
    if (token.isNull())
        return false;
    // Read the name from the account database again: the account may have
    // been renamed or removed since the token was made.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd *result = nullptr;
    // ERANGE means the entry did not fit, so the buffer doubles from the sysconf size or 16 KiB.
    // It stops growing at 1 MiB, and after that result stays null and false is returned.
    while (getpwuid_r(token.uid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // An empty account name counts as unknown, so no caller ever matches a name against an empty
    // one.
    if (!result || !result->pw_name || !*result->pw_name)
        return false;
    name = result->pw_name;
    return true;
}

QString GetUserNameFromToken(const UserToken &token)
{
    std::string name;
    if (!LookupTokenAccountName(token, name))
        return QString();
    return QString::fromStdString(name);
}
