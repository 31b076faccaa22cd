/*
 * Turns statuses into monitor events: it copies the MsgMonitor it is given and checks it in init.
 * On each start or report call it builds a MsgMonitorEvent and emits a heap copy through
 * signalEvent.
 */
#include "testmonitorworker.h"

#include "eventtime.h"

#include <QDateTime>

namespace TOV {

TestMonitorWorker::TestMonitorWorker() = default;

TestMonitorWorker::~TestMonitorWorker() = default;

void TestMonitorWorker::setMonitor(google::protobuf::Message *monitor)
{
    // The cast assumes the message is a MsgMonitor; a later call replaces the earlier copy.
    m_monitor.reset(new TovProtoMessage::MsgMonitor(*static_cast<TovProtoMessage::MsgMonitor *>(monitor)));
}

TovStatus TestMonitorWorker::init()
{
    if (!m_monitor || !m_monitor->has_msgmonitorrule())
        return TOV_NO_MONITOR_RULE;
    return TOV_SUCCESS;
}

void TestMonitorWorker::slotStart()
{
    if (!m_monitor)
        return;
    const auto &rule = m_monitor->msgmonitorrule();
    if (rule.has_msgloadgaugerule() && rule.msgloadgaugerule().has_threshold()) {
        const int status = int(rule.msgloadgaugerule().threshold());
        // Example: threshold 2 reports STATUS_ON at once; 3, or no threshold at all, reports
        // nothing.
        if (status == TovProtoMessage::STATUS_OFF || status == TovProtoMessage::STATUS_ON)
            report(status);
    }
}

void TestMonitorWorker::report(int status)
{
    TovProtoMessage::MsgMonitorEvent event;
    if (m_monitor) {
        event.set_plugintype(m_monitor->plugintype());
        event.set_monitorid(m_monitor->monitorid());
    }
    // Any status other than STATUS_ON, such as 0 or 7, is sent as STATUS_OFF with the text OFF.
    event.set_status(status == TovProtoMessage::STATUS_ON ? TovProtoMessage::STATUS_ON
                                                           : TovProtoMessage::STATUS_OFF);
    event.mutable_monitordata()->mutable_msgloadgaugedata()->set_monitordata(
        status == TovProtoMessage::STATUS_ON ? "ON" : "OFF");
    fillEventTime(event.mutable_eventtime(), QDateTime::currentDateTime());
    emit signalEvent(new TovProtoMessage::MsgMonitorEvent(event));
}

} // namespace TOV
