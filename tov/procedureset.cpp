#include "procedureset.h"

#include <QElapsedTimer>

#include "logger.h"
#include "procedureplugininterface.h"
#include "tovmetatypes.h"

namespace TOV {

ProcedureSet::ProcedureSet(const QString &procedureSetId, const QString &alertHandlerId)
    : SetInterface(procedureSetId, alertHandlerId)
{
    m_eventObject.reset(new ProcedureEventObject(this));
}

ProcedureSet::~ProcedureSet()
{
    // The event object calls back into this set: it must be done before the
    // set goes.
    procedureEventObject()->close();
    stopThread();
}

ProcedureEventObject *ProcedureSet::procedureEventObject() const
{
    return static_cast<ProcedureEventObject *>(m_eventObject.data());
}

void ProcedureSet::start()
{
    registerMetaTypes();
    ProcedureEventObject *eventObject = procedureEventObject();
    eventObject->setAlertHandlerId(m_alertHandlerId);
    eventObject->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::started, eventObject, &ProcedureEventObject::slotStart);
    QObject::connect(&m_thread, &QThread::finished, eventObject,
                     &ProcedureEventObject::slotFinish);
    m_thread.start(QThread::InheritPriority);
    // The thread takes its event loop's descriptor as it starts: wait for
    // it, so the next set's check of the descriptors left counts it.
    QElapsedTimer clock;
    clock.start();
    while (m_thread.isRunning() && !m_thread.eventDispatcher() && clock.elapsed() < 2000)
        QThread::yieldCurrentThread();
}

void ProcedureSet::startPlugins()
{
    for (PluginInterface *plugin : qAsConst(m_plugins)) {
        if (procedureEventObject()->isClosing())
            return;
        if (auto *procedure = dynamic_cast<ProcedurePluginInterface *>(plugin))
            procedure->start();
    }
}

void ProcedureSet::stopPlugins()
{
    for (PluginInterface *plugin : qAsConst(m_plugins)) {
        if (auto *procedure = dynamic_cast<ProcedurePluginInterface *>(plugin))
            procedure->stop();
    }
}

bool ProcedureSet::addProcedure(PluginInterface *plugin)
{
    auto *procedure = dynamic_cast<ProcedurePluginInterface *>(plugin);
    if (!procedure)
        return false;
    // A second plug-in under the same id would hide the first one, which
    // would never be stopped or released.
    if (m_plugins.contains(procedure->getProcedureId())) {
        LOG_ERROR() << "Procedure id is already used in the set, id is "
                           + procedure->getProcedureId();
        return false;
    }
    if (procedure->init() != TOV_SUCCESS) {
        LOG_ERROR() << "Procedure couldn't be initialized";
        return false;
    }
    m_plugins.insert(procedure->getProcedureId(), plugin);
    QObject::connect(procedure, SIGNAL(signalReply(TovProtoMessage::MsgProcedureReply*)),
                     procedureEventObject(),
                     SLOT(slotProcedureReply(TovProtoMessage::MsgProcedureReply*)));
    return true;
}

void ProcedureSet::trigger()
{
    startPlugins();
}

} // namespace TOV
