#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class BaseCommand;
template <typename T> class QFutureWatcher;

// Runs the tray's commands on a coarse tick: queued commands are sent at the
// next tick, commands that cannot be sent wait for the connection, periodic
// commands repeat every period ticks, background commands run one at a time
// on the thread pool. Owns every command it holds.
class BaseCommandDirector : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultTickInterval = 1000;
    static constexpr int FailbackInterval = 600;

    explicit BaseCommandDirector(QObject *parent = nullptr, int tickInterval = DefaultTickInterval);
    ~BaseCommandDirector() override;

    // Takes ownership and files the command.
    void addCommand(BaseCommand *command);
    // Deletes the periodic command filed under name, if any.
    void removePeriodic(const QString &name);

    int queuedCount() const { return m_queue.size(); }
    int waitingCount() const { return m_waiting.size(); }
    bool hasPeriodic(const QString &name) const { return m_periodic.contains(name); }

signals:
    void sigTick();
    void sigQueuedCommandFinished();
    void sigStopService();

private slots:
    void slExecuteQueuedCommands();
    void slCommandExecuted();
    void slFailbackReconnect();

protected:
    virtual void createTransmitter() {}
    virtual void connectTransmitter() {}
    virtual bool sendCommand(BaseCommand *command) = 0;
    virtual void processQueue();
    virtual void processPeriodic();
    virtual void retryWaiting();

    void timerEvent(QTimerEvent *event) override;

private:
    struct Periodic {
        BaseCommand *command = nullptr;
        int countdown = 0;
    };

    QList<BaseCommand *> m_queue;
    QList<BaseCommand *> m_waiting;
    QList<BaseCommand *> m_background;
    QHash<QString, Periodic> m_periodic;
    bool m_periodicEnabled = true;
    int m_tickTimer = 0;
    // One watcher per running background job, so a job that outlives the
    // fail-back is still followed, deleted and waited for.
    QList<QFutureWatcher<void> *> m_watchers;
    QTimer m_failback;
};
