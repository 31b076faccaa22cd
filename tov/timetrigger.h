#pragma once

// Single-shot waits for the scheduler, one per armed schedule time.
//
// A TimeTrigger waits for a wall-clock moment. The wait is armed in chunks
// of at most maxChunkMs() (Qt timers take a 32-bit delay, and the wall clock
// may jump or the machine sleep meanwhile): each time a chunk ends the
// trigger compares the clock with its moment and either arms the rest or
// fires. A moment that is already past fires on the next pass of the event
// loop. The timers belong to the thread that creates the trigger and fire
// there; create, cancel and delete a trigger on that one thread.

#include <QObject>
#include <QString>

namespace TOV {

class SchedulerContext;
class TimeTrigger;

// One Qt timer with the coarse timer type that fires once, tells its
// receiver and deletes itself later.
class SingleShotTimer : public QObject
{
    Q_OBJECT
public:
    SingleShotTimer(int delayMs, TimeTrigger *receiver, QObject *parent);
    ~SingleShotTimer() override;

    bool isPending() const { return m_timerId > 0; }
    void stop();

signals:
    void TimeoutSignal();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    int m_timerId = -1;
};

class TimeTrigger : public QObject
{
    Q_OBJECT
public:
    // dueMsecs: the moment to fire, milliseconds since 1970-01-01 UTC.
    explicit TimeTrigger(qint64 dueMsecs, QObject *parent = nullptr);
    ~TimeTrigger() override;

    qint64 dueMsecs() const { return m_dueMsecs; }
    // Delay of the chunk now armed in milliseconds, -1 when none is armed.
    int interval() const { return m_timer ? m_interval : -1; }
    bool isArmed() const { return m_timer != nullptr; }
    // True while actionSlot runs: the trigger must not be deleted then.
    bool isFiring() const { return m_firing; }
    // Stops the pending timer; the trigger never fires afterwards.
    void cancel();

    // Longest chunk of one timer (default 60 s); tests shorten it.
    static int maxChunkMs();
    static void setMaxChunkMs(int ms);

signals:
    void actionSignal();

private slots:
    void triggerMeSlot();
    virtual void actionSlot() = 0;

private:
    friend class SingleShotTimer;
    void armChunk();

    qint64 m_dueMsecs;
    int m_interval = -1;
    SingleShotTimer *m_timer = nullptr;
    bool m_cancelled = false;
    bool m_firing = false;
};

// The armed time of one scheduled task; firing calls the context's
// trigger with the task id.
class ScheduledTask : public TimeTrigger
{
    Q_OBJECT
public:
    ScheduledTask(SchedulerContext *context, qint64 dueMsecs, const QString &scheduledTaskId);

    QString scheduledTaskId() const { return m_scheduledTaskId; }

private slots:
    void actionSlot() override;

private:
    SchedulerContext *m_context;
    QString m_scheduledTaskId;
};

} // namespace TOV
