#pragma once

#include "abstracteventlogtracker.h"
#include "boundedeventqueue.h"
#include "wmiclient.h"

#include <QObject>
#include <QString>

namespace TovProtoMessage {
class MsgEventMonitorRule;
}

namespace TOV {

class EventLogSink;

// The instrumentation back-end: one notification query for new
// Win32_NTLogEvent instances that match the rule, polled by the service
// once a second; the sink's object texts are queued until the worker takes
// them. A failed subscription is logged once and not retried.
class EventLogWmiClient : public QObject,
                          public veltan::core::win::WmiClient,
                          public AbstractEventLogTracker
{
    Q_OBJECT
public:
    // Enables the process's privilege to read the security log.
    explicit EventLogWmiClient(QObject *parent = nullptr);
    // Cancels the query and releases everything before the queue goes.
    ~EventLogWmiClient() override;

    bool hasEvents() override;
    QString takeEvent() override;
    void subscribe(const TovProtoMessage::MsgEventMonitorRule &rule) override;

    // The apartment, the sink and its stub.
    bool postInitialize();

    // The notification query of a rule; empty for an unknown rule type or
    // for rule texts that would change what it selects (quotes or a
    // backslash in a source name, anything but digits in an event code).
    static QString buildWqlQuery(const TovProtoMessage::MsgEventMonitorRule &rule);
    // Event type of a rule level: 40 -> 1, 50 -> 2, 80 -> 3, 100 -> 4, else 0.
    static int eventType(int eventLevel);

    void setQueueCapacity(int capacity) { m_queue.setCapacity(capacity); }

public slots:
    void onEventReceived(QString eventData);

private:
    void enableSecurityPrivilege();

    BoundedEventQueue<QString> m_queue;
    Platform::Wmi::IUnsecuredApartment *m_apartment = nullptr;
    EventLogSink *m_sink = nullptr;
    Platform::Wmi::IUnknown *m_stub = nullptr;
    Platform::Wmi::IWbemObjectSink *m_stubSink = nullptr;
};

} // namespace TOV
