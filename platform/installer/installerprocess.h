#pragma once

// An installer run: a QProcess whose program starts in a process group of
// its own and dies with the agent, so that the whole tree it starts can be
// ended at once.

#include <QProcess>

namespace Platform {

class InstallerProcess : public QProcess
{
    Q_OBJECT
public:
    explicit InstallerProcess(QObject *parent = nullptr);
    ~InstallerProcess() override;

    // Asks every process of the group to end (SIGTERM), waits up to graceMs
    // for them and ends what is left (SIGKILL).
    void terminateTree(int graceMs = 2000);

protected:
    void setupChildProcess() override;

private:
    qint64 m_group = 0;
};

} // namespace Platform
