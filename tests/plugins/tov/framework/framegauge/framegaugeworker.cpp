/*
 * Implements the tick-counting test worker. init accepts any monitor that has a rule and takes its
 * interval and running type from it. Each tick raises the count, sends "tick N" as data, and emits
 * an event that flips the status.
 */
#include "framegaugeworker.h"

namespace TOV {

FrameGaugeWorker::FrameGaugeWorker() : MonitorWorker(kDefaultInterval) {}

TovStatus FrameGaugeWorker::init()
{
    if (!m_monitor || !m_monitor->has_msgmonitorrule())
        return TOV_NO_MONITOR_RULE;
    takeInterval(m_monitor->msgmonitorrule());
    takeRunningType(m_monitor->msgmonitorrule());
    m_ready = true;
    return TOV_SUCCESS;
}

void FrameGaugeWorker::slotTimeOut()
{
    ++m_ticks;
    const QString text = QStringLiteral("tick %1").arg(m_ticks);
    emit signalMonitorData(text);
    TovProtoMessage::MsgMonitorData data;
    data.mutable_msgrammonitordata()->set_monitordata(text.toStdString());
    // Any status other than ON goes to ON, so the first tick from the starting OFF turns the
    // monitor ON.
    emitStatusEvent(m_status == TovProtoMessage::STATUS_ON ? TovProtoMessage::STATUS_OFF
                                                           : TovProtoMessage::STATUS_ON,
                    data);
}

} // namespace TOV
