#pragma once

// Rules and channel stores shared by the event-log monitor tests.

#include "eventlogstore.h"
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

inline Platform::EventLogChannelConfig channel(const QString &path, bool classic, bool enabled = true,
                                               quint32 type = 0, quint32 isolation = 0)
{
    Platform::EventLogChannelConfig config;
    config.path = path;
    config.classic = classic;
    config.enabled = enabled;
    config.type = type;
    config.isolation = isolation;
    return config;
}

inline Platform::EventLogRecord record(const QString &provider, quint16 eventId, quint8 level)
{
    Platform::EventLogRecord r;
    r.provider = provider;
    r.eventId = eventId;
    r.level = level;
    return r;
}

} // namespace TestFixtures

Q_DECLARE_METATYPE(TovProtoMessage::MsgEventMonitorRule)
Q_DECLARE_METATYPE(TovProtoMessage::MsgMonitor)
