/*
 * Turns one channel subscription into eventCaptured signals. initialize() creates an event object,
 * wraps it in a notifier, and subscribes to future events with that object as the signal; a
 * failure either schedules another attempt through one single-shot timer or stops for good. When
 * the notifier fires, eventSignaled() resets the object and onEventsCaptured() pulls events in
 * batches, renders the provider, event ID and level of each, and emits one text per event.
 */
#include "eventlogconsumer.h"

#include "eventlogsignal.h"
#include "logger.h"

#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace TOV {

namespace {

const uint32_t kInfinite = 0xFFFFFFFFu;

// The render order fixes the indexes that renderEvent() reads: 0 is the provider, 2 the event ID
// and 3 the level. Index 1 is rendered but not read.
const char16_t *const kRenderPaths[4] = {u"Event/System/Provider/@Name", u"Event/EventData/Data",
                                         u"Event/System/EventID", u"Event/System/Level"};

} // namespace

EventLogConsumer::EventLogConsumer(const ChannelInfo &channel, const QString &query,
                                   const EventLogApi &api, int retryInterval)
    : m_channelPath(channel.path), m_query(query), m_api(api), m_retryInterval(retryInterval)
{
}

EventLogConsumer::~EventLogConsumer()
{
    // The notifier goes before the event object it watches; the
    // subscription is closed before its event object.
    m_notifier.reset();
    m_subscription.set(nullptr);
    m_signalEvent.set(-1);
}

// Maps the numeric event level to text. 0, anything above 5, and a level whose variant is not a
// byte all give "Unknown".
QString EventLogConsumer::levelName(int level)
{
    switch (level) {
    case 1: return QStringLiteral("Critical Error");
    case 2: return QStringLiteral("Error");
    case 3: return QStringLiteral("Warning");
    case 4: return QStringLiteral("Information");
    case 5: return QStringLiteral("Verbose");
    default: return QStringLiteral("Unknown");
    }
}

void EventLogConsumer::retryLater()
{
    m_subscribed = false;
    m_retryTimer->start(m_retryInterval);
}

void EventLogConsumer::initialize()
{
    // Attempts are counted only while unsubscribed. Once the count passes kMaxAttempts, on the
    // 21st call, the call returns without trying.
    if (!m_subscribed) {
        ++m_attempts;
        if (m_attempts > kMaxAttempts)
            return;
    }

    // One single-shot timer serves every retry: this slot runs from its
    // timeout, where the timer must not be deleted.
    if (!m_retryTimer) {
        m_retryTimer.reset(new QTimer);
        m_retryTimer->setSingleShot(true);
        connect(m_retryTimer.data(), &QTimer::timeout, this, &EventLogConsumer::initialize);
    }

    // No notifier may watch an event object that is being closed.
    m_notifier.reset();
    m_signalEvent.set(Platform::EventObject::create(true));
    if (!m_signalEvent.isValid()) {
        LOG_TRACE() << "EventLogConsumer::Initialize invalid event handle.";
        retryLater();
        return;
    }

    m_notifier.reset(new Platform::EventObjectNotifier(m_signalEvent.get()));
    // The notifier stays disabled until the subscription exists, so no activation arrives while
    // there is nothing to drain.
    m_notifier->setEnabled(false);

    m_subscription.set(m_api.evtSubscribe(nullptr, m_signalEvent.get(),
                                          reinterpret_cast<const char16_t *>(m_channelPath.utf16()),
                                          reinterpret_cast<const char16_t *>(m_query.utf16()),
                                          nullptr, nullptr, nullptr, EvtSubscribeToFutureEvents));
    if (m_subscription.isValid()) {
        connect(m_notifier.data(), &Platform::EventObjectNotifier::activated, this,
                &EventLogConsumer::eventSignaled);
        m_subscribed = true;
        m_notifier->setEnabled(true);
        return;
    }

    const uint32_t error = Platform::EventLog::lastError();
    switch (error) {
    // A missing channel and a bad query are not retried: m_subscribed stays false and no timer
    // starts, so this consumer stays silent. Every other error waits for the retry timer.
    case Platform::EventLog::ErrorEvtChannelNotFound:
        LOG_ERROR() << "EventLogConsumer::Initialize failed, invalid channel to subscribe. "
                    << m_channelPath;
        m_subscribed = false;
        break;
    case Platform::EventLog::ErrorEvtInvalidQuery:
        LOG_ERROR() << "EventLogConsumer::Initialize failed, invalid query to subscribe. " << m_query;
        m_subscribed = false;
        break;
    default:
        LOG_ERROR() << "EventLogConsumer::Initialize failed with." << error;
        retryLater();
        break;
    }
}

void EventLogConsumer::eventSignaled(int handle)
{
    Q_UNUSED(handle);
    // Reset before the drain: an event that arrives during the drain sets
    // the object again and is taken at the next wake-up, instead of being
    // left behind by a reset that comes after it.
    Platform::EventObject::reset(m_signalEvent.get());
    onEventsCaptured();
}

void EventLogConsumer::onEventsCaptured()
{
    EVT_HANDLE events[kBatchSize] = {};
    uint32_t returned = 0;
    for (;;) {
        // Each call waits with no time limit for up to kBatchSize events. The loop ends at the
        // first failure; ErrorNoMoreItems is the ordinary end of a drain, so it is not logged.
        if (!m_api.evtNext(m_subscription.get(), kBatchSize, events, kInfinite, 0, &returned)) {
            const uint32_t error = Platform::EventLog::lastError();
            if (error != Platform::EventLog::ErrorNoMoreItems)
                LOG_ERROR() << "EventLogConsumer::onEventsCaptured failed with " << error;
            break;
        }
        // The bound on kBatchSize stops a returned count larger than the array from reading past
        // its end. Each handle is closed and cleared as soon as it is rendered.
        for (uint32_t i = 0; i < returned && i < kBatchSize; ++i) {
            renderEvent(events[i]);
            m_api.evtClose(events[i]);
            events[i] = nullptr;
        }
    }
    // Closes any handle the array still holds when the drain ends.
    for (EVT_HANDLE &event : events) {
        if (event) {
            m_api.evtClose(event);
            event = nullptr;
        }
    }
}

void EventLogConsumer::renderEvent(EVT_HANDLE event)
{
    const char16_t *paths[4] = {kRenderPaths[0], kRenderPaths[1], kRenderPaths[2], kRenderPaths[3]};
    // A render context is made for each event and closed by its scoped handle when this method
    // returns.
    EventLogHandle context(m_api.evtCreateRenderContext(4, paths, EvtRenderContextValues));
    if (!context.isValid()) {
        std::fprintf(stdout, "EvtCreateRenderContext failed with %lu\n",
                     static_cast<unsigned long>(Platform::EventLog::lastError()));
        return;
    }

    uint32_t bufferSize = 0;
    uint32_t used = 0;
    uint32_t count = 0;
    void *buffer = nullptr;
    // The first call, with no buffer, is expected to fail with ErrorInsufficientBuffer and report
    // the needed size in used. The second call renders into a buffer of that size, and the last
    // error then decides whether the values are read.
    if (!m_api.evtRender(context.get(), event, EvtRenderEventValues, bufferSize, buffer, &used, &count)) {
        if (Platform::EventLog::lastError() == Platform::EventLog::ErrorInsufficientBuffer) {
            bufferSize = used;
            buffer = std::malloc(bufferSize);
            if (!buffer) {
                std::fprintf(stdout, "malloc failed\n");
                return;
            }
            m_api.evtRender(context.get(), event, EvtRenderEventValues, bufferSize, buffer, &used, &count);
        }
        const uint32_t error = Platform::EventLog::lastError();
        if (error != Platform::EventLog::ErrorSuccess) {
            std::fprintf(stdout, "EvtRender failed with %d\n", int(error));
            std::free(buffer);
            return;
        }
    }
    // With fewer than four values the fixed indexes below cannot be read, so no signal is sent.
    if (!buffer || count < 4) {
        std::free(buffer);
        return;
    }

    const auto *values = static_cast<const EVT_VARIANT *>(buffer);
    const EVT_VARIANT &provider = values[0];
    const EVT_VARIANT &eventId = values[2];
    const EVT_VARIANT &level = values[3];
    const QString providerName = provider.Type == EvtVarTypeString && provider.StringVal
        ? QString::fromUtf16(provider.StringVal)
        : QString();
    const int id = eventId.Type == EvtVarTypeUInt16 ? eventId.UInt16Val : 0;
    const int levelValue = level.Type == EvtVarTypeByte ? level.ByteVal : 0;

    // For example, provider App, ID 7 and level 2 give the lines "Event ID: 7", "Level: Error" and
    // "Provider Name: App", each ending in a newline.
    const QString detail = QStringLiteral("Event ID: ") + QString::number(id) + QLatin1Char('\n')
        + QStringLiteral("Level: ") + levelName(levelValue) + QLatin1Char('\n')
        + QStringLiteral("Provider Name: ") + providerName + QLatin1Char('\n');
    emit eventCaptured(m_channelPath, detail);
    std::free(buffer);
}

} // namespace TOV
