/*
 * Evaluates a monitor set as ON only when every stored monitor state counts as ON, using
 * InterpreterInterface for the state bookkeeping, event storage and status. Event-log alert times
 * come from generateTime, which is driven by a clock that can be replaced.
 */
#include "allinterpreter.h"

#include "eventtime.h"

namespace TOV {

AllInterpreter::AllInterpreter(QObject *parent)
    : InterpreterInterface(TovProtoMessage::TYPE_ALL, parent),
      m_clock([] { return QDateTime::currentDateTime(); })
{
}

void AllInterpreter::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

bool AllInterpreter::evaluate(TovProtoMessage::MsgMonitorEvent *event)
{
    if (!event)
        return false;
    updateState(*event);
    if (event->has_eventtime()) {
        if (event->has_plugintype() && event->plugintype() == TovProtoMessage::EventLog_Monitor)
            fillEventTime(m_alert.mutable_eventtime(), generateTime());
        else
            *m_alert.mutable_eventtime() = event->eventtime();
    }
    storeEvent(event);

    int sum = 0;
    for (int state : qAsConst(m_monitorStates))
        sum += state;
    // ON when the states add up to their count. Example: states 1 and 1 give 2 of 2, so ON. With
    // no states, 0 equals 0, so ON.
    setStatus(sum == m_monitorStates.size());
    return true;
}

QDateTime AllInterpreter::generateTime()
{
    // Several events within one millisecond, or a clock set back, still get
    // distinct rising times: one millisecond after the last one.
    QDateTime now = m_clock();
    if (m_lastGeneratedTime.isValid() && now <= m_lastGeneratedTime)
        now = m_lastGeneratedTime.addMSecs(1);
    m_lastGeneratedTime = now;
    return now;
}

} // namespace TOV
