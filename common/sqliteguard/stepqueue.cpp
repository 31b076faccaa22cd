#include "stepqueue.h"

#include <QTimer>

namespace Platform {

StepQueue::StepQueue(QObject *owner, const LogLine &warn, int retryDelayMs)
    : m_warn(warn), m_timer(new QTimer(owner))
{
    m_timer->setSingleShot(true);
    m_timer->setInterval(retryDelayMs);
    QObject::connect(m_timer, &QTimer::timeout, m_timer, [this] { runWaiting(); });
}

StepQueue::~StepQueue()
{
    delete m_timer;
}

void StepQueue::setRetryDelay(int milliseconds)
{
    m_timer->setInterval(milliseconds);
}

int StepQueue::retryDelay() const
{
    return m_timer->interval();
}

QString StepQueue::retryLine(const QString &what, Outcome outcome, int retryDelayMs)
{
    return QStringLiteral("%1 could not be %2; the step is tried again in %3 ms.")
        .arg(what, outcome == WriteFailed ? QStringLiteral("stored") : QStringLiteral("read"))
        .arg(retryDelayMs);
}

void StepQueue::run(const QString &what, const Step &step, const QString &key)
{
    if (!m_waiting.isEmpty()) {
        if (key.isEmpty() || m_waiting.last().key != key)
            m_waiting.append(Waiting{key, what, step, QString()});
        return;
    }
    const Outcome outcome = step();
    if (outcome == Done)
        return;
    // ahead of any step that it queued itself before it failed
    m_waiting.prepend(Waiting{key, what, step, QString()});
    retryLater(outcome);
}

void StepQueue::runAhead(const QString &what, const Step &step, const QString &kind)
{
    for (const Waiting &waiting : qAsConst(m_waiting)) {
        if (waiting.kind == kind) {
            m_waiting.append(Waiting{QString(), what, step, kind});
            return;
        }
    }
    const int waitingBefore = m_waiting.size();
    const Outcome outcome = step();
    if (outcome == Done)
        return;
    if (waitingBefore == 0) {
        m_waiting.prepend(Waiting{QString(), what, step, kind});
        retryLater(outcome);
        return;
    }
    // The pause of those waiting is under way: it runs again after them,
    // ahead of any step that it queued itself before it failed.
    m_waiting.insert(qMin(waitingBefore, m_waiting.size()), Waiting{QString(), what, step, kind});
    m_warn(retryLine(what, outcome, m_timer->interval()));
}

void StepQueue::runWaiting()
{
    // In order; a step may queue others (behind it) as it runs.
    while (!m_waiting.isEmpty()) {
        const Step step = m_waiting.first().step;
        const Outcome outcome = step();
        if (outcome != Done) {
            retryLater(outcome);
            return;
        }
        m_waiting.removeFirst();
    }
}

void StepQueue::retryLater(Outcome outcome)
{
    m_warn(retryLine(m_waiting.first().what, outcome, m_timer->interval()));
    m_timer->start();
}

} // namespace Platform
