#include "stepqueue.h"

#include "sqliteguard.h"

#include <QTimer>

namespace Platform {

QString StepQueue::Outcome::reason() const
{
    if (!m_error.databaseText().isEmpty())
        return m_error.databaseText();
    if (!m_error.driverText().isEmpty())
        return m_error.driverText();
    return QStringLiteral("SQLite gave none");
}

StepQueue::StepQueue(QObject *owner, const LogLine &warn, int retryDelayMs)
    : m_warn(warn),
      m_timer(new QTimer(owner)),
      m_firstDelay(retryDelayMs),
      m_longestDelay(qMax(int(kLongestDelayMs), retryDelayMs)),
      m_delay(retryDelayMs)
{
    m_timer->setSingleShot(true);
    QObject::connect(m_timer, &QTimer::timeout, m_timer, [this] { runWaiting(); });
}

StepQueue::~StepQueue()
{
    delete m_timer;
}

void StepQueue::setRetryDelay(int milliseconds, int longestMs)
{
    m_firstDelay = milliseconds;
    m_longestDelay = qMax(longestMs, milliseconds);
    m_delay = milliseconds;
    m_lastReason.clear();
}

QString StepQueue::retryLine(const QString &what, const Outcome &outcome, int retryDelayMs)
{
    return QStringLiteral("%1 could not be %2; the step is tried again in %3 ms. The reason: %4")
        .arg(what, outcome == WriteFailed ? QStringLiteral("stored") : QStringLiteral("read"))
        .arg(retryDelayMs)
        .arg(outcome.reason());
}

StepQueue::Outcome StepQueue::stopped(const QString &why)
{
    return Outcome(WriteFailed, QSqlError(QString(), why, QSqlError::UnknownError));
}

void StepQueue::cameLate(const AtStop &atStop) const
{
    if (atStop)
        atStop(stopped(m_lateReason));
}

void StepQueue::run(const QString &what, const Step &step, const QString &key, const AtStop &atStop)
{
    if (m_stopped) {
        cameLate(atStop);
        return;
    }
    if (!m_waiting.isEmpty()) {
        // a step of the same key already waits: that one does the work (a
        // given atStop is never dropped so)
        if (key.isEmpty() || m_waiting.last().key != key || atStop)
            m_waiting.append(Waiting{key, what, step, QString(), atStop, Outcome()});
        return;
    }
    const Outcome outcome = step();
    if (m_stopped) {
        // the step stopped the queue as it ran
        if (outcome != Done && atStop)
            atStop(outcome);
        return;
    }
    if (outcome == Done) {
        doneOne();
        return;
    }
    // ahead of any step that it queued itself before it failed
    m_waiting.prepend(Waiting{key, what, step, QString(), atStop, outcome});
    retryLater(outcome);
}

void StepQueue::runAhead(const QString &what, const Step &step, const QString &kind, const AtStop &atStop)
{
    if (m_stopped) {
        cameLate(atStop);
        return;
    }
    for (const Waiting &waiting : qAsConst(m_waiting)) {
        if (waiting.kind == kind) {
            m_waiting.append(Waiting{QString(), what, step, kind, atStop, Outcome()});
            return;
        }
    }
    const int waitingBefore = m_waiting.size();
    const Outcome outcome = step();
    if (m_stopped) {
        if (outcome != Done && atStop)
            atStop(outcome);
        return;
    }
    if (outcome == Done) {
        if (waitingBefore == 0)
            doneOne(); // else the fault of those waiting is still there
        return;
    }
    if (waitingBefore == 0) {
        m_waiting.prepend(Waiting{QString(), what, step, kind, atStop, outcome});
        retryLater(outcome);
        return;
    }
    // The pause of those waiting is under way: it runs again after them,
    // ahead of any step that it queued itself before it failed.
    m_waiting.insert(qMin(waitingBefore, m_waiting.size()), Waiting{QString(), what, step, kind, atStop, outcome});
    m_warn(retryLine(what, outcome, m_delay));
}

void StepQueue::park(const std::function<void()> &resume, const AtStop &atStop, const QString &why)
{
    if (m_stopped) {
        cameLate(atStop);
        return;
    }
    m_parked = Parked{resume, atStop, why};
}

bool StepQueue::unpark()
{
    if (!m_parked.resume)
        return false;
    const Parked parked = std::move(m_parked);
    m_parked = Parked();
    parked.resume();
    return true;
}

void StepQueue::stop(const QString &lateReason)
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_lateReason = lateReason;
    m_timer->stop();
    const Parked parked = std::move(m_parked);
    m_parked = Parked();
    const QList<Waiting> waiting = std::move(m_waiting);
    m_waiting.clear();
    // The parked task came before any task that waits now: those were
    // taken in after it.
    if (parked.atStop)
        parked.atStop(stopped(parked.why));
    // a step that never ran waited behind the first one, for its reason
    const Outcome blocking = waiting.isEmpty() ? Outcome() : waiting.first().lastFailure;
    for (const Waiting &step : waiting) {
        if (step.atStop)
            step.atStop(step.lastFailure == Done ? blocking : step.lastFailure);
    }
}

void StepQueue::runWaiting()
{
    // In order; a step may queue others (behind it) as it runs.
    while (!m_waiting.isEmpty()) {
        const Step step = m_waiting.first().step;
        const Outcome outcome = step();
        if (m_stopped || m_waiting.isEmpty())
            return; // stopped meanwhile
        if (outcome != Done) {
            m_waiting.first().lastFailure = outcome;
            retryLater(outcome);
            return;
        }
        m_waiting.removeFirst();
        doneOne();
    }
}

void StepQueue::retryLater(const Outcome &outcome)
{
    pauseAfter(outcome);
    m_warn(retryLine(m_waiting.first().what, outcome, m_delay));
    m_timer->start(m_delay);
}

void StepQueue::pauseAfter(const Outcome &outcome)
{
    const QSqlError &error = outcome.error();
    if (SqliteGuard::isBusy(error) || SqliteGuard::isFileChanged(error)) {
        // passes by itself: tried again soon
        m_delay = m_firstDelay;
        m_lastReason.clear();
        return;
    }
    const QString reason = QString::number(outcome.kind()) + QLatin1Char('|') + error.nativeErrorCode()
        + QLatin1Char('|') + outcome.reason();
    if (reason == m_lastReason) {
        m_delay = qMin(m_delay * 2, m_longestDelay);
    } else {
        m_delay = m_firstDelay;
        m_lastReason = reason;
    }
}

void StepQueue::doneOne()
{
    m_delay = m_firstDelay;
    m_lastReason.clear();
}

} // namespace Platform
