/*
 * Implements CWindowsApiFunctions as thin forwards to the platform session-token and impersonation
 * helpers. Each helper gets a log sink that writes its lines into the module log at the level the
 * helper chooses. Only ImpersonateLoggedUserToken has logic of its own: it rejects a null token
 * before trying and logs an error number when the switch fails.
 */
#include "windowsapifunctions.h"

#include "agentcorelog.h"
#include "sessiontokens.h"

#include <QDebug>

#include <cerrno>

namespace {

Platform::LogSink moduleLog()
{
    // The lambda captures nothing, so building a fresh sink for each call costs little.
    return [](int level, const QString &line) { ACLOG_AT(level) << line.toUtf8().constData(); };
}

} // namespace

bool CWindowsApiFunctions::SetPrivilege(const HANDLE &token)
{
    // The token argument is dropped; the helper is called without any token.
    Q_UNUSED(token);  // the privilege belongs to the process here
    return ::SetPrivilege(moduleLog());
}

HANDLE CWindowsApiFunctions::GetPrimmaryAccessToken(DWORD sessionId, DWORD &error)
{
    return ::GetPrimmaryAccessToken(sessionId, &error, moduleLog());
}

HANDLE CWindowsApiFunctions::GetUserTokenFromSessionID(DWORD sessionId)
{
    return ::GetUserTokenFromSessinID(sessionId, moduleLog());
}

HANDLE CWindowsApiFunctions::GetUserToken()
{
    return ::GetLoggedInUserToken(moduleLog());
}

bool CWindowsApiFunctions::ImpersonateLoggedUserToken(const HANDLE &token)
{
    if (!token.isNull() && Platform::Impersonation::impersonate(token))
        return true;
    // A null token reports 6 without any attempt being made; otherwise the errno left by the
    // refused impersonation is logged.
    const int error = token.isNull() ? 6 /* invalid handle */ : errno;
    qDebug() << "[ImpersonateLoggedUserToken] ImpersonateLoggedOnUser returns as NULL, Error is " << error;
    return false;
}

bool CWindowsApiFunctions::RevertToSelf()
{
    return Platform::Impersonation::revertToSelf();
}

DWORD CWindowsApiFunctions::findExplorerProcessId()
{
    return DWORD(::GetExplorerProcessId());
}
