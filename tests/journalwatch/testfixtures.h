#pragma once

// Rules and channel stores shared by the event-log monitor tests.

#include "eventlogfixtures.h"
#include "msgtypes.pb.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

namespace TestFixtures {

using Rule = TovProtoMessage::MsgEventMonitorRule;

// A rule with the given fields; a null text and a negative number leave the
// field out, an empty (non-null) text sets it empty. Texts are bytes, as
// they travel in the message.
inline Rule makeRule(int ruleType, const QByteArray &eventId = QByteArray(), int eventLevel = -1,
                     const QByteArray &eventSource = QByteArray())
{
    Rule rule;
    if (ruleType >= 0)
        rule.set_ruletype(Rule::EventRuleType(ruleType));
    if (!eventId.isNull())
        rule.set_eventid(eventId.toStdString());
    if (eventLevel >= 0)
        rule.set_eventlevel(Rule::EventLevelID(eventLevel));
    if (!eventSource.isNull())
        rule.set_eventsource(eventSource.toStdString());
    return rule;
}

} // namespace TestFixtures

Q_DECLARE_METATYPE(TovProtoMessage::MsgEventMonitorRule)
Q_DECLARE_METATYPE(TovProtoMessage::MsgMonitor)
