// Starting programs as the process itself or in a user's session, ending
// them from another thread, and finding a named user's session.

#include "sessionlaunch.h"
#include "testuser.h"

#include <csignal>
#include <sys/wait.h>

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <atomic>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Platform::LaunchControl;
using Platform::LaunchRequest;
using Platform::ProcessLauncher;
using Platform::UserToken;

namespace {

// Builds a request that runs script through /bin/sh -c. The "sh" fills $0, so any extra arguments
// arrive as $1, $2 and so on. For example, shell("x", {"a"}) gives the argument list -c, x, sh, a,
// and the script sees $1 = a.
LaunchRequest shell(const QString &script, const QStringList &arguments = {})
{
    LaunchRequest request;
    request.program = "/bin/sh";
    request.arguments = QStringList{"-c", script, "sh"} + arguments;
    return request;
}

// Returns the whole file, or an empty array when it can't be opened, so a missing output file
// fails the comparison that uses it.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class SessionLaunchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void exitCodes_data();
    void exitCodes();
    void argumentVectorReachesProgramUnchanged();
    void standardStreamsAndDescriptors();
    void cancelBeforeStartKeepsChildFromStarting();
    void cancelDuringRunEndsChild();
    void childDiesWithItsHost_data();
    void childDiesWithItsHost();
    void runsAsUserInUserEnvironment();
    void impersonation();
    void sessionTokenOfNamedUser_data();
    void sessionTokenOfNamedUser();
    void sessionTokenOnOldWindows_data();
    void sessionTokenOnOldWindows();
};

// Each row gives the code run() must return: the script's own exit code, 128 plus the signal
// number for a child killed by a signal, or -1 when the program cannot be started at all.
void SessionLaunchTest::exitCodes_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("zero") << "/bin/sh" << "exit 0" << 0;
    QTest::newRow("own code") << "/bin/sh" << "exit 7" << 7;
    // The shell kills itself with SIGKILL, signal 9, so the expected code is 128 + 9 = 137.
    QTest::newRow("killed by a signal") << "/bin/sh" << "kill -9 $$" << 128 + 9;
    QTest::newRow("missing program") << "/nonexistent/program" << "" << -1;
    // A file that exists but cannot be executed yields -1, the same as a missing path.
    QTest::newRow("not executable") << "/etc/hostname" << "" << -1;
}

void SessionLaunchTest::exitCodes()
{
    QFETCH(QString, program);
    QFETCH(QString, script);
    QFETCH(int, exitCode);
    LaunchRequest request = shell(script);
    request.program = program;
    QCOMPARE(ProcessLauncher::run(request), exitCode);

    // ensure() gives a null token when no test user can be made, and the check through the session
    // launcher is then left out.
    UserToken token = TestUser::ensure();
    if (token) {
        // The same through the session launcher, as the user.
        QCOMPARE(CreateProcessAsLoggedUser(token, program, request.arguments, "/", nullptr), exitCode);
    }
}

void SessionLaunchTest::argumentVectorReachesProgramUnchanged()
{
    QTemporaryDir dir;
    // Spaces, quotes, a variable reference and a command separator would each be altered or acted
    // on if the arguments went through a shell command line rather than straight into the argument
    // vector.
    const QStringList arguments{"a b", "c'd", "\"e\"", "$HOME", "; touch pwned"};
    LaunchRequest request =
        shell("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > out", arguments);
    request.workingDirectory = dir.path();
    QCOMPARE(ProcessLauncher::run(request), 0);
    // The script prints each argument on its own line, so the file must equal the arguments joined
    // with newlines, plus a final newline.
    QCOMPARE(readAll(dir.filePath("out")), (arguments.join('\n') + '\n').toUtf8());
    // A file named pwned could only appear if "; touch pwned" had been run as a command.
    QVERIFY(!QFile::exists(dir.filePath("pwned")));
}

// The child gets /dev/null for its standard streams and none of the
// caller's other descriptors, even those not marked close-on-exec.
void SessionLaunchTest::standardStreamsAndDescriptors()
{
    QTemporaryDir dir;
    QTemporaryFile leaked(dir.filePath("leaked-XXXXXX"));
    QVERIFY(leaked.open());
    // This descriptor is opened with plain open() and no O_CLOEXEC, so only the launcher closing
    // descriptors keeps it out of the child.
    const int plainFd = ::open(QFile::encodeName(leaked.fileName()).constData(), O_RDONLY);
    QVERIFY(plainFd >= 0);
    // The redirect covers the whole loop, so fd 1 points at the fds file itself; that is why only
    // entries 0 and 2 are checked for /dev/null.
    LaunchRequest request =
        shell("for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$1/fds\"; exit 0",
              {dir.path()});
    QCOMPARE(ProcessLauncher::run(request), 0);
    ::close(plainFd);
    const QList<QByteArray> targets = readAll(dir.filePath("fds")).trimmed().split('\n');
    QVERIFY2(targets.size() >= 3, readAll(dir.filePath("fds")).constData());
    QCOMPARE(targets.at(0), QByteArray("/dev/null"));
    QCOMPARE(targets.at(2), QByteArray("/dev/null"));
    // No descriptor may point at the temporary file or at a pipe, either of which would show the
    // caller's descriptors reaching the child.
    for (const QByteArray &target : targets)
        QVERIFY2(!target.contains("leaked") && !target.startsWith("pipe:"), target.constData());
}

void SessionLaunchTest::cancelBeforeStartKeepsChildFromStarting()
{
    QTemporaryDir dir;
    LaunchControl control;
    // cancel() before run() leaves the control cancelled, so run() returns -1 without starting the
    // script, and no ran file appears.
    control.cancel();
    QCOMPARE(ProcessLauncher::run(shell("touch \"$1/ran\"", {dir.path()}), &control), -1);
    QVERIFY(!QFile::exists(dir.filePath("ran")));
    // reset() clears the cancellation, so the same control then lets the next run go ahead and
    // return 0.
    control.reset();
    QCOMPARE(ProcessLauncher::run(shell("touch \"$1/ran\"", {dir.path()}), &control), 0);
    QVERIFY(QFile::exists(dir.filePath("ran")));
}

void SessionLaunchTest::cancelDuringRunEndsChild()
{
    LaunchControl control;
    // 1000 is not a code run() returns in these tests, so it marks that the runner thread has not
    // finished yet.
    std::atomic<int> code{1000};
    // exec makes sleep take over the shell's pid, so the pid the control reports is the process
    // that gets killed.
    std::thread runner([&] { code = ProcessLauncher::run(shell("exec sleep 60"), &control); });
    // childPid() stays 0 until the child has started; cancelling earlier would test the
    // before-start path instead.
    QTRY_VERIFY_WITH_TIMEOUT(control.childPid() > 0, 10000);
    const qint64 pid = control.childPid();
    control.cancel();
    // The child ends by SIGKILL, so run() returns 128 + 9 = 137.
    QTRY_COMPARE_WITH_TIMEOUT(code.load(), 128 + 9, 10000);
    runner.join();
    QCOMPARE(control.childPid(), qint64(0));
    // Signal 0 only checks whether the process exists; failure here shows run() reaped the child.
    QVERIFY(::kill(pid_t(pid), 0) != 0); // reaped, not a zombie
    // endProcess must refuse 0 and -1, which are not single processes: to kill(), 0 names the
    // caller's process group and -1 every process it may signal.
    QVERIFY(!ProcessLauncher::endProcess(0));
    QVERIFY(!ProcessLauncher::endProcess(-1));
}

void SessionLaunchTest::childDiesWithItsHost_data()
{
    QTest::addColumn<bool>("asUser");
    QTest::newRow("as this process's user") << false;
    QTest::newRow("as another user") << true;
}

// A host killed with SIGKILL while its child runs takes the child with it:
// no runner works on after its host, whoever it runs as.
void SessionLaunchTest::childDiesWithItsHost()
{
    QFETCH(bool, asUser);
    UserToken token;
    if (asUser) {
        token = TestUser::ensure();
        if (!token)
            QSKIP("needs root to make and switch to a test user");
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The child runs as the test user and must create pid.tmp and rename it, so that user has to
    // own the directory.
    if (asUser)
        QVERIFY(::chown(QFile::encodeName(dir.path()).constData(), token.uid(), token.gid()) == 0);
    // Writing pid.tmp and then renaming it makes the pid file appear only once complete, so the
    // parent never reads half a number. exec keeps $$ as the pid of the sleep.
    LaunchRequest request = shell("echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 60");
    request.workingDirectory = dir.path();
    request.user = token;

    // The host is a forked copy of this test that runs the launcher. Killing it with SIGKILL below
    // leaves it no chance to end the child itself.
    const pid_t host = ::fork();
    QVERIFY(host >= 0);
    if (host == 0) {
        ProcessLauncher::run(request, nullptr);
        ::_exit(0);
    }
    const QString pidFile = dir.filePath("pid");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(pidFile), 10000);
    const pid_t child = pid_t(readAll(pidFile).trimmed().toInt());
    QVERIFY(child > 0);
    QCOMPARE(::kill(host, SIGKILL), 0);
    int status = 0;
    QCOMPARE(::waitpid(host, &status, 0), host);
    // Gone, or a zombie waiting for whoever adopted it.
    const auto alive = [child] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        // lastIndexOf skips any ')' inside the command name, and the state letter sits two
        // characters after the last one. For "1234 (sleep) S ...", end is 11 and mid(13, 1) is
        // "S".
        const int end = text.lastIndexOf(')');
        return end > 0 && text.mid(end + 2, 1) != "Z";
    };
    QTRY_VERIFY_WITH_TIMEOUT(!alive(), 10000);
}

void SessionLaunchTest::runsAsUserInUserEnvironment()
{
    const UserToken token = TestUser::ensure();
    if (!token)
        QSKIP("needs root to make and switch to a test user");
    // The marker is set only in this process, so the environment dump shows whether the caller's
    // variables reach the child.
    qputenv("AGENT_LAUNCH_MARKER", "inherited");
    QTemporaryDir dir;
    QVERIFY(::chown(QFile::encodeName(dir.path()).constData(), token.uid(), token.gid()) == 0);
    // The ids file gets four lines: uid, gid, the group list and the working directory.
    const QString script = "{ id -u; id -g; id -G; pwd; } > ids; env > environment";
    QCOMPARE(CreateProcessAsLoggedUser(token, "/bin/sh", {"-c", script}, dir.path(), nullptr), 0);
    qunsetenv("AGENT_LAUNCH_MARKER");

    const QList<QByteArray> ids = readAll(dir.filePath("ids")).trimmed().split('\n');
    QCOMPARE(ids.size(), 4);
    QCOMPARE(ids.at(0).toUInt(), uint(token.uid()));
    QCOMPARE(ids.at(1).toUInt(), uint(token.gid()));
    QSet<uint> expectedGroups, childGroups;
    for (gid_t group : token.groups())
        expectedGroups.insert(uint(group));
    for (const QByteArray &group : ids.at(2).split(' '))
        childGroups.insert(group.toUInt());
    QCOMPARE(childGroups, expectedGroups);
    QVERIFY(!childGroups.contains(0));
    // pwd prints the resolved path, so the expected path is canonicalised too, in case the
    // temporary directory lies under a symlink.
    QCOMPARE(QString::fromUtf8(ids.at(3)), QDir(dir.path()).canonicalPath());

    const QByteArray environment = readAll(dir.filePath("environment"));
    QVERIFY(environment.contains("HOME=" + token.homeDir().toUtf8() + "\n"));
    QVERIFY(environment.contains("USER=" + token.userName().toUtf8() + "\n"));
    QVERIFY(!environment.contains("AGENT_LAUNCH_MARKER"));
    QVERIFY(!environment.contains("XDG_DATA_HOME"));
    // The child has no XDG_DATA_HOME, so userDataLocation falls back to the home directory plus
    // /.local/share.
    QCOMPARE(ProcessLauncher::userDataLocation(token), token.homeDir() + "/.local/share");

    // A folder the user cannot enter: the child never runs.
    QTemporaryDir closed;
    // The directory stays owned by this process's user with mode 0700. The test user cannot enter
    // it, so the launch returns -1 without running anything.
    QVERIFY(::chmod(QFile::encodeName(closed.path()).constData(), 0700) == 0);
    QCOMPARE(CreateProcessAsLoggedUser(token, "/bin/sh", {"-c", "exit 0"}, closed.path(), nullptr), -1);
    QCOMPARE(CreateProcessAsLoggedUser(UserToken(), "/bin/sh", {"-c", "exit 0"}, "", nullptr), -1);
}

void SessionLaunchTest::impersonation()
{
    UserToken none;
    QVERIFY(!ImpersonateLoggedUserToken(none));
    UserToken token = TestUser::ensure();
    if (!token)
        QSKIP("needs root to make and impersonate a test user");
    QTemporaryDir dir;
    // Mode 0777 lets the impersonated user create files here.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
    const auto ownerOf = [](const QString &path) {
        struct stat info;
        // uid_t(-1) marks a missing file, so a file that was never created matches neither root
        // nor the test user.
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : uid_t(-1);
    };
    // A thread started while impersonating would inherit the identity, so
    // the other thread exists before and only acts during it.
    uid_t otherThreadOwner = uid_t(-1);
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load())
            std::this_thread::yield();
        QFile(dir.filePath("other-thread")).open(QIODevice::WriteOnly);
        otherThreadOwner = ownerOf(dir.filePath("other-thread"));
    });
    // From here until revertToSelf, files this thread creates are owned by the test user.
    QVERIFY(ImpersonateLoggedUserToken(token));
    QFile(dir.filePath("as-user")).open(QIODevice::WriteOnly);
    go = true;
    other.join();
    QVERIFY(Platform::Impersonation::revertToSelf());
    QFile(dir.filePath("as-self")).open(QIODevice::WriteOnly);
    QCOMPARE(ownerOf(dir.filePath("as-user")), token.uid());
    // The other thread's file is owned by root, which shows impersonation changed only the calling
    // thread.
    QCOMPARE(otherThreadOwner, uid_t(0));
    QCOMPARE(ownerOf(dir.filePath("as-self")), uid_t(0));
}

void SessionLaunchTest::sessionTokenOfNamedUser_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("found");
    // In the file written below, the test user has session 3, disconnected, and nobody has session
    // 2, active. Session 1 has no user.
    QTest::newRow("disconnected session still matches") << TestUser::name() << true;
    QTest::newRow("active session") << "nobody" << true;
    QTest::newRow("letter case differs") << TestUser::name().toUpper() << false;
    // root is a real account but has no line in the sessions file.
    QTest::newRow("no session") << "root" << false;
    QTest::newRow("empty name") << "" << false;
}

void SessionLaunchTest::sessionTokenOfNamedUser()
{
    QFETCH(QString, name);
    QFETCH(bool, found);
    if (!TestUser::ensure())
        QSKIP("needs root to make a test user");
    QTemporaryDir dir;
    QFile sessions(dir.filePath("sessions"));
    QVERIFY(sessions.open(QIODevice::WriteOnly));
    // Each line is id, user, state and an optional seat, with "-" standing for no user.
    sessions.write("1 - active seat0\n2 nobody active\n3 " + TestUser::name().toUtf8()
                   + " disconnected\n");
    sessions.close();
    qputenv("AGENT_SESSIONS_FILE", QFile::encodeName(sessions.fileName()));
    QStringList lines;
    const UserToken token = GetSessionTokenOfUser(name.toStdString(), [&](int, const QString &line) {
        lines << line;
    });
    // The variable is unset right after the call, so a failing comparison below cannot leave it
    // set for later tests.
    qunsetenv("AGENT_SESSIONS_FILE");
    QCOMPARE(!token.isNull(), found);
    if (found) {
        QCOMPARE(token.userName(), name);
        // The last log line names the session that matched: 2 for nobody, 3 for the test user.
        QCOMPARE(lines.last(), QStringLiteral("Session ID: %1").arg(name == "nobody" ? 2 : 3));
    }
}

void SessionLaunchTest::sessionTokenOnOldWindows_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("found");
    QTest::newRow("owner of the shell") << "bin" << true;
    QTest::newRow("letter case differs") << "Bin" << false;
    QTest::newRow("logged on, but not the shell's owner") << "daemon" << false;
}

// Windows XP and Server 2003 have no sessions to ask: only the owner of the
// shell process (uid 2 here, "bin") is found, whoever else is logged on.
void SessionLaunchTest::sessionTokenOnOldWindows()
{
    QFETCH(QString, name);
    QFETCH(bool, found);
    QTemporaryDir dir;
    const QString proc = dir.filePath("proc");
    QVERIFY(QDir().mkpath(proc + "/20"));
    QVERIFY(QFile::link("/windows/explorer.exe", proc + "/20/exe"));
    QFile status(proc + "/20/status");
    QVERIFY(status.open(QIODevice::WriteOnly));
    // The Uid line gives 0 in the first field and 2 in the other three. The expected owner is bin,
    // uid 2, so the lookup does not take the first field.
    status.write("Name:\tx\nUid:\t0\t2\t2\t2\n");
    status.close();
    QFile sessions(dir.filePath("sessions"));
    QVERIFY(sessions.open(QIODevice::WriteOnly));
    // daemon holds the active console session, yet the rows expect it not to be found, because
    // this path ignores sessions.
    sessions.write("1 daemon active seat0\n");
    sessions.close();
    qputenv("AGENT_PROC_ROOT", QFile::encodeName(proc));
    qputenv("AGENT_WINDOWS_VERSION", "0x30");
    qputenv("AGENT_SESSIONS_FILE", QFile::encodeName(sessions.fileName()));
    const UserToken token = GetSessionTokenOfUser(name.toStdString());
    qunsetenv("AGENT_PROC_ROOT");
    qunsetenv("AGENT_WINDOWS_VERSION");
    qunsetenv("AGENT_SESSIONS_FILE");
    QCOMPARE(!token.isNull(), found);
    if (found)
        QCOMPARE(token.userName(), name);
}

QTEST_GUILESS_MAIN(SessionLaunchTest)
#include "sessionlaunchtest.moc"
