#pragma once

// Logged-on users, their sessions and user identities ("tokens"), the
// privilege to ask for them, and per-thread impersonation.
//
// Where the sessions come from, in this order:
//   1. AGENT_SESSIONS_FILE, when set: a text file with one session a line
//      (see below); nothing else is read, even when the file is missing.
//   2. systemd-logind, when the machine was booted with systemd.
//   3. the utmp database (USER_PROCESS entries of running login processes),
//      all counted as active.
//
// Sessions file, one session a line, fields separated by blanks, "#" starts
// a comment:
//     # id   user    state          seat
//     1      alice   active         seat0
//     2      bob     disconnected
//     3      -       active         seat0
// id: a number, or a text that is given a stable number (like logind's
// "c1"); user: an account name, "-" for a session nobody is logged on to
// (a login screen); state: active, online or connected, closing or
// disconnected; seat (optional): "seat0" makes it a console session.
//
// Everything here may be called from any thread and keeps no state beyond
// the process-wide privilege flag and the number table for text ids.

#include <QString>
#include <QVector>

#include <functional>
#include <sys/types.h>

namespace Platform {

// The error numbers the session layer reports (the numbers a Windows caller
// compares against).
enum SessionError : quint32 {
    NoSessionError = 0,
    ErrorFileNotFound = 2,        // no session under this id
    ErrorNoToken = 1008,          // nobody is logged on to the session
    ErrorNotAllAssigned = 1300,   // the privilege cannot be enabled
    ErrorPrivilegeNotHeld = 1314  // ask without the enabled privilege
};

// "No session" as a session id, and "the console session" when passed in.
constexpr quint32 NoSessionId = 0xFFFFFFFFu;

// Log levels of the helpers, numbered like the logger's levels.
enum LogLevel { LogTrace = 0, LogDebug = 1, LogInfo = 2, LogWarn = 3, LogError = 4 };

// Where the helpers' log lines go. Each module keeps its own log file, so
// the caller passes a sink that writes into its own logger, for example
//   [](int level, const QString &line) { AGENT_LOG_AT(level).noquote() << line; }
// An empty sink drops the lines.
using LogSink = std::function<void(int level, const QString &line)>;

// One logon session.
struct UserSession
{
    enum State { Active, Connected, Disconnected };

    quint32 id = NoSessionId;  // numeric id (logind's number, or a stable one)
    QString name;              // the id as its source gives it ("3", "c1", "tty1")
    QString userName;          // empty when nobody is logged on to it
    uid_t uid = uid_t(-1);     // the user's id, -1 when nobody is logged on
    QString seat;              // "seat0" for a console session, else empty
    State state = Disconnected;

    bool hasUser() const { return !userName.isEmpty(); }
    bool isConsole() const { return seat == QLatin1String("seat0"); }
};

// The identity of a user, in place of a primary access token: whose files a
// program started "as the user" may touch. A default-constructed token is
// null (no user). Copying is cheap; nothing needs closing.
class UserToken
{
public:
    UserToken() = default;

    // The token of an account, null when the system knows no such account.
    static UserToken forUid(uid_t uid, quint32 sessionId = NoSessionId);
    static UserToken forUserName(const QString &userName, quint32 sessionId = NoSessionId);
    // The token of a running process (its effective user), null when the
    // process cannot be read. The process is looked for under
    // AGENT_PROC_ROOT (default /proc).
    static UserToken forProcess(qint64 pid);

    bool isNull() const { return m_userName.isEmpty(); }
    explicit operator bool() const { return !isNull(); }

    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    QString userName() const { return m_userName; }  // account name, no domain
    QString homeDir() const { return m_home; }
    QString shell() const { return m_shell; }
    quint32 sessionId() const { return m_sessionId; }
    // Primary group first, then the supplementary groups of the account.
    QVector<gid_t> groups() const { return m_groups; }

    bool operator==(const UserToken &other) const;
    bool operator!=(const UserToken &other) const { return !(*this == other); }

private:
    uid_t m_uid = uid_t(-1);
    gid_t m_gid = gid_t(-1);
    QString m_userName;
    QString m_home;
    QString m_shell;
    quint32 m_sessionId = NoSessionId;
    QVector<gid_t> m_groups;
};

namespace UserSessions {

// Every logon session, in the order of its source.
QVector<UserSession> sessions();

// The sessions somebody is logged on to, whatever their state: the
// logged-on users with their session ids.
QVector<UserSession> loggedOnUsers();

// The active session of the console seat, or NoSessionId when there is none.
// *error (when given) is 0, or the system error number when the source
// could not be read.
quint32 activeConsoleSessionId(quint32 *error = nullptr);

// The token of the user logged on to a session. Null with *error set to
// ErrorPrivilegeNotHeld when the process has not enabled the privilege,
// ErrorFileNotFound when there is no such session, ErrorNoToken when nobody
// is logged on to it.
UserToken queryUserToken(quint32 sessionId, quint32 *error = nullptr);

// The token of a named user's session: the first session, in any state,
// whose user name equals userName exactly (case matters). Null when the
// user has no session, the name is empty, or the privilege is not enabled.
UserToken tokenOfUserSession(const QString &userName);

// Turns a session id text into its number: a decimal number stands for
// itself, any other text gets a stable number of its own (from 0x10000 on,
// the same for the same text for the life of the process).
quint32 sessionNumber(const QString &idText);

// Reads a sessions file (the format above); used for AGENT_SESSIONS_FILE.
QVector<UserSession> parseSessionsFile(const QString &text);

} // namespace UserSessions

// The right to ask for other users' tokens ("SeTcbPrivilege"). Only root
// holds it; it starts enabled for root and can be switched off and on
// again, like a privilege of a token.
namespace Privileges {

bool holdsTcb();
bool isTcbEnabled();
// 0 on success; ErrorNotAllAssigned when enabling and the process does not
// hold the privilege (it is not root).
quint32 setTcbEnabled(bool enabled);

} // namespace Privileges

// File-system impersonation of the calling thread: files opened, created or
// checked by this thread are treated as the token's user and primary group
// (setfsuid/setfsgid) with the token's supplementary groups. Other threads
// of the process are not affected. Needs root.
namespace Impersonation {

// False (and nothing changed) for a null token or when the switch was
// refused.
bool impersonate(const UserToken &token);
// Back to the process's own identity; true when both ids are back.
bool revertToSelf();
// The file-system user and group of the calling thread.
uid_t currentFsUid();
gid_t currentFsGid();

} // namespace Impersonation

// Impersonates for the life of the object.
class ScopedImpersonation
{
public:
    explicit ScopedImpersonation(const UserToken &token)
        : m_active(Impersonation::impersonate(token)) {}
    ~ScopedImpersonation()
    {
        if (m_active)
            Impersonation::revertToSelf();
    }
    bool isActive() const { return m_active; }

    ScopedImpersonation(const ScopedImpersonation &) = delete;
    ScopedImpersonation &operator=(const ScopedImpersonation &) = delete;

private:
    bool m_active;
};

} // namespace Platform
