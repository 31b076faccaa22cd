#include "schedulerworker.h"

#include "agentcorelog.h"

#include <QThread>
#include <QTimer>

#include <climits>

namespace KEL {

namespace {
std::atomic<int> g_maxInterval{INT_MAX};
}

void SchedulerWorker::setMaxInterval(int milliseconds)
{
    g_maxInterval.store(milliseconds > 0 ? milliseconds : INT_MAX);
}

int SchedulerWorker::maxInterval()
{
    return g_maxInterval.load();
}

SchedulerWorker::SchedulerWorker() : m_timer(new QTimer(this))
{
    // Precise, so the coarse timer's early wake-ups do not end a step
    // before its time; the deadline check covers the rest.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, SIGNAL(timeout()), this, SLOT(slotSchedulerTimeout()));
}

SchedulerWorker::~SchedulerWorker() = default;

void SchedulerWorker::stopTimer()
{
    m_timer->stop();
}

void SchedulerWorker::slotSchedulerWorkerRun()
{
    ACLOG_INFO() << "Scheduler thread started with: "
                 << static_cast<qulonglong>(reinterpret_cast<quintptr>(QThread::currentThreadId()));
}

void SchedulerWorker::slotSchedulerWorkerStartTimer()
{
    m_timer->stop();
    // a deadline that has passed runs at once
    m_deadline = QDeadlineTimer(qMax<qint64>(0, m_delay.load()), Qt::PreciseTimer);
    armForRemainder();
}

void SchedulerWorker::armForRemainder()
{
    const qint64 remaining = m_deadline.remainingTime();
    m_timer->start(int(qMin<qint64>(qMax<qint64>(0, remaining), maxInterval())));
}

void SchedulerWorker::slotSchedulerTimeout()
{
    if (m_deadline.remainingTime() > 0) {
        armForRemainder();
        return;
    }
    m_timer->stop();
    emit signalWorkerTimeout();
}

} // namespace KEL
