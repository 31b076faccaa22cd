#pragma once

// Runs a check in a child process as the account "nobody" (a second local
// user), for tests that look at what another user can read. Needs root.

#include <QByteArray>

#include <functional>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace OtherUser {

struct Result
{
    int status = -1;    // the child's exit status: 0 when the check held
    QByteArray report;  // what the check wrote, for the failure message
};

inline Result run(const std::function<bool(QByteArray *report)> &check)
{
    Result result;
    int out[2];
    if (::pipe(out) != 0)
        return result;
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        QByteArray report;
        const bool held = check(&report);
        const char *data = report.constData();
        qint64 left = report.size();
        while (left > 0) {
            const ssize_t written = ::write(out[1], data, size_t(left));
            if (written <= 0)
                break;
            data += written;
            left -= written;
        }
        ::_exit(held ? 0 : 1);
    }
    ::close(out[1]);
    if (child < 0) {
        ::close(out[0]);
        return result;
    }
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0)
        result.report.append(buffer, int(got));
    ::close(out[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

} // namespace OtherUser
