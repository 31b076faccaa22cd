/*
 * Evaluates a monitor set as ON when any stored monitor state is above zero, copying each event's
 * own time into the alert.
 */
#include "anyinterpreter.h"

namespace TOV {

AnyInterpreter::AnyInterpreter(QObject *parent)
    : InterpreterInterface(TovProtoMessage::TYPE_ANY, parent)
{
}

bool AnyInterpreter::evaluate(TovProtoMessage::MsgMonitorEvent *event)
{
    if (!event)
        return false;
    updateState(*event);
    if (event->has_eventtime())
        *m_alert.mutable_eventtime() = event->eventtime();
    storeEvent(event);

    bool anyOn = false;
    for (int state : qAsConst(m_monitorStates))
        anyOn = anyOn || state > 0;
    setStatus(anyOn);
    return true;
}

} // namespace TOV
