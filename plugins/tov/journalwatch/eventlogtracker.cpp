/*
 * Runs the channel back-end of the event-log monitor. subscribe() reads the channels and creates
 * one EventLogConsumer for each classic and each filtered channel, with a query built from the
 * rule. It spreads the consumers over worker threads, starts the threads and emits start, which
 * reaches each consumer's initialize() on its own thread. Captured events come back through
 * onEventCaptured() and wait in a bounded queue until takeEvent() formats them for the worker.
 */
#include "eventlogtracker.h"

#include "eventlogconsumer.h"
#include "eventrule.h"
#include "logger.h"

#include "msgtypes.pb.h"

#include <QThread>

namespace TOV {

namespace {

using Rule = TovProtoMessage::MsgEventMonitorRule;

// Characters that would end the quoted provider name or the query markup.
const char kUnsafeInQuery[] = "'\"[]<>&";

} // namespace

EventLogTracker::EventLogTracker(const EventLogApi &api, QObject *parent)
    : QObject(parent), m_api(api), m_retryInterval(EventLogConsumer::kDefaultRetryInterval)
{
    // The first thread exists from the start, so addConsumer() always has a last thread to use.
    m_threads.append(new QThread);
    m_consumersPerThread.append(0);
}

EventLogTracker::~EventLogTracker()
{
    // Quitting a thread emits finished, which is connected to the deleteLater of each of its
    // consumers.
    for (QThread *thread : qAsConst(m_threads)) {
        thread->quit();
        thread->wait();
        delete thread;
    }
    m_threads.clear();
}

bool EventLogTracker::hasEvents()
{
    return !m_queue.isEmpty();
}

QString EventLogTracker::takeEvent()
{
    QPair<QString, QString> event;
    if (!m_queue.take(&event))
        return QString();
    // For example, ("System", detail) becomes "Channel: System", a newline, the detail and another
    // newline.
    return QStringLiteral("Channel: ") + event.first + QLatin1Char('\n') + event.second + QLatin1Char('\n');
}

void EventLogTracker::onEventCaptured(QString channelPath, QString eventDetail)
{
    m_queue.push(qMakePair(channelPath, eventDetail));
}

// Maps the rule's level to the event log's numbers, 2 for error through 5 for verbose. Any other
// value gives 1, which EventLogConsumer::levelName() names "Critical Error".
int EventLogTracker::queryLevel(int eventLevel)
{
    switch (eventLevel) {
    case Rule::LEVEL_ERROR: return 2;
    case Rule::LEVEL_WARNING: return 3;
    case Rule::LEVEL_INFORMATION: return 4;
    case Rule::LEVEL_VERBOSE: return 5;
    default: return 1;
    }
}

QString EventLogTracker::buildQuery(const QString &channelPath, const Rule &rule)
{
    if (!isValidEventRule(rule))
        return QString();
    const QString eventId = ruleText(rule.eventid());
    const QString eventSource = ruleText(rule.eventsource());

    QString condition;
    // Each case's condition also closes the brackets opened by *[System[ below, so the pieces only
    // fit together in this order.
    switch (rule.has_ruletype() ? int(rule.ruletype()) : 0) {
    case Rule::EVENT_ID:
        // Only digits may go into the query, so an ID cannot carry markup. For example, "7" gives
        // *[System[(EventID=7)]].
        if (!isDigitsOnly(eventId))
            return QString();
        condition = QStringLiteral("(EventID=") + eventId + QStringLiteral(")]]");
        break;
    case Rule::EVENT_LEVEL:
        condition = QStringLiteral("(Level=") + QString::number(queryLevel(rule.eventlevel()))
            + QStringLiteral(")]]");
        break;
    case Rule::EVENT_SOURCE:
        if (containsAnyOf(eventId, kUnsafeInQuery))
            return QString();
        condition = QStringLiteral("Provider[@Name='") + eventId + QStringLiteral("']]]");
        break;
    case Rule::EVENT_UNKNOWN: {
        if (!eventSource.isEmpty()) {
            if (containsAnyOf(eventSource, kUnsafeInQuery))
                return QString();
            // Conditions are joined with " and". For example, source App and ID 7 give
            // Provider[@Name='App'] and(EventID=7)]].
            condition += QStringLiteral("Provider[@Name='") + eventSource + QStringLiteral("']");
        }
        if (!eventId.isEmpty()) {
            if (!isDigitsOnly(eventId))
                return QString();
            condition += (condition.isEmpty() ? QStringLiteral("(EventID=") : QStringLiteral(" and(EventID="))
                + eventId + QStringLiteral(")");
        }
        if (rule.has_eventlevel()) {
            condition += (condition.isEmpty() ? QStringLiteral("(Level=") : QStringLiteral(" and(Level="))
                + QString::number(queryLevel(rule.eventlevel())) + QStringLiteral(")");
        }
        condition += QStringLiteral("]]");
        break;
    }
    default:
        break;
    }

    return QStringLiteral("<QueryList>") + QStringLiteral("<Query Id=\"0\" Path=\"") + channelPath
        + QStringLiteral("\">") + QStringLiteral("<Select Path=\"") + channelPath + QStringLiteral("\">")
        + QStringLiteral("*[System[") + condition + QStringLiteral("</Select>")
        + QStringLiteral("</Query>") + QStringLiteral("</QueryList>");
}

void EventLogTracker::addConsumer(const ChannelInfo &channel, const Rule &rule, bool uniqueConnection)
{
    // The counter is raised before the test, so a new thread is added each time
    // kConsumersPerThread more consumers have been requested. The consumer that triggers the new
    // thread goes on it.
    if (++m_consumerCounter == kConsumersPerThread) {
        m_threads.append(new QThread);
        m_consumersPerThread.append(0);
        m_consumerCounter = 0;
    }
    const QString query = buildQuery(channel.path, rule);
    auto *consumer = new EventLogConsumer(channel, query, m_api, m_retryInterval);
    QThread *thread = m_threads.last();
    // Filtered channels connect with Qt::UniqueConnection and classic ones without it. The
    // consumer is still on this thread here; moving it afterwards makes the start connection queue
    // the call to its new thread.
    connect(consumer, &EventLogConsumer::eventCaptured, this, &EventLogTracker::onEventCaptured,
            uniqueConnection ? Qt::UniqueConnection : Qt::AutoConnection);
    connect(this, &EventLogTracker::start, consumer, &EventLogConsumer::initialize);
    connect(thread, &QThread::finished, consumer, &QObject::deleteLater);
    consumer->moveToThread(thread);
    ++m_consumersPerThread.last();
}

void EventLogTracker::subscribe(const Rule &rule)
{
    // This is only a warning: EventLogChannels then lists no channel, so no consumer is added.
    if (!m_api.isLoaded())
        LOG_WARN() << "The event log functions are not available; no channel is watched.";
    m_channels.reset(new EventLogChannels(m_api));
    for (const ChannelInfo &channel : m_channels->classicChannels())
        addConsumer(channel, rule, false);
    for (const ChannelInfo &channel : m_channels->filteredChannels())
        addConsumer(channel, rule, true);
    // start is emitted last, after every consumer has been moved and every thread started.
    for (QThread *thread : qAsConst(m_threads))
        thread->start(QThread::InheritPriority);
    emit start();
}

} // namespace TOV
