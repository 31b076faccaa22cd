#pragma once

// Finding the interactive user's token, with the names and log lines the
// monitoring manager and the script plug-in use. They sit on top of the
// session layer (usersession.h); each takes the caller's log sink last, so
// the lines land in the calling module's own log file.
//
// A token is a Platform::UserToken value: null means "no token", and there
// is nothing to close.

#include "usersession.h"

#include <string>

// The primary token of the interactive user, or null. On Windows XP and
// Server 2003 (the emulated version, see winversion.h) it is the token of
// the first "explorer.exe" process; later it is the console session's
// user, else the user of the first active session that yields a token.
Platform::UserToken GetLoggedInUserToken(const Platform::LogSink &log = Platform::LogSink());

// The user token of a session; Platform::NoSessionId asks for the active
// console session.
Platform::UserToken GetUserTokenFromSessinID(quint32 sessionId,
                                             const Platform::LogSink &log = Platform::LogSink());

// The user token of a session; *error is 0, or the error that stopped it.
// Without the enabled privilege, the privilege is enabled and the query made
// once more.
Platform::UserToken GetPrimmaryAccessToken(quint32 sessionId, quint32 *error,
                                           const Platform::LogSink &log = Platform::LogSink());

// The process id of the first process whose executable is named
// "explorer.exe" exactly (case matters), or 0.
qint64 GetExplorerProcessId();

// Enables the privilege to ask for other users' tokens on this process;
// true when it is now enabled.
bool SetPrivilege(const Platform::LogSink &log = Platform::LogSink());

// The account name of a token, without a domain, as UTF-8; false for a null
// token or an account the system does not know.
bool LookupTokenAccountName(const Platform::UserToken &token, std::string &name);

// The account name of a token, empty on any failure.
QString GetUserNameFromToken(const Platform::UserToken &token);
