/*
 * Watches the event log through the instrumentation service on older Windows. subscribe runs three
 * steps in order, initialize and connect from WmiClient and then postInitialize, and then starts
 * one asynchronous notification query built by buildWqlQuery from the rule. The service delivers
 * results to the stub sink, which forwards them to EventLogSink; its eventReceived signal reaches
 * onEventReceived, which pushes each text into the bounded queue. The worker drains that queue
 * with hasEvents and takeEvent.
 */
#include "eventlogwmiclient.h"

#include "eventlogsink.h"
#include "eventrule.h"
#include "logger.h"

#include "msgtypes.pb.h"

namespace TOV {

namespace {

using namespace Platform::Wmi;
using Rule = TovProtoMessage::MsgEventMonitorRule;

// Characters that would end or escape a quoted text of the query.
const char kUnsafeInWql[] = "'\"\\";

} // namespace

EventLogWmiClient::EventLogWmiClient(QObject *parent)
    : QObject(parent), WmiClient(QStringLiteral("root\\cimv2"))
{
    enableSecurityPrivilege();
}

// Cancels the query before any release, so the service stops calling into the stub sink while it
// is still alive; each pointer is checked because any initialisation step may have stopped early.
EventLogWmiClient::~EventLogWmiClient()
{
    if (m_services && m_stubSink)
        m_services->CancelAsyncCall(m_stubSink);
    if (m_stub)
        m_stub->Release();
    if (m_stubSink)
        m_stubSink->Release();
    if (m_apartment)
        m_apartment->Release();
    if (m_sink)
        m_sink->Release();
    // the queue, then the services, the locator and COM (WmiClient) follow
}

void EventLogWmiClient::enableSecurityPrivilege()
{
    // Without the process token the privilege step is skipped and only logged, so construction
    // still succeeds.
    if (!openProcessToken()) {
        LOG_ERROR() << "Failed to get token for this process..";
        return;
    }
    LOG_INFO() << "Privelege Count: " << 1;
    // A zero result is success; any other result leaves the privileges unchanged, and the security
    // log may then be unreadable.
    if (Platform::Wmi::enableSecurityPrivilege() != 0)
        LOG_ERROR() << "Unable to adjust current process priveleges.";
    else
        LOG_INFO() << "Current process priveleges successfully adjusted.";
}

bool EventLogWmiClient::hasEvents()
{
    return !m_queue.isEmpty();
}

QString EventLogWmiClient::takeEvent()
{
    QString text;
    // The queue writes the oldest text into text.
    m_queue.take(&text);
    return text;
}

void EventLogWmiClient::onEventReceived(QString eventData)
{
    // The text goes into the bounded queue, whose capacity setQueueCapacity sets.
    m_queue.push(eventData);
}

bool EventLogWmiClient::postInitialize()
{
    void *apartment = nullptr;
    // The apartment is created in a separate local server process, and the sink is reached through
    // the stub it makes.
    if (failed(CoCreateInstance(Clsid::UnsecuredApartment, nullptr, ClsCtxLocalServer,
                                Iid::UnsecuredApartment, &apartment))) {
        LOG_ERROR() << "Failed to create CLSID_UnsecuredApartment..";
        return false;
    }
    m_apartment = static_cast<IUnsecuredApartment *>(apartment);

    LOG_INFO() << "Initializing new EventLogSink..";
    m_sink = new EventLogSink;
    QObject::connect(m_sink, &EventLogSink::eventReceived, this, &EventLogWmiClient::onEventReceived);
    // The reference taken here is released by the destructor, which keeps the sink alive while the
    // stub wraps it.
    m_sink->AddRef();

    if (failed(m_apartment->CreateObjectStub(m_sink, &m_stub))) {
        m_stub = nullptr;
        LOG_ERROR() << "Failed to create object stub..";
        return false;
    }
    void *stubSink = nullptr;
    // The stub's sink interface, not the raw sink, is what the query is given. Objects made before
    // a failure stay set and are released by the destructor.
    if (failed(m_stub->QueryInterface(Iid::WbemObjectSink, &stubSink))) {
        LOG_ERROR() << "Failed to query interface..";
        return false;
    }
    m_stubSink = static_cast<IWbemObjectSink *>(stubSink);
    return true;
}

int EventLogWmiClient::eventType(int eventLevel)
{
    switch (eventLevel) {
    case Rule::LEVEL_ERROR: return 1;
    case Rule::LEVEL_WARNING: return 2;
    case Rule::LEVEL_INFORMATION: return 3;
    case Rule::LEVEL_VERBOSE: return 4;
    default: return 0;
    }
}

// For example, a combined rule with event identifier 4625 and the warning level gives "... ISA
// 'Win32_NTLogEvent' AND TargetInstance.EventCode=4625 AND TargetInstance.EventType=2". WITHIN 1
// makes the service poll for new instances each second.
QString EventLogWmiClient::buildWqlQuery(const Rule &rule)
{
    const QString eventId = ruleText(rule.eventid());
    const QString eventSource = ruleText(rule.eventsource());
    QString query = QStringLiteral("SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA "
                                   "'Win32_NTLogEvent'");
    // A rule without a type is read as type 0, the combined case.
    switch (rule.has_ruletype() ? int(rule.ruletype()) : 0) {
    case Rule::EVENT_ID:
        if (!isDigitsOnly(eventId))
            return QString();
        query += QStringLiteral(" AND TargetInstance.EventCode=") + eventId;
        break;
    case Rule::EVENT_LEVEL:
        query += QStringLiteral(" AND TargetInstance.EventType=") + QString::number(eventType(rule.eventlevel()));
        break;
    case Rule::EVENT_SOURCE:
        // For source rules the source name is held in eventId, so eventId is the text checked and
        // quoted here.
        if (containsAnyOf(eventId, kUnsafeInWql))
            return QString();
        query += QStringLiteral(" AND TargetInstance.SourceName='") + eventId + QLatin1Char('\'');
        break;
    case Rule::EVENT_UNKNOWN:
        // In the combined case each part is added only when given, and a rejected part empties the
        // whole query.
        if (!eventId.isEmpty()) {
            if (!isDigitsOnly(eventId))
                return QString();
            query += QStringLiteral(" AND TargetInstance.EventCode=") + eventId;
        }
        if (!eventSource.isEmpty()) {
            if (containsAnyOf(eventSource, kUnsafeInWql))
                return QString();
            query += QStringLiteral(" AND TargetInstance.SourceName='") + eventSource + QLatin1Char('\'');
        }
        if (rule.has_eventlevel())
            query += QStringLiteral(" AND TargetInstance.EventType=") + QString::number(eventType(rule.eventlevel()));
        break;
    default:
        return QString();
    }
    return query;
}

void EventLogWmiClient::subscribe(const Rule &rule)
{
    // Each failed step is logged once and subscribe returns with no retry; later steps need the
    // services and stub sink made by the earlier ones.
    if (!initialize()) {
        LOG_ERROR() << "Failed to initialize EventLogWmiClient..";
        return;
    }
    if (!WmiClient::connect(Clsid::WbemAdministrativeLocator)) {
        LOG_ERROR() << "Failed to connect EventLogWmiClient..";
        return;
    }
    if (!postInitialize()) {
        LOG_ERROR() << "Failed to post init EventLogWmiClient..";
        return;
    }
    const QString query = buildWqlQuery(rule);
    // WbemFlagSendStatus also makes the service report the call's status to the sink.
    if (failed(m_services->ExecNotificationQueryAsync(QStringLiteral("WQL"), query, WbemFlagSendStatus,
                                                      nullptr, m_stubSink))) {
        LOG_ERROR() << "Failed to ExecNotificationQueryAsync..";
    }
}

} // namespace TOV
