/*
 * Turns each task's schedule into a timeline of trigger times and keeps at most one ScheduledTask
 * armed per task, for the next of them. addSchedule arms the first time. Each firing calls
 * trigger, which arms the following time and reports a plain firing. After the last time, trigger
 * forgets the task and reports it with deleteAfter true. m_triggers and m_timelines share the task
 * id as key.
 */
#include "scheduleworker.h"

#include "logger.h"
#include "timetrigger.h"

#include <QDateTime>

namespace TOV {

ScheduleWorker::ScheduleWorker(QObject *parent)
    : QObject(parent), m_clock([] { return QDateTime::currentDateTime(); })
{
}

void ScheduleWorker::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

ScheduleWorker::~ScheduleWorker()
{
    // The keys are copied because dropTrigger takes entries out of m_triggers.
    const QStringList ids = m_triggers.keys();
    for (const QString &id : ids)
        dropTrigger(id);
    m_timelines.clear();
}

bool ScheduleWorker::addSchedule(const TovProtoMessage::MsgSchedule &schedule,
                                 const QString &scheduledTaskId)
{
    ScheduleTimeline timeline;
    timeline.schedule = schedule;
    if (!computeTimeline(timeline.schedule, m_clock(), &timeline.times)) {
        LOG_ERROR() << "there is no valid timeline to be scheduled";
        return false;
    }
    // computeTimeline succeeds only with a non-empty list, so takeFirst always has an element.
    // With three times, one is armed and two wait.
    const quint32 first = timeline.times.takeFirst();
    arm(scheduledTaskId, first);
    m_timelines.insert(scheduledTaskId, timeline);
    return true;
}

void ScheduleWorker::removeTask(const QString &scheduledTaskId, bool dropTimeline)
{
    dropTrigger(scheduledTaskId);
    if (dropTimeline)
        m_timelines.remove(scheduledTaskId);
}

void ScheduleWorker::trigger(const QString &scheduledTaskId)
{
    auto it = m_timelines.find(scheduledTaskId);
    if (it != m_timelines.end() && !it->times.isEmpty()) {
        const quint32 next = it->times.takeFirst();
        dropTrigger(scheduledTaskId);
        arm(scheduledTaskId, next);
        emit sendTriggeredTask(scheduledTaskId, false);
        return;
    }
    // The last time has fired, so nothing is armed and the timeline goes. A schedule of n times
    // therefore reports deleteAfter only with its n-th firing.
    dropTrigger(scheduledTaskId);
    m_timelines.remove(scheduledTaskId);
    emit sendTriggeredTask(scheduledTaskId, true);
}

void ScheduleWorker::arm(const QString &scheduledTaskId, quint32 time)
{
    dropTrigger(scheduledTaskId);
    // The seconds are widened to qint64 before the multiplication to milliseconds, because a
    // quint32 product would overflow beyond about 4.29 million seconds.
    m_triggers.insert(scheduledTaskId,
                      new ScheduledTask(this, qint64(time) * 1000, scheduledTaskId));
}

void ScheduleWorker::dropTrigger(const QString &scheduledTaskId)
{
    ScheduledTask *task = m_triggers.take(scheduledTaskId);
    if (!task)
        return;
    task->cancel();
    // A trigger that is calling us right now is deleted once its slot returned.
    if (task->isFiring())
        task->deleteLater();
    else
        delete task;
}

qint64 ScheduleWorker::armedDueMsecs(const QString &scheduledTaskId) const
{
    const ScheduledTask *task = m_triggers.value(scheduledTaskId);
    return task && task->isArmed() ? task->dueMsecs() : -1;
}

int ScheduleWorker::armedInterval(const QString &scheduledTaskId) const
{
    const ScheduledTask *task = m_triggers.value(scheduledTaskId);
    return task ? task->interval() : -1;
}

int ScheduleWorker::waitingTimes(const QString &scheduledTaskId) const
{
    // value() of an unknown id gives an empty timeline, so the count is 0.
    return m_timelines.value(scheduledTaskId).times.size();
}

} // namespace TOV
