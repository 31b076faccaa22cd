#pragma once

#include "eventlogapitable.h"
#include "eventlogchannels.h"
#include "scopedhandle.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

class QTimer;

namespace Platform {
class EventObjectNotifier;
}

namespace TOV {

// Objects that are never copied.
class NonCopyable
{
public:
    NonCopyable() = default;
    virtual ~NonCopyable() = default;
    NonCopyable(const NonCopyable &) = delete;
    NonCopyable &operator=(const NonCopyable &) = delete;
};

// Holds a pull subscription on one channel and reports each new matching
// event through eventCaptured(channel, "Event ID: ...\nLevel: ...\n
// Provider Name: ...\n"). It lives on one of the tracker's threads: the
// subscription's event object wakes it through a notifier there.
//
// A failed subscription is tried again after the retry interval, at most 20
// attempts in all; an unknown channel or a query the event log does not
// understand is given up at once.
class EventLogConsumer : public QObject, public NonCopyable
{
    Q_OBJECT
public:
    static constexpr int kMaxAttempts = 20;
    static constexpr int kDefaultRetryInterval = 60000;
    static constexpr uint32_t kBatchSize = 10;

    EventLogConsumer(const ChannelInfo &channel, const QString &query,
                     const EventLogApi &api = EventLogApi::instance(),
                     int retryInterval = kDefaultRetryInterval);
    ~EventLogConsumer() override;

    bool isSubscribed() const { return m_subscribed; }
    int attempts() const { return m_attempts; }
    QString channelPath() const { return m_channelPath; }
    QString query() const { return m_query; }

    static QString levelName(int level);

signals:
    void eventCaptured(QString channelPath, QString eventDetail);

public slots:
    // One subscription attempt.
    void initialize();
    // The event object is set: takes every pending event.
    void eventSignaled(int handle);

private:
    void onEventsCaptured();
    void renderEvent(EVT_HANDLE event);
    void retryLater();

    using EventHandle = veltan::core::win::GenericScopedHandle<veltan::core::win::EventHandleTraits>;
    using EventLogHandle = veltan::core::win::GenericScopedHandle<core::win::EventLogHandleTraits>;

    bool m_subscribed = false;
    QString m_channelPath;
    QString m_query;
    EventHandle m_signalEvent;
    EventLogHandle m_subscription;
    QSharedPointer<Platform::EventObjectNotifier> m_notifier;
    QSharedPointer<QTimer> m_retryTimer;
    int m_attempts = 0;
    EventLogApi m_api;
    int m_retryInterval;
};

} // namespace TOV
