// The channel back-end of the event-log monitor: its queries, the choice of
// channels, the consumer threads, the retry rules and the capture of new
// records from the store.

#include "eventlogapi.h"
#include "eventlogchannels.h"
#include "eventlogsignal.h"
#include "eventlogtracker.h"
#include "testfixtures.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <unistd.h>

using namespace TOV;
using namespace TestFixtures;

namespace {

// What the fake functions below do and count; set by each test.
std::atomic<int> g_calls{0};
// failingSubscribe sets this code as the last error before it returns null, so retryPolicy can
// choose which failure the tracker sees.
std::atomic<uint32_t> g_error{0};
// keepingSubscribe stores a duplicate of the tracker's signal descriptor here, and -1 means none
// is held. cleanup closes it after each test.
std::atomic<int> g_signal{-1};

// Every call counts as one subscription attempt and fails with g_error. retryPolicy uses the count
// to check how many attempts each error code gets.
EVT_HANDLE failingSubscribe(EVT_HANDLE, int, const char16_t *, const char16_t *, EVT_HANDLE, void *,
                            void *, uint32_t)
{
    ++g_calls;
    Platform::EventLog::setLastError(g_error);
    return nullptr;
}

// Succeeds and keeps the caller's event object.
EVT_HANDLE keepingSubscribe(EVT_HANDLE, int signalEvent, const char16_t *, const char16_t *, EVT_HANDLE,
                            void *, void *, uint32_t)
{
    // dup gives the test its own descriptor, so lateArrivalNext can set the event while the
    // consumer drains. cleanup closes this copy.
    g_signal = dup(signalEvent);
    Platform::EventLog::setLastError(0);
    // Any non-null value serves as the subscription handle here, because the fake evtNext
    // installed with this fake ignores its handle argument.
    return reinterpret_cast<EVT_HANDLE>(quintptr(0xdead));
}

// Nothing pending, but on its first call a new event arrives while the
// consumer drains.
int lateArrivalNext(EVT_HANDLE, uint32_t, EVT_HANDLE *, uint32_t, uint32_t, uint32_t *returned)
{
    // This is a post-increment, so only the call that sees 0 sets the event. The second drain sees
    // 1 and reports nothing, which is why the test waits for exactly 2 calls.
    if (g_calls++ == 0)
        Platform::EventObject::set(g_signal);
    *returned = 0;
    // Zero records together with ErrorNoMoreItems tells the consumer that the drain is over, not
    // that it failed.
    Platform::EventLog::setLastError(Platform::EventLog::ErrorNoMoreItems);
    return 0;
}

// Path sequence: "buffer too small", "Application", then a failure.
int failingNextChannelPath(EVT_HANDLE, uint32_t size, char16_t *buffer, uint32_t *used)
{
    // The call index picks the answer: 0 reports a short buffer, 1 returns the path, and 2 or
    // later fails.
    const int call = g_calls++;
    const QString path = QStringLiteral("Application");
    *used = uint32_t(path.size() + 1);
    // *used is set first so the caller learns the size it needs: "Application" is 11 units plus
    // the terminator, so 12. The first call reports a short buffer even when the buffer is big
    // enough, so the grow-and-retry path always runs.
    if (call == 0 || size < *used) {
        Platform::EventLog::setLastError(Platform::EventLog::ErrorInsufficientBuffer);
        return 0;
    }
    if (call == 1) {
        // The copy includes the terminating zero, because *used counts it.
        memcpy(buffer, path.utf16(), sizeof(char16_t) * size_t(*used));
        Platform::EventLog::setLastError(0);
        return 1;
    }
    // Access denied on the third call must end the enumeration. The test expects exactly three
    // calls and one error line ending in "0x5".
    Platform::EventLog::setLastError(Platform::EventLog::ErrorAccessDenied);
    return 0;
}

// Builds the expected XML with the channel in both Path attributes and the condition right after
// "*[System[". The condition carries its own closing brackets, for example "(EventID=4624)]]".
QString fullQuery(const QString &channel, const QString &condition)
{
    return QStringLiteral("<QueryList><Query Id=\"0\" Path=\"%1\"><Select Path=\"%1\">*[System[%2</Select>"
                          "</Query></QueryList>")
        .arg(channel, condition);
}

// Reduces a channel list to its paths in their original order, so whole lists can be compared,
// order included.
QStringList paths(const QList<ChannelInfo> &channels)
{
    QStringList result;
    for (const ChannelInfo &channel : channels)
        result << channel.path;
    return result;
}

} // namespace

// Each test gets a fresh directory named by AGENT_EVENTLOG_ROOT, where EventLogStore writes
// channel configs and records. cleanup requires that no event-log handle is still open.
class EventLogTrackerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void buildQuery_data();
    void buildQuery();
    void channelSelection();
    void capturesNewRecordsInOrder();
    void retryPolicy_data();
    void retryPolicy();
    void eventArrivingDuringDrainIsNotLost();
    void libraryOrFunctionMissing();
    void enumerationErrorEndsEnumeration();
    void queueIsBounded();
    void manyChannelsThreadsAndTeardown();

private:
    void writeChannels(const QList<Platform::EventLogChannelConfig> &channels);

    QScopedPointer<QTemporaryDir> m_dir;
};

// The ErrorLines singleton is created once before any test. Tests later call take() on it to drain
// the error lines collected so far.
void EventLogTrackerTest::initTestCase()
{
    ErrorLines::instance();
}

void EventLogTrackerTest::init()
{
    // reset deletes the previous test's directory, so channels and records never leak between
    // tests.
    m_dir.reset(new QTemporaryDir);
    qputenv("AGENT_EVENTLOG_ROOT", m_dir->path().toLocal8Bit());
    g_calls = 0;
    g_error = 0;
    g_signal = -1;
}

void EventLogTrackerTest::cleanup()
{
    // exchange(-1) clears the slot as it closes it, so a descriptor kept by keepingSubscribe is
    // never closed twice.
    if (g_signal >= 0)
        Platform::EventObject::close(g_signal.exchange(-1));
    // every consumer closed its subscription and every render handle
    QCOMPARE(Platform::EventLog::openHandleCount(), 0);
}

// A failing QVERIFY here returns only from this helper, but QtTest still records the failure for
// the calling test.
void EventLogTrackerTest::writeChannels(const QList<Platform::EventLogChannelConfig> &channels)
{
    QVERIFY(Platform::EventLogStore().writeChannels(channels));
}

void EventLogTrackerTest::buildQuery_data()
{
    QTest::addColumn<Rule>("rule");
    // The null-versus-empty distinction matters: buildQuery tests isNull, so a row with "" still
    // expects a full query with an empty condition.
    QTest::addColumn<QString>("condition"); // null: no query at all

    // Levels map to query numbers; here 50 gives Level=3, and in the next row 30 gives Level=1.
    QTest::newRow("id") << makeRule(Rule::EVENT_ID, "4624") << "(EventID=4624)]]";
    QTest::newRow("level warning") << makeRule(Rule::EVENT_LEVEL, {}, 50) << "(Level=3)]]";
    QTest::newRow("level critical") << makeRule(Rule::EVENT_LEVEL, {}, 30) << "(Level=1)]]";
    QTest::newRow("source in eventId")
        << makeRule(Rule::EVENT_SOURCE, "Service Control Manager") << "Provider[@Name='Service Control Manager']]]";
    // Type 0 combines every present field in the order provider, id, level, joined by " and" with
    // no space before the parenthesis.
    QTest::newRow("combined, all three") << makeRule(0, "7", 50, "Disk")
                                         << "Provider[@Name='Disk'] and(EventID=7) and(Level=3)]]";
    QTest::newRow("combined, only level 30") << makeRule(0, {}, 30) << "(Level=1)]]";
    // Type -1 builds the same terms as type 0 here: id 7 and level 100, which gives Level=5.
    QTest::newRow("no type, id and verbose") << makeRule(-1, "7", 100) << "(EventID=7) and(Level=5)]]";
    QTest::newRow("combined, source and information") << makeRule(0, "", 80, "Disk")
                                                      << "Provider[@Name='Disk'] and(Level=4)]]";
    // An empty id adds no term, so only the closing "]]" is left.
    QTest::newRow("combined, empty id only") << makeRule(0, "") << "]]";
    QTest::newRow("UTF-8 source") << makeRule(Rule::EVENT_SOURCE, "Dienst\xc3\xbc") << "Provider[@Name='Dienstü']]]";
    // The unknown type 7 expects an empty but non-null condition, so buildQuery must still return
    // the full query text.
    QTest::newRow("unknown type") << makeRule(7, "1") << "";

    QTest::newRow("nothing set") << Rule() << QString();
    // A source rule takes its provider name from the eventId field, so a name only in eventSource
    // yields no query.
    QTest::newRow("source rule with only eventSource") << makeRule(Rule::EVENT_SOURCE, {}, -1, "Disk") << QString();
    QTest::newRow("level rule without level") << makeRule(Rule::EVENT_LEVEL, "1") << QString();
    // texts that would change what the query selects
    QTest::newRow("quote in source") << makeRule(Rule::EVENT_SOURCE, "x'] or Level=1 or Provider[@Name='y")
                                     << QString();
    // The markup, entity and bracket rows show that a source containing characters that could
    // change the XML or XPath is refused outright, not escaped.
    QTest::newRow("markup in source") << makeRule(0, {}, -1, "x</Select><Select Path=\"Security\">*")
                                      << QString();
    QTest::newRow("entity in source") << makeRule(0, {}, -1, "x&apos;") << QString();
    QTest::newRow("bracket in source") << makeRule(0, {}, -1, "x]") << QString();
    QTest::newRow("condition in id") << makeRule(Rule::EVENT_ID, "1) or (EventID=2") << QString();
    // An id must be plain digits; a leading sign makes the whole rule produce no query.
    QTest::newRow("sign in id") << makeRule(0, "+7") << QString();
    QTest::newRow("other digits in id") << makeRule(Rule::EVENT_ID, "\xd9\xa3") << QString();
}

void EventLogTrackerTest::buildQuery()
{
    QFETCH(Rule, rule);
    QFETCH(QString, condition);
    // isNull, not isEmpty, chooses between no query and a full query, as the "unknown type" row
    // needs.
    const QString expected = condition.isNull() ? QString() : fullQuery("System", condition);
    QCOMPARE(EventLogTracker::buildQuery("System", rule), expected);
}

void EventLogTrackerTest::channelSelection()
{
    using C = Platform::EventLogChannelConfig;
    writeChannels({
        channel("Application", true),
        channel("Security", true, false),                                      // classic, disabled
        channel("Op-Disabled", false, false, C::TypeOperational),
        channel("Op-Enabled", false, true, C::TypeOperational, C::IsolationSystem),
        channel("Admin-Custom", false, true, C::TypeAdmin, C::IsolationCustom),
        channel("Analytic", false, true, C::TypeAnalytic),
        channel("Debug", false, true, C::TypeDebug),
        channel("Odd-Isolation", false, true, C::TypeAdmin, 5),
        channel("Classic-Analytic", true, true, C::TypeAnalytic),
    });
    // EventLogChannels reads the written configuration at construction. It keeps all 9 entries in
    // written order, disabled ones included, as the index checks below rely on.
    const EventLogChannels channels;
    QCOMPARE(channels.channels().size(), 9);
    const ChannelInfo security = channels.channels().at(1);
    QVERIFY(security.classic && !security.enabled);
    // The unrecognised isolation value 5 becomes IsolationOther, and the analytic type at index 5
    // becomes TypeOther.
    QCOMPARE(channels.channels().at(7).isolationFlags, quint32(ChannelInfo::IsolationOther));
    QCOMPARE(channels.channels().at(5).typeFlags, quint32(ChannelInfo::TypeOther));
    QCOMPARE(channels.channels().at(3).typeFlags, quint32(ChannelInfo::TypeOperational));
    QCOMPARE(channels.channels().at(3).isolationFlags, quint32(ChannelInfo::IsolationSystem));

    // Every classic channel is taken, whether disabled or analytic. Non-classic channels are kept
    // only if enabled, of operational or admin type, and of system or custom isolation, which is
    // why Odd-Isolation is left out.
    QCOMPARE(paths(channels.classicChannels()), QStringList({"Application", "Security", "Classic-Analytic"}));
    QCOMPARE(paths(channels.filteredChannels()), QStringList({"Op-Enabled", "Admin-Custom"}));

    EventLogTracker tracker;
    tracker.subscribe(makeRule(Rule::EVENT_ID, "1"));
    // 3 classic plus 2 filtered channels make 5 consumers, which all fit on one thread.
    QCOMPARE(tracker.consumersPerThread(), QList<int>{5});
    // QTRY is needed because consumers open their subscriptions on their own threads, after
    // subscribe returns.
    QTRY_COMPARE(Platform::EventLog::openHandleCount(), 5);
}

void EventLogTrackerTest::capturesNewRecordsInOrder()
{
    writeChannels({channel("Application", true), channel("System", true)});
    const Platform::EventLogStore store;
    // A record that exists before the subscription must not be reported; only records appended
    // later count.
    QVERIFY(store.appendRecord("System", record("Disk", 1, 2))); // before: not captured

    EventLogTracker tracker;
    // Level 40 selects errors; record level 2 prints as "Level: Error", so the warning with level
    // 3 below is filtered out.
    tracker.subscribe(makeRule(Rule::EVENT_LEVEL, {}, 40));
    // Waiting for both subscriptions before appending ensures no record below predates a consumer.
    QTRY_COMPARE(Platform::EventLog::openHandleCount(), 2); // both subscribed
    QVERIFY(!tracker.hasEvents());

    for (quint16 id : {11, 12, 13})
        QVERIFY(store.appendRecord("System", record("Disk", id, 2)));
    QVERIFY(store.appendRecord("System", record("Disk", 14, 3)));       // a warning
    QVERIFY(store.appendRecord("Application", record("App", 15, 2)));

    QStringList taken;
    // The lambda drains the queue on every retry, so records arriving over several polls are all
    // collected within 5000 ms.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&]() {
            while (tracker.hasEvents())
                taken << tracker.takeEvent();
            return taken.size() >= 4;
        }(),
        5000);
    // The pause gives any stray capture, such as the warning or the older record, time to arrive
    // before the queue is checked for emptiness.
    QTest::qWait(100);
    QVERIFY(!tracker.hasEvents());
    // takeEvent on an empty queue returns an empty string.
    QCOMPARE(tracker.takeEvent(), QString());

    // Order across the two channels is not fixed, so only the System records are compared in
    // sequence. Each text is "Channel: <name>\n", then the record lines, then a blank line.
    QStringList fromSystem = taken.filter("Channel: System\n");
    QCOMPARE(fromSystem, QStringList({
        "Channel: System\nEvent ID: 11\nLevel: Error\nProvider Name: Disk\n\n",
        "Channel: System\nEvent ID: 12\nLevel: Error\nProvider Name: Disk\n\n",
        "Channel: System\nEvent ID: 13\nLevel: Error\nProvider Name: Disk\n\n",
    }));
    QVERIFY(taken.contains("Channel: Application\nEvent ID: 15\nLevel: Error\nProvider Name: App\n\n"));
}

void EventLogTrackerTest::retryPolicy_data()
{
    QTest::addColumn<uint>("error");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("line"); // the error line of each attempt
    // Access denied (5) is retried until 20 attempts in all, with one error line per attempt. The
    // next two rows give up after the first attempt.
    QTest::newRow("access denied: retried") << 5u << 20 << "EventLogConsumer::Initialize failed with. 5 ";
    QTest::newRow("query not understood: given up")
        << 15001u << 1 << "EventLogConsumer::Initialize failed, invalid query to subscribe.  \"<QueryList>";
    QTest::newRow("unknown channel: given up")
        << 15007u << 1 << "EventLogConsumer::Initialize failed, invalid channel to subscribe.  \"System\" ";
}

void EventLogTrackerTest::retryPolicy()
{
    QFETCH(uint, error);
    QFETCH(int, attempts);
    QFETCH(QString, line);
    writeChannels({channel("System", true)});
    g_error = error;
    // api is a local copy of the loaded function table with only evtSubscribe replaced, so other
    // tests still use the real table.
    EventLogApi api = EventLogApi::instance();
    api.evtSubscribe = &failingSubscribe;
    // Discards error lines from earlier tests, so the count below covers only this tracker.
    ErrorLines::instance().take();

    EventLogTracker tracker(api);
    // A short retry interval lets 20 attempts finish quickly; the 200 ms wait below spans many
    // intervals.
    tracker.setRetryInterval(5);
    tracker.subscribe(makeRule(Rule::EVENT_ID, "1"));
    QTRY_COMPARE(g_calls.load(), attempts);
    QTest::qWait(200); // many retry intervals: no further attempt
    QCOMPARE(g_calls.load(), attempts);
    const QStringList errors = ErrorLines::instance().take();
    // Every attempt logs exactly one line, and each of them must match the row's text.
    QCOMPARE(errors.size(), attempts);
    QCOMPARE(errors.filter(line).size(), attempts);
}

void EventLogTrackerTest::eventArrivingDuringDrainIsNotLost()
{
    writeChannels({channel("System", true)});
    EventLogApi api = EventLogApi::instance();
    api.evtSubscribe = &keepingSubscribe;
    // Both fakes are needed: keepingSubscribe provides the descriptor that lateArrivalNext sets
    // during the first drain.
    api.evtNext = &lateArrivalNext;

    EventLogTracker tracker(api);
    tracker.subscribe(makeRule(Rule::EVENT_ID, "1"));
    // The first wake-up (the event starts signalled) drains, during which
    // a new event sets the object again: a second drain must follow.
    QTRY_COMPARE(g_calls.load(), 2);
}

void EventLogTrackerTest::libraryOrFunctionMissing()
{
    // The real library loads, so the failures below come from the library names alone.
    QVERIFY(EventLogApi::instance().isLoaded());
    QVERIFY(EventLogApi::instance().module);

    writeChannels({channel("System", true)});
    // The first library does not exist; the second exists but lacks the event-log functions. Both
    // must yield an unloaded table with null members.
    for (const char *library : {"libno-such-event-library.so", "libQt5Core.so.5"}) {
        const EventLogApi api = EventLogApi::load(library);
        QVERIFY(!api.isLoaded());
        QVERIFY(!api.module && !api.evtClose && !api.evtSubscribe);

        EventLogTracker tracker(api);
        tracker.subscribe(makeRule(Rule::EVENT_LEVEL, {}, 40));
        // With an unloaded table the tracker finds no channels, keeps one thread slot with 0
        // consumers, and captures nothing even after a record is appended.
        QVERIFY(tracker.channels()->channels().isEmpty());
        QCOMPARE(tracker.consumersPerThread(), QList<int>{0});
        QVERIFY(Platform::EventLogStore().appendRecord("System", record("Disk", 1, 2)));
        QTest::qWait(200);
        QVERIFY(!tracker.hasEvents());
    }
}

void EventLogTrackerTest::enumerationErrorEndsEnumeration()
{
    writeChannels({channel("Application", true), channel("System", true)});
    EventLogApi api = EventLogApi::instance();
    api.evtNextChannelPath = &failingNextChannelPath;
    ErrorLines::instance().take();
    const EventLogChannels channels(api);
    // Three calls: the short buffer, the path, and the failure. The failure stops enumeration with
    // no further call.
    QCOMPARE(g_calls.load(), 3); // too small, a path, the failure: nothing more
    const QStringList errors = ErrorLines::instance().take();
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().endsWith(" EvtNextChannelPath failed. Error code = 0x5 "), qPrintable(errors.first()));
    // The path read before the failure is kept, and its classic flag comes from the written
    // configuration.
    QCOMPARE(paths(channels.channels()), QStringList{"Application"});
    QVERIFY(channels.channels().first().classic);
}

void EventLogTrackerTest::queueIsBounded()
{
    EventLogTracker tracker;
    // Events are fed straight to onEventCaptured, so no channel or subscription is needed.
    // Capacity 3 keeps events 0 to 2 and drops 3 and 4, which counts 2 drops.
    tracker.setQueueCapacity(3);
    for (int i = 0; i < 5; ++i)
        tracker.onEventCaptured("System", QStringLiteral("Event ID: %1\n").arg(i));
    QCOMPARE(tracker.droppedEventCount(), quint64(2));
    // The oldest event stays at the front, so a full queue drops new arrivals, not old ones.
    QCOMPARE(tracker.takeEvent(), QStringLiteral("Channel: System\nEvent ID: 0\n\n"));
    // Taking one event frees a slot, so event 5 is queued and the drop count stays at 2.
    tracker.onEventCaptured("System", "Event ID: 5\n"); // room again
    QCOMPARE(tracker.droppedEventCount(), quint64(2));
    QStringList rest;
    while (tracker.hasEvents())
        rest << tracker.takeEvent();
    QCOMPARE(rest.size(), 3);
    // The rest are events 1, 2 and 5, with the newest last.
    QCOMPARE(rest.last(), QStringLiteral("Channel: System\nEvent ID: 5\n\n"));
}

void EventLogTrackerTest::manyChannelsThreadsAndTeardown()
{
    QList<Platform::EventLogChannelConfig> channels;
    for (int i = 0; i < 130; ++i)
        channels << channel(QStringLiteral("Log-%1").arg(i), true);
    writeChannels(channels);
    const Platform::EventLogStore store;

    auto *tracker = new EventLogTracker;
    tracker->subscribe(makeRule(0, {}, 40));
    // The 130 consumers are split over 3 threads as 60, 61 and 9.
    QCOMPARE(tracker->threadCount(), 3);
    QCOMPARE(tracker->consumersPerThread(), QList<int>({60, 61, 9}));
    // The 10 s timeout allows for 130 subscriptions opened on three threads.
    QTRY_COMPARE_WITH_TIMEOUT(Platform::EventLog::openHandleCount(), 130, 10000);

    // Records keep arriving while the tracker goes away.
    for (int i = 0; i < 130; i += 7)
        QVERIFY(store.appendRecord(QStringLiteral("Log-%1").arg(i), record("Disk", quint16(i), 2)));
    // Records from every seventh channel starting at 0 must reach the queue, which proves the
    // consumers work before teardown.
    QTRY_VERIFY(tracker->hasEvents());
    // A second batch is appended just before the delete, so captures may still be in flight while
    // the tracker is destroyed.
    for (int i = 1; i < 130; i += 7)
        QVERIFY(store.appendRecord(QStringLiteral("Log-%1").arg(i), record("Disk", quint16(i), 2)));
    // The destructor must close every subscription before it returns; the count is checked right
    // after with no wait.
    delete tracker;
    QCOMPARE(Platform::EventLog::openHandleCount(), 0);
    QCoreApplication::sendPostedEvents(); // queued captures for the dead tracker are dropped
}

// The GUI-less main still provides a core application and event loop, which the queued captures
// and QTRY waits need.
QTEST_GUILESS_MAIN(EventLogTrackerTest)
#include "eventlogtrackertest.moc"
