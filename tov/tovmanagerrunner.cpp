/*
 * Owns the manager and the thread it runs on. init creates the manager, moves it to that thread
 * and runs its init on the calling thread. startManager starts the thread, and destroying the
 * runner quits the thread and waits for it. The token and sub-domain accessors forward to the
 * manager and return empty strings before init.
 */
#include "tovmanagerrunner.h"

#include "tovmanager.h"

namespace TOV {

TovManagerRunner::TovManagerRunner() = default;

TovManagerRunner::~TovManagerRunner()
{
    const bool ran = thread.isRunning() || thread.isFinished();
    thread.quit();
    thread.wait();
    // A manager whose thread never ran is not deleted by the thread's
    // finished(): nothing of it ever ran there, so delete it here.
    if (!ran)
        delete manager;
    manager = nullptr;
}

void TovManagerRunner::init(const QString &path, const QString &orskToken, const QString &subDomain,
                            const QString &serverAddress)
{
    manager = new TovManager(path, orskToken, subDomain, serverAddress);
    manager->moveToThread(&thread);
    // deleteLater on finished makes the manager's thread delete it as that thread ends.
    QObject::connect(&thread, &QThread::finished, manager, &QObject::deleteLater);
    // Connected before the thread starts, so the slot runs on the manager's own thread as soon as
    // startManager is called.
    QObject::connect(&thread, &QThread::started, manager, &TovManager::slotInitializeTimer);
    manager->init();
}

void TovManagerRunner::startManager()
{
    thread.start(QThread::InheritPriority);
}

QString TovManagerRunner::getOrskToken() const
{
    return manager ? manager->getOrskToken() : QString();
}

void TovManagerRunner::setOrskToken(const QString &orskToken)
{
    if (manager)
        manager->setOrskToken(orskToken);
}

QString TovManagerRunner::getSubDomain() const
{
    return manager ? manager->getSubDomain() : QString();
}

void TovManagerRunner::setSubDomain(const QString &subDomain)
{
    if (manager)
        manager->setSubDomain(subDomain);
}

} // namespace TOV
