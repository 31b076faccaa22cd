// The instrumentation back-end of the event-log monitor: its query, each
// failing step of the subscription, the sink and the capture of new records
// of the classic logs.

#include "eventlogsink.h"
#include "eventlogwmi.h"
#include "eventlogwmiclient.h"
#include "logger.h"
#include "testfixtures.h"

#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace TOV;
using namespace TestFixtures;
namespace Wmi = Platform::Wmi;

namespace {

// Every built query starts with this text; each condition is appended as " AND
// TargetInstance.<field>...".
const QString kBase = QStringLiteral(
    "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA 'Win32_NTLogEvent'");

// A minimal class object that only returns its fixed text. The reference calls do nothing because
// the test's objects live on the stack, and QueryInterface refuses every interface.
class TextObject : public Wmi::IWbemClassObject
{
public:
    explicit TextObject(const QString &text) : m_text(text) {}
    Wmi::HRESULT QueryInterface(Wmi::Iid, void **) override { return Wmi::NoInterface; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    Wmi::HRESULT GetObjectText(int32_t, QString *text) override
    {
        *text = m_text;
        return Wmi::Ok;
    }

private:
    QString m_text;
};

} // namespace

// Registering the enum lets Wmi::Call be used as a data-driven test column.
Q_DECLARE_METATYPE(Wmi::Call)

class EventLogWmiClientTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void buildWqlQuery_data();
    void buildWqlQuery();
    void failingSteps_data();
    void failingSteps();
    void capturesNewRecordsOfClassicLogs();
    void sinkReferencesAndIndicate();

private:
    int logCount(const QString &text) const;

    // m_logDir lives for the whole test case because the logger's file destination is set only
    // once. m_dir is renewed for each test.
    QTemporaryDir m_logDir;
    QScopedPointer<QTemporaryDir> m_dir;
};

void EventLogWmiClientTest::initTestCase()
{
    // The logger writes JournalWatch.log into m_logDir, and logCount reads that same file.
    Logger::instance().setupFileDestination(m_logDir.path(), QStringLiteral("JournalWatch.log"), 1 << 24, 1);
}

void EventLogWmiClientTest::init()
{
    m_dir.reset(new QTemporaryDir);
    qputenv("AGENT_EVENTLOG_ROOT", m_dir->path().toLocal8Bit());
    // Vendor/Operational is not classic; capturesNewRecordsOfClassicLogs expects its records to be
    // ignored.
    QVERIFY(Platform::EventLogStore().writeChannels(
        {channel("Application", true), channel("System", true), channel("Vendor/Operational", false)}));
}

void EventLogWmiClientTest::cleanup()
{
    // Failures are cleared so the next test starts clean, and every client must have cancelled its
    // query by now.
    Wmi::clearInjectedFailures();
    QCOMPARE(Wmi::runningQueryCount(), 0);
}

// Counts occurrences in the whole accumulated log, or returns -1 if the file can't be opened. The
// file spans all tests, so callers compare a before and an after count.
int EventLogWmiClientTest::logCount(const QString &text) const
{
    QFile file(m_logDir.filePath(QStringLiteral("JournalWatch.log")));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return QString::fromUtf8(file.readAll()).count(text);
}

void EventLogWmiClientTest::buildWqlQuery_data()
{
    QTest::addColumn<Rule>("rule");
    QTest::addColumn<QString>("conditions"); // null: no query

    // Ids map to EventCode; levels map to EventType, so 50 gives 2 and 30 gives 0.
    QTest::newRow("id") << makeRule(Rule::EVENT_ID, "4624") << " AND TargetInstance.EventCode=4624";
    QTest::newRow("level warning") << makeRule(Rule::EVENT_LEVEL, {}, 50) << " AND TargetInstance.EventType=2";
    QTest::newRow("level critical") << makeRule(Rule::EVENT_LEVEL, {}, 30) << " AND TargetInstance.EventType=0";
    QTest::newRow("source in eventId") << makeRule(Rule::EVENT_SOURCE, "Disk") << " AND TargetInstance.SourceName='Disk'";
    // The terms go in the order EventCode, SourceName, EventType; level 100 gives EventType=4.
    QTest::newRow("combined, all three")
        << makeRule(0, "7", 100, "Disk")
        << " AND TargetInstance.EventCode=7 AND TargetInstance.SourceName='Disk' AND TargetInstance.EventType=4";
    QTest::newRow("no type, level only") << makeRule(-1, {}, 40) << " AND TargetInstance.EventType=1";
    // Here an empty id adds nothing, and the query is kBase alone, matching every record.
    QTest::newRow("combined, empty id only: every record") << makeRule(0, "") << "";
    QTest::newRow("UTF-8 source") << makeRule(0, {}, -1, "Dienst\xc3\xbc") << " AND TargetInstance.SourceName='Dienstü'";
    QTest::newRow("unknown type") << makeRule(9, "1") << QString();
    QTest::newRow("quote in source") << makeRule(Rule::EVENT_SOURCE, "x' OR TargetInstance.EventCode>'0") << QString();
    // A trailing backslash is refused like a quote, since either could change the string literal.
    QTest::newRow("backslash in source") << makeRule(0, {}, -1, "x\\") << QString();
    QTest::newRow("condition in id") << makeRule(Rule::EVENT_ID, "1 OR TargetInstance.EventCode>0") << QString();
    // One bad field refuses the whole rule: "7a" makes level 40 useless too.
    QTest::newRow("letters in combined id") << makeRule(0, "7a", 40) << QString();
}

void EventLogWmiClientTest::buildWqlQuery()
{
    QFETCH(Rule, rule);
    QFETCH(QString, conditions);
    QCOMPARE(EventLogWmiClient::buildWqlQuery(rule), conditions.isNull() ? QString() : kBase + conditions);
}

void EventLogWmiClientTest::failingSteps_data()
{
    QTest::addColumn<Wmi::Call>("call");
    QTest::addColumn<qint32>("result");
    QTest::addColumn<QStringList>("lines");

    // The generic failing result used for most steps; as a signed 32-bit value it is -2147467259,
    // which the "security other" row expects in the log.
    const qint32 fail = Wmi::hresult(0x80004005u);
    // Each row fails one step, in setup order. The second line names the failed phase (initialize,
    // connect or post init), while a failing query logs only its own line.
    QTest::newRow("COM") << Wmi::Call::CoInitializeEx << fail
                         << QStringList{"Failed to initialize Com library. Error Code = 0x80004005",
                                        "Failed to initialize EventLogWmiClient.."};
    QTest::newRow("security denied") << Wmi::Call::CoInitializeSecurity << Wmi::RpcAccessDenied
                                     << QStringList{"Failed to initialize security. Error code = 0x8001011b",
                                                    "RPC_E_ACCESS_DENIED.", "Failed to initialize EventLogWmiClient.."};
    QTest::newRow("security other") << Wmi::Call::CoInitializeSecurity << fail
                                    << QStringList{"Hex: 80004005", "Long: -2147467259",
                                                   "Failed to initialize EventLogWmiClient.."};
    QTest::newRow("locator") << Wmi::Call::CreateLocator << fail
                             << QStringList{"Failed to create IWebmLocator object. Error code = 0x80004005",
                                            "Failed to connect EventLogWmiClient.."};
    QTest::newRow("namespace") << Wmi::Call::ConnectServer << Wmi::WbemInvalidNamespace
                               << QStringList{"Failed to connect root\\cimv2. Error code = 0x8004100e",
                                              "Failed to connect EventLogWmiClient.."};
    QTest::newRow("proxy blanket") << Wmi::Call::SetProxyBlanket << fail
                                   << QStringList{"Could not set proxy blanket. Error code = 0x80004005",
                                                  "Failed to connect EventLogWmiClient.."};
    QTest::newRow("apartment") << Wmi::Call::CreateUnsecuredApartment << fail
                               << QStringList{"Failed to create CLSID_UnsecuredApartment..",
                                              "Failed to post init EventLogWmiClient.."};
    QTest::newRow("stub") << Wmi::Call::CreateObjectStub << fail
                          << QStringList{"Failed to create object stub..", "Failed to post init EventLogWmiClient.."};
    QTest::newRow("stub sink") << Wmi::Call::QueryStubSink << Wmi::NoInterface
                               << QStringList{"Failed to query interface..", "Failed to post init EventLogWmiClient.."};
    QTest::newRow("query") << Wmi::Call::ExecNotificationQueryAsync << Wmi::WbemInvalidQuery
                           << QStringList{"Failed to ExecNotificationQueryAsync.."};
}

void EventLogWmiClientTest::failingSteps()
{
    QFETCH(Wmi::Call, call);
    QFETCH(qint32, result);
    QFETCH(QStringList, lines);
    QList<int> before;
    for (const QString &line : lines)
        before << logCount(line);
    Wmi::injectFailure(call, result);
    {
        // The scope makes the client's destructor run before the log is counted and cleanup checks
        // for running queries.
        EventLogWmiClient client;
        client.subscribe(makeRule(Rule::EVENT_LEVEL, {}, 40));
        QCOMPARE(Wmi::runningQueryCount(), 0); // nothing polls, so nothing is ever queued
        QVERIFY(!client.hasEvents());
    }
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(logCount(lines[i]) == before[i] + 1, qPrintable(lines[i]));
}

void EventLogWmiClientTest::capturesNewRecordsOfClassicLogs()
{
    const Platform::EventLogStore store;
    QVERIFY(store.appendRecord("System", record("Disk", 1, 2))); // before: not captured
    // This line is logged when the sink gets three objects at once; the baseline ignores earlier
    // runs in the shared log.
    const int indicated = logCount("EventLogSink::Indicate Object Count:  3");
    {
        EventLogWmiClient client;
        // Source names compare without regard to case, so the lower-case "disk" in the rule
        // matches "Disk" records.
        client.subscribe(makeRule(0, {}, 40, "disk")); // source names compare without case
        // The query starts within subscribe itself, so no wait is needed before checking.
        QCOMPARE(Wmi::runningQueryCount(), 1);
        for (quint16 id : {11, 12, 13})
            QVERIFY(store.appendRecord("Application", record("Disk", id, 2)));
        QVERIFY(store.appendRecord("Application", record("Disk", 14, 3)));        // a warning
        // Only the three Application errors should match: 14 is a warning and 15 is in a
        // non-classic log.
        QVERIFY(store.appendRecord("Vendor/Operational", record("Disk", 15, 2))); // not a classic log
        QTRY_COMPARE_WITH_TIMEOUT(logCount("EventLogSink::Indicate Object Count:  3"), indicated + 1, 5000);
        QStringList texts;
        QTRY_VERIFY([&]() {
            while (client.hasEvents())
                texts << client.takeEvent();
            return texts.size() == 3;
        }());
        for (int i = 0; i < 3; ++i) {
            // The texts arrive in append order, so the i-th one carries EventCode 11 + i.
            QVERIFY(texts[i].contains(QStringLiteral("\tEventCode = %1;").arg(11 + i)));
            QVERIFY(texts[i].contains("\tSourceName = \"Disk\";"));
            QVERIFY(texts[i].contains("\tLogfile = \"Application\";"));
        }
        QCOMPARE(client.takeEvent(), QString());
    }
    QCOMPARE(Wmi::runningQueryCount(), 0); // the destructor cancelled the query
}

void EventLogWmiClientTest::sinkReferencesAndIndicate()
{
    // The QPointer becomes null when the sink deletes itself, which shows the final Release frees
    // it.
    QPointer<EventLogSink> sink(new EventLogSink);
    // AddRef returning 1 shows the count starts at 0.
    QCOMPARE(sink->AddRef(), 1u);
    void *object = nullptr;
    // A supported interface adds a reference, and an unsupported one does not, which leaves the
    // count at 2.
    QCOMPARE(sink->QueryInterface(Wmi::Iid::WbemObjectSink, &object), Wmi::Ok);
    QCOMPARE(object, static_cast<void *>(static_cast<Wmi::IWbemObjectSink *>(sink.data())));
    QCOMPARE(sink->QueryInterface(Wmi::Iid::WbemLocator, &object), Wmi::NoInterface);
    QCOMPARE(sink->referenceCount(), 2);
    // SetStatus accepts success, cancellation and failure alike, and always returns Ok.
    for (Wmi::HRESULT status : {Wmi::Ok, Wmi::WbemCallCancelled, Wmi::hresult(0x80004005u)})
        QCOMPARE(sink->SetStatus(0, status, QString(), nullptr), Wmi::Ok);

    QSignalSpy spy(sink.data(), &EventLogSink::eventReceived);
    TextObject a("a"), b("b"), c("c");
    Wmi::IWbemClassObject *objects[] = {&a, &b, &c};
    // One eventReceived per object, carrying its text; zero or negative counts and a null array
    // emit nothing.
    QCOMPARE(sink->Indicate(3, objects), Wmi::Ok);
    QCOMPARE(sink->Indicate(0, objects), Wmi::Ok);
    QCOMPARE(sink->Indicate(-1, nullptr), Wmi::Ok);
    QCOMPARE(spy.count(), 3);
    QCOMPARE(spy.at(2).first().toString(), QStringLiteral("c"));

    QCOMPARE(sink->Release(), 1u);
    QVERIFY(sink);
    // The second Release reaches zero and deletes the sink at once, as the immediate null check
    // shows.
    QCOMPARE(sink->Release(), 0u);
    QVERIFY(!sink);
}

QTEST_GUILESS_MAIN(EventLogWmiClientTest)
#include "eventlogwmiclienttest.moc"
