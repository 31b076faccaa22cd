/*
 * Runs the event-log monitor. init reads and validates the event rule, gives a missing type the
 * combined value, and opens a JournalWatch, whose back-end is chosen by the Windows version and
 * subscribed to the rule. Each timer tick takes at most one captured event from the back-end. When
 * it has one, it emits an ON status event whose monitor data is the rule's condition text, not the
 * event itself.
 */
#include "journalwatchworker.h"

#include "eventlogtracker.h"
#include "eventlogwmiclient.h"
#include "eventrule.h"
#include "logger.h"
#include "winversion.h"

namespace TOV {

namespace {

using Rule = TovProtoMessage::MsgEventMonitorRule;

} // namespace

bool JournalWatchWorker::JournalWatch::open(const Rule &rule)
{
    switch (Platform::WinVersion::current()) {
    case Platform::WinVersion::XP:
    case Platform::WinVersion::Server2003:
        m_tracker.reset(new EventLogWmiClient);
        break;
    case Platform::WinVersion::Vista:
    case Platform::WinVersion::Seven:
    case Platform::WinVersion::Eight:
    case Platform::WinVersion::EightOne:
    case Platform::WinVersion::Ten:
        m_tracker.reset(new EventLogTracker);
        break;
    // On an unrecognised version there is no back-end, so takeEvent and the worker's tick always
    // find nothing.
    default:
        m_tracker.reset();
        break;
    }
    if (m_tracker)
        m_tracker->subscribe(rule);
    // The result does not depend on whether a back-end exists or its subscription succeeded.
    return true;
}

QString JournalWatchWorker::JournalWatch::takeEvent()
{
    if (m_tracker && m_tracker->hasEvents())
        return m_tracker->takeEvent();
    return QString();
}

JournalWatchWorker::JournalWatchWorker() : MonitorWorker(kDefaultInterval) {}

TovStatus JournalWatchWorker::init()
{
    if (!m_monitor || !m_monitor->has_msgmonitorrule()) {
        LOG_ERROR() << "Monitor rule could not found.";
        return TOV_NO_MONITOR_RULE;
    }
    TovProtoMessage::MsgMonitorRule *monitorRule = m_monitor->mutable_msgmonitorrule();
    if (!monitorRule->has_msgeventmonitorrule()) {
        LOG_ERROR() << "Event log monitor rule could not found.";
        return TOV_NO_KIND_RULE;
    }
    Rule *rule = monitorRule->mutable_msgeventmonitorrule();
    // m_rule points into the monitor message and stays valid only while that message does.
    m_rule = rule;
    // Interval and running type are taken before validation, so they apply even when the rule is
    // rejected.
    takeInterval(*monitorRule);
    takeRunningType(*monitorRule);
    if (!isValidEventRule(*rule)) {
        LOG_ERROR() << "Invalid event log monitor rule.";
        return TOV_INVALID_RULE;
    }
    // With the type set explicitly, both conditionText and the back-end's query builder see the
    // combined case.
    if (!rule->has_ruletype())
        rule->set_ruletype(Rule::EVENT_UNKNOWN);

    // The earlier journal, with its back-end, goes first.
    m_journal.reset();
    m_journal.reset(new JournalWatch);
    m_journal->open(*rule);
    return TOV_SUCCESS;
}

QString JournalWatchWorker::levelName(int eventLevel)
{
    switch (eventLevel) {
    case Rule::LEVEL_ERROR: return QStringLiteral("Error");
    case Rule::LEVEL_WARNING: return QStringLiteral("Warning");
    case Rule::LEVEL_INFORMATION: return QStringLiteral("Information");
    case Rule::LEVEL_VERBOSE: return QStringLiteral("Verbose");
    default: return QStringLiteral("Critical Error");
    }
}

// For example, a combined rule with the warning level and identifier 4625 gives "Condition: Event
// Level = Warning, Event ID = 4625 is occurred - Event is occurred."; parts are in the order
// level, identifier, source, and an unknown type leaves the part empty.
QString JournalWatchWorker::conditionText(const Rule &rule)
{
    const QString eventId = ruleText(rule.eventid());
    QString part;
    switch (rule.has_ruletype() ? int(rule.ruletype()) : 0) {
    case Rule::EVENT_ID:
        part = QStringLiteral("Event ID = ") + eventId;
        break;
    case Rule::EVENT_LEVEL:
        part = QStringLiteral("Event Level = ") + levelName(rule.eventlevel());
        break;
    case Rule::EVENT_SOURCE:
        // Source rules keep the source name in eventId.
        part = QStringLiteral("Event Source = ") + eventId;
        break;
    case Rule::EVENT_UNKNOWN: {
        QStringList pieces;
        if (rule.has_eventlevel())
            pieces << QStringLiteral("Event Level = ") + levelName(rule.eventlevel());
        if (!eventId.isEmpty())
            pieces << QStringLiteral("Event ID = ") + eventId;
        const QString eventSource = ruleText(rule.eventsource());
        if (!eventSource.isEmpty())
            pieces << QStringLiteral("Event Source = ") + eventSource;
        part = pieces.join(QStringLiteral(", "));
        break;
    }
    default:
        break;
    }
    return QStringLiteral("Condition: ") + part + QStringLiteral(" is occurred - Event is occurred.");
}

void JournalWatchWorker::slotTimeOut()
{
    if (!m_journal || !m_journal->tracker() || !m_journal->tracker()->hasEvents())
        return;
    // The event text is used only to decide whether something was captured; an empty text sends no
    // report.
    if (m_journal->takeEvent().isEmpty())
        return;
    m_monitorData.set_monitordata(conditionText(*m_rule).toStdString());
    TovProtoMessage::MsgMonitorData data;
    *data.mutable_msgeventmonitordata() = m_monitorData;
    // Every captured event is one ON event; the state stays OFF so that the
    // next one is reported the same way.
    emitStatusEvent(TovProtoMessage::STATUS_ON, data);
    m_status = TovProtoMessage::STATUS_OFF;
}

} // namespace TOV
