// The session layer and the token helpers: a sessions file stands in for
// the logged-on users (accounts that every Debian system has: root, daemon,
// bin, sys, nobody), a fixture /proc for the explorer lookup, and this
// machine for the real sources, the accounts and impersonation.

#include "sessiontokens.h"
#include "usersession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <utmpx.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Platform;

namespace {

// Collects what a LogSink is sent, one "<level> <text>" string per call, so tests can compare the
// whole log output.
struct CapturedLog
{
    QStringList lines;  // "<level> <text>"
    LogSink sink()
    {
        // The sink captures this, so the CapturedLog must outlive every call made through it.
        return [this](int level, const QString &line) {
            lines << QString::number(level) + QLatin1Char(' ') + line;
        };
    }
    // Keeps only the session id lines; the last word of each is the id.
    QStringList sessionIdLines() const { return lines.filter(QStringLiteral("Session ID:")); }
};

// Sets an environment variable for the life of the object.
class EnvGuard
{
public:
    // m_name keeps the pointer, not a copy, so callers pass string literals that live as long as
    // the guard.
    EnvGuard(const char *name, const QByteArray &value) : m_name(name)
    {
        m_had = qEnvironmentVariableIsSet(name);
        m_old = qgetenv(name);
        qputenv(name, value);
    }
    // Puts back the earlier value, or unsets the variable if it was not set, so each test leaves
    // the environment as it found it.
    ~EnvGuard()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

uid_t fileOwner(const QString &path)
{
    struct stat st {};
    // Returns uid_t(-2) on failure, a value that matches neither root (0) nor nobody (65534).
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_uid : uid_t(-2);
}

} // namespace

class UserSessionTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString writeSessions(const QByteArray &content)
    {
        // The counter gives each call a new file name, so an earlier file is never overwritten
        // while a guard may still point at it. Returns an empty path if the file cannot be
        // created.
        static int n = 0;
        const QString path = m_dir.filePath(QStringLiteral("sessions%1.txt").arg(++n));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return QString();
        f.write(content);
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
    }

    void init()
    {
        // The agent runs as root; what needs root is checked as root only.
        const QByteArray name = QTest::currentTestFunction();
        // These three tests need no root; every other test is skipped without it.
        if (geteuid() != 0 && name != "parseSessionsFile" && name != "sessionNumbers" && name != "thisMachine")
            QSKIP("needs root");
    }

    void cleanup()
    {
        // privilegeEnabledAndRetried turns the privilege off, so it is turned back on after every
        // test to keep later tests from starting without it.
        Privileges::setTcbEnabled(true);
    }

    void parseSessionsFile_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("seat");

        // A line reads as id, user, state and an optional seat. active maps to Active, online and
        // connected to Connected, and closing and disconnected to Disconnected, in any letter
        // case, as the "Disconnected" row shows.
        QTest::newRow("console") << "1 daemon active seat0" << true << "daemon" << int(UserSession::Active) << "seat0";
        QTest::newRow("online") << "2 bin online" << true << "bin" << int(UserSession::Connected) << "";
        // A "-" seat means no seat.
        QTest::newRow("connected") << "2 bin connected -" << true << "bin" << int(UserSession::Connected) << "";
        QTest::newRow("closing") << "3 sys closing" << true << "sys" << int(UserSession::Disconnected) << "";
        QTest::newRow("disconnected") << "3 sys Disconnected" << true << "sys" << int(UserSession::Disconnected) << "";
        // A "-" user still gives a session, only one without a user.
        QTest::newRow("nobody logged on") << "4 - active seat0" << true << "" << int(UserSession::Active) << "seat0";
        // Text from "#" onward is dropped, so root's session ends up with no seat.
        QTest::newRow("comment after") << "5 root active # the admin" << true << "root" << int(UserSession::Active) << "";
        QTest::newRow("comment line") << "# 1 daemon active" << false << "" << 0 << "";
        // An unknown state, or fewer than three fields, drops the line entirely.
        QTest::newRow("unknown state") << "6 daemon sleeping" << false << "" << 0 << "";
        QTest::newRow("too short") << "7 daemon" << false << "" << 0 << "";
        QTest::newRow("blank") << "   " << false << "" << 0 << "";
    }

    void parseSessionsFile()
    {
        QFETCH(QString, line);
        QFETCH(bool, taken);
        const QVector<UserSession> list = UserSessions::parseSessionsFile(line);
        QCOMPARE(list.size(), taken ? 1 : 0);
        if (!taken)
            return;
        QFETCH(QString, user);
        QFETCH(int, state);
        QFETCH(QString, seat);
        QCOMPARE(list.first().userName, user);
        QCOMPARE(int(list.first().state), state);
        QCOMPARE(list.first().seat, seat);
        QCOMPARE(list.first().hasUser(), !user.isEmpty());
    }

    void sessionNumbers()
    {
        QCOMPARE(UserSessions::sessionNumber(QStringLiteral("7")), 7u);
        const quint32 c1 = UserSessions::sessionNumber(QStringLiteral("c1"));
        const quint32 c2 = UserSessions::sessionNumber(QStringLiteral("c2"));
        // Names that are not numbers map to ids of at least 0x10000. The id differs from name to
        // name and stays the same on every call.
        QVERIFY(c1 >= 0x10000u);
        QVERIFY(c1 != c2);
        QCOMPARE(UserSessions::sessionNumber(QStringLiteral("c1")), c1);
        // A file that literally names 4294967295 (the id logged below when there is no console)
        // must still get a real session id, not the no-session marker.
        QVERIFY(UserSessions::sessionNumber(QStringLiteral("4294967295")) != NoSessionId);
    }

    // The console session's user is the logged-on user; nothing else is
    // tried.
    void consoleUser()
    {
        EnvGuard file("AGENT_SESSIONS_FILE", writeSessions("3 bin active\n5 daemon active seat0\n").toUtf8());
        // The console is the session with a seat, 5, even though session 3 is also active and
        // listed first.
        QCOMPARE(UserSessions::activeConsoleSessionId(), 5u);
        CapturedLog log;
        const UserToken token = GetLoggedInUserToken(log.sink());
        QCOMPARE(token.userName(), QStringLiteral("daemon"));
        // daemon is uid 1 on a Debian system.
        QCOMPARE(token.uid(), uid_t(1));
        QCOMPARE(token.sessionId(), 5u);
        QCOMPARE(GetUserNameFromToken(token), QStringLiteral("daemon"));
        // There is a single line at level 2: no fallback runs when the console session gives a
        // token.
        QCOMPARE(log.lines, QStringList{QStringLiteral("2 Session ID: 5")});
    }

    // Without a console session the error is logged and the active sessions
    // are tried in order; sessions that are not active are never tried, and
    // an active one without a user gives no token.
    void fallbackToActiveSessions_data()
    {
        QTest::addColumn<QByteArray>("sessions");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QStringList>("tried");

        // Trace: no line has a seat, so the console id is logged as 4294967295. The fallback then
        // tries the active sessions in file order: 4 has no user, 6 gives daemon and is logged
        // twice, and 7 is never reached. Sessions 2 and 3 are not active and are never tried.
        QTest::newRow("no console")
            << QByteArray("2 sys disconnected\n3 bin online\n4 - active\n6 daemon active\n7 root active\n")
            << "daemon" << QStringList{"4294967295", "4", "6", "6"};
        // The console session, 1, has no user. It is logged once by the console attempt and again
        // by the fallback, before 6 succeeds.
        QTest::newRow("console without user")
            << QByteArray("1 - active seat0\n6 daemon active\n")
            << "daemon" << QStringList{"1", "1", "6", "6"};
        // With no active session, only the console attempt is logged and no token results.
        QTest::newRow("nobody active")
            << QByteArray("2 sys disconnected\n3 bin online\n")
            << "" << QStringList{"4294967295"};
        QTest::newRow("no sessions at all")
            << QByteArray("# nobody here\n") << "" << QStringList{"4294967295"};
    }

    void fallbackToActiveSessions()
    {
        QFETCH(QByteArray, sessions);
        QFETCH(QString, user);
        QFETCH(QStringList, tried);
        EnvGuard file("AGENT_SESSIONS_FILE", writeSessions(sessions).toUtf8());
        CapturedLog log;
        const UserToken token = GetLoggedInUserToken(log.sink());
        QCOMPARE(token.userName(), user);
        QStringList ids;
        for (const QString &line : log.sessionIdLines())
            ids << line.section(QLatin1Char(' '), -1);
        QCOMPARE(ids, tried);
        QVERIFY(log.lines.contains(QStringLiteral(
            "4 Couldn't get valid user token with session id returned from WTS api. Fallback method will be tried.")));
        QVERIFY(log.lines.contains(QStringLiteral(
            "2 Fallback / All active session ids will be enumerated to find a valid token with.")));
        // The error that is logged depends on the first attempt: either there was no console
        // session at all, or the token query for the console session failed.
        if (tried.first() == QLatin1String("4294967295")) {
            QVERIFY(log.lines.contains(QStringLiteral(
                "4 [GetUserTokenFromSessinID] WTSGetActiveConsoleSessionId returns as NULL, Error is  0")));
        } else {
            QVERIFY(log.lines.contains(QStringLiteral(
                "4 [GetPrimmaryAccessToken] WTSQueryUserToken returns as NULL, Error is  1008")));
            QVERIFY(log.lines.contains(QStringLiteral(
                "4 [GetUserTokenFromSessinID] GetPrimmaryAccessToken returns as NULL, Error is  1008")));
        }
    }

    // Without the enabled privilege the query fails with 1314; the helper
    // enables it and asks once more.
    void privilegeEnabledAndRetried()
    {
        EnvGuard file("AGENT_SESSIONS_FILE", writeSessions("5 daemon active seat0\n").toUtf8());
        // Turns the privilege off, so the token queries below fail.
        QCOMPARE(Privileges::setTcbEnabled(false), 0u);
        quint32 error = 0;
        QVERIFY(UserSessions::queryUserToken(5, &error).isNull());
        QCOMPARE(error, quint32(ErrorPrivilegeNotHeld));
        // Looking up a session by user name also fails while the privilege is off.
        QVERIFY(UserSessions::tokenOfUserSession(QStringLiteral("daemon")).isNull());

        CapturedLog log;
        // GetPrimmaryAccessToken sees the privilege error, enables the privilege, asks again and
        // clears error to 0. The single log line records the first failure.
        const UserToken token = GetPrimmaryAccessToken(5, &error, log.sink());
        QCOMPARE(token.userName(), QStringLiteral("daemon"));
        QCOMPARE(error, 0u);
        QVERIFY(Privileges::isTcbEnabled());
        QCOMPARE(log.lines, QStringList{QStringLiteral(
            "4 [GetPrimmaryAccessToken]The current process does not have the SE_TCB_NAME privilege., Error is  1314")});
    }

    // A process that is not root cannot enable the privilege: the helper
    // logs it and gives up (checked in a child that drops root).
    void privilegeNotHeldWithoutRoot()
    {
        // Dropping root happens in a fork, so this test process stays root for the tests that
        // follow.
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // setgid comes first, because once the uid is no longer root the gid can no longer be
            // changed. Exit code 10 marks that dropping root failed.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(10);
            QStringList lines;
            const bool enabled = SetPrivilege([&](int level, const QString &line) {
                lines << QString::number(level) + QLatin1Char(' ') + line;
            });
            const bool logged = lines == QStringList{
                QStringLiteral("4 [SetPrivilege] The token does not have the specified privilege.")};
            // QVERIFY would only return from the child, so the outcome leaves as the exit code: 0
            // when all three checks hold, 11 otherwise.
            _exit(!enabled && logged && !Privileges::holdsTcb() ? 0 : 11);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // A named user's session is found in any state, by the exact name.
    void tokenOfNamedUser()
    {
        EnvGuard file("AGENT_SESSIONS_FILE",
                      writeSessions("1 daemon active seat0\n2 bin disconnected\n3 - online\n").toUtf8());
        const UserToken bin = UserSessions::tokenOfUserSession(QStringLiteral("bin"));
        QCOMPARE(bin.uid(), uid_t(2));
        QCOMPARE(bin.sessionId(), 2u);
        QVERIFY(UserSessions::tokenOfUserSession(QStringLiteral("Bin")).isNull());
        QVERIFY(UserSessions::tokenOfUserSession(QString()).isNull());
        // sys has no line in the file, so it has no session.
        QVERIFY(UserSessions::tokenOfUserSession(QStringLiteral("sys")).isNull());

        const QVector<UserSession> users = UserSessions::loggedOnUsers();
        // Session 3 has no user, so only daemon and bin count as logged on, in file order.
        QCOMPARE(users.size(), 2);
        QCOMPARE(users.at(0).userName, QStringLiteral("daemon"));
        QCOMPARE(users.at(1).id, 2u);

        quint32 error = 0;
        // Session 9 is not in the file, which gives ErrorFileNotFound.
        QVERIFY(UserSessions::queryUserToken(9, &error).isNull());
        QCOMPARE(error, quint32(ErrorFileNotFound));
        // Session 3 exists but has no user, so there is no token to return, which gives
        // ErrorNoToken.
        QVERIFY(UserSessions::queryUserToken(3, &error).isNull());
        QCOMPARE(error, quint32(ErrorNoToken));
    }

    // A sessions file that cannot be read means nobody is logged on; the
    // real sources are not asked then.
    void missingSessionsFile()
    {
        EnvGuard file("AGENT_SESSIONS_FILE", m_dir.filePath(QStringLiteral("absent")).toUtf8());
        QVERIFY(UserSessions::sessions().isEmpty());
        QCOMPARE(UserSessions::activeConsoleSessionId(), NoSessionId);
    }

    // Windows XP and Server 2003: the owner of the first "explorer.exe"
    // process, found in a fixture /proc; no session is asked.
    void explorerOnOldWindows_data()
    {
        QTest::addColumn<QString>("exeName");
        QTest::addColumn<QString>("user");
        // Process 20 runs the row's program as uid 2 (bin); processes 10 and 30 are decoys. Only
        // an exact "explorer.exe" matches: another letter case or a longer name matches nothing,
        // and the id is then 0.
        QTest::newRow("explorer") << "explorer.exe" << "bin";
        QTest::newRow("letter case differs") << "Explorer.exe" << "";
        QTest::newRow("other program") << "explorer.exe.bak" << "";
    }

    void explorerOnOldWindows()
    {
        QFETCH(QString, exeName);
        QFETCH(QString, user);
        QTemporaryDir proc;
        const auto addProcess = [&](const QString &pid, const QString &exe, int uid) {
            QVERIFY(QDir().mkpath(proc.filePath(pid)));
            QVERIFY(QFile::link(QStringLiteral("/windows/") + exe, proc.filePath(pid + QStringLiteral("/exe"))));
            QFile status(proc.filePath(pid + QStringLiteral("/status")));
            QVERIFY(status.open(QIODevice::WriteOnly));
            status.write(QStringLiteral("Name:\tx\nUid:\t0\t%1\t%1\t%1\n").arg(uid).toUtf8());
        };
        addProcess(QStringLiteral("10"), QStringLiteral("winlogon.exe"), 0);
        addProcess(QStringLiteral("20"), exeName, 2);
        addProcess(QStringLiteral("30"), QStringLiteral("explorer.exe.old"), 3);

        EnvGuard root("AGENT_PROC_ROOT", proc.path().toUtf8());
        EnvGuard version("AGENT_WINDOWS_VERSION", "0x30");
        // The sessions file gives daemon the console, but the expected user is bin or nobody at
        // all, so sessions are not consulted on this path.
        EnvGuard file("AGENT_SESSIONS_FILE", writeSessions("1 daemon active seat0\n").toUtf8());
        QCOMPARE(GetExplorerProcessId(), user.isEmpty() ? 0 : 20);
        CapturedLog log;
        const UserToken token = GetLoggedInUserToken(log.sink());
        QCOMPARE(token.userName(), user);
        // This path logs neither errors nor session ids.
        QVERIFY(log.lines.isEmpty());
    }

    // The real sources of this machine (logind, else utmp): whatever they
    // report is consistent, and the accounts resolve.
    void thisMachine()
    {
        // Without the variable, the lookups go to the machine's real session sources.
        qunsetenv("AGENT_SESSIONS_FILE");
        quint32 error = 0;
        const quint32 console = UserSessions::activeConsoleSessionId(&error);
        QCOMPARE(error, 0u);
        const QVector<UserSession> all = UserSessions::sessions();
        // Starts true when there is no console, so only a console id that is missing from the list
        // fails the check.
        bool consoleListed = console == NoSessionId;
        for (const UserSession &session : all) {
            consoleListed |= session.id == console;
            if (session.hasUser()) {
                // Each named session's uid, and the token of its session, must resolve to the user
                // name the source reported.
                QCOMPARE(UserToken::forUid(session.uid).userName(), session.userName);
                QCOMPARE(UserSessions::queryUserToken(session.id).userName(), session.userName);
            }
        }
        QVERIFY(consoleListed);

        const UserToken rootToken = UserToken::forUid(0);
        QCOMPARE(rootToken.userName(), QStringLiteral("root"));
        QCOMPARE(rootToken.homeDir(), QStringLiteral("/root"));
        QCOMPARE(rootToken.gid(), gid_t(0));
        QCOMPARE(rootToken.groups().value(0), gid_t(0));
        const UserToken nobody = UserToken::forUserName(QStringLiteral("nobody"));
        // 65534 is nobody on a Debian system.
        QCOMPARE(nobody.uid(), uid_t(65534));
        QVERIFY(UserToken::forUserName(QStringLiteral("no-such-account-here")).isNull());
        QVERIFY(UserToken::forUid(uid_t(4000000000u)).isNull());
        QCOMPARE(UserToken::forProcess(getpid()).uid(), geteuid());
        // pid 0 is not a process, so there is no token.
        QVERIFY(UserToken::forProcess(0).isNull());
    }

    // Without logind the login records are read: entries of running login
    // processes count as active sessions, a local terminal is the console.
    void utmpRecords()
    {
        if (QFileInfo::exists(QStringLiteral("/run/systemd/system")))  // booted with systemd
            QSKIP("this machine runs logind; the login records are not read");
        qunsetenv("AGENT_SESSIONS_FILE");
        // utmpxname sends the records to a private file, so the machine's own login records are
        // left alone.
        const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("utmp")));
        // The file is created empty first, so the utmp functions have a file to write to.
        QFile(QString::fromUtf8(path)).open(QIODevice::WriteOnly);
        QCOMPARE(utmpxname(path.constData()), 0);
        const auto record = [](short type, pid_t pid, const char *user, const char *line, int sid) {
            utmpx entry;
            memset(&entry, 0, sizeof entry);
            entry.ut_type = type;
            entry.ut_pid = pid;
            entry.ut_session = sid;
            strncpy(entry.ut_user, user, sizeof entry.ut_user);
            strncpy(entry.ut_line, line, sizeof entry.ut_line);
            // ut_id takes the last two characters of the line name ("pts/3" gives "/3", "tty2"
            // gives "y2"), so each record has its own id.
            strncpy(entry.ut_id, line + strlen(line) - 2, sizeof entry.ut_id);
            // setutxent rewinds before each write, so pututxline searches the whole file for an
            // entry with the same id.
            setutxent();
            QVERIFY(pututxline(&entry) != nullptr);
        };
        record(USER_PROCESS, getpid(), "bin", "pts/3", 41);
        record(USER_PROCESS, getpid(), "daemon", "tty2", 42);
        // Pid 999999 is expected not to be running, so this entry counts as ended.
        record(USER_PROCESS, 999999, "sys", "tty7", 43);   // its login process has ended
        // A DEAD_PROCESS entry is a finished login and is skipped.
        record(DEAD_PROCESS, getpid(), "root", "tty9", 44);
        endutxent();

        const QVector<UserSession> all = UserSessions::sessions();
        // The default path is restored before the comparisons, because a failing QCOMPARE returns
        // early and would otherwise leave the redirect in place for later tests.
        utmpxname(_PATH_UTMPX);
        QCOMPARE(all.size(), 2);
        QCOMPARE(all.at(0).userName, QStringLiteral("bin"));
        // bin's session id comes from ut_session.
        QCOMPARE(all.at(0).id, 41u);
        QVERIFY(!all.at(0).isConsole());
        QCOMPARE(all.at(1).userName, QStringLiteral("daemon"));
        // tty2 is a local terminal, so daemon's session is the console; pts/3 is not.
        QVERIFY(all.at(1).isConsole());
        QCOMPARE(int(all.at(1).state), int(UserSession::Active));
    }

    // Impersonation changes the file identity of the calling thread only,
    // and reverting restores it.
    void impersonationIsPerThread()
    {
        QTemporaryDir shared;
        // Everyone may enter and write this directory, so the impersonating thread can create
        // files in it.
        QVERIFY(QFile::setPermissions(shared.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                         | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                         | QFileDevice::WriteOther | QFileDevice::ExeOther
                                                         | QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                         | QFileDevice::ExeGroup));
        const QString secret = shared.filePath(QStringLiteral("secret"));
        {
            QFile f(secret);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("root only");
        }
        // Owner-only permissions: nobody cannot read the secret.
        QVERIFY(QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        // Readable by the group root, which the process holds as a
        // supplementary group: the impersonating thread must not.
        const QString groupSecret = shared.filePath(QStringLiteral("group-secret"));
        {
            QFile f(groupSecret);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("group root only");
        }
        QVERIFY(::chown(QFile::encodeName(groupSecret).constData(), 0, 0) == 0);
        QVERIFY(QFile::setPermissions(groupSecret, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        const gid_t rootGroup = 0;
        // The process's supplementary groups become root's group alone. The main thread later
        // checks for exactly this one group, and the worker must lose it while impersonating.
        QVERIFY(::setgroups(1, &rootGroup) == 0);

        const UserToken nobody = UserToken::forUserName(QStringLiteral("nobody"));
        QVERIFY(!nobody.isNull());
        // A null token cannot be impersonated.
        QVERIFY(!Impersonation::impersonate(UserToken()));

        bool impersonated = false, createdAsNobody = false, secretHidden = false, reverted = false;
        bool mainUnaffected = false, groupSecretHidden = false, groupsBack = false;
        // The handshake works in two steps: step 1 means the worker is impersonating and has run
        // its checks, and step 2 lets it leave the scope and revert.
        std::atomic<int> step{0};
        std::thread worker([&] {
            {
                // The impersonation lasts until this scope ends.
                ScopedImpersonation as(nobody);
                impersonated = as.isActive() && Impersonation::currentFsUid() == 65534
                               && Impersonation::currentFsGid() == 65534;
                QFile f(shared.filePath(QStringLiteral("by-nobody")));
                createdAsNobody = f.open(QIODevice::WriteOnly);
                f.close();
                QFile s(secret);
                secretHidden = !s.open(QIODevice::ReadOnly);
                groupSecretHidden = !QFile(groupSecret).open(QIODevice::ReadOnly);
                step = 1;
                while (step.load() != 2)
                    std::this_thread::yield();
            }
            // After the scope, the thread's file uid is the process's effective uid again, and the
            // root group grants access once more.
            reverted = Impersonation::currentFsUid() == geteuid();
            groupsBack = QFile(groupSecret).open(QIODevice::ReadOnly);
            QFile f(shared.filePath(QStringLiteral("by-root")));
            f.open(QIODevice::WriteOnly);
        });
        // Waits until the worker is inside the impersonation before checking this thread.
        while (step.load() != 1)
            std::this_thread::yield();
        // While the worker impersonates, this thread is still root.
        mainUnaffected = Impersonation::currentFsUid() == 0 && QFile(secret).open(QIODevice::ReadOnly)
                         && getgroups(0, nullptr) == 1;
        // Lets the worker leave the scope and revert.
        step = 2;
        worker.join();

        QVERIFY(impersonated);
        QVERIFY(mainUnaffected);
        QVERIFY(createdAsNobody);
        QCOMPARE(fileOwner(shared.filePath(QStringLiteral("by-nobody"))), uid_t(65534));
        QVERIFY(secretHidden);
        QVERIFY(groupSecretHidden);
        QVERIFY(reverted);
        QVERIFY(groupsBack);
        QCOMPARE(fileOwner(shared.filePath(QStringLiteral("by-root"))), uid_t(0));
    }
};

QTEST_GUILESS_MAIN(UserSessionTest)
#include "usersessiontest.moc"
