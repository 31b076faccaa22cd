#pragma once

#include <QList>
#include <QSqlError>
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
// nothing yet: it says which, and why (SQLite's error), a line is logged,
// and it runs again after a pause until it is done. While a step waits,
// every step that comes after it waits behind it, in order: none overtakes
// one that came before it, since a later step may rely on what an earlier
// one stores. A step that comes while the last waiting step has the same
// key is not queued twice (an empty key never matches).
//
// The pause: a fault that passes by itself (a busy file, a statement not
// run because the file changed) is tried again after the first delay, so a
// run resumes within seconds of a lock's release. A fault that comes back
// for the same reason (a read-only or full file, an I/O error) doubles the
// pause each time, up to a minute, so that it costs a few lines a minute;
// a step that is done puts the pause back to the first delay.
//
// A task may be parked (park()): set aside, not run, until what it waits
// for has ended (a run of the profile it replaces); unpark() hands it back
// to be taken in. A later one takes its place (it replaces the parked one).
//
// At a normal stop (stop()), every task the queue still holds is told that
// it was never done, once, with the reason, in the order the tasks came: the
// parked task (with the reason it was parked for), then each waiting step
// that was given what to do then (a task taken in, a run whose end waits to
// be stored: its sender waits to hear of it), with the failure it last met.
// Then nothing waits, no try is due, and nothing runs any more: a step that
// comes after the stop is not run, and one given what to do at a stop is
// told at once that it came after the stop. Every way an owner ends goes
// through this one stop (the owner's destructor calls it).
//
// The queue logs through the owner's own logger (each module has one).
class StepQueue
{
public:
    enum Kind { Done, ReadFailed, WriteFailed };
    // What a step comes to; a failure carries SQLite's error (the driver's
    // error with its extended code, or SqliteGuard::fileChanged()).
    class Outcome
    {
    public:
        Outcome(Kind kind = Done) : m_kind(kind) {}
        Outcome(Kind kind, const QSqlError &error) : m_kind(kind), m_error(error) {}
        Kind kind() const { return m_kind; }
        const QSqlError &error() const { return m_error; }
        bool operator==(Kind kind) const { return m_kind == kind; }
        bool operator!=(Kind kind) const { return m_kind != kind; }
        // SQLite's words for the failure ("database or disk is full").
        QString reason() const;

    private:
        Kind m_kind;
        QSqlError m_error;
    };
    using Step = std::function<Outcome()>;
    using LogLine = std::function<void(const QString &line)>;
    // Told at a stop that its step never got done, with the last failure.
    using AtStop = std::function<void(const Outcome &lastFailure)>;

    static constexpr int kLongestDelayMs = 60000;

    // The pause timer is a child of the owner, on its thread.
    StepQueue(QObject *owner, const LogLine &warn, int retryDelayMs = 3000);
    ~StepQueue();
    StepQueue(const StepQueue &) = delete;
    StepQueue &operator=(const StepQueue &) = delete;

    // The first delay, and the longest the pause grows to (a minute, or the
    // first delay when that is longer).
    void setRetryDelay(int milliseconds, int longestMs = kLongestDelayMs);
    int retryDelay() const { return m_firstDelay; }
    // The pause now ahead of the next try.
    int currentDelay() const { return m_delay; }

    // Runs the step now when none waits, else queues it behind them.
    // atStop, if given, is called should the step still wait at stop().
    void run(const QString &what, const Step &step, const QString &key = QString(), const AtStop &atStop = AtStop());
    // Runs the step now even while others wait, for a step that relies on
    // none of them (a task's intake: a fault of the file that stays is
    // found, and reported, at once), unless a step of the same kind waits:
    // then it goes behind the waiting ones, and so never overtakes one of
    // its kind. When it must run again, it waits behind the waiting ones.
    // atStop, if given, is called should the step still wait at stop().
    void runAhead(const QString &what, const Step &step, const QString &kind, const AtStop &atStop = AtStop());
    bool isWaiting() const { return !m_waiting.isEmpty(); }

    // Sets the task aside (see above); why: the reason it is told at a stop.
    void park(const std::function<void()> &resume, const AtStop &atStop, const QString &why);
    bool hasParked() const { return bool(m_parked.resume); }
    // Hands the parked task back (its resume runs); false when none is.
    bool unpark();

    // The normal stop (see above). lateReason: what a task that comes after
    // it is told.
    void stop(const QString &lateReason = QStringLiteral("it came after the manager stopped"));
    bool isStopped() const { return m_stopped; }
    // A failure that no SQLite error stands for: a stop's reason.
    static Outcome stopped(const QString &why);

    // "<what> could not be read; the step is tried again in <n> ms. The
    // reason: <SQLite's words>" (or "could not be stored").
    static QString retryLine(const QString &what, const Outcome &outcome, int retryDelayMs);

private:
    struct Waiting
    {
        QString key;
        QString what;
        Step step;
        QString kind; // of a step run ahead
        AtStop atStop;
        Outcome lastFailure;
    };
    void runWaiting();
    // the first waiting step runs again after the pause
    void retryLater(const Outcome &outcome);
    // the pause after this failure; a step done resets it
    void pauseAfter(const Outcome &outcome);
    void doneOne();
    // A step that comes after the stop: not run; told so, if it asks.
    void cameLate(const AtStop &atStop) const;

    struct Parked
    {
        std::function<void()> resume;
        AtStop atStop;
        QString why;
    };

    LogLine m_warn;
    QTimer *m_timer = nullptr;
    QList<Waiting> m_waiting;
    int m_firstDelay;
    int m_longestDelay = kLongestDelayMs;
    int m_delay;
    QString m_lastReason; // of the failure the pause grew for
    Parked m_parked;
    bool m_stopped = false;
    QString m_lateReason;
};

} // namespace Platform
