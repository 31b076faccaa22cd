// The event-log store: the channel list, record lines, the reader of
// appended records and the query language of subscriptions.

#include "eventlogfixtures.h"
#include "eventlogquery.h"
#include "eventlogstore.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using Platform::EventLogChannelConfig;
using Platform::EventLogQuery;
using Platform::EventLogReader;
using Platform::EventLogRecord;
using Platform::EventLogStore;
using TestFixtures::record;

namespace {

// Appends the bytes exactly as given, with no newline added, so a test can leave half-written
// lines or text the store would never write. On failure, QVERIFY and QCOMPARE return only from
// this helper, and the calling test carries on.
void appendText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    QCOMPARE(file.write(text), qint64(text.size()));
}

} // namespace

class EventLogStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void channelListRoundTripAndDefaults();
    void malformedChannelEntriesAreLeftOut();
    void rootFromEnvironment();
    void readerSeesOnlyAppendedCompleteLines();
    void readerDropsMalformedAndOversizedLines();
    void readerStartsOverOnClearedFile();
    // QTest pairs each `_data` slot with the slot of the same name without the suffix. It runs
    // that slot once per row, under the row's name.
    void filterParsing_data();
    void filterParsing();
    void structuredQueries_data();
    void structuredQueries();
};

// Checks that a written list reads back in order. Fields a config never sets keep their defaults:
// `application` never sets `enabled` yet reads back enabled.
void EventLogStoreTest::channelListRoundTripAndDefaults()
{
    QTemporaryDir dir;
    const EventLogStore store(dir.path());
    QList<EventLogChannelConfig> channels;
    // A store whose channels file does not exist yet still reads successfully, with an empty list.
    QVERIFY(store.readChannels(&channels)); // no file: no channels
    QVERIFY(channels.isEmpty());

    EventLogChannelConfig application;
    application.path = QStringLiteral("Application");
    application.classic = true;
    EventLogChannelConfig custom;
    custom.path = QStringLiteral("Vendor-Thing/Operational");
    custom.enabled = false;
    custom.isolation = EventLogChannelConfig::IsolationCustom;
    custom.type = EventLogChannelConfig::TypeOperational;
    EventLogChannelConfig odd;
    odd.path = QStringLiteral("Odd");
    // An isolation value that is not a named constant survives the round trip as the plain number
    // 7.
    odd.isolation = 7; // not a known isolation: kept as a number
    QVERIFY(store.writeChannels({application, custom, odd}));

    QVERIFY(store.readChannels(&channels));
    QCOMPARE(channels.size(), 3);
    QCOMPARE(channels[0].path, QStringLiteral("Application"));
    QVERIFY(channels[0].classic && channels[0].enabled);
    QCOMPARE(channels[1].isolation, quint32(EventLogChannelConfig::IsolationCustom));
    QCOMPARE(channels[1].type, quint32(EventLogChannelConfig::TypeOperational));
    QVERIFY(!channels[1].enabled);
    QCOMPARE(channels[2].isolation, 7u);

    EventLogChannelConfig found;
    // The lookup ignores case: the lower-case path finds "Vendor-Thing/Operational", and the
    // result carries the stored spelling.
    QVERIFY(store.findChannel(QStringLiteral("vendor-thing/operational"), &found));
    QCOMPARE(found.path, custom.path);
    QVERIFY(!store.findChannel(QStringLiteral("Nope"), &found));
    // "/" never makes a sub-folder
    QVERIFY(store.recordFilePath(custom.path).endsWith(QStringLiteral("/Vendor-Thing%2FOperational.log")));
}

// Of the seven entries only "A" and "E" survive. The others are dropped one by one without failing
// the read: no path, an unknown isolation name, a negative type, a string for `enabled`, and "a",
// which repeats "A" when case is ignored.
void EventLogStoreTest::malformedChannelEntriesAreLeftOut()
{
    QTemporaryDir dir;
    const EventLogStore store(dir.path());
    appendText(store.channelsFilePath(), R"({"channels": [
        {"path": "A"},
        {"enabled": true},
        {"path": "B", "isolation": "Nowhere"},
        {"path": "C", "type": -1},
        {"path": "D", "enabled": "yes"},
        {"path": "a"},
        {"path": "E", "isolation": "system", "type": "debug"}]})");
    QList<EventLogChannelConfig> channels;
    QVERIFY(store.readChannels(&channels));
    QCOMPARE(channels.size(), 2);
    QCOMPARE(channels[0].path, QStringLiteral("A"));
    // "A" sets neither isolation nor type, so it gets the Application isolation and the Admin type
    // by default.
    QCOMPARE(channels[0].isolation, quint32(EventLogChannelConfig::IsolationApplication));
    QCOMPARE(channels[0].type, quint32(EventLogChannelConfig::TypeAdmin));
    // "E" shows that isolation and type names are accepted in lower case.
    QCOMPARE(channels[1].isolation, quint32(EventLogChannelConfig::IsolationSystem));
    QCOMPARE(channels[1].type, quint32(EventLogChannelConfig::TypeDebug));

    // The file is removed first because `appendText` appends. Otherwise the broken text would land
    // after the earlier JSON.
    QFile::remove(store.channelsFilePath());
    appendText(store.channelsFilePath(), "{\"channels\": [");
    QString error;
    // JSON that does not parse fails the whole read and fills the error text, unlike a bad single
    // entry.
    QVERIFY(!store.readChannels(&channels, &error));
    QVERIFY(!error.isEmpty());
}

// `AGENT_EVENTLOG_ROOT` overrides the root. Without it the root is "eventlog" beside the
// executable. The variable is removed before the second check so that check sees the default.
void EventLogStoreTest::rootFromEnvironment()
{
    qputenv("AGENT_EVENTLOG_ROOT", "/some/where");
    QCOMPARE(EventLogStore().root(), QStringLiteral("/some/where"));
    qunsetenv("AGENT_EVENTLOG_ROOT");
    QCOMPARE(EventLogStore().root(), QCoreApplication::applicationDirPath() + QStringLiteral("/eventlog"));
}

void EventLogStoreTest::readerSeesOnlyAppendedCompleteLines()
{
    QTemporaryDir dir;
    const EventLogStore store(dir.path());
    const QString channel = QStringLiteral("System");
    const QString file = store.recordFilePath(channel);
    QVERIFY(store.appendRecord(channel, record(QStringLiteral("Old"), 1, 4)));
    QVERIFY(store.appendRecord(channel, record(QStringLiteral("Old"), 2, 4)));

    EventLogReader reader(file, channel);
    // `seekToEnd` skips the two records already in the file, so the reader reports no new data and
    // returns nothing.
    reader.seekToEnd();
    QVERIFY(!reader.hasNewData());
    QList<EventLogRecord> records;
    QCOMPARE(reader.readNext(10, &records), 0);

    EventLogRecord timed = record(QStringLiteral("Service Control Manager"), 7036, 3);
    timed.data = QStringLiteral("text \"quoted\"");
    timed.timeCreated = QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC);
    QVERIFY(store.appendRecord(channel, timed));
    // The line is left without its end, so the reader sees new data but returns only the one
    // complete record before it.
    appendText(file, "{\"Provider\": \"Half\", \"EventID\"");
    QVERIFY(reader.hasNewData());
    QCOMPARE(reader.readNext(10, &records), 1);
    QCOMPARE(records[0].provider, timed.provider);
    QCOMPARE(records[0].eventId, quint16(7036));
    QCOMPARE(records[0].level, quint8(3));
    QCOMPARE(records[0].data, timed.data);
    QCOMPARE(records[0].timeCreated, timed.timeCreated);
    QCOMPARE(records[0].channel, channel);
    // The record ID counts the two skipped records as well. Old 1 and Old 2 are 1 and 2, so this
    // record is 3.
    QCOMPARE(records[0].recordId, quint64(3));

    // the half-written line counts once its end arrives
    appendText(file, ": 9}\n\n{\"EventID\": 10}\n{\"EventID\": 11}\n");
    records.clear();
    // The limit of 2 caps the batch: "Half" (4) and EventID 10 are returned, and EventID 11 waits
    // for the next call.
    QCOMPARE(reader.readNext(2, &records), 2);
    QCOMPARE(records[0].provider, QStringLiteral("Half"));
    QCOMPARE(records[0].level, quint8(4)); // the default level
    QCOMPARE(records[1].eventId, quint16(10));
    // Numbering trace: Old=1, Old=2, timed=3, Half=4; the blank line takes no number; EventID
    // 10=5, EventID 11=6.
    QCOMPARE(records[1].recordId, quint64(5)); // blank lines are not records
    // This line carries no time, yet the record still comes back with a valid `timeCreated`.
    QVERIFY(records[1].timeCreated.isValid());
    records.clear();
    QCOMPARE(reader.readNext(2, &records), 1);
    QCOMPARE(records[0].eventId, quint16(11));
}

void EventLogStoreTest::readerDropsMalformedAndOversizedLines()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("x.log"));
    EventLogReader reader(file, QStringLiteral("X"));
    // The file does not exist yet. Everything appended after this point must still be read from
    // the file's start.
    reader.seekToEnd(); // no file yet
    // The line is made 10 bytes longer than `kMaxRecordLine` so that it is certainly over the
    // limit.
    const QByteArray huge = "{\"Data\": \"" + QByteArray(EventLogStore::kMaxRecordLine + 10, 'a') + "\"}\n";
    // The lines dropped are: text that is not JSON, an EventID of 70000 (beyond `quint16`), a
    // Level given as text, an array instead of an object, and the oversized line.
    appendText(file, "not json\n{\"EventID\": 70000}\n{\"Level\": \"high\"}\n[1]\n" + huge
                         + "{\"EventID\": 5}\n");
    QList<EventLogRecord> records;
    QCOMPARE(reader.readNext(10, &records), 1);
    QCOMPARE(records[0].eventId, quint16(5));
    // Dropped lines still take numbers. Five lines come before it, so EventID 5 gets ID 6.
    QCOMPARE(records[0].recordId, quint64(6));
}

void EventLogStoreTest::readerStartsOverOnClearedFile()
{
    QTemporaryDir dir;
    const EventLogStore store(dir.path());
    const QString channel = QStringLiteral("Application");
    for (int i = 0; i < 3; ++i)
        QVERIFY(store.appendRecord(channel, record(QStringLiteral("P"), quint16(i), 4)));
    EventLogReader reader(store.recordFilePath(channel), channel);
    reader.seekToEnd();
    // The file is emptied after the reader has moved to the end of three records.
    QVERIFY(QFile::resize(store.recordFilePath(channel), 0));
    QVERIFY(store.appendRecord(channel, record(QStringLiteral("After"), 42, 4)));
    QList<EventLogRecord> records;
    QCOMPARE(reader.readNext(10, &records), 1);
    QCOMPARE(records[0].eventId, quint16(42));
    // The record written after the clearing is read, and with ID 1, so numbering starts over with
    // the file.
    QCOMPARE(records[0].recordId, quint64(1));
}

// Each row gives a filter, whether it should parse, and whether it matches the sample.
// `filterParsing` also gives the sample record ID 3.
void EventLogStoreTest::filterParsing_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("matchesSample"); // Provider "Disk", EventID 7, Level 2

    QTest::newRow("all") << "*" << true << true;
    QTest::newRow("id") << "*[System[(EventID=7)]]" << true << true;
    QTest::newRow("other id") << "*[System[(EventID=8)]]" << true << false;
    QTest::newRow("level") << "*[System[(Level=2)]]" << true << true;
    QTest::newRow("provider") << "*[System[Provider[@Name='Disk']]]" << true << true;
    QTest::newRow("provider double quotes") << "*[System[Provider[@Name=\"Disk\"]]]" << true << true;
    // Provider names are compared with case: "disk" does not match "Disk".
    QTest::newRow("provider other case") << "*[System[Provider[@Name='disk']]]" << true << false;
    QTest::newRow("combined")
        << "*[System[Provider[@Name='Disk'] and(EventID=7) and(Level=2)]]" << true << true;
    QTest::newRow("combined, one fails")
        << "*[System[Provider[@Name='Disk'] and(EventID=7) and(Level=3)]]" << true << false;
    // Level 2 satisfies `Level<=2` even though `Level=1` fails, and EventID 7 satisfies `!=8`. So
    // `or`, `<=` and `!=` all work and the filter matches.
    QTest::newRow("or and comparisons") << "*[System[(Level=1 or Level<=2) and EventID!=8]]" << true << true;
    // The filter parses, but the sample's record ID 3 is not above 100.
    QTest::newRow("record id") << "*[System[EventRecordID>100]]" << true << false;
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("missing bracket") << "*[System[(EventID=7)]" << false << false;
    QTest::newRow("empty id") << "*[System[(EventID=)]]" << false << false;
    QTest::newRow("text id") << "*[System[(EventID=abc)]]" << false << false;
    // `Task` is not a known term, so the whole filter is rejected rather than ignored.
    QTest::newRow("unknown term") << "*[System[Task=1]]" << false << false;
    QTest::newRow("empty condition") << "*[System[]]" << false << false;
    QTest::newRow("unterminated name") << "*[System[Provider[@Name='Disk]]]" << false << false;
    QTest::newRow("trailing text") << "*[System[(EventID=7)]] x" << false << false;
    // A number too large for its field makes the filter invalid instead of wrapping around.
    QTest::newRow("huge number") << "*[System[(EventID=99999999999999999999999)]]" << false << false;
}

void EventLogStoreTest::filterParsing()
{
    QFETCH(QString, filter);
    QFETCH(bool, valid);
    QFETCH(bool, matchesSample);
    QSharedPointer<const EventLogQuery::Node> condition;
    // `matches` is only checked for filters that parse, since only those produce a condition.
    QCOMPARE(EventLogQuery::parseFilter(filter, &condition), valid);
    if (valid) {
        EventLogRecord sample = record(QStringLiteral("Disk"), 7, 2);
        sample.recordId = 3;
        QCOMPARE(EventLogQuery::matches(condition, sample), matchesSample);
    }
}

// The channel list comes from the Select elements, in document order.
void EventLogStoreTest::structuredQueries_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("channels");

    QTest::newRow("one select")
        << R"(<QueryList><Query Id="0" Path="System"><Select Path="System">*[System[(EventID=7)]]</Select></Query></QueryList>)"
        << true << QStringList{"System"};
    // A Select without a Path of its own takes the Path of its Query.
    QTest::newRow("select takes the query's path")
        << R"(<QueryList><Query Id="0" Path="Setup"><Select>*</Select></Query></QueryList>)" << true
        << QStringList{"Setup"};
    QTest::newRow("two channels")
        << R"(<QueryList><Query Id="0"><Select Path="A">*</Select><Select Path="B">*[System[(Level=2)]]</Select></Query></QueryList>)"
        << true << QStringList{"A", "B"};
    // `&lt;` becomes `<` when the XML is read, so the filter inside is `Level<3`.
    QTest::newRow("escaped comparison")
        << R"(<QueryList><Query Id="0" Path="A"><Select Path="A">*[System[(Level&lt;3)]]</Select></Query></QueryList>)"
        << true << QStringList{"A"};
    // The filter text inside the Select does not parse, and that makes the whole query invalid.
    QTest::newRow("empty condition from an unknown rule")
        << R"(<QueryList><Query Id="0" Path="A"><Select Path="A">*[System[</Select></Query></QueryList>)"
        << false << QStringList();
    // A Suppress element makes the query invalid.
    QTest::newRow("suppress") << R"(<QueryList><Query Id="0" Path="A"><Suppress Path="A">*</Suppress></Query></QueryList>)"
                              << false << QStringList();
    QTest::newRow("truncated") << R"(<QueryList><Query Id="0" Path="A"><Select Path="A">*</Select>)" << false
                               << QStringList();
    QTest::newRow("no query") << "<QueryList></QueryList>" << false << QStringList();
    // Any element after the end of QueryList makes the text invalid.
    QTest::newRow("select beside the list")
        << R"(<QueryList><Query Path="A"><Select>*</Select></Query></QueryList><Select Path="B">*</Select>)"
        << false << QStringList();
}

void EventLogStoreTest::structuredQueries()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QStringList, channels);
    EventLogQuery query;
    // None of the expected lists contains "Ignored", so for these query lists the third argument
    // never becomes a channel.
    QCOMPARE(EventLogQuery::parse(text, false, QStringLiteral("Ignored"), &query), valid);
    if (valid)
        QCOMPARE(query.channelPaths(), channels);
}

// The macro creates a `QCoreApplication`, which `applicationDirPath` in `rootFromEnvironment`
// relies on.
QTEST_GUILESS_MAIN(EventLogStoreTest)
#include "eventlogstoretest.moc"
