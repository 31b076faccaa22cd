/*
 * Implements the stepped one-shot timer. The scheduler stores the delay in the worker's atomic and
 * signals across to the worker thread. The worker turns the delay into a deadline and runs
 * single-shot timer steps until the deadline has passed, then signals back. A new start stops the
 * running step and sets a fresh deadline from the latest stored delay.
 */
#include "simplescheduler.h"

#include "agentcorelog.h"

#include <algorithm>
#include <climits>

namespace FENN {

namespace {
// Shared by all schedulers; atomic because tests set it on one thread while workers read it on
// theirs.
std::atomic<int> g_maxStep{INT_MAX};
}

// The timer is a child of the worker, so moveToThread carries it to the worker thread too.
SimpleSchedulerWorker::SimpleSchedulerWorker()
    : m_timer(this)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SimpleSchedulerWorker::slotSchedulerTimeout);
}

void SimpleSchedulerWorker::slotSchedulerWorkerRun()
{
    ACLOG_INFO() << "Thread started with: " << quintptr(QThread::currentThreadId());
}

void SimpleSchedulerWorker::slotSchedulerWorkerStartTimer()
{
    m_timer.stop();
    // A negative delay counts as zero, so the timeout follows on the next event-loop pass.
    m_deadline = QDeadlineTimer(std::max<qint64>(0, timeToRemain.load()), Qt::PreciseTimer);
    startStep();
}

void SimpleSchedulerWorker::startStep()
{
    const qint64 left = std::max<qint64>(0, m_deadline.remainingTime());
    // Each step is capped at maxStep; with maxStep 1000, a 2500 ms delay runs steps of 1000, 1000
    // and 500 before the timeout signal.
    const int step = int(std::min<qint64>(left, SimpleScheduler::maxStep()));
    m_currentInterval = step;
    m_timer.setInterval(step);
    m_timer.start();
}

void SimpleSchedulerWorker::slotSchedulerTimeout()
{
    m_timer.stop();
    // Checked against the deadline, not the step, so a step that ends early just continues with
    // the remainder.
    if (m_deadline.remainingTime() > 0) {
        // a step of a long delay: wait out the rest
        startStep();
        return;
    }
    m_currentInterval = -1;
    emit signalWorkerTimeout();
}

void SimpleSchedulerWorker::slotStopTimer()
{
    m_timer.stop();
    m_currentInterval = -1;
}

SimpleScheduler::SimpleScheduler(QObject *)
    : QObject(nullptr)
{
    m_worker.moveToThread(&m_thread);
    connect(&m_thread, &QThread::started, &m_worker, &SimpleSchedulerWorker::slotSchedulerWorkerRun);
    connect(&m_worker, &SimpleSchedulerWorker::signalWorkerTimeout, this, &SimpleScheduler::slotWorkerTimeout);
    connect(this, &SimpleScheduler::signalSchedulerWorkerStartTimer, &m_worker,
            &SimpleSchedulerWorker::slotSchedulerWorkerStartTimer);
    m_thread.start(QThread::InheritPriority);
}

SimpleScheduler::~SimpleScheduler()
{
    // The timer is stopped on its own thread before that thread ends.
    if (m_thread.isRunning())
        QMetaObject::invokeMethod(&m_worker, "slotStopTimer", Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void SimpleScheduler::setMaxStepForTesting(int msecs)
{
    g_maxStep = msecs > 0 ? msecs : INT_MAX;
}

int SimpleScheduler::maxStep()
{
    return g_maxStep.load();
}

void SimpleScheduler::slotStartTime(qint64 timeToRemain)
{
    m_worker.timeToRemain = timeToRemain;
    // Queued to the worker thread; the delay travels in timeToRemain rather than as an argument,
    // so back-to-back calls before the worker runs both use the latest value.
    emit signalSchedulerWorkerStartTimer();
}

void SimpleScheduler::slotWorkerTimeout()
{
    emit signalTimeout();
}

} // namespace FENN
