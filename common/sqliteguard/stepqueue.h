#pragma once

#include <QList>
#include <QString>

#include <functional>

class QObject;
class QTimer;

namespace Platform {

// The steps of a manager that read or write its SQLite file, run one after
// the other in the order they come. A step reads what it needs, stores what
// it changes, and only then acts on it (a report, a plug-in, the next
// step). When its read fails, or its write is not stored (the file held by
// another process beyond the busy time-out, an I/O error), it has done
// nothing yet: it says which, a line is logged, and it runs again after a
// pause until it is done. While a step waits, every step that comes after
// it waits behind it, in order: none overtakes one that came before it,
// since a later step may rely on what an earlier one stores. A step that
// comes while the last waiting step has the same key is not queued twice
// (an empty key never matches).
//
// The queue logs through the owner's own logger (each module has one).
class StepQueue
{
public:
    enum Outcome { Done, ReadFailed, WriteFailed };
    using Step = std::function<Outcome()>;
    using LogLine = std::function<void(const QString &line)>;

    // The pause timer is a child of the owner, on its thread.
    StepQueue(QObject *owner, const LogLine &warn, int retryDelayMs = 3000);
    ~StepQueue();
    StepQueue(const StepQueue &) = delete;
    StepQueue &operator=(const StepQueue &) = delete;

    void setRetryDelay(int milliseconds);
    int retryDelay() const;

    // Runs the step now when none waits, else queues it behind them.
    void run(const QString &what, const Step &step, const QString &key = QString());
    // Runs the step now even while others wait, for a step that relies on
    // none of them (a task's intake: a fault of the file that stays is
    // found, and reported, at once), unless a step of the same kind waits:
    // then it goes behind the waiting ones, and so never overtakes one of
    // its kind. When it must run again, it waits behind the waiting ones.
    void runAhead(const QString &what, const Step &step, const QString &kind);
    bool isWaiting() const { return !m_waiting.isEmpty(); }

    // "<what> could not be read; the step is tried again in <n> ms." (or
    // "could not be stored").
    static QString retryLine(const QString &what, Outcome outcome, int retryDelayMs);

private:
    struct Waiting
    {
        QString key;
        QString what;
        Step step;
        QString kind; // of a step run ahead
    };
    void runWaiting();
    // the first waiting step runs again after the pause
    void retryLater(Outcome outcome);

    LogLine m_warn;
    QTimer *m_timer = nullptr;
    QList<Waiting> m_waiting;
};

} // namespace Platform
