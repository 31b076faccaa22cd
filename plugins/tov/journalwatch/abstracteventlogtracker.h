#pragma once

#include <QString>

namespace TovProtoMessage {
class MsgEventMonitorRule;
}

namespace TOV {

// A capture back-end of the event-log monitor: after subscribe() it queues
// every event that matches the rule until the worker takes it. Events are
// queued on the thread that owns the back-end and taken on the worker's
// thread, so every implementation locks its queue.
class AbstractEventLogTracker
{
public:
    virtual ~AbstractEventLogTracker() = default;

    // Whether a captured event waits in the queue.
    virtual bool hasEvents() = 0;
    // Removes and returns the oldest captured event; empty when none waits.
    virtual QString takeEvent() = 0;
    // Starts capturing the events that match the rule. Failures are logged
    // by the back-end and leave the queue empty.
    virtual void subscribe(const TovProtoMessage::MsgEventMonitorRule &rule) = 0;
};

} // namespace TOV
