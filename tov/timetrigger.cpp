/*
 * Implements the chunked wall-clock wait. Each TimeTrigger arms a SingleShotTimer for the time
 * left, capped at maxChunkMs(). When that timer fires, triggerMeSlot reads the clock again and
 * either arms the next chunk or emits actionSignal, which the constructor routes to the subclass's
 * actionSlot. The chunk cap is one process-wide value shared by every trigger.
 */
#include "timetrigger.h"

#include "scheduleworker.h"

#include <QDateTime>
#include <QTimerEvent>

#include <algorithm>
#include <atomic>

namespace TOV {

namespace {
// Atomic, so a test may change the cap from any thread; triggers read it only when they arm a
// chunk.
std::atomic<int> g_maxChunkMs{60 * 1000};
}

SingleShotTimer::SingleShotTimer(int delayMs, TimeTrigger *receiver, QObject *parent)
    : QObject(parent)
{
    connect(this, &SingleShotTimer::TimeoutSignal, receiver, &TimeTrigger::triggerMeSlot);
    connect(this, &SingleShotTimer::TimeoutSignal, this, &QObject::deleteLater);
    // A negative delay becomes 0, and a zero timer fires on the next pass of the event loop.
    m_timerId = startTimer(std::max(0, delayMs), Qt::CoarseTimer);
}

SingleShotTimer::~SingleShotTimer()
{
    stop();
}

void SingleShotTimer::stop()
{
    if (m_timerId > 0)
        killTimer(m_timerId);
    m_timerId = -1;
}

void SingleShotTimer::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timerId)
        return;
    // Stopping before the emit makes the timer fire at most once, even if a receiver runs the
    // event loop.
    stop();
    emit TimeoutSignal();
}

TimeTrigger::TimeTrigger(qint64 dueMsecs, QObject *parent)
    : QObject(parent), m_dueMsecs(dueMsecs)
{
    connect(this, &TimeTrigger::actionSignal, this, &TimeTrigger::actionSlot);
    armChunk();
}

TimeTrigger::~TimeTrigger()
{
    cancel();
}

void TimeTrigger::cancel()
{
    m_cancelled = true;
    if (m_timer) {
        // Deleted now, not later: its pending timer must not fire.
        delete m_timer;
        m_timer = nullptr;
    }
}

int TimeTrigger::maxChunkMs()
{
    return g_maxChunkMs.load();
}

void TimeTrigger::setMaxChunkMs(int ms)
{
    g_maxChunkMs.store(std::max(1, ms));
}

void TimeTrigger::armChunk()
{
    // 64-bit difference; a moment already past fires at once.
    const qint64 remaining = m_dueMsecs - QDateTime::currentMSecsSinceEpoch();
    // Example: with the default cap, 150000 ms left arms 60000 ms, then 60000, then 30000; a
    // moment 5000 ms past arms 0.
    m_interval = static_cast<int>(std::clamp<qint64>(remaining, 0, maxChunkMs()));
    m_timer = new SingleShotTimer(m_interval, this, this);
}

void TimeTrigger::triggerMeSlot()
{
    // The fired timer deletes itself later; it is no longer ours.
    m_timer = nullptr;
    if (m_cancelled)
        return;
    if (m_dueMsecs > QDateTime::currentMSecsSinceEpoch()) {
        armChunk();
        return;
    }
    m_firing = true;
    emit actionSignal();
    m_firing = false;
}

ScheduledTask::ScheduledTask(SchedulerContext *context, qint64 dueMsecs,
                             const QString &scheduledTaskId)
    : TimeTrigger(dueMsecs), m_context(context), m_scheduledTaskId(scheduledTaskId)
{
}

void ScheduledTask::actionSlot()
{
    if (m_context)
        m_context->trigger(m_scheduledTaskId);
}

} // namespace TOV
