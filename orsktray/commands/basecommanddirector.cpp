/*
 * A tick timer drives the director. Each tick sends the queued commands, counts down the periodic
 * ones and emits sigTick, whose queued connection starts at most one background command on the
 * thread pool. While that job runs, sigTick is disconnected from the starter. The job's finish, or
 * the 600 ms fail-back, connects it again. Each job's command rides in its watcher's property, so
 * it is deleted when the job ends or in the destructor.
 */
#include "basecommanddirector.h"

#include "basecommand.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QTimerEvent>
#include <QtConcurrent>

namespace {
const char AttachedCommand[] = "Q_PROPERTY_ATTACHED_COMMAND";
}

BaseCommandDirector::BaseCommandDirector(QObject *parent, int tickInterval) : QObject(parent)
{
    m_failback.setSingleShot(true);
    m_failback.setInterval(FailbackInterval);
    m_periodicEnabled = true;
    // The timer id is kept so timerEvent can tell the tick from any other timer of the object.
    m_tickTimer = startTimer(tickInterval, Qt::CoarseTimer);
    // Queued, so the background starter runs from the event loop after timerEvent has returned.
    connect(this, &BaseCommandDirector::sigTick, this,
            &BaseCommandDirector::slExecuteQueuedCommands, Qt::QueuedConnection);
    connect(&m_failback, &QTimer::timeout, this, &BaseCommandDirector::slFailbackReconnect);
}

BaseCommandDirector::~BaseCommandDirector()
{
    if (m_tickTimer)
        killTimer(m_tickTimer);
    m_tickTimer = 0;
    qDeleteAll(m_queue);
    m_queue.clear();
    qDeleteAll(m_waiting);
    m_waiting.clear();
    qDeleteAll(m_background);
    m_background.clear();
    for (const Periodic &entry : qAsConst(m_periodic))
        delete entry.command;
    m_periodic.clear();
    emit sigStopService();
    // Each running job is waited for before its command is deleted, so prepare() never runs on a
    // freed command. Disconnecting first keeps slCommandExecuted from running on the object being
    // destroyed.
    for (QFutureWatcher<void> *watcher : qAsConst(m_watchers)) {
        watcher->disconnect(this);
        watcher->waitForFinished();
        delete static_cast<BaseCommand *>(watcher->property(AttachedCommand).value<void *>());
        delete watcher;
    }
    m_watchers.clear();
}

void BaseCommandDirector::addCommand(BaseCommand *command)
{
    if (!command)
        return;
    // Kind 2 goes to the background list even when periodic. A periodic command replaces and
    // deletes one already filed under the same name.
    if (command->kind() == 2) {
        m_background.append(command);
    } else if (command->isPeriodic()) {
        const auto found = m_periodic.find(command->name());
        if (found != m_periodic.end()) {
            delete found->command;
            m_periodic.erase(found);
        }
        // A countdown of 0 sends the command at the first tick, since 0 is decremented to -1.
        m_periodic.insert(command->name(), Periodic{command, 0});
    } else {
        m_queue.append(command);
    }
}

void BaseCommandDirector::removePeriodic(const QString &name)
{
    const auto found = m_periodic.find(name);
    if (found == m_periodic.end())
        return;
    delete found->command;
    m_periodic.erase(found);
}

void BaseCommandDirector::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_tickTimer) {
        QObject::timerEvent(event);
        return;
    }
    processQueue();
    if (m_periodicEnabled)
        processPeriodic();
    emit sigTick();
}

void BaseCommandDirector::processQueue()
{
    while (!m_queue.isEmpty()) {
        BaseCommand *command = m_queue.takeFirst();
        // A command that was sent is deleted. So is a droppable one that failed. Only a failed
        // non-droppable command is kept to wait for the connection.
        if (!sendCommand(command) && !command->isDroppable())
            m_waiting.append(command);
        else
            delete command;
    }
}

void BaseCommandDirector::processPeriodic()
{
    // Over a copy of the names: a send may remove a periodic command.
    const QStringList names = m_periodic.keys();
    for (const QString &name : names) {
        auto found = m_periodic.find(name);
        if (found == m_periodic.end())
            continue;
        // With period 3: tick 1 takes countdown 0 to -1, sends, and resets it to 3. Ticks 2 and 3
        // leave 2 and 1. Tick 4 reaches 0 and sends again. A period of 0 or below sends every
        // tick.
        if (--found->countdown <= 0) {
            found->countdown = found->command->period();
            sendCommand(found->command);
        }
    }
}

void BaseCommandDirector::retryWaiting()
{
    // The index advances only on failure, because removeAt moves the next command into slot i.
    for (int i = 0; i < m_waiting.size();) {
        BaseCommand *command = m_waiting.at(i);
        if (sendCommand(command)) {
            m_waiting.removeAt(i);
            delete command;
        } else {
            ++i;
        }
    }
}

void BaseCommandDirector::slExecuteQueuedCommands()
{
    // With nothing to run, the starter stays connected for the next tick.
    if (m_background.isEmpty())
        return;
    // Disconnected so later ticks cannot start a second job while this one runs.
    disconnect(this, &BaseCommandDirector::sigTick, this,
               &BaseCommandDirector::slExecuteQueuedCommands);
    BaseCommand *command = m_background.takeFirst();
    auto *watcher = new QFutureWatcher<void>;
    watcher->setProperty(AttachedCommand, QVariant::fromValue<void *>(command));
    connect(watcher, &QFutureWatcher<void>::finished, this, &BaseCommandDirector::slCommandExecuted);
    m_watchers.append(watcher);
    // Only prepare() runs on the pool thread, and its return value is ignored.
    watcher->setFuture(QtConcurrent::run([command] { command->prepare(); }));
    qDebug() << "Future is executed.";
    // If the job still runs after 600 ms, ticks may start the next one. Its watcher stays in the
    // list and is still handled.
    m_failback.start();
}

void BaseCommandDirector::slCommandExecuted()
{
    qDebug() << "Future is finished";
    auto *watcher = static_cast<QFutureWatcher<void> *>(sender());
    m_failback.stop();
    // UniqueConnection avoids a second connection when the fail-back has already reconnected.
    connect(this, &BaseCommandDirector::sigTick, this,
            &BaseCommandDirector::slExecuteQueuedCommands,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    if (watcher) {
        // Removed from the list so the destructor does not wait on it or delete its command a
        // second time.
        m_watchers.removeOne(watcher);
        delete static_cast<BaseCommand *>(watcher->property(AttachedCommand).value<void *>());
        watcher->setProperty(AttachedCommand, QVariant());
        watcher->deleteLater();
    }
    emit sigQueuedCommandFinished();
}

void BaseCommandDirector::slFailbackReconnect()
{
    connect(this, &BaseCommandDirector::sigTick, this,
            &BaseCommandDirector::slExecuteQueuedCommands,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}
