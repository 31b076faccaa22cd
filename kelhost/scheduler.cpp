#include "scheduler.h"

#include "agentcorelog.h"

namespace KEL {

Scheduler::Scheduler()
{
    m_worker.moveToThread(&m_thread);
    const bool run = connect(&m_thread, SIGNAL(started()), &m_worker, SLOT(slotSchedulerWorkerRun()));
    const bool timeout = connect(&m_worker, SIGNAL(signalWorkerTimeout()), this, SLOT(slotWorkerTimeout()));
    const bool start =
        connect(this, SIGNAL(signalSchedulerWorkerStartTimer()), &m_worker, SLOT(slotSchedulerWorkerStartTimer()));
    // The timer stops on its own thread as the thread ends, so the worker
    // can go afterwards without touching a live timer.
    connect(&m_thread, &QThread::finished, &m_worker, [this] { m_worker.stopTimer(); }, Qt::DirectConnection);
    if (!run || !timeout || !start)
        ACLOG_ERROR() << "Scheduler connections could not be made.";
    m_thread.start(QThread::InheritPriority);
}

Scheduler::~Scheduler()
{
    m_thread.quit();
    m_thread.wait();
}

void Scheduler::slotStartTime(qint64 timeToRemain)
{
    m_worker.setDelay(timeToRemain);
    emit signalSchedulerWorkerStartTimer();
}

void Scheduler::slotWorkerTimeout()
{
    emit signalTimeout();
}

} // namespace KEL
