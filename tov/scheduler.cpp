/*
 * Keeps two hashes keyed by task id: the event object the manager connects to a procedure set, and
 * the procedure-set id the task carried. A ScheduleWorker owns the timers, and its firings come
 * into recvTask. recvTask re-emits each firing on the task's event object and, after the task's
 * last time, drops the task.
 */
#include "scheduler.h"

#include "msgtypes.pb.h"
#include "scheduleworker.h"

namespace TOV {

Scheduler::Scheduler(QObject *parent) : QObject(parent) {}

Scheduler::~Scheduler()
{
    // The event objects have no Qt parent, so they are deleted by hand. The worker is deleted
    // here, before the QObject base destructor runs.
    qDeleteAll(m_eventObjects);
    m_eventObjects.clear();
    m_procedureSetIds.clear();
    delete m_worker;
    m_worker = nullptr;
}

void Scheduler::init()
{
    if (m_worker)
        return;
    m_worker = new ScheduleWorker(this);
    // Direct: the firing and the forwarding stay on the timers' thread,
    // whichever thread this object was created on.
    connect(m_worker, &ScheduleWorker::sendTriggeredTask, this, &Scheduler::recvTask,
            Qt::DirectConnection);
}

ScheduleEventObject *Scheduler::addSchedule(TovProtoMessage::MsgScheduledTask *task)
{
    if (!task)
        return nullptr;
    init();
    const QString taskId = QString::fromStdString(task->scheduledtaskid());
    const QString procedureSetId = task->has_msgprocedureset()
        ? QString::fromStdString(task->msgprocedureset().proceduresetid())
        : QString();
    if (!m_worker->addSchedule(*task->mutable_msgschedule(), taskId))
        return nullptr;

    m_procedureSetIds.insert(taskId, procedureSetId);
    auto *eventObject = new ScheduleEventObject;
    // value() gives null for a new id, so this deletes nothing. For a known id, the old event
    // object goes, and with it every connection the manager made to it.
    delete m_eventObjects.value(taskId);
    m_eventObjects.insert(taskId, eventObject);
    return eventObject;
}

bool Scheduler::removeSchedule(const QString &scheduledTaskId)
{
    ScheduleEventObject *eventObject = m_eventObjects.take(scheduledTaskId);
    if (!eventObject)
        return false;
    if (m_worker)
        m_worker->removeTask(scheduledTaskId, true);
    m_procedureSetIds.remove(scheduledTaskId);
    delete eventObject;
    return true;
}

void Scheduler::clear()
{
    // The keys are copied first because removeSchedule takes entries out of the hash being walked.
    const QStringList ids = m_eventObjects.keys();
    for (const QString &id : ids)
        removeSchedule(id);
}

bool Scheduler::isScheduled(const QString &scheduledTaskId) const
{
    return m_eventObjects.contains(scheduledTaskId);
}

void Scheduler::recvTask(QString scheduledTaskId, bool deleteAfter)
{
    ScheduleEventObject *eventObject = m_eventObjects.value(scheduledTaskId);
    if (!eventObject)
        return;
    emit eventObject->triggerProcedureSet(scheduledTaskId);
    // A slot connected to the emission may already have removed the task. In that case there is
    // nothing left to delete or announce.
    if (!deleteAfter || !m_eventObjects.contains(scheduledTaskId))
        return;
    delete m_eventObjects.take(scheduledTaskId);
    emit signalDeleteProcedureSet(m_procedureSetIds.take(scheduledTaskId));
}

} // namespace TOV
