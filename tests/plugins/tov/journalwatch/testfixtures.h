#pragma once

// Rules and channel stores shared by the event-log monitor tests.

#include "eventlogfixtures.h"
#include "logger.h"
#include "msgtypes.pb.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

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

// The error lines this test program's logger writes, from any thread.
class ErrorLines : public LogDestination
{
public:
    // The one capture of the program, added to its logger on first use
    // (before the code under test starts threads that log).
    static ErrorLines &instance()
    {
        static const std::shared_ptr<ErrorLines> capture = [] {
            auto made = std::make_shared<ErrorLines>();
            Logger::instance().addDestination(made);
            return made;
        }();
        return *capture;
    }

    void write(const QString &line, int level) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (level == Logger::Error)
            m_lines.append(line);
    }

    // The error lines written since the last call.
    QStringList take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList lines;
        lines.swap(m_lines);
        return lines;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

} // namespace TestFixtures

Q_DECLARE_METATYPE(TovProtoMessage::MsgEventMonitorRule)
Q_DECLARE_METATYPE(TovProtoMessage::MsgMonitor)
