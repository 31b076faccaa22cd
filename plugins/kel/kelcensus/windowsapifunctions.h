#pragma once

// The logged-on user's token and the impersonation of that user, as the
// inventory scan asks for them. One implementation with the monitoring
// side: these are its session helpers (platform/sessiontokens.h) under the
// names the package plug-ins use, logging into the module's own file.

#include "usersession.h"

using HANDLE = Platform::UserToken;
using DWORD = quint32;

class CWindowsApiFunctions
{
public:
    static bool SetPrivilege(const HANDLE &token);
    static HANDLE GetPrimmaryAccessToken(DWORD sessionId, DWORD &error);
    // 0xFFFFFFFF asks for the active console session.
    static HANDLE GetUserTokenFromSessionID(DWORD sessionId);
    // The logged-on user's token, or null.
    static HANDLE GetUserToken();
    // Impersonates the token on the calling thread; false (and a line on
    // the debug output) for a null token or a refused switch.
    static bool ImpersonateLoggedUserToken(const HANDLE &token);
    // Back to the process's own identity.
    static bool RevertToSelf();
    static DWORD findExplorerProcessId();
};
