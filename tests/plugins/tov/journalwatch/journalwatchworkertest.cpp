// The event-log monitor's worker (rule checks, condition texts, the choice
// of back-end, one ON event per captured record) and the plug-in library as
// the host loads and drives it.

#include "eventlogapi.h"
#include "eventlogtracker.h"
#include "eventlogwmi.h"
#include "eventlogwmiclient.h"
#include "journalwatchworker.h"
#include "monitorplugininterface.h"
#include "pluginfactoryinterface.h"
#include "testfixtures.h"
#include "tovmetatypes.h"

#include <QPluginLoader>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

using namespace TOV;
using namespace TestFixtures;
using TovProtoMessage::MsgMonitor;
using TovProtoMessage::MsgMonitorEvent;

namespace {

// The monitor id is fixed. A negative interval leaves the rule's interval unset, a null rule
// leaves out the event rule, and withMonitorRule false leaves out the whole monitor rule.
MsgMonitor eventMonitor(const Rule *rule, int interval = -1, bool withMonitorRule = true)
{
    MsgMonitor monitor;
    monitor.set_monitorid("{monitor-1}");
    monitor.set_plugintype(TovProtoMessage::EventLog_Monitor);
    if (withMonitorRule) {
        TovProtoMessage::MsgMonitorRule *monitorRule = monitor.mutable_msgmonitorrule();
        monitorRule->set_runningtype(TovProtoMessage::RUN_MONITOR);
        if (interval >= 0)
            monitorRule->set_interval(quint32(interval));
        if (rule)
            *monitorRule->mutable_msgeventmonitorrule() = *rule;
    }
    return monitor;
}

// Extracts the condition text that an emitted event carries, so tests can compare it as a QString.
QString monitorText(const MsgMonitorEvent &event)
{
    return QString::fromStdString(event.monitordata().msgeventmonitordata().monitordata());
}

} // namespace

// Takes (and owns) the events of a plug-in.
class EventSink : public QObject
{
    Q_OBJECT
public:
    // Each pointer the plug-in emits is owned here and freed when the sink is destroyed.
    std::vector<std::unique_ptr<MsgMonitorEvent>> events;

public slots:
    void takeEvent(TovProtoMessage::MsgMonitorEvent *event) { events.emplace_back(event); }
};

class JournalWatchWorkerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void initCodes_data();
    void initCodes();
    void conditionText_data();
    void conditionText();
    void backEndByVersion_data();
    void backEndByVersion();
    void oneOnEventPerCapturedRecord();
    void loadedPluginReportsRecords_data();
    void loadedPluginReportsRecords();
    void eventLogLinesGoToTheModulesLog();

private:
    QScopedPointer<QTemporaryDir> m_dir;
};

// The metatypes must be registered so MsgMonitor can be a data column and MsgMonitorEvent pointers
// can pass through signals and QSignalSpy.
void JournalWatchWorkerTest::initTestCase()
{
    registerMetaTypes();
    ErrorLines::instance();
}

void JournalWatchWorkerTest::init()
{
    m_dir.reset(new QTemporaryDir);
    qputenv("AGENT_EVENTLOG_ROOT", m_dir->path().toLocal8Bit());
    // The default version selects the channel back-end (see backEndByVersion). Some tests override
    // it before creating a worker.
    qputenv("AGENT_WINDOWS_VERSION", "0xc0");
    QVERIFY(Platform::EventLogStore().writeChannels({channel("Application", true), channel("System", true)}));
}

void JournalWatchWorkerTest::initCodes_data()
{
    QTest::addColumn<MsgMonitor>("monitor");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("interval");
    QTest::addColumn<QString>("error"); // the one error line, empty for none

    const Rule levelOnly = makeRule(-1, {}, 50);
    // The rule's interval is taken as given, even 0; without one the worker uses 1000.
    QTest::newRow("valid, rule interval") << eventMonitor(&levelOnly, 250) << 0 << 250 << "";
    QTest::newRow("valid, interval 0") << eventMonitor(&levelOnly, 0) << 0 << 0 << "";
    QTest::newRow("valid, default interval") << eventMonitor(&levelOnly) << 0 << 1000 << "";
    const Rule emptyId = makeRule(0, "");
    // A combined rule with an empty but present id is valid (code 0), while an empty Rule is not.
    QTest::newRow("present but empty id") << eventMonitor(&emptyId) << 0 << 1000 << "";
    const QString noRule = QStringLiteral("Monitor rule could not found.");
    const QString noEventRule = QStringLiteral("Event log monitor rule could not found.");
    const QString invalid = QStringLiteral("Invalid event log monitor rule.");
    // The codes are 11 for a missing monitor rule, 12 for a missing event rule and 10 for an
    // invalid rule, and each logs exactly one error line.
    QTest::newRow("no monitor rule") << eventMonitor(nullptr, -1, false) << 11 << 1000 << noRule;
    QTest::newRow("no event rule") << eventMonitor(nullptr) << 12 << 1000 << noEventRule;
    const Rule nothing;
    QTest::newRow("empty rule") << eventMonitor(&nothing) << 10 << 1000 << invalid;
    const Rule sourceInWrongField = makeRule(Rule::EVENT_SOURCE, {}, -1, "Disk");
    // A source rule needs its text in eventId, a level rule needs a level, and an id rule needs an
    // id.
    QTest::newRow("source rule without eventId") << eventMonitor(&sourceInWrongField) << 10 << 1000 << invalid;
    const Rule levelRuleWithoutLevel = makeRule(Rule::EVENT_LEVEL, "1");
    QTest::newRow("level rule without level") << eventMonitor(&levelRuleWithoutLevel) << 10 << 1000 << invalid;
    const Rule idRuleWithoutId = makeRule(Rule::EVENT_ID, {}, 40);
    QTest::newRow("id rule without id") << eventMonitor(&idRuleWithoutId) << 10 << 1000 << invalid;
    // the rule's interval is taken before the rule is checked
    QTest::newRow("invalid rule, rule interval") << eventMonitor(&nothing, 300) << 10 << 300 << invalid;
}

void JournalWatchWorkerTest::initCodes()
{
    QFETCH(MsgMonitor, monitor);
    QFETCH(int, code);
    QFETCH(int, interval);
    QFETCH(QString, error);
    // 0x20 selects no back-end, so init opens no channels and its result depends on the rule
    // alone.
    qputenv("AGENT_WINDOWS_VERSION", "0x20"); // no back-end: the rule alone decides
    ErrorLines::instance().take();
    JournalWatchWorker worker;
    worker.setMonitor(&monitor);
    QCOMPARE(int(worker.init()), code);
    QCOMPARE(worker.interval(), quint32(interval));
    const QStringList errors = ErrorLines::instance().take();
    QCOMPARE(errors.size(), error.isEmpty() ? 0 : 1);
    if (!error.isEmpty())
        QVERIFY2(errors.first().endsWith(QLatin1Char(' ') + error + QLatin1Char(' ')), qPrintable(errors.first()));
    if (code == 0) {
        QVERIFY(worker.monitor()->msgmonitorrule().msgeventmonitorrule().has_ruletype());
        QVERIFY(worker.journal());
        // A valid rule still creates the journal, but with no back-end its tracker is null.
        QVERIFY(!worker.journal()->tracker());
    }
}

void JournalWatchWorkerTest::conditionText_data()
{
    QTest::addColumn<Rule>("rule");
    QTest::addColumn<QString>("part");

    // Level names: 50 is Warning and 30 is Critical Error; the next row shows 0 also falls back to
    // Critical Error.
    QTest::newRow("no type, warning only") << makeRule(-1, {}, 50) << "Event Level = Warning";
    QTest::newRow("critical") << makeRule(Rule::EVENT_LEVEL, {}, 30) << "Event Level = Critical Error";
    QTest::newRow("unknown level") << makeRule(Rule::EVENT_LEVEL, {}, 0) << "Event Level = Critical Error";
    QTest::newRow("verbose") << makeRule(Rule::EVENT_LEVEL, {}, 100) << "Event Level = Verbose";
    QTest::newRow("id") << makeRule(Rule::EVENT_ID, "4624") << "Event ID = 4624";
    // For a source rule the source text comes from eventId, and the eventSource "Other" is
    // ignored.
    QTest::newRow("source from eventId") << makeRule(Rule::EVENT_SOURCE, "Disk", -1, "Other") << "Event Source = Disk";
    // The parts go in the order level, id, source, joined by ", "; level 40 reads as Error.
    QTest::newRow("combined, all three") << makeRule(0, "7", 40, "Disk")
                                         << "Event Level = Error, Event ID = 7, Event Source = Disk";
    // Empty id and source texts are skipped, and level 80 reads as Information.
    QTest::newRow("combined, level with empty texts") << makeRule(0, "", 80, "") << "Event Level = Information";
    QTest::newRow("combined, id and source") << makeRule(0, "7", -1, "Disk") << "Event ID = 7, Event Source = Disk";
    // With nothing to show, the part is empty and the text reads "Condition:  is occurred..." with
    // two spaces.
    QTest::newRow("combined, empty id only") << makeRule(0, "") << "";
    QTest::newRow("UTF-8 source") << makeRule(0, {}, -1, "Dienst\xc3\xbc") << "Event Source = Dienstü";
}

void JournalWatchWorkerTest::conditionText()
{
    QFETCH(Rule, rule);
    QFETCH(QString, part);
    QCOMPARE(JournalWatchWorker::conditionText(rule),
             QStringLiteral("Condition: ") + part + QStringLiteral(" is occurred - Event is occurred."));
}

void JournalWatchWorkerTest::backEndByVersion_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QString>("backEnd");
    // The channels back-end is chosen for 0x80 to 0xc0, instrumentation for 0x30 and 0x40, and
    // none outside these.
    QTest::newRow("XP") << QByteArray("0x30") << "instrumentation";
    QTest::newRow("2003") << QByteArray("0x40") << "instrumentation";
    for (const char *version : {"0x80", "0x90", "0xa0", "0xb0", "0xc0"})
        QTest::newRow(version) << QByteArray(version) << "channels";
    QTest::newRow("2000") << QByteArray("0x20") << "none";
    QTest::newRow("later than 10") << QByteArray("0xd0") << "none";
}

void JournalWatchWorkerTest::backEndByVersion()
{
    QFETCH(QByteArray, version);
    QFETCH(QString, backEnd);
    qputenv("AGENT_WINDOWS_VERSION", version);
    const Rule rule = makeRule(Rule::EVENT_LEVEL, {}, 40);
    MsgMonitor monitor = eventMonitor(&rule);
    {
        JournalWatchWorker worker;
        worker.setMonitor(&monitor);
        QCOMPARE(int(worker.init()), 0);
        AbstractEventLogTracker *tracker = worker.journal()->tracker().data();
        // The dynamic casts tell which back-end init created, or null for none.
        QCOMPARE(dynamic_cast<EventLogWmiClient *>(tracker) != nullptr, backEnd == "instrumentation");
        QCOMPARE(dynamic_cast<EventLogTracker *>(tracker) != nullptr, backEnd == "channels");
        if (backEnd == "none") {
            QSignalSpy spy(&worker, &MonitorWorker::signalEvent);
            QVERIFY(Platform::EventLogStore().appendRecord("System", record("Disk", 1, 2)));
            // The wait spans more than the default 1000 interval before a manual tick, and without
            // a back-end no event may follow.
            QTest::qWait(1200);
            worker.slotTimeOut();
            QCOMPARE(spy.count(), 0);
        }
    }
    // Leaving the scope destroys the worker, which must release every channel handle and cancel
    // every query.
    QCOMPARE(Platform::EventLog::openHandleCount(), 0);
    QCOMPARE(Platform::Wmi::runningQueryCount(), 0);
}

void JournalWatchWorkerTest::oneOnEventPerCapturedRecord()
{
    const Rule rule = makeRule(0, {}, 40, "Disk");
    MsgMonitor monitor = eventMonitor(&rule);
    JournalWatchWorker worker;
    worker.setMonitor(&monitor);
    QCOMPARE(int(worker.init()), 0);
    // Both classic channels are subscribed before records are appended, so none of them is missed.
    QTRY_COMPARE(Platform::EventLog::openHandleCount(), 2);

    const Platform::EventLogStore store;
    for (quint16 id : {1, 2, 3})
        QVERIFY(store.appendRecord("System", record("Disk", id, 2)));
    // This record fails the source filter and must never be reported.
    QVERIFY(store.appendRecord("System", record("Other", 4, 2)));
    auto *tracker = dynamic_cast<EventLogTracker *>(worker.journal()->tracker().data());
    QVERIFY(tracker);

    // All three are queued before the first tick; each tick reports one.
    QTRY_COMPARE(tracker->queuedEventCount(), 3);
    QSignalSpy spy(&worker, &MonitorWorker::signalEvent);
    for (int tick = 0; tick < 4; ++tick) {
        worker.slotTimeOut();
        // Each tick reports one queued record, so the counts after ticks 0 to 3 are 1, 2, 3, 3.
        QCOMPARE(spy.count(), qMin(tick + 1, 3));
    }
    const QString expected =
        QStringLiteral("Condition: Event Level = Error, Event Source = Disk is occurred - Event is occurred.");
    for (const QList<QVariant> &arguments : qAsConst(spy)) {
        // The receiver owns each emitted event, so each one is freed here after it is checked.
        std::unique_ptr<MsgMonitorEvent> event(arguments.first().value<MsgMonitorEvent *>());
        QCOMPARE(event->status(), TovProtoMessage::STATUS_ON);
        QCOMPARE(event->plugintype(), TovProtoMessage::EventLog_Monitor);
        QCOMPARE(event->monitorid(), std::string("{monitor-1}"));
        QCOMPARE(monitorText(*event), expected);
        QVERIFY(event->has_eventtime());
    }
    // Every event carries STATUS_ON, but the worker's own status reads STATUS_OFF after reporting.
    QCOMPARE(worker.status(), TovProtoMessage::STATUS_OFF);
}

void JournalWatchWorkerTest::loadedPluginReportsRecords_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::newRow("channels (10)") << QByteArray("0xc0");
    QTest::newRow("instrumentation (XP)") << QByteArray("0x30");
}

void JournalWatchWorkerTest::loadedPluginReportsRecords()
{
    QFETCH(QByteArray, version);
    qputenv("AGENT_WINDOWS_VERSION", version);

    // AGENT_BIN_DIR is a compile-time path to the built plug-in.
    QPluginLoader loader(QStringLiteral(AGENT_BIN_DIR "/plugindlls/journalwatch.so"));
    auto *factory = qobject_cast<PluginFactoryInterface *>(loader.instance());
    QVERIFY2(factory, qPrintable(loader.errorString()));
    QCOMPARE(factory->name(), QStringLiteral("JournalWatch"));
    QCOMPARE(factory->version(), QStringLiteral("1.0.0"));
    QCOMPARE(factory->type(), int(TovProtoMessage::EventLog_Monitor));

    PluginInterface *created = factory->createPlugin();
    auto *plugin = dynamic_cast<MonitorPluginInterface *>(created);
    QVERIFY(plugin);
    const Rule rule = makeRule(Rule::EVENT_SOURCE, "Service Control Manager");
    MsgMonitor monitor = eventMonitor(&rule, 50);
    plugin->setMonitorId(QString::fromStdString(monitor.monitorid()));
    // The plug-in is driven as a host would: id, worker connection, monitor, init, signal
    // connection, then start.
    plugin->connectWorker();
    plugin->setMonitor(&monitor);
    QCOMPARE(int(plugin->init()), 0);
    EventSink sink;
    // A string-based connect needs the exact normalised signature; connect returns false if it
    // does not match.
    QVERIFY(connect(plugin, SIGNAL(signalEvent(TovProtoMessage::MsgMonitorEvent*)), &sink,
                    SLOT(takeEvent(TovProtoMessage::MsgMonitorEvent*))));
    plugin->start();

    const Platform::EventLogStore store;
    // The back-end subscribes in init; the channel consumers do it on their
    // threads right after.
    QTRY_COMPARE(Platform::EventLog::openHandleCount(), version == "0xc0" ? 2 : 0);
    QVERIFY(store.appendRecord("System", record("Service Control Manager", 7036, 4)));
    QVERIFY(store.appendRecord("Application", record("Service Control Manager", 7040, 4)));
    // Two matching records in two channels must each give one event, and the "Other" record none.
    QVERIFY(store.appendRecord("Application", record("Other", 1, 4)));
    QTRY_COMPARE_WITH_TIMEOUT(int(sink.events.size()), 2, 8000);
    for (const auto &event : sink.events) {
        QCOMPARE(event->status(), TovProtoMessage::STATUS_ON);
        QCOMPARE(event->plugintype(), TovProtoMessage::EventLog_Monitor);
        QCOMPARE(monitorText(*event),
                 QStringLiteral("Condition: Event Source = Service Control Manager is occurred - Event is occurred."));
    }
    // The pause checks that no third event arrives late.
    QTest::qWait(300);
    QCOMPARE(int(sink.events.size()), 2);

    // Stopping and releasing the plug-in must close every handle and query, checked without
    // waiting.
    QVERIFY(plugin->stop());
    factory->releasePlugin(created);
    QCOMPARE(Platform::EventLog::openHandleCount(), 0);
    QCOMPARE(Platform::Wmi::runningQueryCount(), 0);
}

// What the event-log layer reports while the loaded module reads it (a
// record line it cannot read) goes to the module's own log file, not to
// standard error.
void JournalWatchWorkerTest::eventLogLinesGoToTheModulesLog()
{
    QPluginLoader loader(QStringLiteral(AGENT_BIN_DIR "/plugindlls/journalwatch.so"));
    auto *factory = qobject_cast<PluginFactoryInterface *>(loader.instance());
    QVERIFY2(factory, qPrintable(loader.errorString()));
    PluginInterface *created = factory->createPlugin();
    auto *plugin = dynamic_cast<MonitorPluginInterface *>(created);
    QVERIFY(plugin);
    const Rule rule = makeRule(Rule::EVENT_SOURCE, "Service Control Manager");
    MsgMonitor monitor = eventMonitor(&rule, 50);
    plugin->setMonitorId(QString::fromStdString(monitor.monitorid()));
    plugin->connectWorker();
    plugin->setMonitor(&monitor);
    QCOMPARE(int(plugin->init()), 0);
    EventSink sink;
    QVERIFY(connect(plugin, SIGNAL(signalEvent(TovProtoMessage::MsgMonitorEvent*)), &sink,
                    SLOT(takeEvent(TovProtoMessage::MsgMonitorEvent*))));
    plugin->start();

    const Platform::EventLogStore store;
    QTRY_COMPARE(Platform::EventLog::openHandleCount(), 2);
    // The System channel's record file is appended to directly, so the layer reads a line it
    // cannot parse.
    const QString file = store.recordFilePath(QStringLiteral("System"));
    {
        QFile records(file);
        QVERIFY(records.open(QIODevice::Append));
        QVERIFY(records.write("not a record\n") > 0);
    }
    // The record after it is reported once the line before it was read.
    QVERIFY(store.appendRecord("System", record("Service Control Manager", 7036, 4)));
    // The valid record is reported only after the malformed line before it has been read and
    // dropped.
    QTRY_COMPARE_WITH_TIMEOUT(int(sink.events.size()), 1, 8000);
    QVERIFY(plugin->stop());
    factory->releasePlugin(created);

    // The module's log lies under tovlogs beside the test binary, not in the per-test directory.
    QFile log(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tovlogs/JournalWatch.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    const QList<QByteArray> lines = text.split('\n');
    const auto dropped = std::count_if(lines.cbegin(), lines.cend(), [&file](const QByteArray &line) {
        return line.startsWith("[WARN]") && line.contains("Event log: malformed record line 1 dropped in")
            && line.contains(QFile::encodeName(file));
    });
    // On failure, the last 2000 bytes of the log are printed to show what was written.
    QVERIFY2(dropped == 1, text.right(2000).constData());
}

QTEST_GUILESS_MAIN(JournalWatchWorkerTest)
#include "journalwatchworkertest.moc"
