#pragma once

// Starting a program in a user's session and ending it again.
//
// A program "started in a user's session" runs with the user's groups, gid
// and uid, in a fresh environment made for the user (HOME, USER, LOGNAME,
// SHELL, PATH, XDG_RUNTIME_DIR when the folder exists), with its standard
// streams on /dev/null and none of the caller's other file descriptors. The
// program and its arguments are given as a vector and never pass through a
// shell or a split at blanks.
//
// A launch can be guarded by a LaunchControl shared with another thread:
// that thread can end the child at any moment, and a launch that has not
// forked yet when it is cancelled never starts. The child's process id is
// only ever signalled while the child is known not to have been reaped, so
// a recycled process id is never hit.

#include "usersession.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace Platform {

class LaunchControl
{
public:
    LaunchControl() = default;
    LaunchControl(const LaunchControl &) = delete;
    LaunchControl &operator=(const LaunchControl &) = delete;

    // Ends the running child (SIGKILL) and keeps any launch through this
    // control from starting until reset(). Safe from any thread.
    void cancel();
    // Allows launches again.
    void reset();
    bool isCancelled() const;
    // The process id of the running child, 0 when none runs.
    qint64 childPid() const;

private:
    friend class ProcessLauncher;
    mutable std::mutex m_mutex;
    pid_t m_pid = 0;
    bool m_cancelled = false;
};

struct LaunchRequest
{
    QString program;          // absolute path, run as it is
    QStringList arguments;    // argv[1..]
    QString workingDirectory; // empty: the caller's current directory
    // Null: the process's own identity and environment. Otherwise the
    // user's groups, gid, uid and environment.
    UserToken user;
};

class ProcessLauncher
{
public:
    // Exit code values besides the program's own code.
    enum : int {
        NotStarted = -1,      // the program could not be started (or was cancelled)
        ExitCodeUnknown = 9999,
        SignalBase = 128      // ended by signal n: SignalBase + n
    };

    // Starts the program, waits for it without a time limit and returns its
    // exit code (0..255), SignalBase + n when signal n ended it,
    // ExitCodeUnknown when it could not be waited for, NotStarted when it
    // did not start. While it runs, control (if given) knows its process id;
    // started (if given) is called on the caller's thread once the program
    // runs, before the wait.
    static int run(const LaunchRequest &request, LaunchControl *control = nullptr,
                   const std::function<void()> &started = std::function<void()>());

    // The environment a program started in the user's session gets.
    static QStringList userEnvironment(const UserToken &user);
    // The generic data location of programs started in the user's session
    // (<home>/.local/share), the folder their fallback files live in.
    static QString userDataLocation(const UserToken &user);
    // Ends a process by its id, as a forced task kill does.
    static bool endProcess(qint64 pid);
};

} // namespace Platform

// The helpers of the script plug-in under the names its callers use. Each
// takes the caller's log sink last, so the lines land in the caller's log.

// The token of the first session, in any state, whose user's account name
// equals userName exactly (case matters); null when there is none. On
// Windows XP and Server 2003 (emulated) only the owner of the shell process
// can be found.
Platform::UserToken GetSessionTokenOfUser(const std::string &userName,
                                          const Platform::LogSink &log = Platform::LogSink());

// Makes the calling thread work as the token's user (its files). On failure
// the token is dropped (made null) and false returned. Undo with
// Platform::Impersonation::revertToSelf().
bool ImpersonateLoggedUserToken(Platform::UserToken &token);

// Starts program with arguments in the token's user's session, in
// workingDirectory (empty: the caller's), and waits for it. Returns the exit
// code, 9999 when it cannot be read, -1 when the program could not be
// started; control holds the child's process id while it runs.
int CreateProcessAsLoggedUser(const Platform::UserToken &token, const QString &program,
                              const QStringList &arguments, const QString &workingDirectory,
                              Platform::LaunchControl *control);
