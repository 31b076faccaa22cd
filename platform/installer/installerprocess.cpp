#include "installerprocess.h"

#include <QElapsedTimer>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace Platform {

InstallerProcess::InstallerProcess(QObject *parent) : QProcess(parent)
{
    connect(this, &QProcess::started, this, [this] { m_group = processId(); });
}

InstallerProcess::~InstallerProcess()
{
    // QProcess ends the program itself; what it started goes with it.
    if (m_group > 0 && state() != QProcess::NotRunning)
        ::kill(-pid_t(m_group), SIGKILL);
}

void InstallerProcess::setupChildProcess()
{
    // Runs in the child between fork and exec: only async-signal-safe calls.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

void InstallerProcess::terminateTree(int graceMs)
{
    if (m_group <= 0)
        return;
    const pid_t group = pid_t(m_group);
    if (::kill(-group, SIGTERM) != 0)
        return;  // nothing left of the group
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < graceMs) {
        if (::kill(-group, 0) != 0)
            return;
        QThread::msleep(20);
    }
    ::kill(-group, SIGKILL);
}

} // namespace Platform
