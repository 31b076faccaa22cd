#include "sessionlaunch.h"

#include "sessiontokens.h"
#include "winversion.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Platform {

namespace {

// Texts as the C strings execve wants, made before fork: the child may only
// make async-signal-safe calls.
class CStringList
{
public:
    void append(const QByteArray &text) { m_texts.push_back(text); }
    char **pointers()
    {
        m_pointers.clear();
        for (QByteArray &text : m_texts)
            m_pointers.push_back(text.data());
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<QByteArray> m_texts;
    std::vector<char *> m_pointers;
};

struct ChildPlan
{
    const char *program = nullptr;
    char **argv = nullptr;
    char **envp = nullptr;
    const char *workingDirectory = nullptr; // null: stay where the caller is
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t *groups = nullptr;
    size_t groupCount = 0;
    int errorFd = -1;   // close-on-exec pipe to the parent, >= 3
    int highestFd = 0;  // for closing descriptors when close_range is missing
    pid_t parent = 0;   // the launching process
};

// The child is killed when the launching thread's process dies (a host
// killed with SIGKILL must not leave a runner working on as root). Checked
// against the parent's id, for a parent that died before the call.
void dieWithParent(const ChildPlan &plan)
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent)
        ::_exit(127);
}

[[noreturn]] void failChild(int errorFd, int error)
{
    ssize_t ignored = ::write(errorFd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

void closeFrom(int first, int last, int highestFd)
{
    if (first > last)
        return;
    if (::close_range(unsigned(first), unsigned(last), 0) == 0)
        return;
    for (int fd = first; fd <= qMin(last, highestFd); ++fd)
        ::close(fd);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void execChild(const ChildPlan &plan)
{
    dieWithParent(plan);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &byDefault, nullptr);

    if (plan.switchUser) {
        // Every step is checked: a child that is not fully the user never
        // runs the program.
        if (::setgroups(plan.groupCount, plan.groups) != 0)
            failChild(plan.errorFd, errno);
        if (::setgid(plan.gid) != 0)
            failChild(plan.errorFd, errno);
        if (::setuid(plan.uid) != 0)
            failChild(plan.errorFd, errno);
        if (::getuid() != plan.uid || ::geteuid() != plan.uid || ::getgid() != plan.gid
            || ::getegid() != plan.gid)
            failChild(plan.errorFd, EPERM);
        if (plan.uid != 0 && ::setuid(0) == 0)
            failChild(plan.errorFd, EPERM);
        // A change of user clears the parent-death signal: set it again.
        dieWithParent(plan);
    }
    if (plan.workingDirectory && ::chdir(plan.workingDirectory) != 0)
        failChild(plan.errorFd, errno);

    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull < 0)
        failChild(plan.errorFd, errno);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::dup2(devNull, fd) < 0)
            failChild(plan.errorFd, errno);
    }
    // Everything else goes, except the error pipe, which closes on exec.
    closeFrom(3, plan.errorFd - 1, plan.highestFd);
    closeFrom(plan.errorFd + 1, INT_MAX, plan.highestFd);

    ::execve(plan.program, plan.argv, plan.envp);
    failChild(plan.errorFd, errno);
}

template <typename Call>
auto retryOnInterrupt(Call call) -> decltype(call())
{
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace

void LaunchControl::cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    if (m_pid > 0)
        ::kill(m_pid, SIGKILL);
}

void LaunchControl::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = false;
}

bool LaunchControl::isCancelled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelled;
}

qint64 LaunchControl::childPid() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pid;
}

int ProcessLauncher::run(const LaunchRequest &request, LaunchControl *control,
                         const std::function<void()> &started)
{
    if (request.program.isEmpty())
        return NotStarted;

    const QByteArray program = QFile::encodeName(request.program);
    CStringList arguments;
    arguments.append(program);
    for (const QString &argument : request.arguments)
        arguments.append(argument.toLocal8Bit());
    CStringList environment;
    const bool switchUser = !request.user.isNull();
    if (switchUser) {
        for (const QString &entry : userEnvironment(request.user))
            environment.append(entry.toLocal8Bit());
    }
    std::vector<gid_t> groups;
    for (gid_t group : request.user.groups())
        groups.push_back(group);
    if (switchUser && groups.empty())
        groups.push_back(request.user.gid());
    const QByteArray workingDirectory = QFile::encodeName(request.workingDirectory);
    struct rlimit fileLimit;
    const int highestFd = ::getrlimit(RLIMIT_NOFILE, &fileLimit) == 0
                                  && fileLimit.rlim_cur != RLIM_INFINITY
                              ? int(qMin<rlim_t>(fileLimit.rlim_cur, 65536))
                              : 65536;

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return NotStarted;
    // Keep the child's end clear of the standard streams it replaces.
    const int errorFd = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 3);
    ::close(pipeFds[1]);
    if (errorFd < 0) {
        ::close(pipeFds[0]);
        return NotStarted;
    }

    ChildPlan plan;
    plan.program = program.constData();
    plan.argv = arguments.pointers();
    plan.envp = switchUser ? environment.pointers() : environ;
    plan.workingDirectory = workingDirectory.isEmpty() ? nullptr : workingDirectory.constData();
    plan.switchUser = switchUser;
    plan.uid = request.user.uid();
    plan.gid = request.user.gid();
    plan.groups = groups.data();
    plan.groupCount = groups.size();
    plan.errorFd = errorFd;
    plan.highestFd = highestFd;
    plan.parent = ::getpid();

    // The control's lock is held from the cancel check until the child's id
    // is published, so a cancel either stops the launch or ends the child.
    std::unique_lock<std::mutex> lock;
    if (control) {
        lock = std::unique_lock<std::mutex>(control->m_mutex);
        if (control->m_cancelled) {
            ::close(pipeFds[0]);
            ::close(errorFd);
            return NotStarted;
        }
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        execChild(plan);
    if (pid > 0 && control)
        control->m_pid = pid;
    if (lock.owns_lock())
        lock.unlock();
    ::close(errorFd);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return NotStarted;
    }

    int childError = 0;
    const ssize_t reported =
        retryOnInterrupt([&] { return ::read(pipeFds[0], &childError, sizeof childError); });
    ::close(pipeFds[0]);
    const bool running = reported == 0;
    if (running && started)
        started();

    // Wait without reaping, forget the id, then reap: until the reap the id
    // cannot be given to another process, so cancel() never hits a stranger.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    retryOnInterrupt([&] { return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT); });
    if (control) {
        std::lock_guard<std::mutex> guard(control->m_mutex);
        control->m_pid = 0;
    }
    int status = 0;
    const pid_t reaped = retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });

    if (!running)
        return NotStarted;
    if (reaped != pid)
        return ExitCodeUnknown;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return SignalBase + WTERMSIG(status);
    return ExitCodeUnknown;
}

QStringList ProcessLauncher::userEnvironment(const UserToken &user)
{
    QStringList environment;
    environment << "HOME=" + user.homeDir() << "USER=" + user.userName()
                << "LOGNAME=" + user.userName()
                << "SHELL=" + (user.shell().isEmpty() ? QStringLiteral("/bin/sh") : user.shell())
                << QStringLiteral("PATH=/usr/local/bin:/usr/bin:/bin");
    const QString runtimeDir = QStringLiteral("/run/user/%1").arg(user.uid());
    if (QFileInfo(runtimeDir).isDir())
        environment << "XDG_RUNTIME_DIR=" + runtimeDir;
    return environment;
}

QString ProcessLauncher::userDataLocation(const UserToken &user)
{
    if (user.isNull() || user.homeDir().isEmpty())
        return QString();
    return QDir::cleanPath(user.homeDir() + "/.local/share");
}

bool ProcessLauncher::endProcess(qint64 pid)
{
    // 0 and negative ids name process groups; never signal those.
    return pid > 0 && ::kill(pid_t(pid), SIGKILL) == 0;
}

} // namespace Platform

using Platform::LogSink;
using Platform::UserToken;

UserToken GetSessionTokenOfUser(const std::string &userName, const LogSink &log)
{
    if (Platform::WinVersion::majorVersion() <= 5) {
        // No session query on these versions: only the shell's owner.
        UserToken token = GetLoggedInUserToken(log);
        std::string name;
        if (token && LookupTokenAccountName(token, name) && name == userName)
            return token;
        return UserToken();
    }
    const QVector<Platform::UserSession> sessions = Platform::UserSessions::sessions();
    for (const Platform::UserSession &session : sessions) {
        UserToken token = GetUserTokenFromSessinID(session.id, log);
        std::string name;
        if (!token || !LookupTokenAccountName(token, name))
            name.clear();
        // A name that could not be read matches nobody, not even "".
        if (token && !name.empty() && name == userName) {
            if (log)
                log(Platform::LogInfo, QStringLiteral("Session ID: %1").arg(session.id));
            return token;
        }
    }
    return UserToken();
}

bool ImpersonateLoggedUserToken(UserToken &token)
{
    if (Platform::Impersonation::impersonate(token))
        return true;
    const int error = errno;
    qDebug() << "[ImpersonateLoggedUserToken] ImpersonateLoggedOnUser returns as NULL, Error is "
             << error;
    token = UserToken();
    return false;
}

int CreateProcessAsLoggedUser(const UserToken &token, const QString &program,
                              const QStringList &arguments, const QString &workingDirectory,
                              Platform::LaunchControl *control)
{
    if (token.isNull())
        return Platform::ProcessLauncher::NotStarted;
    Platform::LaunchRequest request;
    request.program = program;
    request.arguments = arguments;
    request.workingDirectory = workingDirectory;
    request.user = token;
    return Platform::ProcessLauncher::run(request, control);
}
