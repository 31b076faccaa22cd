/*
 * Provides, on top of the file event log, the part of COM and WMI that an event-log monitor calls.
 * It covers apartment and security setup, a locator that connects only to root\cimv2, services
 * that accept one form of WQL notification query, and an unsecured apartment that wraps sinks in
 * forwarding stubs. Each accepted query owns a NotificationQuery thread that wakes every WITHIN
 * seconds and reads new records of the classic channels through EventLogReader. It turns each
 * record into a Win32_NTLogEvent, keeps those that pass the parsed conditions and hands them to
 * the sink as __InstanceCreationEvent objects. Objects are reference counted as in COM, and
 * injectFailure lets tests make the checked entry points fail.
 */
#include "eventlogwmi.h"

#include "eventlogstore.h"

#include <QDateTime>
#include <QList>
#include <QSysInfo>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Platform {
namespace Wmi {

namespace {

// ---- failure injection, apartments, security --------------------------------

std::mutex g_injectionMutex;
// The failure each entry point returns. Ok is never stored, since injectFailure erases the entry
// instead.
std::map<Call, HRESULT> g_injected;
// Process-wide: set by the first successful CoInitializeSecurity, after which later calls get
// RpcTooLate.
std::atomic<bool> g_securityInitialized{false};
// Raised when a NotificationQuery starts its thread and lowered after that thread has joined and
// the sink was released.
std::atomic<int> g_runningQueries{0};

// Per-thread nesting count and threading model, mirroring COM apartments: CoInitializeEx raises
// the count and CoUninitialize lowers it.
thread_local int t_comInitCount = 0;
thread_local uint32_t t_comModel = 0;

HRESULT injected(Call call)
{
    std::lock_guard<std::mutex> lock(g_injectionMutex);
    const auto found = g_injected.find(call);
    return found == g_injected.end() ? Ok : found->second;
}

// ---- reference counting ------------------------------------------------------

template <class Interface>
class RefCounted : public Interface
{
public:
    // The count starts at 1 for the creator, so a new object is handed out holding one reference.
    uint32_t AddRef() override { return uint32_t(++m_refs); }
    uint32_t Release() override
    {
        // The result comes from the decrement itself, so nothing reads the object after it deletes
        // itself.
        const int left = --m_refs;
        if (left == 0)
            delete this;
        return uint32_t(left);
    }

protected:
    // Answers IUnknown and the given interface with this object.
    HRESULT answer(Iid iid, Iid own, void **object)
    {
        if (!object)
            return InvalidArgument;
        // IUnknown and the object's own interface give the same pointer plus one reference for the
        // caller; any other iid gives null and NoInterface.
        if (iid == Iid::Unknown || iid == own) {
            *object = static_cast<Interface *>(this);
            AddRef();
            return Ok;
        }
        *object = nullptr;
        return NoInterface;
    }

private:
    std::atomic<int> m_refs{1};
};

// ---- Win32_NTLogEvent objects --------------------------------------------------

struct NtLogEvent {
    quint32 eventCode = 0;
    // 3 is what eventTypeOfLevel gives for information levels, and typeName names it
    // "Information".
    quint32 eventType = 3;
    quint64 recordNumber = 0;
    QString sourceName;
    QString logfile;
    QString message;
    QDateTime time;
};

// Levels 1 and 2 map to 1 (Error) and 3 maps to 2 (Warning); 0, 4, 5 and any other level map to 3
// (Information).
quint32 eventTypeOfLevel(quint8 level)
{
    switch (level) {
    case 1:
    case 2: return 1;
    case 3: return 2;
    default: return 3;
    }
}

QString typeName(quint32 eventType)
{
    switch (eventType) {
    case 1: return QStringLiteral("Error");
    case 2: return QStringLiteral("Warning");
    case 4: return QStringLiteral("Security Audit Success");
    case 5: return QStringLiteral("Security Audit Failure");
    default: return QStringLiteral("Information");
    }
}

QString mofString(const QString &text)
{
    // Backslashes are doubled first, so those added before quotes are not doubled again: a"b
    // becomes "a\"b".
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"))
        .replace(QLatin1Char('\r'), QLatin1String("\\r"));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// CIM date and time: yyyymmddHHMMSS.mmmmmm+UUU (UTC here).
QString cimDateTime(const QDateTime &moment)
{
    // Qt gives milliseconds; "000" pads them to microseconds and "+000" is a zero UTC offset, e.g.
    // 10:00:00.123 ends in "100000.123000+000".
    return moment.toUTC().toString(QStringLiteral("yyyyMMddHHmmss.zzz")) + QStringLiteral("000+000");
}

class InstanceCreationEvent : public RefCounted<IWbemClassObject>
{
public:
    explicit InstanceCreationEvent(const NtLogEvent &event) : m_event(event) {}

    HRESULT QueryInterface(Iid iid, void **object) override
    {
        return answer(iid, Iid::WbemClassObject, object);
    }

    HRESULT GetObjectText(int32_t flags, QString *objectText) override
    {
        if (!objectText)
            return InvalidArgument;
        const NtLogEvent &e = m_event;
        // TIME_CREATED counts 100-nanosecond ticks: the milliseconds since the Unix epoch are
        // shifted by a fixed offset and multiplied by 10000.
        const qint64 ticks = (e.time.toMSecsSinceEpoch() + 11644473600000LL) * 10000LL;
        QString text;
        // MOF text of an __InstanceCreationEvent whose TargetInstance is the Win32_NTLogEvent,
        // built with EventCode and EventIdentifier both set to the event id, and TimeGenerated and
        // TimeWritten both set to the record time.
        text += QStringLiteral("\ninstance of __InstanceCreationEvent\n{\n\tTargetInstance = \n");
        text += QStringLiteral("instance of Win32_NTLogEvent\n{\n");
        text += QStringLiteral("\tCategory = 0;\n");
        text += QStringLiteral("\tComputerName = %1;\n").arg(mofString(QSysInfo::machineHostName()));
        text += QStringLiteral("\tEventCode = %1;\n").arg(e.eventCode);
        text += QStringLiteral("\tEventIdentifier = %1;\n").arg(e.eventCode);
        text += QStringLiteral("\tEventType = %1;\n").arg(e.eventType);
        text += QStringLiteral("\tLogfile = %1;\n").arg(mofString(e.logfile));
        // Records without data carry no Message line.
        if (!e.message.isEmpty())
            text += QStringLiteral("\tMessage = %1;\n").arg(mofString(e.message));
        text += QStringLiteral("\tRecordNumber = %1;\n").arg(e.recordNumber);
        text += QStringLiteral("\tSourceName = %1;\n").arg(mofString(e.sourceName));
        text += QStringLiteral("\tTimeGenerated = \"%1\";\n").arg(cimDateTime(e.time));
        text += QStringLiteral("\tTimeWritten = \"%1\";\n").arg(cimDateTime(e.time));
        text += QStringLiteral("\tType = %1;\n").arg(mofString(typeName(e.eventType)));
        text += QStringLiteral("};\n");
        text += QStringLiteral("\tTIME_CREATED = \"%1\";\n};\n").arg(ticks);
        Q_UNUSED(flags);
        *objectText = text;
        return Ok;
    }

private:
    NtLogEvent m_event;
};

// ---- the query ---------------------------------------------------------------

struct Condition {
    enum Property { EventCode, EventType, RecordNumber, SourceName, Logfile };
    enum Op { Eq, Ne, Lt, Le, Gt, Ge };
    Property property = EventCode;
    Op op = Eq;
    // number is used by EventCode, EventType and RecordNumber; text is used by SourceName and
    // Logfile.
    quint64 number = 0;
    QString text;
};

struct ParsedQuery {
    // The polling interval of the query thread, from WITHIN, always positive after parsing.
    int withinSeconds = 0;
    QList<Condition> conditions;
};

template <class T>
bool compareValues(const T &a, Condition::Op op, const T &b)
{
    switch (op) {
    case Condition::Eq: return a == b;
    case Condition::Ne: return a != b;
    case Condition::Lt: return a < b;
    case Condition::Le: return a <= b;
    case Condition::Gt: return a > b;
    case Condition::Ge: return a >= b;
    }
    return false;
}

// Every condition must hold, and an empty list matches every event. Text is compared case-folded,
// so SourceName = 'service' matches "Service", and < or > order the folded texts.
bool matches(const ParsedQuery &query, const NtLogEvent &event)
{
    for (const Condition &c : query.conditions) {
        bool ok = false;
        switch (c.property) {
        case Condition::EventCode: ok = compareValues<quint64>(event.eventCode, c.op, c.number); break;
        case Condition::EventType: ok = compareValues<quint64>(event.eventType, c.op, c.number); break;
        case Condition::RecordNumber: ok = compareValues<quint64>(event.recordNumber, c.op, c.number); break;
        case Condition::SourceName:
            ok = compareValues(event.sourceName.toCaseFolded(), c.op, c.text.toCaseFolded());
            break;
        case Condition::Logfile:
            ok = compareValues(event.logfile.toCaseFolded(), c.op, c.text.toCaseFolded());
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

class WqlParser
{
public:
    explicit WqlParser(const QString &text) : m_text(text) {}

    bool parse(ParsedQuery *query)
    {
        // Accepted shape, keywords in any case: SELECT * FROM __InstanceCreationEvent WITHIN n
        // WHERE, then clauses joined by AND, each either TargetInstance ISA 'Win32_NTLogEvent' or
        // TargetInstance.Property op value.
        if (!keyword("SELECT") || !symbol("*") || !keyword("FROM")
            || !keyword("__InstanceCreationEvent") || !keyword("WITHIN"))
            return false;
        bool ok = false;
        // WITHIN must be a positive whole number. For "WITHIN 1.5" the word is "1", and WHERE then
        // fails on ".5".
        query->withinSeconds = word().toInt(&ok);
        if (!ok || query->withinSeconds <= 0 || !keyword("WHERE"))
            return false;
        // ISA must appear exactly once, in any clause position; a second one rejects the query.
        bool isaSeen = false;
        do {
            if (!keyword("TargetInstance"))
                return false;
            if (peekKeyword("ISA")) {
                keyword("ISA");
                QString className;
                if (isaSeen || !quoted(&className)
                    || className.compare(QLatin1String("Win32_NTLogEvent"), Qt::CaseInsensitive) != 0)
                    return false;
                isaSeen = true;
                // continue in a do-while jumps to the AND test, so ISA too is followed by AND or
                // ends the clauses.
                continue;
            }
            Condition condition;
            if (!symbol(".") || !property(&condition) || !op(&condition.op))
                return false;
            if (condition.property == Condition::SourceName || condition.property == Condition::Logfile) {
                if (!quoted(&condition.text))
                    return false;
            } else {
                // word() reads only letters, digits and underscores, so "-1" gives an empty word
                // and "0x10" fails the base-10 conversion; both reject the query.
                condition.number = word().toULongLong(&ok);
                if (!ok)
                    return false;
            }
            query->conditions.append(condition);
        } while (keyword("AND"));
        skipSpace();
        // Trailing text such as "OR ..." leaves input unread and rejects the query.
        return isaSeen && m_pos == m_text.size();
    }

private:
    void skipSpace()
    {
        while (m_pos < m_text.size() && m_text.at(m_pos).isSpace())
            ++m_pos;
    }

    // Returns an empty word when the next character is not a word character; a following keyword
    // test then fails.
    QString word()
    {
        skipSpace();
        const int start = m_pos;
        while (m_pos < m_text.size()
               && (m_text.at(m_pos).isLetterOrNumber() || m_text.at(m_pos) == QLatin1Char('_')))
            ++m_pos;
        return m_text.mid(start, m_pos - start);
    }

    bool peekKeyword(const char *expected)
    {
        const int saved = m_pos;
        const bool found = keyword(expected);
        m_pos = saved;
        return found;
    }

    bool keyword(const char *expected)
    {
        const int saved = m_pos;
        // The whole word is compared, so "WHEREX" does not match WHERE; on a mismatch the position
        // is restored, so callers can try alternatives.
        if (word().compare(QLatin1String(expected), Qt::CaseInsensitive) == 0)
            return true;
        m_pos = saved;
        return false;
    }

    bool symbol(const char *expected)
    {
        skipSpace();
        const QLatin1String text(expected);
        // An exact, case-sensitive match after any spaces.
        if (m_text.midRef(m_pos, text.size()) != text)
            return false;
        m_pos += text.size();
        return true;
    }

    // Single or double quotes work; a backslash takes the next character literally, and an
    // unclosed text fails.
    bool quoted(QString *out)
    {
        skipSpace();
        if (m_pos >= m_text.size())
            return false;
        const QChar quote = m_text.at(m_pos);
        if (quote != QLatin1Char('\'') && quote != QLatin1Char('"'))
            return false;
        QString text;
        for (++m_pos; m_pos < m_text.size(); ++m_pos) {
            const QChar c = m_text.at(m_pos);
            if (c == QLatin1Char('\\')) {
                if (++m_pos >= m_text.size())
                    return false;
                text += m_text.at(m_pos);
            } else if (c == quote) {
                ++m_pos;
                *out = text;
                return true;
            } else {
                text += c;
            }
        }
        return false;
    }

    bool property(Condition *condition)
    {
        static const struct {
            const char *name;
            Condition::Property property;
        } properties[] = {{"EventCode", Condition::EventCode}, {"EventType", Condition::EventType},
                          {"RecordNumber", Condition::RecordNumber},
                          {"SourceName", Condition::SourceName}, {"Logfile", Condition::Logfile}};
        const QString name = word();
        for (const auto &candidate : properties) {
            if (name.compare(QLatin1String(candidate.name), Qt::CaseInsensitive) == 0) {
                condition->property = candidate.property;
                return true;
            }
        }
        return false;
    }

    bool op(Condition::Op *out)
    {
        static const struct {
            const char *text;
            Condition::Op op;
        } ops[] = {{"<>", Condition::Ne}, {"!=", Condition::Ne}, {"<=", Condition::Le},
                   {">=", Condition::Ge}, {"=", Condition::Eq},  {"<", Condition::Lt},
                   {">", Condition::Gt}};
        for (const auto &candidate : ops) {
            if (symbol(candidate.text)) {
                *out = candidate.op;
                return true;
            }
        }
        return false;
    }

    QString m_text;
    int m_pos = 0;
};

// One accepted notification query: a thread that polls the classic channels.
class NotificationQuery
{
public:
    // The channel list is read once, here. Only classic channels get a reader, and each is moved
    // to its end before the thread starts, so only records appended afterwards are reported, and
    // channels added later are not watched. A list that cannot be read gives no readers.
    NotificationQuery(const ParsedQuery &query, IWbemObjectSink *sink, bool sendStatus)
        : m_query(query), m_sink(sink), m_sendStatus(sendStatus)
    {
        // This reference is held until the destructor releases it.
        m_sink->AddRef();
        const EventLogStore store;
        QList<EventLogChannelConfig> channels;
        store.readChannels(&channels);
        for (const EventLogChannelConfig &channel : qAsConst(channels)) {
            if (!channel.classic)
                continue;
            auto reader = std::make_unique<EventLogReader>(store.recordFilePath(channel.path), channel.path);
            reader->seekToEnd();
            m_readers.push_back(std::move(reader));
        }
        ++g_runningQueries;
        // Started last, after the readers exist, because the thread uses them and m_query at once.
        m_thread = std::thread([this]() { run(); });
    }

    // Sets stop under the mutex and wakes the thread, then joins it before SetStatus, so no
    // Indicate can follow the cancel status; the sink is released and the counter lowered only
    // after that.
    ~NotificationQuery()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
        if (m_sendStatus)
            m_sink->SetStatus(WbemStatusComplete, WbemCallCancelled, QString(), nullptr);
        m_sink->Release();
        --g_runningQueries;
    }

    IWbemObjectSink *sink() const { return m_sink; }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // The predicate returns true only after stop; a timeout returns false and triggers a
            // poll, so the first poll comes one interval after the start.
            if (m_wake.wait_for(lock, std::chrono::seconds(m_query.withinSeconds),
                                [this]() { return m_stop; }))
                return;
            // Unlocked while polling, so the destructor can set stop meanwhile; the flag is
            // checked at the next wait.
            lock.unlock();
            poll();
            lock.lock();
        }
    }

    void poll()
    {
        std::vector<IWbemClassObject *> objects;
        for (const auto &reader : m_readers) {
            QList<EventLogRecord> records;
            // Reads in batches of 100 until a reader has nothing new, collecting the matches of
            // every reader for one Indicate call.
            while (reader->readNext(100, &records) > 0) {
                for (const EventLogRecord &record : qAsConst(records)) {
                    NtLogEvent event;
                    event.eventCode = record.eventId;
                    event.eventType = eventTypeOfLevel(record.level);
                    event.recordNumber = record.recordId;
                    event.sourceName = record.provider;
                    event.logfile = record.channel;
                    event.message = record.data;
                    event.time = record.timeCreated;
                    if (matches(m_query, event))
                        objects.push_back(new InstanceCreationEvent(event));
                }
                records.clear();
            }
        }
        if (objects.empty())
            return;
        // poll releases its own references right after Indicate, so a sink that keeps an object
        // must add its own reference.
        m_sink->Indicate(int32_t(objects.size()), objects.data());
        for (IWbemClassObject *object : objects)
            object->Release();
    }

    ParsedQuery m_query;
    IWbemObjectSink *m_sink;
    bool m_sendStatus;
    std::vector<std::unique_ptr<EventLogReader>> m_readers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

// ---- services, locator, apartment ------------------------------------------------

class Services : public RefCounted<IWbemServices>
{
public:
    HRESULT QueryInterface(Iid iid, void **object) override
    {
        return answer(iid, Iid::WbemServices, object);
    }

    HRESULT ExecNotificationQueryAsync(const QString &queryLanguage, const QString &query,
                                       int32_t flags, void *context,
                                       IWbemObjectSink *responseHandler) override
    {
        Q_UNUSED(context);
        // The injected failure is checked before any argument, so it wins over every other result.
        const HRESULT failure = injected(Call::ExecNotificationQueryAsync);
        if (failed(failure))
            return failure;
        if (!responseHandler)
            return WbemInvalidParameter;
        if (queryLanguage.compare(QLatin1String("WQL"), Qt::CaseInsensitive) != 0)
            return WbemInvalidQueryType;
        ParsedQuery parsed;
        // A query that does not parse starts no thread.
        if (!WqlParser(query).parse(&parsed))
            return WbemInvalidQuery;
        // The same sink may be registered more than once; CancelAsyncCall removes one registration
        // per call.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queries.push_back(std::make_unique<NotificationQuery>(parsed, responseHandler,
                                                                (flags & WbemFlagSendStatus) != 0));
        return Ok;
    }

    HRESULT CancelAsyncCall(IWbemObjectSink *sink) override
    {
        // The query is moved out under the lock and destroyed when this function returns, so the
        // thread join and SetStatus in its destructor run without m_mutex held.
        std::unique_ptr<NotificationQuery> cancelled;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_queries.begin(); it != m_queries.end(); ++it) {
                if ((*it)->sink() == sink) {
                    cancelled = std::move(*it);
                    m_queries.erase(it);
                    break;
                }
            }
        }
        return cancelled ? Ok : WbemNotFound;
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<NotificationQuery>> m_queries;
};

class Locator : public RefCounted<IWbemLocator>
{
public:
    HRESULT QueryInterface(Iid iid, void **object) override
    {
        return answer(iid, Iid::WbemLocator, object);
    }

    HRESULT ConnectServer(const QString &networkResource, const QString &user,
                          const QString &password, const QString &locale, int32_t securityFlags,
                          const QString &authority, void *context, IWbemServices **services) override
    {
        Q_UNUSED(user);
        Q_UNUSED(password);
        Q_UNUSED(locale);
        Q_UNUSED(securityFlags);
        Q_UNUSED(authority);
        Q_UNUSED(context);
        const HRESULT failure = injected(Call::ConnectServer);
        if (failed(failure))
            return failure;
        if (!services)
            return WbemInvalidParameter;
        // Slashes are normalised, so "root/cimv2" and "ROOT\cimv2" are both accepted; any other
        // namespace, including one with a server prefix, fails.
        QString name = networkResource;
        name.replace(QLatin1Char('/'), QLatin1Char('\\'));
        if (name.compare(QLatin1String("root\\cimv2"), Qt::CaseInsensitive) != 0)
            return WbemInvalidNamespace;
        *services = new Services;
        return Ok;
    }
};

// Forwards every sink call to the wrapped object, holding a reference to it.
class SinkStub : public RefCounted<IWbemObjectSink>
{
public:
    // Takes over the reference it is given; the destructor releases it.
    explicit SinkStub(IWbemObjectSink *target) : m_target(target) {}
    ~SinkStub() override { m_target->Release(); }

    HRESULT QueryInterface(Iid iid, void **object) override
    {
        // Only queries for the sink interface check the injected failure.
        if (iid == Iid::WbemObjectSink) {
            const HRESULT failure = injected(Call::QueryStubSink);
            if (failed(failure))
                return failure;
        }
        return answer(iid, Iid::WbemObjectSink, object);
    }

    HRESULT Indicate(int32_t objectCount, IWbemClassObject **objects) override
    {
        return m_target->Indicate(objectCount, objects);
    }

    HRESULT SetStatus(int32_t flags, HRESULT result, const QString &param,
                      IWbemClassObject *object) override
    {
        return m_target->SetStatus(flags, result, param, object);
    }

private:
    IWbemObjectSink *m_target;
};

class UnsecuredApartment : public RefCounted<IUnsecuredApartment>
{
public:
    HRESULT QueryInterface(Iid iid, void **object) override
    {
        return answer(iid, Iid::UnsecuredApartment, object);
    }

    HRESULT CreateObjectStub(IUnknown *object, IUnknown **stub) override
    {
        const HRESULT failure = injected(Call::CreateObjectStub);
        if (failed(failure))
            return failure;
        if (!object || !stub)
            return InvalidArgument;
        void *sink = nullptr;
        // The reference this QueryInterface adds becomes the one SinkStub owns.
        const HRESULT result = object->QueryInterface(Iid::WbemObjectSink, &sink);
        if (failed(result))
            return result;
        *stub = new SinkStub(static_cast<IWbemObjectSink *>(sink));
        return Ok;
    }
};

} // namespace

// Per thread: the first call gives Ok, a nested call with the same model gives FalseResult, and a
// different model gives RpcChangedMode while the thread is initialised.
HRESULT CoInitializeEx(void *reserved, uint32_t coInit)
{
    Q_UNUSED(reserved);
    const HRESULT failure = injected(Call::CoInitializeEx);
    if (failed(failure))
        return failure;
    if (coInit != CoInitMultithreaded && coInit != CoInitApartmentThreaded)
        return InvalidArgument;
    if (t_comInitCount > 0 && t_comModel != coInit)
        return RpcChangedMode;
    t_comModel = coInit;
    return t_comInitCount++ == 0 ? Ok : FalseResult;
}

void CoUninitialize()
{
    // Extra calls are ignored. The model is kept, and the next first initialisation overwrites it.
    if (t_comInitCount > 0)
        --t_comInitCount;
}

HRESULT CoInitializeSecurity(void *securityDescriptor, int32_t authServiceCount, void *authServices,
                             void *reserved1, uint32_t authnLevel, uint32_t impLevel,
                             void *authList, uint32_t capabilities, void *reserved3)
{
    Q_UNUSED(securityDescriptor);
    Q_UNUSED(reserved1);
    Q_UNUSED(authnLevel);
    Q_UNUSED(impLevel);
    Q_UNUSED(authList);
    Q_UNUSED(capabilities);
    Q_UNUSED(reserved3);
    const HRESULT failure = injected(Call::CoInitializeSecurity);
    // Any injected value is returned here, success codes other than Ok included.
    if (failure != Ok)
        return failure;
    if (t_comInitCount == 0)
        return NotInitialized;
    if (authServiceCount == -1 && authServices)
        return RpcAsAuthSvcNotNull;
    // Succeeds once per process, whichever thread calls it.
    return g_securityInitialized.exchange(true) ? RpcTooLate : Ok;
}

HRESULT CoCreateInstance(Clsid clsid, IUnknown *outer, uint32_t clsContext, Iid iid, void **object)
{
    if (!object)
        return InvalidArgument;
    *object = nullptr;
    if (t_comInitCount == 0)
        return NotInitialized;
    IUnknown *made = nullptr;
    // Any class id other than UnsecuredApartment creates a Locator. The apartment needs the
    // local-server context and the locator the in-process one.
    if (clsid == Clsid::UnsecuredApartment) {
        const HRESULT failure = injected(Call::CreateUnsecuredApartment);
        if (failed(failure))
            return failure;
        if (!(clsContext & ClsCtxLocalServer))
            return ClassNotRegistered;
        made = new UnsecuredApartment;
    } else {
        const HRESULT failure = injected(Call::CreateLocator);
        if (failed(failure))
            return failure;
        if (!(clsContext & ClsCtxInprocServer))
            return ClassNotRegistered;
        made = new Locator;
    }
    if (outer) {
        made->Release();
        return hresult(0x80040110u); // CLASS_E_NOAGGREGATION
    }
    // QueryInterface adds the caller's reference and the Release below drops the creation one. An
    // unsupported iid thus destroys the object and returns NoInterface with *object null.
    const HRESULT result = made->QueryInterface(iid, object);
    made->Release();
    return result;
}

HRESULT CoSetProxyBlanket(IUnknown *proxy, uint32_t authnSvc, uint32_t authzSvc,
                          const QString *serverPrincipalName, uint32_t authnLevel,
                          uint32_t impLevel, void *authInfo, uint32_t capabilities)
{
    Q_UNUSED(authnSvc);
    Q_UNUSED(authzSvc);
    Q_UNUSED(serverPrincipalName);
    Q_UNUSED(authnLevel);
    Q_UNUSED(impLevel);
    Q_UNUSED(authInfo);
    Q_UNUSED(capabilities);
    const HRESULT failure = injected(Call::SetProxyBlanket);
    if (failed(failure))
        return failure;
    return proxy ? Ok : InvalidArgument;
}

bool openProcessToken()
{
    return true;
}

uint32_t enableSecurityPrivilege()
{
    // 0 when the effective user is root, otherwise 1300.
    return geteuid() == 0 ? 0u : 1300u;
}

void injectFailure(Call call, HRESULT result)
{
    std::lock_guard<std::mutex> lock(g_injectionMutex);
    // Injecting Ok removes the call's failure.
    if (result == Ok)
        g_injected.erase(call);
    else
        g_injected[call] = result;
}

void clearInjectedFailures()
{
    std::lock_guard<std::mutex> lock(g_injectionMutex);
    g_injected.clear();
}

int runningQueryCount()
{
    return g_runningQueries.load();
}

} // namespace Wmi
} // namespace Platform
