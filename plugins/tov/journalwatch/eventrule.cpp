/*
 * Helpers that check an event-log rule and prepare its texts for building queries.
 */
#include "eventrule.h"

namespace TOV {

bool isValidEventRule(const TovProtoMessage::MsgEventMonitorRule &rule)
{
    if (!rule.has_eventid() && !rule.has_eventlevel() && !rule.has_ruletype() && !rule.has_eventsource())
        return false;
    // A missing type is read as type 0, the combined case. An unrecognised type counts as valid
    // here, and the query builders return empty for it.
    switch (rule.has_ruletype() ? int(rule.ruletype()) : 0) {
    case TovProtoMessage::MsgEventMonitorRule::EVENT_UNKNOWN:
        return rule.has_eventid() || rule.has_eventlevel() || rule.has_eventsource();
    case TovProtoMessage::MsgEventMonitorRule::EVENT_LEVEL:
        return rule.has_eventlevel();
    case TovProtoMessage::MsgEventMonitorRule::EVENT_ID:
    case TovProtoMessage::MsgEventMonitorRule::EVENT_SOURCE:
        return rule.has_eventid();
    default:
        return true;
    }
}

QString ruleText(const std::string &text)
{
    // Passing the size decodes the whole string, including embedded zero bytes.
    return QString::fromUtf8(text.data(), int(text.size()));
}

bool isDigitsOnly(const QString &text)
{
    // Only ASCII '0' to '9' pass, so digits from other scripts make the text invalid.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

bool containsAnyOf(const QString &text, const char *characters)
{
    // The character list is zero-terminated, and each byte is compared as a Latin-1 character.
    for (const char *c = characters; *c; ++c) {
        if (text.contains(QLatin1Char(*c)))
            return true;
    }
    return false;
}

} // namespace TOV
