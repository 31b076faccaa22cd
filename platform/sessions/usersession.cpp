/*
 * Builds the session and identity layer from the local account database and the system's session
 * sources. sessions() reads a text file named by AGENT_SESSIONS_FILE when that is set, else logind
 * when systemd is booted, else utmp; the console, token and name lookups all work on that list. A
 * UserToken is a copy of a passwd entry plus its group list, made from a uid, a name or a process.
 * The privilege is a process-wide flag that can be on only while the effective uid is root.
 * Impersonation switches the calling thread's filesystem ids and supplementary groups, and
 * revertToSelf restores them.
 */
#include "usersession.h"

#include "procstat.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>
#include <vector>

namespace Platform {

namespace {

// getpwuid_r / getpwnam_r with a buffer that grows until the entry fits.
bool lookupPasswd(bool byName, uid_t uid, const QByteArray &name, passwd *entry,
                  std::vector<char> *buffer)
{
    // The buffer starts at the size sysconf suggests, or 16 KiB without one, and doubles on ERANGE
    // up to 1 MiB. The caller owns it because the entry's strings point into it.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer->resize(size > 0 ? size_t(size) : 16384);
    for (;;) {
        passwd *result = nullptr;
        const int rc = byName
            ? getpwnam_r(name.constData(), entry, buffer->data(), buffer->size(), &result)
            : getpwuid_r(uid, entry, buffer->data(), buffer->size(), &result);
        if (rc == ERANGE && buffer->size() < (1u << 20)) {
            buffer->resize(buffer->size() * 2);
            continue;
        }
        // A missing entry (rc 0 with a null result) and any other error both give false.
        return rc == 0 && result != nullptr;
    }
}

QVector<gid_t> groupsOf(const char *user, gid_t primary)
{
    int count = 32;
    std::vector<gid_t> list(static_cast<size_t>(count));
    // On a too-small list getgrouplist returns -1 and stores the needed size in count. If count
    // did not grow, a retry cannot help, so only the primary group is used.
    while (getgrouplist(user, primary, list.data(), &count) < 0) {
        if (count <= int(list.size()))
            return {primary};
        list.resize(size_t(count));
    }
    QVector<gid_t> groups;
    // The primary group comes first and is not repeated: primary 100 with {27, 100, 4} gives {100,
    // 27, 4}.
    groups.append(primary);
    for (int i = 0; i < count; ++i) {
        if (list[size_t(i)] != primary)
            groups.append(list[size_t(i)]);
    }
    return groups;
}

UserSession::State stateFromText(const QString &text, bool *ok)
{
    *ok = true;
    // Case is ignored. Unknown text sets ok to false and yields Disconnected; logindSessions keeps
    // that state, while parseSessionsFile drops the line.
    const QString s = text.toLower();
    if (s == QLatin1String("active"))
        return UserSession::Active;
    if (s == QLatin1String("online") || s == QLatin1String("connected"))
        return UserSession::Connected;
    if (s == QLatin1String("closing") || s == QLatin1String("disconnected"))
        return UserSession::Disconnected;
    *ok = false;
    return UserSession::Disconnected;
}

QString userNameOf(uid_t uid)
{
    passwd entry{};
    std::vector<char> buffer;
    if (!lookupPasswd(false, uid, QByteArray(), &entry, &buffer))
        return QString();
    return QString::fromUtf8(entry.pw_name);
}

// logind: every session with its user, state and seat. Sessions of a class
// other than "user" (login screens, lock screens) count as sessions nobody
// is logged on to.
QVector<UserSession> logindSessions()
{
    QVector<UserSession> list;
    char **ids = nullptr;
    const int count = sd_get_sessions(&ids);
    if (count < 0 || ids == nullptr)
        return list;
    for (int i = 0; i < count; ++i) {
        UserSession session;
        session.name = QString::fromUtf8(ids[i]);
        // Non-numeric logind ids get a number from sessionNumber that stays the same for the life
        // of the process.
        session.id = UserSessions::sessionNumber(session.name);
        char *state = nullptr;
        if (sd_session_get_state(ids[i], &state) >= 0 && state) {
            bool ok = false;
            session.state = stateFromText(QString::fromUtf8(state), &ok);
        }
        free(state);
        char *seat = nullptr;
        if (sd_session_get_seat(ids[i], &seat) >= 0 && seat)
            session.seat = QString::fromUtf8(seat);
        free(seat);
        char *klass = nullptr;
        // A class that cannot be read counts as user; only a known other class leaves the session
        // without a user.
        const bool userClass = sd_session_get_class(ids[i], &klass) < 0 || !klass
                               || qstrcmp(klass, "user") == 0;
        free(klass);
        uid_t uid = uid_t(-1);
        // The uid is kept only when it names an account, so uid and userName are set together or
        // not at all.
        if (userClass && sd_session_get_uid(ids[i], &uid) >= 0) {
            session.userName = userNameOf(uid);
            if (!session.userName.isEmpty())
                session.uid = uid;
        }
        // sd_get_sessions allocates each id string and the array; both are freed here.
        free(ids[i]);
        list.append(session);
    }
    free(ids);
    return list;
}

// A fixed-size utmp text field, not always terminated.
QString fixedField(const char *field, size_t size)
{
    // strnlen stops at the field's size when no terminator is present.
    return QString::fromUtf8(QByteArray(field, int(strnlen(field, size))));
}

bool processAlive(pid_t pid)
{
    // Signal 0 only checks that the process exists. EPERM means it exists but belongs to someone
    // else, so it still counts as alive.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// utmp: the user process entries whose login process still runs. A local
// terminal ("tty<N>") or a local display (":<N>") counts as the console.
QVector<UserSession> utmpSessions()
{
    static QMutex utmpMutex;  // the utmpx calls share one static buffer
    QMutexLocker lock(&utmpMutex);
    QVector<UserSession> list;
    static const QRegularExpression consoleLine(QStringLiteral("^(tty[0-9]+|:[0-9]+(\\.[0-9]+)?)$"));
    setutxent();
    while (const utmpx *entry = getutxent()) {
        // Entries whose login process has gone are skipped.
        if (entry->ut_type != USER_PROCESS || !processAlive(entry->ut_pid))
            continue;
        UserSession session;
        const QString user = fixedField(entry->ut_user, sizeof entry->ut_user);
        session.name = fixedField(entry->ut_line, sizeof entry->ut_line);
        // The utmp session id when set, else the login process's id.
        session.id = entry->ut_session > 0 ? quint32(entry->ut_session) : quint32(entry->ut_pid);
        session.state = UserSession::Active;
        // Matches tty1, :0 or :0.1, but not pts/0.
        if (consoleLine.match(session.name).hasMatch())
            session.seat = QStringLiteral("seat0");
        passwd pw{};
        std::vector<char> buffer;
        // A name with no account leaves the session without a user.
        if (!user.isEmpty() && lookupPasswd(true, 0, user.toUtf8(), &pw, &buffer)) {
            session.userName = user;
            session.uid = pw.pw_uid;
        }
        list.append(session);
    }
    endutxent();
    return list;
}

// -1 until isTcbEnabled first reads it; setTcbEnabled writes it.
std::atomic<int> tcbState{-1};  // -1 not yet read, 0 off, 1 on

} // namespace

// ---------------------------------------------------------------- UserToken

UserToken UserToken::forUid(uid_t uid, quint32 sessionId)
{
    passwd entry{};
    std::vector<char> buffer;
    UserToken token;
    // A missing entry or an empty account name yields a null token.
    if (!lookupPasswd(false, uid, QByteArray(), &entry, &buffer) || !entry.pw_name || !*entry.pw_name)
        return token;
    // The fields are copied out of the buffer, which is freed when this call returns.
    token.m_uid = entry.pw_uid;
    token.m_gid = entry.pw_gid;
    token.m_userName = QString::fromUtf8(entry.pw_name);
    token.m_home = QString::fromUtf8(entry.pw_dir);
    token.m_shell = QString::fromUtf8(entry.pw_shell);
    token.m_sessionId = sessionId;
    token.m_groups = groupsOf(entry.pw_name, entry.pw_gid);
    return token;
}

UserToken UserToken::forUserName(const QString &userName, quint32 sessionId)
{
    if (userName.isEmpty())
        return UserToken();
    passwd entry{};
    std::vector<char> buffer;
    // This lookup only finds the uid; forUid reads the entry again and fills the token from it.
    if (!lookupPasswd(true, 0, userName.toUtf8(), &entry, &buffer))
        return UserToken();
    return forUid(entry.pw_uid, sessionId);
}

UserToken UserToken::forProcess(qint64 pid)
{
    QFile status(QDir(ProcStat::procRoot()).filePath(QString::number(pid) + QStringLiteral("/status")));
    // Ids of 0 or below never reach the file system.
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return UserToken();
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("Uid:"))
            continue;
        // Uid: real effective saved filesystem
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool ok = false;
        // The effective uid, the second field, decides the user: "Uid: 0 1000 1000 1000" gives
        // user 1000's token. A field that does not parse gives a null token.
        const uint effective = fields.size() >= 2 ? fields.at(1).toUInt(&ok) : 0;
        return ok ? forUid(uid_t(effective)) : UserToken();
    }
    return UserToken();
}

bool UserToken::operator==(const UserToken &other) const
{
    // Groups, home and shell are not compared, so two tokens for the same account and session are
    // equal even when made at different times.
    return m_uid == other.m_uid && m_gid == other.m_gid && m_userName == other.m_userName
           && m_sessionId == other.m_sessionId;
}

// ------------------------------------------------------------- UserSessions

namespace UserSessions {

quint32 sessionNumber(const QString &idText)
{
    bool ok = false;
    const qulonglong number = idText.toULongLong(&ok, 10);
    // Decimal ids below NoSessionId keep their value: "3" gives 3.
    if (ok && number < NoSessionId)
        return quint32(number);
    static QMutex mutex;
    static QHash<QString, quint32> table;
    QMutexLocker lock(&mutex);
    auto it = table.constFind(idText);
    if (it != table.constEnd())
        return it.value();
    // Other texts are numbered from 0x10000 in the order they are first seen: the first "c1" gets
    // 65536, the next new name 65537, and "c1" again 65536. All threads share the table, under the
    // mutex.
    const quint32 assigned = 0x10000u + quint32(table.size());
    table.insert(idText, assigned);
    return assigned;
}

QVector<UserSession> parseSessionsFile(const QString &text)
{
    QVector<UserSession> list;
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Each line reads "name user state [seat]", where '#' starts a comment and "-" means no user
    // or no seat. For example, "2 alice active seat0" gives session 2, user alice, Active, on
    // seat0.
    for (QString line : lines) {
        const int hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        const QStringList fields = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        // Lines with fewer than three fields, or with an unknown state, are skipped.
        if (fields.size() < 3)
            continue;
        bool ok = false;
        UserSession session;
        session.state = stateFromText(fields.at(2), &ok);
        if (!ok)
            continue;
        session.name = fields.at(0);
        session.id = sessionNumber(session.name);
        if (fields.at(1) != QLatin1String("-")) {
            passwd entry{};
            std::vector<char> buffer;
            session.userName = fields.at(1);
            // A user the account database does not know keeps its name but gets no uid;
            // queryUserToken then looks it up by name.
            if (lookupPasswd(true, 0, session.userName.toUtf8(), &entry, &buffer))
                session.uid = entry.pw_uid;
        }
        if (fields.size() >= 4 && fields.at(3) != QLatin1String("-"))
            session.seat = fields.at(3);
        list.append(session);
    }
    return list;
}

QVector<UserSession> sessions()
{
    const QString file = qEnvironmentVariable("AGENT_SESSIONS_FILE");
    if (!file.isEmpty()) {
        QFile f(file);
        // An unreadable file gives no sessions, and logind and utmp are not tried then.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return parseSessionsFile(QString::fromUtf8(f.readAll()));
    }
    if (sd_booted() > 0)
        return logindSessions();
    return utmpSessions();
}

QVector<UserSession> loggedOnUsers()
{
    QVector<UserSession> users;
    const QVector<UserSession> all = sessions();
    for (const UserSession &session : all) {
        if (session.hasUser())
            users.append(session);
    }
    return users;
}

quint32 activeConsoleSessionId(quint32 *error)
{
    if (error)
        *error = 0;
    // logind is asked directly only when no sessions file is set; otherwise the first active
    // console session in the list is used.
    if (qEnvironmentVariableIsEmpty("AGENT_SESSIONS_FILE") && sd_booted() > 0) {
        char *session = nullptr;
        const int rc = sd_seat_get_active("seat0", &session, nullptr);
        if (rc < 0 || !session) {
            // No seat or no active session on it is "no console session",
            // not a failure.
            if (error && rc != -ENXIO && rc != -ENODATA && rc != -ENOENT)
                *error = quint32(-rc);
            free(session);
            return NoSessionId;
        }
        // The seat's session name is numbered through sessionNumber, so it matches the id
        // sessions() gives the same session.
        const quint32 id = sessionNumber(QString::fromUtf8(session));
        free(session);
        return id;
    }
    const QVector<UserSession> all = sessions();
    for (const UserSession &session : all) {
        if (session.isConsole() && session.state == UserSession::Active)
            return session.id;
    }
    return NoSessionId;
}

UserToken queryUserToken(quint32 sessionId, quint32 *error)
{
    quint32 dummy = 0;
    quint32 &err = error ? *error : dummy;
    // err starts as NoSessionError and changes to ErrorPrivilegeNotHeld, ErrorNoToken or
    // ErrorFileNotFound on the failing paths.
    err = NoSessionError;
    // GetPrimmaryAccessToken reacts to this error by enabling the privilege and asking again.
    if (!Privileges::isTcbEnabled()) {
        err = ErrorPrivilegeNotHeld;
        return UserToken();
    }
    const QVector<UserSession> all = sessions();
    for (const UserSession &session : all) {
        if (session.id != sessionId)
            continue;
        if (!session.hasUser()) {
            err = ErrorNoToken;
            return UserToken();
        }
        // The uid is used when known; a session whose name had no account is looked up by name,
        // and that lookup may still fail.
        UserToken token = session.uid != uid_t(-1)
            ? UserToken::forUid(session.uid, sessionId)
            : UserToken::forUserName(session.userName, sessionId);
        if (token.isNull())
            err = ErrorNoToken;
        return token;
    }
    // No session has this id.
    err = ErrorFileNotFound;
    return UserToken();
}

UserToken tokenOfUserSession(const QString &userName)
{
    if (userName.isEmpty() || !Privileges::isTcbEnabled())
        return UserToken();
    const QVector<UserSession> all = sessions();
    for (const UserSession &session : all) {
        // Names are compared exactly, case included. The first session of the user wins, even when
        // it yields no token.
        if (session.userName == userName)
            return queryUserToken(session.id);
    }
    return UserToken();
}

} // namespace UserSessions

// --------------------------------------------------------------- Privileges

namespace Privileges {

bool holdsTcb()
{
    // A root effective uid counts as holding the privilege.
    return geteuid() == 0;
}

bool isTcbEnabled()
{
    int state = tcbState.load();
    if (state < 0) {
        int expected = -1;
        // Only the first reader stores the initial state. If setTcbEnabled stored a value first,
        // the exchange fails and that value is kept.
        tcbState.compare_exchange_strong(expected, holdsTcb() ? 1 : 0);
        state = tcbState.load();
    }
    // The euid is checked again, so a process that has dropped root reports the privilege as off
    // whatever the flag holds.
    return state == 1 && holdsTcb();
}

quint32 setTcbEnabled(bool enabled)
{
    // Enabling needs root. Disabling always succeeds, and queryUserToken then refuses until the
    // privilege is enabled again.
    if (enabled && !holdsTcb())
        return ErrorNotAllAssigned;
    tcbState.store(enabled ? 1 : 0);
    return NoSessionError;
}

} // namespace Privileges

// ------------------------------------------------------------ Impersonation

namespace Impersonation {

// setfsuid/setfsgid change only the calling thread (glibc does not pass
// them on to the other threads as it does for setuid). They report the
// previous value and never fail outright, so each switch is read back.
// The supplementary groups are switched too, through the raw system call:
// the kernel keeps them per thread, while glibc's setgroups would change
// every thread of the process. Without that, the thread would keep the
// process's groups (root's) while acting as the user.
namespace {

// The groups the thread had before its first switch. They are kept across nested impersonations,
// so a restore returns to them and not to an impersonated user's groups.
thread_local std::vector<gid_t> savedGroups;
thread_local bool groupsSwitched = false;

bool setThreadGroups(const gid_t *groups, size_t count)
{
    // The raw call takes the count first, then the list.
    return syscall(SYS_setgroups, count, groups) == 0;
}

bool switchGroups(const UserToken &token)
{
    // A non-root process cannot take other groups and has none of root's to drop.
    if (geteuid() != 0)
        return true; // nothing beyond the process's own rights to drop
    if (!groupsSwitched) {
        // getgroups(0, nullptr) only returns how many groups there are; the second call fills them
        // in.
        const int count = getgroups(0, nullptr);
        savedGroups.assign(size_t(count > 0 ? count : 0), 0);
        if (count > 0 && getgroups(count, savedGroups.data()) != count)
            return false;
    }
    const QVector<gid_t> groups = token.groups();
    if (!setThreadGroups(groups.constData(), size_t(groups.size())))
        return false;
    groupsSwitched = true;
    return true;
}

bool restoreGroups()
{
    if (!groupsSwitched)
        return true;
    // groupsSwitched stays true when the restore fails, so a later revert tries again.
    groupsSwitched = !setThreadGroups(savedGroups.data(), savedGroups.size());
    return !groupsSwitched;
}

} // namespace

bool impersonate(const UserToken &token)
{
    if (token.isNull())
        return false;
    if (!switchGroups(token))
        return false;
    // The gid is switched before the uid. On a failed read-back, only the steps already taken are
    // undone, newest first.
    const gid_t oldGid = gid_t(setfsgid(token.gid()));
    // -1 is no valid id, so setfsgid(-1) changes nothing and returns the current value.
    if (gid_t(setfsgid(gid_t(-1))) != token.gid()) {
        setfsgid(oldGid);
        restoreGroups();
        return false;
    }
    const uid_t oldUid = uid_t(setfsuid(token.uid()));
    if (uid_t(setfsuid(uid_t(-1))) != token.uid()) {
        setfsuid(oldUid);
        setfsgid(oldGid);
        restoreGroups();
        return false;
    }
    return true;
}

bool revertToSelf()
{
    // Goes back to the effective ids, which impersonation never changes, then checks that the uid,
    // the gid and the groups all came back.
    setfsuid(geteuid());
    setfsgid(getegid());
    const bool groupsBack = restoreGroups();
    return groupsBack && currentFsUid() == geteuid() && currentFsGid() == getegid();
}

uid_t currentFsUid()
{
    // Passing -1 reads the filesystem uid without changing it.
    return uid_t(setfsuid(uid_t(-1)));
}

gid_t currentFsGid()
{
    return gid_t(setfsgid(gid_t(-1)));
}

} // namespace Impersonation

} // namespace Platform
