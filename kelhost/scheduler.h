#pragma once

#include "kelhostexport.h"
#include "schedulerworker.h"

#include <QObject>
#include <QThread>

namespace KEL {

// A one-shot timer on a thread of its own: slotStartTime(ms) arms it (a new
// request replaces the pending one) and signalTimeout() follows once, on the
// scheduler's own thread, when the whole delay has passed.
class KELHOST_EXPORT Scheduler : public QObject
{
    Q_OBJECT
public:
    Scheduler();
    // Quits the thread and waits for it before the worker goes.
    ~Scheduler() override;

signals:
    void signalTimeout();
    void signalSchedulerWorkerStartTimer();

public slots:
    void slotStartTime(qint64 timeToRemain);
    void slotWorkerTimeout();

private:
    SchedulerWorker m_worker;
    QThread m_thread;
};

} // namespace KEL
