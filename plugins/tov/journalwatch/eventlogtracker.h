#pragma once

#include "abstracteventlogtracker.h"
#include "boundedeventqueue.h"
#include "eventlogapitable.h"
#include "eventlogchannels.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QSharedPointer>
#include <QString>

class QThread;

namespace TovProtoMessage {
class MsgEventMonitorRule;
}

namespace TOV {

// The channel back-end: subscribes to every classic log and to every
// enabled administrative or operational channel with one consumer per
// channel, up to 61 consumers a thread (the first thread takes 60), and
// queues what they capture until the worker takes it.
class EventLogTracker : public QObject, public AbstractEventLogTracker
{
    Q_OBJECT
public:
    static constexpr int kConsumersPerThread = 61;

    explicit EventLogTracker(const EventLogApi &api = EventLogApi::instance(),
                             QObject *parent = nullptr);
    // Ends and joins every consumer thread (their consumers are deleted on
    // them) before the queue goes.
    ~EventLogTracker() override;

    bool hasEvents() override;
    // "Channel: <path>\n<detail>\n"
    QString takeEvent() override;
    void subscribe(const TovProtoMessage::MsgEventMonitorRule &rule) override;

    // The structured query of one channel for a rule; empty for an invalid
    // rule, or for rule texts that would change what the query selects
    // (quotes, brackets and markup in a provider name, anything but digits
    // in an event identifier).
    static QString buildQuery(const QString &channelPath, const TovProtoMessage::MsgEventMonitorRule &rule);
    // Query level of a rule level: 40 -> 2, 50 -> 3, 80 -> 4, 100 -> 5, else 1.
    static int queryLevel(int eventLevel);

    // Settings for tests; use before subscribe.
    void setRetryInterval(int milliseconds) { m_retryInterval = milliseconds; }
    void setQueueCapacity(int capacity) { m_queue.setCapacity(capacity); }

    int threadCount() const { return m_threads.size(); }
    // How many consumers each thread took, in thread order.
    QList<int> consumersPerThread() const { return m_consumersPerThread; }
    QSharedPointer<EventLogChannels> channels() const { return m_channels; }
    int queuedEventCount() const { return m_queue.size(); }
    quint64 droppedEventCount() const { return m_queue.droppedCount(); }

signals:
    void start();

public slots:
    void onEventCaptured(QString channelPath, QString eventDetail);

private:
    void addConsumer(const ChannelInfo &channel, const TovProtoMessage::MsgEventMonitorRule &rule,
                     bool uniqueConnection);

    int m_consumerCounter = 0;
    QSharedPointer<EventLogChannels> m_channels;
    QList<QThread *> m_threads;
    QList<int> m_consumersPerThread;
    BoundedEventQueue<QPair<QString, QString>> m_queue;
    EventLogApi m_api;
    int m_retryInterval;
};

} // namespace TOV
