#pragma once

// The scheduler's worker: the timeline of each scheduled task and the one
// trigger armed for its next time. Used only through TOV::Scheduler; every
// call, and so every timer, belongs to the thread that calls addSchedule
// (the manager's thread).

#include "scheduletimeline.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

namespace TOV {

class ScheduledTask;

class SchedulerContext
{
public:
    virtual ~SchedulerContext() = default;
    virtual void trigger(const QString &scheduledTaskId) = 0;
};

class ScheduleWorker : public QObject, public SchedulerContext
{
    Q_OBJECT
public:
    explicit ScheduleWorker(QObject *parent = nullptr);
    ~ScheduleWorker() override;

    // Computes the timeline of the schedule and arms its first time,
    // replacing what the task had. False when there is no time to arm.
    bool addSchedule(const TovProtoMessage::MsgSchedule &schedule, const QString &scheduledTaskId);
    // Drops the armed trigger of the task (its timer never fires); with
    // dropTimeline also the times not armed yet.
    void removeTask(const QString &scheduledTaskId, bool dropTimeline);
    // Called by a firing trigger: arms the next time or ends the task.
    void trigger(const QString &scheduledTaskId) override;

    // What is armed for a task, for tests: the moment (ms since 1970 UTC,
    // -1 when nothing is armed), the delay of the running timer chunk and
    // the number of times still waiting.
    qint64 armedDueMsecs(const QString &scheduledTaskId) const;
    int armedInterval(const QString &scheduledTaskId) const;
    int waitingTimes(const QString &scheduledTaskId) const;

    // The "now" from which timelines are computed (the local time unless a
    // test sets another); the armed timers always wait for the real clock,
    // so a time already past by it fires at once.
    void setClock(std::function<QDateTime()> clock);

signals:
    void sendTriggeredTask(QString scheduledTaskId, bool deleteAfter);

private:
    void arm(const QString &scheduledTaskId, quint32 time);
    void dropTrigger(const QString &scheduledTaskId);

    std::function<QDateTime()> m_clock;
    QHash<QString, ScheduledTask *> m_triggers;
    QHash<QString, ScheduleTimeline> m_timelines;
};

} // namespace TOV
