#pragma once

// The entry of the monitoring manager library for its host program:
//
//   TOV::TovManagerRunner runner;
//   runner.init(installPath, deviceToken, portalSubDomain, serverAddress);
//   QObject::connect(runner.getManager(), SIGNAL(signalSendToPYLO(QByteArray)), ...);
//   runner.startManager();
//   ... queued calls of slotReceiveFromPYLO / slotReceiveLCT ...
//   // destroying the runner stops the manager and waits for its thread
//
// The plug-ins are loaded from <installPath>/plugindlls; crash dumps go to
// <installPath>.

#include "tovexport.h"

#include <QString>
#include <QThread>

namespace TOV {

class TovManager;

class TOV_EXPORT TovManagerRunner
{
public:
    TovManagerRunner();
    // Quits the manager's thread and waits for it; the manager is deleted
    // on that thread as it finishes.
    ~TovManagerRunner();

    // Creates the manager, moves it to the runner's thread and initialises
    // it on the calling thread. Call once.
    void init(const QString &path, const QString &orskToken, const QString &subDomain,
              const QString &serverAddress);
    // Starts the manager's thread.
    void startManager();

    const TovManager *getManager() const { return manager; }

    // The manager's device token and sub-domain; they require init. Safe
    // while the manager runs.
    QString getOrskToken() const;
    void setOrskToken(const QString &orskToken);
    QString getSubDomain() const;
    void setSubDomain(const QString &subDomain);

    TovManagerRunner(const TovManagerRunner &) = delete;
    TovManagerRunner &operator=(const TovManagerRunner &) = delete;

private:
    TovManager *manager = nullptr;
    QThread thread;
};

} // namespace TOV
