#include "fennmanagerrunner.h"

#include "fennmanager.h"
#include "patchoperationhandler.h"
#include "patchscanhandler.h"
#include "pluginfactory.h"

#include <QMetaObject>

namespace FENN {

FennManagerRunner::FennManagerRunner() = default;

FennManagerRunner::~FennManagerRunner()
{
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
    if (!m_operationHandler)
        return;
    m_operationHandler->stop();
    // The reports went to the manager as queued calls on its thread: once a
    // call queued after them has run, the manager has handed them on.
    if (manager && thread.isRunning())
        QMetaObject::invokeMethod(manager, [] {}, Qt::BlockingQueuedConnection);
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
