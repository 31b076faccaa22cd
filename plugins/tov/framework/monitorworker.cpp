/*
 * Runs the timer loop shared by monitor workers. slotStart measures once and then on every
 * interval, slotFinish stops the timer, and emitStatusEvent turns a status change into an event
 * message.
 */
#include "monitorworker.h"

#include "eventtime.h"
#include "logger.h"

#include <QDateTime>
#include <QTimer>

#include <limits>

namespace TOV {

MonitorWorker::MonitorWorker(quint32 defaultInterval) : m_interval(defaultInterval)
{
    // Both ends are this object, so when it is emitted from the worker's own thread the call is
    // direct and the measurement runs inside the emit.
    connect(this, &MonitorWorker::signalTriggerOnce, this, &MonitorWorker::slotTimeOut);
}

MonitorWorker::~MonitorWorker()
{
    delete m_timer;
}

void MonitorWorker::setMonitor(google::protobuf::Message *monitor)
{
    auto *message = dynamic_cast<TovProtoMessage::MsgMonitor *>(monitor);
    if (!message) {
        LOG_ERROR() << "The monitor message is missing or of another type.";
        m_monitor.reset();
        return;
    }
    m_monitor.reset(new TovProtoMessage::MsgMonitor(*message));
}

void MonitorWorker::slotStart()
{
    if (m_interval == 0)
        return;
    // A repeated start replaces the old timer instead of adding a second one.
    delete m_timer;
    m_timer = new QTimer;
    // QTimer counts in int milliseconds: longer intervals run at the
    // longest it can wait (about 24.8 days).
    const quint32 maxInterval = quint32(std::numeric_limits<int>::max());
    // For example, an interval of 3,000,000,000 ms becomes 2,147,483,647 ms.
    m_timer->setInterval(int(qMin(m_interval, maxInterval)));
    connect(m_timer, &QTimer::timeout, this, &MonitorWorker::slotTimeOut);
    // The first measurement runs before the timer starts, so it comes at once rather than after
    // one interval.
    emit signalTriggerOnce();
    m_timer->start();
}

void MonitorWorker::slotFinish()
{
    if (m_timer) {
        m_timer->stop();
        delete m_timer;
        m_timer = nullptr;
    }
}

void MonitorWorker::takeInterval(const TovProtoMessage::MsgMonitorRule &rule)
{
    if (rule.has_interval())
        m_interval = rule.interval();
}

void MonitorWorker::takeRunningType(const TovProtoMessage::MsgMonitorRule &rule)
{
    if (rule.runningtype() == TovProtoMessage::RUN_MONITOR)
        m_realTime = false;
    else if (rule.runningtype() == TovProtoMessage::RUN_REALTIME)
        m_realTime = true;
}

void MonitorWorker::emitStatusEvent(TovProtoMessage::TovStatus newStatus,
                                    const TovProtoMessage::MsgMonitorData &data)
{
    TovProtoMessage::MsgMonitorEvent event;
    // Without a kept monitor, the event has no plug-in type or monitor id.
    if (m_monitor) {
        event.set_plugintype(m_monitor->plugintype());
        event.set_monitorid(m_monitor->monitorid());
    }
    event.set_status(newStatus);
    *event.mutable_monitordata() = data;
    fillEventTime(event.mutable_eventtime(), QDateTime::currentDateTime());
    emit signalEvent(new TovProtoMessage::MsgMonitorEvent(event));
    m_status = newStatus;
}

} // namespace TOV
