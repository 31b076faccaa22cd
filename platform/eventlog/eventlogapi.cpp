/*
 * Serves a C interface of Evt functions over the event log store through opaque handles: each
 * handle is a number in one process-wide table mapping it to a typed object, and each call looks
 * the object up by kind, records a thread-local error code and returns 1 or a handle on success, 0
 * or null on failure. EvtSubscribe opens a reader per channel file and registers with one watcher
 * thread that sets the caller's event on change; EvtNext pulls matching records into Event
 * handles, which EvtRender writes out as values. Every handle stays until EvtClose removes it.
 */
#include "eventlogapi.h"

#include "eventlogquery.h"
#include "eventlogsignal.h"
#include "eventlogstore.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Platform {
namespace EventLog {

namespace {

// Each thread keeps its own last error, so a call on one thread never changes what lastError()
// reports on another.
thread_local uint32_t t_lastError = 0;

// ---- handles -------------------------------------------------------------

struct HandleObject {
    // The kind lets HandleTable::get refuse a handle of another type instead of casting it
    // blindly.
    enum Kind { ChannelEnum, ChannelConfig, Subscription, Event, RenderContext };
    explicit HandleObject(Kind k) : kind(k) {}
    virtual ~HandleObject() = default;
    const Kind kind;
};

// Walks the channel paths read when the enumeration was opened; next is the index
// EvtNextChannelPath hands out next, changed only under mutex.
struct ChannelEnumObject : HandleObject {
    ChannelEnumObject() : HandleObject(ChannelEnum) {}
    std::mutex mutex;
    QStringList paths;
    int next = 0;
};

struct ChannelConfigObject : HandleObject {
    ChannelConfigObject() : HandleObject(ChannelConfig) {}
    EventLogChannelConfig config;
};

struct EventObjectHandle : HandleObject {
    EventObjectHandle() : HandleObject(Event) {}
    EventLogRecord record;
};

struct RenderContextObject : HandleObject {
    RenderContextObject() : HandleObject(RenderContext) {}
    QStringList paths;
};

// Holds one Source per distinct channel with every query condition for it; folders are the parent
// folders of the channel files, watched by SubscriptionWatcher.
struct SubscriptionObject : HandleObject {
    struct Source {
        std::unique_ptr<EventLogReader> reader;
        // a record passes when any condition does; a null one passes all
        QList<QSharedPointer<const EventLogQuery::Node>> conditions;
    };

    SubscriptionObject() : HandleObject(Subscription) {}
    ~SubscriptionObject() override { EventObject::close(signal); }

    // Sets the signal event when a channel file changed since it was read.
    void signalIfChanged()
    {
        // Holding the subscription's mutex keeps this check off the readers while EvtNext reads
        // from them; one changed source is enough, so it stops at the first.
        std::lock_guard<std::mutex> lock(mutex);
        for (const Source &source : sources) {
            if (source.reader->hasNewData()) {
                EventObject::set(signal);
                return;
            }
        }
    }

    std::mutex mutex;
    int signal = -1; // our own duplicate of the caller's event
    std::vector<Source> sources;
    QStringList folders;
};

// Handle values are ids counted up from 1 and never reused, so null never names an object and a
// closed handle stays invalid instead of reaching a newer object. Objects are shared pointers: one
// got from get stays alive even while another thread closes its handle.
class HandleTable
{
public:
    static HandleTable &instance()
    {
        static HandleTable table;
        return table;
    }

    EVT_HANDLE add(std::shared_ptr<HandleObject> object)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const quintptr id = m_next++;
        m_objects.emplace(id, std::move(object));
        return reinterpret_cast<EVT_HANDLE>(id);
    }

    template <class T>
    std::shared_ptr<T> get(EVT_HANDLE handle, HandleObject::Kind kind)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_objects.find(reinterpret_cast<quintptr>(handle));
        // A handle of the wrong kind fails like an unknown one.
        if (found == m_objects.end() || found->second->kind != kind)
            return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

    std::shared_ptr<HandleObject> take(EVT_HANDLE handle)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_objects.find(reinterpret_cast<quintptr>(handle));
        if (found == m_objects.end())
            return nullptr;
        std::shared_ptr<HandleObject> object = std::move(found->second);
        m_objects.erase(found);
        return object;
    }

    int count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_objects.size());
    }

private:
    std::mutex m_mutex;
    std::map<quintptr, std::shared_ptr<HandleObject>> m_objects;
    quintptr m_next = 1;
};

// ---- change watcher ------------------------------------------------------

// One thread for all subscriptions, running while any exists: inotify on the
// folders of their files wakes it at once, and a one-second time-out covers
// whatever inotify misses.
class SubscriptionWatcher
{
public:
    static SubscriptionWatcher &instance()
    {
        static SubscriptionWatcher watcher;
        return watcher;
    }

    // The first subscription starts the thread with its inotify descriptor and wake event; a
    // folder already watched only gets its user count raised.
    void add(const std::shared_ptr<SubscriptionObject> &subscription)
    {
        std::lock_guard<std::mutex> lifecycle(m_lifecycle);
        if (!m_thread.joinable()) {
            m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            m_wake = EventObject::create(false);
            m_stop = false;
            m_thread = std::thread([this]() { run(); });
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscriptions.push_back(subscription);
        for (const QString &folder : subscription->folders)
            watchFolder(folder);
    }

    // Removing the last subscription sets m_stop, wakes the thread through m_wake and joins it
    // before the descriptors are closed, so the thread never polls a closed descriptor; a later
    // add starts everything anew.
    void remove(const SubscriptionObject *subscription)
    {
        std::lock_guard<std::mutex> lifecycle(m_lifecycle);
        bool empty = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_subscriptions.begin(); it != m_subscriptions.end(); ++it) {
                if (it->get() == subscription) {
                    for (const QString &folder : subscription->folders)
                        unwatchFolder(folder);
                    m_subscriptions.erase(it);
                    break;
                }
            }
            empty = m_subscriptions.empty();
            if (empty)
                m_stop = true;
        }
        if (empty && m_thread.joinable()) {
            EventObject::set(m_wake);
            m_thread.join();
            EventObject::close(m_wake);
            if (m_inotify >= 0)
                ::close(m_inotify);
            m_wake = m_inotify = -1;
            m_folders.clear();
        }
    }

private:
    SubscriptionWatcher() = default;

    // Subscriptions still open when the process ends: the thread is stopped
    // so that no thread outlives the program's static objects.
    ~SubscriptionWatcher()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        if (m_thread.joinable()) {
            EventObject::set(m_wake);
            m_thread.join();
        }
        EventObject::close(m_wake);
        if (m_inotify >= 0)
            ::close(m_inotify);
    }

    // m_folders counts users per folder so subscriptions on one folder share one inotify watch. A
    // folder that cannot be watched is still recorded, with watch -1, and relies on the one-second
    // time-out.
    void watchFolder(const QString &folder)
    {
        auto found = m_folders.find(folder);
        if (found != m_folders.end()) {
            ++found->second.second;
            return;
        }
        int wd = -1;
        if (m_inotify >= 0)
            wd = inotify_add_watch(m_inotify, QFile::encodeName(folder).constData(),
                                   IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO
                                       | IN_DELETE);
        m_folders.emplace(folder, std::make_pair(wd, 1));
    }

    void unwatchFolder(const QString &folder)
    {
        auto found = m_folders.find(folder);
        if (found == m_folders.end() || --found->second.second > 0)
            return;
        if (found->second.first >= 0)
            inotify_rm_watch(m_inotify, found->second.first);
        m_folders.erase(found);
    }

    // inotify events are only drained, never parsed: any wake, event or 1000 ms time-out leads to
    // asking every subscription whether its files have new data. m_stop is checked under m_mutex
    // after each wake, so a stop set by remove or the destructor ends the loop on the next pass.
    void run()
    {
        for (;;) {
            pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_inotify, POLLIN, 0}};
            poll(fds, m_inotify >= 0 ? 2 : 1, 1000);
            if (fds[1].revents & POLLIN) {
                char buffer[4096];
                while (read(m_inotify, buffer, sizeof buffer) > 0) {
                }
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
            for (const auto &subscription : m_subscriptions)
                subscription->signalIfChanged();
        }
    }

    std::mutex m_lifecycle; // add and remove, thread start and join
    std::mutex m_mutex;     // the lists below
    std::vector<std::shared_ptr<SubscriptionObject>> m_subscriptions;
    std::map<QString, std::pair<int, int>> m_folders; // folder -> watch, users
    bool m_stop = false;
    std::thread m_thread;
    int m_inotify = -1;
    int m_wake = -1;
};

// ---- helpers ---------------------------------------------------------------

int fail(uint32_t error)
{
    // fail, failHandle and succeed set the thread's last error and give the interface's failure or
    // success return value.
    t_lastError = error;
    return 0;
}

EVT_HANDLE failHandle(uint32_t error)
{
    t_lastError = error;
    return nullptr;
}

int succeed()
{
    t_lastError = ErrorSuccess;
    return 1;
}

QString fromUtf16(const char16_t *text)
{
    return text ? QString::fromUtf16(text) : QString();
}

// 100-nanosecond intervals since 1601-01-01 UTC.
uint64_t fileTime(const QDateTime &moment)
{
    // Example: the Unix epoch gives 11644473600000 ms after the shift, times 10000 is
    // 116444736000000000 intervals; moments before 1601 give 0.
    const qint64 unixToWindowsSeconds = 11644473600LL;
    const qint64 msecs = moment.toMSecsSinceEpoch() + unixToWindowsSeconds * 1000;
    return msecs < 0 ? 0 : uint64_t(msecs) * 10000u;
}

struct RenderedValue {
    uint32_t type = EvtVarTypeNull;
    uint64_t number = 0;
    QString text;
};

// A leading '/' is dropped. Only the seven paths below give a value; any other path, or empty
// event data, renders as a null value rather than failing.
RenderedValue renderValue(const QString &path, const EventLogRecord &record)
{
    RenderedValue value;
    const QString p = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    if (p == QLatin1String("Event/System/Provider/@Name")) {
        value.type = EvtVarTypeString;
        value.text = record.provider;
    } else if (p == QLatin1String("Event/System/EventID")) {
        value.type = EvtVarTypeUInt16;
        value.number = record.eventId;
    } else if (p == QLatin1String("Event/System/Level")) {
        value.type = EvtVarTypeByte;
        value.number = record.level;
    } else if (p == QLatin1String("Event/EventData/Data")) {
        if (!record.data.isEmpty()) {
            value.type = EvtVarTypeString;
            value.text = record.data;
        }
    } else if (p == QLatin1String("Event/System/EventRecordID")) {
        value.type = EvtVarTypeUInt64;
        value.number = record.recordId;
    } else if (p == QLatin1String("Event/System/Channel")) {
        value.type = EvtVarTypeString;
        value.text = record.channel;
    } else if (p == QLatin1String("Event/System/TimeCreated/@SystemTime")) {
        value.type = EvtVarTypeFileTime;
        value.number = fileTime(record.timeCreated);
    }
    return value;
}

} // namespace

uint32_t lastError()
{
    return t_lastError;
}

void setLastError(uint32_t error)
{
    t_lastError = error;
}

int openHandleCount()
{
    return HandleTable::instance().count();
}

} // namespace EventLog
} // namespace Platform

using namespace Platform;
using namespace Platform::EventLog;

extern "C" {

// A subscription is also taken out of the watcher, which stops its thread when it was the last
// one; the object itself is freed when its last shared pointer goes.
int EvtClose(EVT_HANDLE object)
{
    std::shared_ptr<HandleObject> taken = HandleTable::instance().take(object);
    if (!taken)
        return fail(ErrorInvalidHandle);
    if (taken->kind == HandleObject::Subscription)
        SubscriptionWatcher::instance().remove(static_cast<SubscriptionObject *>(taken.get()));
    return succeed();
}

EVT_HANDLE EvtOpenChannelEnum(EVT_HANDLE session, uint32_t flags)
{
    // Only a null session handle and flags of 0 are accepted.
    if (session)
        return failHandle(ErrorInvalidHandle);
    if (flags != 0)
        return failHandle(ErrorInvalidParameter);
    QList<EventLogChannelConfig> channels;
    if (!EventLogStore().readChannels(&channels))
        return failHandle(ErrorInvalidData);
    auto object = std::make_shared<ChannelEnumObject>();
    for (const EventLogChannelConfig &channel : qAsConst(channels))
        object->paths.append(channel.path);
    const EVT_HANDLE handle = HandleTable::instance().add(object);
    succeed();
    return handle;
}

int EvtNextChannelPath(EVT_HANDLE channelEnum, uint32_t channelPathBufferSize,
                       char16_t *channelPathBuffer, uint32_t *channelPathBufferUsed)
{
    auto object = HandleTable::instance().get<ChannelEnumObject>(channelEnum, HandleObject::ChannelEnum);
    if (!object)
        return fail(ErrorInvalidHandle);
    if (!channelPathBufferUsed)
        return fail(ErrorInvalidParameter);
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->next >= object->paths.size())
        return fail(ErrorNoMoreItems);
    const QString &path = object->paths.at(object->next);
    // needed counts the terminating zero in char16_t units: a path of 10 characters needs 11. It
    // is reported even on failure, so the caller can retry with a buffer that size; next advances
    // only on success.
    const uint32_t needed = uint32_t(path.size()) + 1;
    *channelPathBufferUsed = needed;
    if (!channelPathBuffer || channelPathBufferSize < needed)
        return fail(ErrorInsufficientBuffer);
    std::memcpy(channelPathBuffer, path.utf16(), size_t(path.size()) * sizeof(char16_t));
    channelPathBuffer[path.size()] = 0;
    ++object->next;
    return succeed();
}

EVT_HANDLE EvtOpenChannelConfig(EVT_HANDLE session, const char16_t *channelPath, uint32_t flags)
{
    if (session)
        return failHandle(ErrorInvalidHandle);
    if (!channelPath || flags != 0)
        return failHandle(ErrorInvalidParameter);
    auto object = std::make_shared<ChannelConfigObject>();
    if (!EventLogStore().findChannel(fromUtf16(channelPath), &object->config))
        return failHandle(ErrorEvtChannelNotFound);
    const EVT_HANDLE handle = HandleTable::instance().add(object);
    succeed();
    return handle;
}

int EvtGetChannelConfigProperty(EVT_HANDLE channelConfig, int propertyId, uint32_t flags,
                                uint32_t propertyValueBufferSize, EVT_VARIANT *propertyValueBuffer,
                                uint32_t *propertyValueBufferUsed)
{
    auto object = HandleTable::instance().get<ChannelConfigObject>(channelConfig,
                                                                   HandleObject::ChannelConfig);
    if (!object)
        return fail(ErrorInvalidHandle);
    // Property ids 0 to 20 are accepted; only the four below carry a value, the rest succeed with
    // a null variant. The size used is set before the buffer check so a too-small buffer still
    // learns it.
    if (flags != 0 || !propertyValueBufferUsed || propertyId < 0 || propertyId > 20)
        return fail(ErrorInvalidParameter);
    *propertyValueBufferUsed = sizeof(EVT_VARIANT);
    if (!propertyValueBuffer || propertyValueBufferSize < sizeof(EVT_VARIANT))
        return fail(ErrorInsufficientBuffer);
    EVT_VARIANT value;
    std::memset(&value, 0, sizeof value);
    const EventLogChannelConfig &config = object->config;
    switch (propertyId) {
    case EvtChannelConfigEnabled:
        value.Type = EvtVarTypeBoolean;
        value.BooleanVal = config.enabled ? 1 : 0;
        break;
    case EvtChannelConfigClassicEventlog:
        value.Type = EvtVarTypeBoolean;
        value.BooleanVal = config.classic ? 1 : 0;
        break;
    case EvtChannelConfigIsolation:
        value.Type = EvtVarTypeUInt32;
        value.UInt32Val = config.isolation;
        break;
    case EvtChannelConfigType:
        value.Type = EvtVarTypeUInt32;
        value.UInt32Val = config.type;
        break;
    default:
        value.Type = EvtVarTypeNull;
        break;
    }
    *propertyValueBuffer = value;
    return succeed();
}

EVT_HANDLE EvtSubscribe(EVT_HANDLE session, int signalEvent, const char16_t *channelPath,
                        const char16_t *query, EVT_HANDLE bookmark, void *context,
                        void *callback, uint32_t flags)
{
    Q_UNUSED(bookmark);
    Q_UNUSED(context);
    if (session)
        return failHandle(ErrorInvalidHandle);
    // Results are only pulled with EvtNext after the signal event is set, so a callback or a
    // negative event descriptor is refused, as is any flag other than the two start positions.
    if (callback || signalEvent < 0
        || (flags != EvtSubscribeToFutureEvents && flags != EvtSubscribeStartAtOldestRecord))
        return failHandle(ErrorInvalidParameter);

    EventLogQuery parsed;
    // parse is told separately whether the query was null, since fromUtf16 turns null and empty
    // alike into an empty string.
    if (!EventLogQuery::parse(fromUtf16(query), query == nullptr, fromUtf16(channelPath), &parsed))
        return failHandle(ErrorEvtInvalidQuery);

    const EventLogStore store;
    auto subscription = std::make_shared<SubscriptionObject>();
    QHash<QString, int> sourceOfChannel;
    for (const EventLogQuery::Selection &selection : parsed.selections()) {
        EventLogChannelConfig config;
        if (!store.findChannel(selection.channelPath, &config))
            return failHandle(ErrorEvtChannelNotFound);
        // Selections are grouped by case-folded channel path, so selections of one channel share
        // one reader and any of their conditions lets a record pass; a channel not found ends the
        // whole subscription.
        const QString key = config.path.toCaseFolded();
        if (!sourceOfChannel.contains(key)) {
            SubscriptionObject::Source source;
            const QString file = store.recordFilePath(config.path);
            source.reader.reset(new EventLogReader(file, config.path));
            // For future events the reader starts at the file's end, so records written before the
            // subscription are never returned; otherwise reading starts at the oldest record.
            if (flags == EvtSubscribeToFutureEvents)
                source.reader->seekToEnd();
            sourceOfChannel.insert(key, int(subscription->sources.size()));
            subscription->sources.push_back(std::move(source));
            const QString folder = QFileInfo(file).absolutePath();
            if (!subscription->folders.contains(folder))
                subscription->folders.append(folder);
        }
        subscription->sources[size_t(sourceOfChannel.value(key))].conditions.append(selection.condition);
    }

    // The duplicate, close-on-exec, keeps working after the caller closes its own descriptor; it
    // is closed with the subscription.
    subscription->signal = fcntl(signalEvent, F_DUPFD_CLOEXEC, 0);
    if (subscription->signal < 0)
        return failHandle(ErrorInvalidHandle);

    const EVT_HANDLE handle = HandleTable::instance().add(subscription);
    SubscriptionWatcher::instance().add(subscription);
    succeed();
    return handle;
}

// Returns at once with what the readers hold, without waiting. Sources are drained in order until
// eventsSize events are gathered, each read asking only for the room left; records that pass no
// condition are consumed and dropped. Example: eventsSize 10 and a first channel that yields 4
// passing records before it runs out, so the second is asked for at most 6.
int EvtNext(EVT_HANDLE resultSet, uint32_t eventsSize, EVT_HANDLE *events, uint32_t timeout,
            uint32_t flags, uint32_t *returned)
{
    Q_UNUSED(timeout);
    auto subscription = HandleTable::instance().get<SubscriptionObject>(resultSet,
                                                                        HandleObject::Subscription);
    if (!subscription)
        return fail(ErrorInvalidHandle);
    if (eventsSize == 0 || !events || !returned || flags != 0)
        return fail(ErrorInvalidParameter);

    uint32_t count = 0;
    std::lock_guard<std::mutex> lock(subscription->mutex);
    for (const SubscriptionObject::Source &source : subscription->sources) {
        while (count < eventsSize) {
            QList<EventLogRecord> records;
            if (source.reader->readNext(int(eventsSize - count), &records) == 0)
                break;
            for (const EventLogRecord &record : qAsConst(records)) {
                bool passes = false;
                for (const auto &condition : source.conditions)
                    passes = passes || EventLogQuery::matches(condition, record);
                if (!passes)
                    continue;
                auto event = std::make_shared<EventObjectHandle>();
                event->record = record;
                // Each event becomes its own handle, which stays in the table until the caller
                // closes it with EvtClose.
                events[count++] = HandleTable::instance().add(event);
            }
        }
    }
    *returned = count;
    if (count == 0)
        return fail(ErrorNoMoreItems);
    return succeed();
}

EVT_HANDLE EvtCreateRenderContext(uint32_t valuePathsCount, const char16_t **valuePaths,
                                  uint32_t flags)
{
    // Only value rendering is supported; every path must be non-null, and the paths are kept as
    // given and matched only when EvtRender runs.
    if (flags != EvtRenderContextValues || valuePathsCount == 0 || !valuePaths)
        return failHandle(ErrorInvalidParameter);
    auto object = std::make_shared<RenderContextObject>();
    for (uint32_t i = 0; i < valuePathsCount; ++i) {
        if (!valuePaths[i])
            return failHandle(ErrorInvalidParameter);
        object->paths.append(fromUtf16(valuePaths[i]));
    }
    const EVT_HANDLE handle = HandleTable::instance().add(object);
    succeed();
    return handle;
}

// Lays out one EVT_VARIANT per path at the start of the buffer and the zero-terminated strings
// right after the last variant, each StringVal pointing into the same buffer, so the buffer must
// outlive any use of those pointers. Example: provider "abc" plus the event id need two variants
// and 4 × 2 = 8 bytes of string.
int EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, uint32_t flags, uint32_t bufferSize,
              void *buffer, uint32_t *bufferUsed, uint32_t *propertyCount)
{
    auto renderContext = HandleTable::instance().get<RenderContextObject>(context,
                                                                          HandleObject::RenderContext);
    auto event = HandleTable::instance().get<EventObjectHandle>(fragment, HandleObject::Event);
    if (!renderContext || !event)
        return fail(ErrorInvalidHandle);
    if (flags != EvtRenderEventValues || !bufferUsed)
        return fail(ErrorInvalidParameter);

    std::vector<RenderedValue> values;
    size_t needed = 0;
    for (const QString &path : qAsConst(renderContext->paths)) {
        values.push_back(renderValue(path, event->record));
        needed += sizeof(EVT_VARIANT);
        if (values.back().type == EvtVarTypeString)
            needed += (size_t(values.back().text.size()) + 1) * sizeof(char16_t);
    }
    *bufferUsed = uint32_t(needed);
    if (propertyCount)
        *propertyCount = uint32_t(values.size());
    if (!buffer || bufferSize < needed)
        return fail(ErrorInsufficientBuffer);

    auto *variants = static_cast<EVT_VARIANT *>(buffer);
    auto *strings = reinterpret_cast<char16_t *>(variants + values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EVT_VARIANT &variant = variants[i];
        // Zeroing first leaves no stale bytes in types without a case below, such as null values.
        std::memset(&variant, 0, sizeof variant);
        variant.Type = values[i].type;
        switch (values[i].type) {
        case EvtVarTypeString: {
            const QString &text = values[i].text;
            std::memcpy(strings, text.utf16(), size_t(text.size()) * sizeof(char16_t));
            strings[text.size()] = 0;
            variant.StringVal = strings;
            strings += text.size() + 1;
            break;
        }
        case EvtVarTypeByte: variant.ByteVal = uint8_t(values[i].number); break;
        case EvtVarTypeUInt16: variant.UInt16Val = uint16_t(values[i].number); break;
        case EvtVarTypeUInt64: variant.UInt64Val = values[i].number; break;
        case EvtVarTypeFileTime: variant.FileTimeVal = values[i].number; break;
        default: break;
        }
    }
    return succeed();
}

} // extern "C"
