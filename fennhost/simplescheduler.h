#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace FENN {

// Runs the one timer of a SimpleScheduler on the scheduler thread.
class SimpleSchedulerWorker : public QObject
{
    Q_OBJECT
public:
    SimpleSchedulerWorker();

    // Written by the scheduler's thread, read by this worker's thread.
    std::atomic<qint64> timeToRemain{0};

    // The interval of the running timer step, for tests; -1 when idle.
    int currentInterval() const { return m_currentInterval.load(); }

signals:
    void signalWorkerTimeout();

public slots:
    void slotSchedulerWorkerRun();
    void slotSchedulerWorkerStartTimer();
    void slotSchedulerTimeout();
    void slotStopTimer();

private:
    void startStep();

    QTimer m_timer;
    QDeadlineTimer m_deadline;
    std::atomic<int> m_currentInterval{-1};
};

// A one-shot timer on a thread of its own: slotStartTime(ms) arms it (a new
// arming replaces the pending one) and signalTimeout() follows once, on the
// thread that owns the scheduler, after the whole delay. Delays beyond the
// range of one timer interval are waited out in steps; timers fire to the
// millisecond, also for long delays.
class SimpleScheduler : public QObject
{
    Q_OBJECT
public:
    // The parent is not taken: the owner holds the scheduler as a member.
    explicit SimpleScheduler(QObject *parent = nullptr);
    ~SimpleScheduler() override;

    // The longest single timer step; tests make it short to see the steps.
    static void setMaxStepForTesting(int msecs);
    static int maxStep();
    const SimpleSchedulerWorker &worker() const { return m_worker; }

signals:
    void signalTimeout();
    void signalSchedulerWorkerStartTimer();

public slots:
    void slotStartTime(qint64 timeToRemain);
    void slotWorkerTimeout();

private:
    SimpleSchedulerWorker m_worker;
    QThread m_thread;
};

} // namespace FENN
