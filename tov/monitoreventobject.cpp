/*
 * Event object of one monitor set. slotAlert stamps the set id, the alert handler id, the task
 * name and, when missing, the current time onto each alert. It then gives the remediation receiver
 * a copy and the manager the original. The name is read and written under a mutex.
 */
#include "monitoreventobject.h"

#include "eventtime.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaMethod>

namespace TOV {

MonitorEventObject::MonitorEventObject(const QString &monitorSetId, const QString &alertHandlerId)
    : m_monitorSetId(monitorSetId), m_alertHandlerId(alertHandlerId)
{
}

MonitorEventObject::~MonitorEventObject() = default;

TovStatus MonitorEventObject::init()
{
    return TOV_SUCCESS;
}

void MonitorEventObject::setName(const QString &name)
{
    QMutexLocker lock(&m_nameMutex);
    m_name = name;
}

QString MonitorEventObject::name() const
{
    QMutexLocker lock(&m_nameMutex);
    return m_name;
}

void MonitorEventObject::slotAlert(TovProtoMessage::MsgMonitorSetAlert *message)
{
    if (!message)
        return;
    // After slotFinish, alerts are freed instead of forwarded.
    if (m_finished) {
        delete message;
        return;
    }
    message->set_monitorsetid(m_monitorSetId.toStdString());
    message->set_alerthandlerid(m_alertHandlerId.toStdString());
    message->set_name(name().toStdString());
    if (!message->has_eventtime())
        fillEventTime(message->mutable_eventtime(), QDateTime::currentDateTime());

    // Looked up once. Checking the connections lets an alert with no receiver be freed here.
    static const QMetaMethod remediation = QMetaMethod::fromSignal(
        &MonitorEventObject::signalRemediationAlert);
    static const QMetaMethod manager = QMetaMethod::fromSignal(&MonitorEventObject::signalAlert);
    if (isSignalConnected(remediation))
        emit signalRemediationAlert(new TovProtoMessage::MsgMonitorSetAlert(*message));
    // The manager takes ownership of the original; with no manager connected it is freed, even
    // when the remediation signal had a receiver.
    if (isSignalConnected(manager))
        emit signalAlert(message);
    else
        delete message;
}

void MonitorEventObject::slotMonitorData(QString name)
{
    emit signalMonitorData(m_monitorSetId + QLatin1Char(' ') + name);
}

void MonitorEventObject::slotStart() {}

void MonitorEventObject::slotFinish()
{
    m_finished = true;
    // Delivers the slot calls still queued for this object now, so the alerts they carry pass
    // through slotAlert and are freed while m_finished is set.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

} // namespace TOV
