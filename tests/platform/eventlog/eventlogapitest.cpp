// The event-log functions over the store (enumeration, properties,
// subscriptions, rendering), the event objects that wake subscribers, and
// the instrumentation service's notification queries.

#include "eventlogapi.h"
#include "eventlogfixtures.h"
#include "eventlogsignal.h"
#include "eventlogstore.h"
#include "eventlogwmi.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace Platform;
using TestFixtures::channel;
using TestFixtures::record;

namespace {

// Reinterprets the QString's UTF-16 storage as char16_t for the event-log calls. The pointer stays
// valid only while that QString lives unmodified, so callers pass it straight from a live
// variable.
const char16_t *u16(const QString &text)
{
    return reinterpret_cast<const char16_t *>(text.utf16());
}

// Waits up to waitMs milliseconds for the descriptor to become readable, which the tests treat as
// the event object being set. With 0 it checks without blocking; a timeout or a poll error both
// give false.
bool isSignalled(int handle, int waitMs)
{
    pollfd fd = {handle, POLLIN, 0};
    return poll(&fd, 1, waitMs) == 1;
}

// Collects the object texts of a notification query.
class CollectingSink : public Wmi::IWbemObjectSink
{
public:
    // Answers only the Unknown and WbemObjectSink ids, handing back this same object and counting
    // the reference as a COM caller expects; any other id leaves *object untouched.
    Wmi::HRESULT QueryInterface(Wmi::Iid iid, void **object) override
    {
        if (iid != Wmi::Iid::Unknown && iid != Wmi::Iid::WbemObjectSink)
            return Wmi::NoInterface;
        *object = this;
        AddRef();
        return Wmi::Ok;
    }
    uint32_t AddRef() override { return uint32_t(++refs); }
    // Release never deletes, so refs only tracks the balance; notificationQuery checks it is back
    // to 1 after cancelling, which shows every reference the service took was released.
    uint32_t Release() override { return uint32_t(--refs); } // lives on the test's stack
    // Delivery may come from a thread other than the test's, so the texts are appended under the
    // mutex, in the order the objects arrive.
    Wmi::HRESULT Indicate(int32_t count, Wmi::IWbemClassObject **objects) override
    {
        std::lock_guard<std::mutex> locker(mutex);
        for (int32_t i = 0; i < count; ++i) {
            QString text;
            objects[i]->GetObjectText(0, &text);
            texts.append(text);
        }
        return Wmi::Ok;
    }
    // Keeps only the result code and ignores the flags, message and object; notificationQuery
    // expects exactly one entry, the cancellation.
    Wmi::HRESULT SetStatus(int32_t, Wmi::HRESULT result, const QString &, Wmi::IWbemClassObject *) override
    {
        std::lock_guard<std::mutex> locker(mutex);
        statuses.append(result);
        return Wmi::Ok;
    }
    // Returns a copy under the lock and leaves the list as it is, so the polling compare and the
    // later first() see the same texts.
    QStringList takeTexts()
    {
        std::lock_guard<std::mutex> locker(mutex);
        return texts;
    }

    // Starts at 1 for the test's own stack ownership, the baseline checked after cancelling.
    std::atomic<int> refs{1};
    std::mutex mutex;
    QStringList texts;
    QList<Wmi::HRESULT> statuses;
};

} // namespace

class EventLogApiTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void enumerationAndProperties();
    void badChannelEntryIsToldOncePerReading();
    void subscribeErrors_data();
    void subscribeErrors();
    void subscriptionWakesAndDrainsInOrder();
    void eventObjectAndNotifier();
    void notificationQuery();
    void apartmentsAndSecurity();

private:
    // Each test gets a new empty directory, named by AGENT_EVENTLOG_ROOT before the store is
    // constructed.
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<EventLogStore> m_store;
};

void EventLogApiTest::init()
{
    m_dir.reset(new QTemporaryDir);
    qputenv("AGENT_EVENTLOG_ROOT", m_dir->path().toLocal8Bit());
    m_store.reset(new EventLogStore);
    // Vendor/Operational is the only channel built with false flags; enumerationAndProperties
    // reads it back as not enabled and not classic, and notificationQuery relies on it not being a
    // classic log.
    QVERIFY(m_store->writeChannels({channel("Application", true), channel("System", true),
                                    channel("Vendor/Operational", false, false)}));
}

void EventLogApiTest::cleanup()
{
    // Runs after every test, so a handle left open or a notification query left running in any
    // test fails that test.
    QCOMPARE(EventLog::openHandleCount(), 0);
    QCOMPARE(Wmi::runningQueryCount(), 0);
}

void EventLogApiTest::enumerationAndProperties()
{
    EVT_HANDLE channels = EvtOpenChannelEnum(nullptr, 0);
    QVERIFY(channels);
    QStringList paths;
    // Thirteen units hold "Application" (11 plus the terminator) and "System".
    // "Vendor/Operational" needs 18 plus the terminator, 19, so the loop takes the too-small path
    // exactly once.
    char16_t buffer[13];
    uint32_t used = 0;
    for (;;) {
        if (EvtNextChannelPath(channels, 13, buffer, &used)) {
            paths << QString::fromUtf16(buffer);
            continue;
        }
        // No-more-items ends the enumeration; any other failure must be the buffer case checked
        // next.
        if (EventLog::lastError() == EventLog::ErrorNoMoreItems)
            break;
        // "Vendor/Operational" does not fit: the size it needs, then again
        QCOMPARE(EventLog::lastError(), uint32_t(EventLog::ErrorInsufficientBuffer));
        QCOMPARE(used, uint32_t(19));
        QVector<char16_t> larger(static_cast<int>(used));
        // Retrying with exactly the reported size must return the same path, so a too-small call
        // does not advance the enumeration.
        QVERIFY(EvtNextChannelPath(channels, used, larger.data(), &used));
        paths << QString::fromUtf16(larger.data());
    }
    QCOMPARE(paths, QStringList({"Application", "System", "Vendor/Operational"}));
    QVERIFY(EvtClose(channels));
    // Closing the same handle twice fails with invalid-handle, so a closed handle is no longer
    // known.
    QVERIFY(!EvtClose(channels));
    QCOMPARE(EventLog::lastError(), uint32_t(EventLog::ErrorInvalidHandle));

    // The lowercase name still opens the mixed-case channel, so channel look-ups ignore case.
    EVT_HANDLE config = EvtOpenChannelConfig(nullptr, u"vendor/operational", 0);
    QVERIFY(config);
    EVT_VARIANT value;
    QVERIFY(EvtGetChannelConfigProperty(config, EvtChannelConfigEnabled, 0, sizeof value, &value, &used));
    QCOMPARE(value.Type, uint32_t(EvtVarTypeBoolean));
    QCOMPARE(value.BooleanVal, 0);
    QVERIFY(EvtGetChannelConfigProperty(config, EvtChannelConfigClassicEventlog, 0, sizeof value, &value, &used));
    QCOMPARE(value.BooleanVal, 0);
    QVERIFY(EvtGetChannelConfigProperty(config, EvtChannelConfigType, 0, sizeof value, &value, &used));
    QCOMPARE(value.Type, uint32_t(EvtVarTypeUInt32));
    QCOMPARE(value.UInt32Val, 0u);
    // With only 8 bytes the isolation look-up fails and reports 16 needed; the other look-ups pass
    // sizeof value and succeed.
    QVERIFY(!EvtGetChannelConfigProperty(config, EvtChannelConfigIsolation, 0, 8, &value, &used));
    QCOMPARE(EventLog::lastError(), uint32_t(EventLog::ErrorInsufficientBuffer));
    QCOMPARE(used, uint32_t(16));
    QVERIFY(EvtClose(config));

    QVERIFY(!EvtOpenChannelConfig(nullptr, u"Missing", 0));
    QCOMPARE(EventLog::lastError(), uint32_t(EventLog::ErrorEvtChannelNotFound));

    QFile broken(m_store->channelsFilePath());
    QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("{");
    broken.close();
    // An unparsable list fails enumeration with invalid data rather than yielding an empty list.
    QVERIFY(!EvtOpenChannelEnum(nullptr, 0));
    QCOMPARE(EventLog::lastError(), uint32_t(EventLog::ErrorInvalidData));
}

// A monitor starting: the list enumerated, each channel's four properties
// looked up and each channel subscribed to. One entry of the list that is
// left out is told once for that whole start, however many channels there
// are; a look-up still sees a list changed since.
void EventLogApiTest::badChannelEntryIsToldOncePerReading()
{
    QFile list(m_store->channelsFilePath());
    QVERIFY(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // One entry with an unknown isolation, then 50 good ones alternating classic false and true.
    // Each start expects 50 paths, so the bad entry is left out of the enumeration.
    QByteArray text = R"({"channels": [{"path": "Bad", "isolation": "Nowhere"})";
    for (int i = 0; i < 50; ++i)
        text += QStringLiteral(R"(, {"path": "Channel%1", "classic": %2})").arg(i).arg(QLatin1String(i % 2 ? "true" : "false")).toUtf8();
    list.write(text + "]}");
    list.close();

    QStringList warnings;
    const int sink = EventLog::addLogSink([&warnings](int, const QString &line) { warnings << line; });
    // The guard removes the sink even when a failed check returns early.
    const auto removeSink = qScopeGuard([sink]() { EventLog::removeLogSink(sink); });
    // A failed QVERIFY inside this lambda returns only from the lambda, which is why
    // currentTestFailed is checked after the first call.
    auto start = [&]() {
        EVT_HANDLE channels = EvtOpenChannelEnum(nullptr, 0);
        QVERIFY(channels);
        QStringList paths;
        char16_t buffer[64];
        uint32_t used = 0;
        // Sixty-four units fit every "ChannelN", so no call here takes the buffer path.
        while (EvtNextChannelPath(channels, 64, buffer, &used))
            paths << QString::fromUtf16(buffer);
        QVERIFY(EvtClose(channels));
        QCOMPARE(paths.size(), 50);
        for (const QString &path : qAsConst(paths)) {
            for (int property : {EvtChannelConfigEnabled, EvtChannelConfigClassicEventlog,
                                 EvtChannelConfigIsolation, EvtChannelConfigType}) {
                // Each property gets its own opened and closed config handle, so every look-up is
                // separate. Across 50 channels that is 200 look-ups and 50 subscriptions per
                // start, yet only one warning is expected.
                EVT_HANDLE config = EvtOpenChannelConfig(nullptr, u16(path), 0);
                QVERIFY(config);
                EVT_VARIANT value;
                QVERIFY(EvtGetChannelConfigProperty(config, property, 0, sizeof value, &value, &used));
                QVERIFY(EvtClose(config));
            }
            const int event = EventObject::create(false);
            EVT_HANDLE subscription = EvtSubscribe(nullptr, event, u16(path), u"*", nullptr, nullptr, nullptr,
                                                   EvtSubscribeToFutureEvents);
            QVERIFY(subscription);
            QVERIFY(EvtClose(subscription));
            EventObject::close(event);
        }
    };
    start();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(QLatin1String("\"Bad\"")), qPrintable(warnings.first()));
    // A second start yields a second warning, so the once-only rule holds per reading of the list,
    // not per process.
    start();  // a second start reads the list again
    QCOMPARE(warnings.size(), 2);

    // A channel added after the reading is found, the change told as a new reading.
    QVERIFY(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
    list.write(R"({"channels": [{"path": "Bad", "isolation": "Nowhere"}, {"path": "Added"}]})");
    list.close();
    // The lowercase "added" is found and Channel1 is gone without a new enumeration. The look-up
    // sees the rewritten list, and that counts as a new reading, so a third warning is told.
    EVT_HANDLE config = EvtOpenChannelConfig(nullptr, u"added", 0);
    QVERIFY(config);
    QVERIFY(EvtClose(config));
    QVERIFY(!EvtOpenChannelConfig(nullptr, u"Channel1", 0));
    QCOMPARE(warnings.size(), 3);
}

void EventLogApiTest::subscribeErrors_data()
{
    QTest::addColumn<QString>("channelPath");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("withCallback");
    QTest::addColumn<uint>("flags");
    QTest::addColumn<uint>("error");

    const QString selectUnknown =
        R"(<QueryList><Query Id="0" Path="Nope"><Select Path="Nope">*</Select></Query></QueryList>)";
    // The unknown channel is expected to give the same error whether it is named directly or only
    // in the Select of a query list. The last two rows differ from the others only by a callback
    // argument or flag value.
    QTest::newRow("unknown channel") << "Nope" << "*" << false << 1u << 15007u;
    QTest::newRow("unknown channel in the query") << "System" << selectUnknown << false << 1u << 15007u;
    QTest::newRow("empty query") << "System" << "" << false << 1u << 15001u;
    QTest::newRow("query not understood") << "System" << "*[System[(EventID=1 or]]" << false << 1u << 15001u;
    QTest::newRow("callback") << "System" << "*" << true << 1u << 87u;
    QTest::newRow("after a bookmark") << "System" << "*" << false << 3u << 87u;
}

void EventLogApiTest::subscribeErrors()
{
    QFETCH(QString, channelPath);
    QFETCH(QString, query);
    QFETCH(bool, withCallback);
    QFETCH(uint, flags);
    QFETCH(uint, error);
    const int event = EventObject::create(false);
    int callback = 0;
    // Every row must fail, so no subscription handle is left to close; only the event object is
    // released.
    QVERIFY(!EvtSubscribe(nullptr, event, u16(channelPath), u16(query), nullptr, nullptr,
                          withCallback ? &callback : nullptr, flags));
    QCOMPARE(EventLog::lastError(), uint32_t(error));
    EventObject::close(event);
}

void EventLogApiTest::subscriptionWakesAndDrainsInOrder()
{
    // The second and third record arguments come back as EventID and Level in the render below.
    // This record is appended before a future-events subscription and must never appear.
    QVERIFY(m_store->appendRecord("System", record("Disk", 11, 2))); // before: never delivered
    const int event = EventObject::create(false);
    EVT_HANDLE subscription = EvtSubscribe(nullptr, event, u"System", u"*[System[(Level=2)]]", nullptr,
                                           nullptr, nullptr, EvtSubscribeToFutureEvents);
    QVERIFY(subscription);
    EVT_HANDLE events[10] = {};
    uint32_t returned = 0;
    // With nothing queued, the call returns at once with no-more-items despite the long timeout,
    // and the event stays unset.
    QVERIFY(!EvtNext(subscription, 10, events, 0xFFFFFFFF, 0, &returned));
    QCOMPARE(EventLog::lastError(), uint32_t(EventLog::ErrorNoMoreItems));
    QVERIFY(!isSignalled(event, 0));

    for (quint16 id : {1, 2, 3})
        QVERIFY(m_store->appendRecord("System", record("Disk", id, 2)));
    // Level 4 fails the Level=2 filter, so exactly the three level-2 records are returned below.
    QVERIFY(m_store->appendRecord("System", record("Disk", 99, 4))); // another level
    // The test allows up to five seconds because the event is set some time after the append.
    QVERIFY(isSignalled(event, 5000));

    QVERIFY(EvtNext(subscription, 10, events, 0xFFFFFFFF, 0, &returned));
    QCOMPARE(returned, 3u);
    const char16_t *paths[] = {u"Event/System/Provider/@Name", u"Event/EventData/Data",
                               u"Event/System/EventID", u"Event/System/Level", u"Event/System/Nothing"};
    // Five paths, the last naming nothing; it renders as Null, as does EventData for a record with
    // no data.
    EVT_HANDLE context = EvtCreateRenderContext(5, paths, EvtRenderContextValues);
    QVERIFY(context);
    for (uint32_t i = 0; i < returned; ++i) {
        uint32_t used = 0;
        uint32_t count = 0;
        // A zero-sized first call fails but reports the bytes needed and the 5 values. The second
        // call, with that size, succeeds and sets the last error back to 0.
        QVERIFY(!EvtRender(context, events[i], EvtRenderEventValues, 0, nullptr, &used, &count));
        QCOMPARE(EventLog::lastError(), uint32_t(EventLog::ErrorInsufficientBuffer));
        QCOMPARE(count, 5u);
        QByteArray buffer(int(used), 0);
        QVERIFY(EvtRender(context, events[i], EvtRenderEventValues, used, buffer.data(), &used, &count));
        QCOMPARE(EventLog::lastError(), 0u);
        // The buffer starts with one EVT_VARIANT per context path, in the order the paths were
        // given.
        const auto *values = reinterpret_cast<const EVT_VARIANT *>(buffer.constData());
        QCOMPARE(values[0].Type, uint32_t(EvtVarTypeString));
        QCOMPARE(QString::fromUtf16(values[0].StringVal), QStringLiteral("Disk"));
        QCOMPARE(values[1].Type, uint32_t(EvtVarTypeNull)); // no data
        QCOMPARE(values[2].Type, uint32_t(EvtVarTypeUInt16));
        // The events come back in append order, so event i carries id i + 1.
        QCOMPARE(values[2].UInt16Val, uint16_t(i + 1));
        QCOMPARE(values[3].Type, uint32_t(EvtVarTypeByte));
        QCOMPARE(values[3].ByteVal, uint8_t(2));
        QCOMPARE(values[4].Type, uint32_t(EvtVarTypeNull));
        QVERIFY(EvtClose(events[i]));
    }
    QVERIFY(!EvtNext(subscription, 10, events, 0xFFFFFFFF, 0, &returned));
    QCOMPARE(EventLog::lastError(), uint32_t(EventLog::ErrorNoMoreItems));

    // The caller may close its event handle; the subscription keeps its own.
    QVERIFY(EventObject::reset(event));
    const int duplicate = dup(event);
    EventObject::close(event);
    QVERIFY(m_store->appendRecord("System", record("Disk", 4, 2)));
    QVERIFY(isSignalled(duplicate, 5000));
    EventObject::close(duplicate);
    QVERIFY(EvtClose(context));
    QVERIFY(EvtClose(subscription));
}

void EventLogApiTest::eventObjectAndNotifier()
{
    // Created with true, the object is signalled at once; two resets in a row both succeed.
    const int event = EventObject::create(true);
    QVERIFY(event >= 0);
    QVERIFY(isSignalled(event, 0));
    QVERIFY(EventObject::reset(event));
    QVERIFY(EventObject::reset(event)); // resetting a reset event is fine
    QVERIFY(!isSignalled(event, 0));

    EventObjectNotifier notifier(event);
    QSignalSpy spy(&notifier, &EventObjectNotifier::activated);
    // Two sets come before the spy runs. Only the first activation is checked, and it must carry
    // the descriptor.
    QVERIFY(EventObject::set(event));
    QVERIFY(EventObject::set(event));
    QVERIFY(spy.wait(2000));
    QCOMPARE(spy.first().first().toInt(), event);
    QVERIFY(EventObject::reset(event));
    spy.clear();
    // Once the object is reset, no further activation comes within 100 ms, so the notifier follows
    // the object's state rather than counting sets.
    QVERIFY(!spy.wait(100));
    // The notifier is disabled before the descriptor is closed, so it is not left watching a
    // closed descriptor.
    notifier.setEnabled(false);
    EventObject::close(event);
}

void EventLogApiTest::notificationQuery()
{
    QCOMPARE(Wmi::CoInitializeEx(nullptr, Wmi::CoInitMultithreaded), Wmi::Ok);
    void *object = nullptr;
    QCOMPARE(Wmi::CoCreateInstance(Wmi::Clsid::WbemAdministrativeLocator, nullptr, Wmi::ClsCtxInprocServer,
                                   Wmi::Iid::WbemLocator, &object),
             Wmi::Ok);
    auto *locator = static_cast<Wmi::IWbemLocator *>(object);
    Wmi::IWbemServices *services = nullptr;
    // Only ROOT\CIMV2 connects, and in different case; root\default is rejected as an invalid
    // namespace.
    QCOMPARE(locator->ConnectServer("root\\default", {}, {}, {}, 0, {}, nullptr, &services),
             Wmi::WbemInvalidNamespace);
    QCOMPARE(locator->ConnectServer("ROOT\\CIMV2", {}, {}, {}, 0, {}, nullptr, &services), Wmi::Ok);

    CollectingSink sink;
    const QString base = "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA 'Win32_NTLogEvent'";
    // Rejected queries: an empty one, an OR, a comparison with no value, an unknown property, and
    // an unterminated string whose quote is escaped. The last is base with WITHIN 1 turned into
    // WITHIN 0, the only "1" in base.
    for (const QString &bad : {QString(), base + " AND TargetInstance.SourceName='x' OR 1=1",
                               base + " AND TargetInstance.EventCode=", base + " AND TargetInstance.Color=1",
                               base + " AND TargetInstance.SourceName='x\\'", QString(base).replace("1", "0")})
        QCOMPARE(services->ExecNotificationQueryAsync("WQL", bad, 0x80, nullptr, &sink), Wmi::WbemInvalidQuery);
    // A valid WQL text under any other language name is refused with its own error.
    QCOMPARE(services->ExecNotificationQueryAsync("SQL", base, 0x80, nullptr, &sink), Wmi::WbemInvalidQueryType);

    QVERIFY(m_store->appendRecord("System", record("Disk", 7, 2))); // before the query
    // 'disk' matches the provider "Disk", so source names compare without case. Only the record
    // with the third argument 1 shows EventType 1 and Type "Error".
    const QString query = base + " AND TargetInstance.SourceName='disk' AND TargetInstance.EventType=1";
    QCOMPARE(services->ExecNotificationQueryAsync("WQL", query, 0x80, nullptr, &sink), Wmi::Ok);
    QCOMPARE(Wmi::runningQueryCount(), 1);
    EventLogRecord matching = record("Disk", 7, 1);
    matching.data = "Line \"one\"";
    QVERIFY(m_store->appendRecord("System", matching));
    // Of these two, the first is a warning and does not match the query. The second matches the
    // query, but its channel is not a classic log, so only one text is expected.
    QVERIFY(m_store->appendRecord("System", record("Disk", 8, 3)));               // a warning
    QVERIFY(m_store->appendRecord("Vendor/Operational", record("Disk", 9, 1)));   // not a classic log
    QTRY_COMPARE_WITH_TIMEOUT(sink.takeTexts().size(), 1, 5000);
    const QString text = sink.takeTexts().first();
    // RecordNumber is 2 because the matching record is the second appended to System in this test.
    // Quotes inside Message come out backslash-escaped.
    for (const char *part : {"instance of __InstanceCreationEvent", "instance of Win32_NTLogEvent",
                             "\tEventCode = 7;", "\tEventType = 1;", "\tSourceName = \"Disk\";",
                             "\tLogfile = \"System\";", "\tMessage = \"Line \\\"one\\\"\";",
                             "\tRecordNumber = 2;", "\tType = \"Error\";"})
        QVERIFY2(text.contains(QLatin1String(part)), part);

    // The first cancel succeeds and the second finds nothing. The sink gets exactly one status,
    // the cancellation.
    QCOMPARE(services->CancelAsyncCall(&sink), Wmi::Ok);
    QCOMPARE(services->CancelAsyncCall(&sink), Wmi::WbemNotFound);
    QCOMPARE(sink.statuses, QList<Wmi::HRESULT>{Wmi::WbemCallCancelled});
    QCOMPARE(sink.refs.load(), 1);
    services->Release();
    locator->Release();
    Wmi::CoUninitialize();
}

void EventLogApiTest::apartmentsAndSecurity()
{
    void *object = nullptr;
    // Creating an instance before COM is initialised on this thread fails with NotInitialized.
    QCOMPARE(Wmi::CoCreateInstance(Wmi::Clsid::WbemLocator, nullptr, Wmi::ClsCtxInprocServer,
                                   Wmi::Iid::WbemLocator, &object),
             Wmi::NotInitialized);
    QCOMPARE(Wmi::CoInitializeEx(nullptr, Wmi::CoInitMultithreaded), Wmi::Ok);
    // A repeated multithreaded init reports FalseResult, and asking for an apartment-threaded one
    // then fails with changed-mode. Only the two successful inits are balanced by the two uninits
    // below.
    QCOMPARE(Wmi::CoInitializeEx(nullptr, Wmi::CoInitMultithreaded), Wmi::FalseResult);
    QCOMPARE(Wmi::CoInitializeEx(nullptr, Wmi::CoInitApartmentThreaded), Wmi::RpcChangedMode);
    // The first call may already be too late if security was set earlier in the process; once it
    // is set, the second call must be too late.
    const Wmi::HRESULT first = Wmi::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 1, 3, nullptr, 0, nullptr);
    QVERIFY(first == Wmi::Ok || first == Wmi::RpcTooLate);
    QCOMPARE(Wmi::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 1, 3, nullptr, 0, nullptr), Wmi::RpcTooLate);
    Wmi::CoUninitialize();
    Wmi::CoUninitialize();

    // Another thread starts without COM.
    Wmi::HRESULT onOtherThread = Wmi::Ok;
    // A thread that never called CoInitializeEx gets NotInitialized, so the init state is kept per
    // thread.
    std::thread([&]() {
        void *o = nullptr;
        onOtherThread = Wmi::CoCreateInstance(Wmi::Clsid::UnsecuredApartment, nullptr, Wmi::ClsCtxLocalServer,
                                              Wmi::Iid::UnsecuredApartment, &o);
    }).join();
    QCOMPARE(onOtherThread, Wmi::NotInitialized);
}

// Runs the tests under a QCoreApplication, whose event loop the signal spy's wait uses.
QTEST_GUILESS_MAIN(EventLogApiTest)
#include "eventlogapitest.moc"
