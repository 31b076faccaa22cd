/*
 * Runs the part every interpreter shares: slotEvent hands each event to the subclass's evaluate,
 * which folds it into the states, the alert entries and the status using the protected helpers.
 */
#include "interpreterinterface.h"

#include <QMetaMethod>

namespace TOV {

InterpreterInterface::InterpreterInterface(int type, QObject *parent)
    : QObject(parent), m_type(type), m_status(TovProtoMessage::STATUS_OFF)
{
}

InterpreterInterface::~InterpreterInterface() = default;

void InterpreterInterface::registerMonitor(const QString &monitorId)
{
    m_monitorStates.insert(monitorId, 0);
}

void InterpreterInterface::slotEvent(TovProtoMessage::MsgMonitorEvent *message)
{
    // The receiver owns the alert: none is made when nobody receives it.
    static const QMetaMethod alert = QMetaMethod::fromSignal(&InterpreterInterface::signalAlert);
    // evaluate runs first, so the event is folded in even when no receiver is connected.
    if (evaluate(message) && isSignalConnected(alert))
        emit signalAlert(new TovProtoMessage::MsgMonitorSetAlert(m_alert));
}

void InterpreterInterface::updateState(const TovProtoMessage::MsgMonitorEvent &event)
{
    m_monitorStates.insert(QString::fromStdString(event.monitorid()),
                           event.status() == TovProtoMessage::STATUS_ON ? 1 : 0);
}

void InterpreterInterface::storeEvent(TovProtoMessage::MsgMonitorEvent *event)
{
    bool found = false;
    // Every entry with the event's monitor id is overwritten with a copy, not just the first one.
    for (auto &entry : *m_alert.mutable_monitorevent()) {
        if (entry.monitorid() == event->monitorid()) {
            entry = *event;
            found = true;
        }
    }
    // A matched event has already been copied, so it is freed. An unmatched one is handed to the
    // alert's repeated field, which then owns it.
    if (found)
        delete event;
    else
        m_alert.mutable_monitorevent()->AddAllocated(event);
}

void InterpreterInterface::setStatus(bool on)
{
    m_status = on ? TovProtoMessage::STATUS_ON : TovProtoMessage::STATUS_OFF;
    m_alert.set_status(static_cast<TovProtoMessage::TovStatus>(m_status));
}

} // namespace TOV
