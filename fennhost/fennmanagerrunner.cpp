#include "fennmanagerrunner.h"

#include "fennmanager.h"
#include "patchoperationhandler.h"
#include "patchscanhandler.h"
#include "pluginfactory.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace FENN {

FennManagerRunner::FennManagerRunner() = default;

FennManagerRunner::~FennManagerRunner()
{
    // The normal stop first, while the manager's thread still runs: the
    // tasks still waiting are reported and handed on before it ends.
    stop();
    const bool ran = thread.isRunning() || thread.isFinished();
    thread.quit();
    thread.wait();
    // A manager whose thread never ran is not deleted by finished().
    if (!ran)
        delete manager;
    manager = nullptr;
    // The handlers stop and release their plug-in instances; the factory,
    // which holds the plug-in libraries' factories, goes last.
    delete m_operationHandler;
    delete m_scanHandler;
    delete m_factory;
}

void FennManagerRunner::init(const QString &path, const QString &token, const QString &subDomain)
{
    manager = new FennManager(path, token, subDomain);
    manager->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, manager, &QObject::deleteLater);
    manager->init();
    m_operationHandler = manager->operationHandler();
    m_scanHandler = manager->scanHandler();
    m_factory = manager->pluginFactory();
}

void FennManagerRunner::startManager()
{
    thread.start(QThread::InheritPriority);
}

void FennManagerRunner::stop()
{
    if (m_stopped || !m_operationHandler)
        return;
    m_stopped = true;
    // Calls queued to an object run in order: once a call queued after the
    // others has run on the manager's thread, the manager has handed on
    // what it had.
    const bool running = manager && thread.isRunning();
    auto managerCaughtUp = [this, running] {
        if (running)
            QMetaObject::invokeMethod(manager, [] {}, Qt::BlockingQueuedConnection);
    };
    // a task the manager has taken in reaches the handler before it stops
    managerCaughtUp();
    QCoreApplication::sendPostedEvents(m_operationHandler, QEvent::MetaCall);
    m_operationHandler->stop();
    // the reports, handed on to the bridge
    managerCaughtUp();
}

QString FennManagerRunner::getOrskToken() const
{
    return manager ? manager->getOrskToken() : QString();
}

void FennManagerRunner::setOrskToken(const QString &token)
{
    if (manager)
        manager->setOrskToken(token);
}

QString FennManagerRunner::getSubDomain() const
{
    return manager ? manager->getSubDomain() : QString();
}

void FennManagerRunner::setSubDomain(const QString &subDomain)
{
    if (manager)
        manager->setSubDomain(subDomain);
}

} // namespace FENN
