#pragma once

#include "kelhostexport.h"

#include <QDeadlineTimer>
#include <QObject>

#include <atomic>

class QTimer;

namespace KEL {

// The timer side of a Scheduler, living on the scheduler's own thread. A
// delay longer than one timer interval is carried in steps against a
// monotonic deadline, so it ends only when the whole delay has passed.
class KELHOST_EXPORT SchedulerWorker : public QObject
{
    Q_OBJECT
public:
    SchedulerWorker();
    ~SchedulerWorker() override;

    // Written by the scheduler before it asks the worker to arm.
    void setDelay(qint64 milliseconds) { m_delay.store(milliseconds); }
    // Called on the worker's thread as it ends.
    void stopTimer();

    // The longest single timer interval (tests shorten it).
    static void setMaxInterval(int milliseconds);
    static int maxInterval();

signals:
    void signalWorkerTimeout();

public slots:
    void slotSchedulerWorkerRun();
    void slotSchedulerWorkerStartTimer();
    void slotSchedulerTimeout();

private:
    void armForRemainder();

    std::atomic<qint64> m_delay{0};
    QTimer *m_timer;
    QDeadlineTimer m_deadline;
};

} // namespace KEL
