#pragma once

// The scheduler of scheduled and on-demand procedure sets.
//
// What the manager calls, all on the manager's thread:
//   Scheduler *s = new Scheduler;  s->init();
//   connect(s, &Scheduler::signalDeleteProcedureSet, manager, &TovManager::slotDeleteProcedureSet);
//   ScheduleEventObject *e = s->addSchedule(task);      // null: no time to arm
//   connect(e, SIGNAL(triggerProcedureSet(QString)), procedureEventObject,
//           SLOT(slotProcedureSetTrigger(QString)));
//   s->removeSchedule(taskId);  s->clear();  delete s;
//
// Timers are created by addSchedule and by each firing, so they belong to
// and fire on the thread that calls addSchedule; the worker hands every
// firing to recvTask directly on that thread, so it makes no difference on
// which thread the scheduler object was created. Keep every call, and the
// destruction, on that one thread. The scheduler may be moved to the
// manager's thread with moveToThread (its worker is its child).
//
// A timeline of n times gives n triggerProcedureSet(taskId) emissions and,
// after the n-th, one signalDeleteProcedureSet with the procedure-set id
// the task carried when it was added. removeSchedule and clear emit nothing.

#include <QHash>
#include <QObject>
#include <QString>

namespace TovProtoMessage {
class MsgScheduledTask;
}

namespace TOV {

class ScheduleWorker;

// The object the manager connects to a procedure set.
class ScheduleEventObject : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void triggerProcedureSet(QString scheduledTaskId);
};

class Scheduler : public QObject
{
    Q_OBJECT
public:
    explicit Scheduler(QObject *parent = nullptr);
    ~Scheduler() override;

    // Creates the worker; addSchedule does it when it was not called.
    void init();

    // Schedules the task (a task without msgSchedule gets an empty one,
    // which is refused). Returns the task's event object, owned by the
    // scheduler, or null. Adding a task id again replaces everything of it.
    ScheduleEventObject *addSchedule(TovProtoMessage::MsgScheduledTask *task);
    // True when the task was scheduled; it never fires again.
    bool removeSchedule(const QString &scheduledTaskId);
    void clear();

    bool isScheduled(const QString &scheduledTaskId) const;
    ScheduleWorker *worker() const { return m_worker; }

public slots:
    void recvTask(QString scheduledTaskId, bool deleteAfter);

signals:
    void signalDeleteProcedureSet(QString procedureSetId);

private:
    ScheduleWorker *m_worker = nullptr;
    QHash<QString, QString> m_procedureSetIds;
    QHash<QString, ScheduleEventObject *> m_eventObjects;
};

} // namespace TOV
