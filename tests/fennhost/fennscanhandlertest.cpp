// The patch scan handler with the stand-in inventory collector: the missing
// then installed chain, refusals of a kind already running, the instance
// that replied being the one released, a kind that never replies given up
// at the next nightly timeout, and the daily delay.

#include "fenn_msgtypes.pb.h"
#include "fennlogtail.h"
#include "fennmanager.h"
#include "fennmetatypes.h"
#include "patchscanhandler.h"
#include "pluginfactory.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace FENN;
using namespace FENNProtoMessage;

namespace {

// Writes the inventory plug-in's script beside the test program, where FakePlugin::start reads it
// at the start of each run; truncating replaces any earlier script, and a failed open makes
// QVERIFY end the case.
void writeScript(const QByteArray &json)
{
    QFile f(QDir(QCoreApplication::applicationDirPath()).filePath("fakepatch-201.json"));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(json);
}

// Collects the scan type of each reply the handler forwards, with 0 for a reply that has no scan
// part; the lambda deletes each reply once it has read it.
struct Scans : QObject
{
    explicit Scans(PatchScanHandler *handler)
    {
        connect(handler, &PatchScanHandler::signalHandlerSyncServiceMessageReady, this, [this](MsgFENNReply *r) {
            types << (r->has_scanreply() ? int(r->scanreply().scantype()) : 0);
            delete r;
        });
    }
    QList<int> types;
};

} // namespace

class ScanHandlerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs before every case; with the script gone, the plug-in falls back to one completed result
    // of the requested scan type.
    void init() { QFile::remove(QDir(QCoreApplication::applicationDirPath()).filePath("fakepatch-201.json")); }

    void missingThenInstalled();
    void runningKindRefused();
    void replyWithoutScanPart();
    void missingReplyWhileInstalledRuns();
    void silentKindGivenUpNextNight();
    void noInventoryPlugin();
    void dailyDelay_data();
    void dailyDelay();
};

void ScanHandlerTest::initTestCase()
{
    registerMetaTypes();
    FennManager logOwner(QString(), "token-for-the-log", "sub");
}

void ScanHandlerTest::missingThenInstalled()
{
    PluginFactory factory(FENN_TEST_PLUGIN_DIR);
    PatchScanHandler handler(&factory);
    Scans scans(&handler);
    // The missing scan is expected to chain into the installed scan: replies of type 1 and then
    // type 2 arrive, after which neither kind is running.
    handler.startMissingOSPatchScan();
    QVERIFY(handler.missingScanRunning());
    QTRY_COMPARE_WITH_TIMEOUT(scans.types, QList<int>({1, 2}), 5000);
    QVERIFY(!handler.missingScanRunning());
    QVERIFY(!handler.installedScanRunning());
    // Release can come after the last reply, so the count is polled rather than read once.
    QTRY_COMPARE(factory.registeredCount(), 0);
}

void ScanHandlerTest::runningKindRefused()
{
    // A silent script keeps the first run from replying, so the second start finds the kind still
    // running and makes no second instance, which leaves the count at 1.
    writeScript(R"({"silent": true})");
    PluginFactory factory(FENN_TEST_PLUGIN_DIR);
    PatchScanHandler handler(&factory);
    Scans scans(&handler);
    FennLogTail log;
    handler.startMissingOSPatchScan();
    handler.startMissingOSPatchScan();
    QVERIFY(log.contains("Previous MissingOSPatchScan is running.."));
    QCOMPARE(factory.registeredCount(), 1);
}

void ScanHandlerTest::replyWithoutScanPart()
{
    // A completed reply without a scan part reaches the signal as type 0, but it leaves the
    // installed scan marked as running.
    writeScript(R"({"replies": [{"noScanReply": true, "completed": true}]})");
    PluginFactory factory(FENN_TEST_PLUGIN_DIR);
    PatchScanHandler handler(&factory);
    Scans scans(&handler);
    handler.startInstalledOSPatchScan();
    QTRY_COMPARE_WITH_TIMEOUT(scans.types, QList<int>({0}), 5000);
    QVERIFY(handler.installedScanRunning()); // only a scan result clears it
}

void ScanHandlerTest::missingReplyWhileInstalledRuns()
{
    // The installed scan answers only after the missing scan has started;
    // the missing scan's reply must not stop the installed scan's instance.
    writeScript(R"({"silent": true})");
    PluginFactory factory(FENN_TEST_PLUGIN_DIR);
    PatchScanHandler handler(&factory);
    Scans scans(&handler);
    FennLogTail log;
    handler.startInstalledOSPatchScan();
    // The script is read at each start, so rewriting it between the two starts gives the silent
    // installed instance and the replying missing instance different scripts.
    writeScript(R"({"replies": [{"scanType": 1, "completed": true}]})");
    handler.startMissingOSPatchScan();
    QTRY_COMPARE_WITH_TIMEOUT(scans.types, QList<int>({1}), 5000);
    // Because the installed scan still runs, the missing scan's result does not start another one,
    // and that refusal is logged.
    QVERIFY(log.contains("Previous InstalledOSPatchScan is running.."));
    QVERIFY(!handler.missingScanRunning());
    QVERIFY(handler.installedScanRunning());
    QTRY_COMPARE(factory.registeredCount(), 1); // the silent installed scan's instance remains
}

void ScanHandlerTest::silentKindGivenUpNextNight()
{
    writeScript(R"({"silent": true})");
    PluginFactory factory(FENN_TEST_PLUGIN_DIR);
    PatchScanHandler handler(&factory);
    Scans scans(&handler);
    FennLogTail log;
    handler.startMissingOSPatchScan();
    // The first timeout finds the scan still running and only logs it.
    handler.slotDaySchedulerTimeout(); // the first night: still waiting
    // Lets queued work run before the log is checked.
    QTest::qWait(50);
    QVERIFY(log.contains("Previous MissingOSPatchScan is running.."));
    writeScript(R"({"replies": [{"completed": true}]})");
    // The replying script is written before this second timeout, so the fresh run it starts after
    // giving up the silent one can finish.
    handler.slotDaySchedulerTimeout(); // the second: given up, started anew
    QVERIFY(log.contains("it is abandoned"));
    QTRY_VERIFY_WITH_TIMEOUT(!handler.missingScanRunning() && !handler.installedScanRunning(), 5000);
    QTRY_COMPARE(factory.registeredCount(), 0);
}

void ScanHandlerTest::noInventoryPlugin()
{
    // A folder that does not exist leaves no type 201 factory, so the start logs this and never
    // marks the scan as running.
    PluginFactory factory(QDir::tempPath() + "/no-such-fenn-plugins");
    PatchScanHandler handler(&factory);
    Scans scans(&handler);
    FennLogTail log;
    handler.startMissingOSPatchScan();
    QVERIFY(!handler.missingScanRunning());
    QVERIFY(log.contains("No inventory plug-in (type 201) could be created"));
}

void ScanHandlerTest::dailyDelay_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<qint64>("base");
    // base is the time left until the next midnight: 1000 ms from 23:59:59, and 23 h 55 min from
    // 00:05.
    QTest::newRow("23:59:59") << QDateTime(QDate(2024, 5, 8), QTime(23, 59, 59)) << qint64(1000);
    QTest::newRow("00:05") << QDateTime(QDate(2024, 5, 8), QTime(0, 5)) << qint64((23 * 60 + 55) * 60000LL);
}

void ScanHandlerTest::dailyDelay()
{
    QFETCH(QDateTime, now);
    QFETCH(qint64, base);
    // The delay may differ from call to call, so fifty calls are checked; each must land one to
    // ten minutes past base (for 23:59:59, 61000 to 601000 ms), and midnight must be the start of
    // the next day.
    for (int i = 0; i < 50; ++i) {
        QDateTime midnight;
        const qint64 delay = PatchScanHandler::dailyDelay(now, &midnight);
        QVERIFY(delay >= base + 60000 && delay <= base + 600000);
        QCOMPARE(midnight, QDateTime(now.date().addDays(1), QTime(0, 0)));
    }
}

QTEST_GUILESS_MAIN(ScanHandlerTest)
#include "fennscanhandlertest.moc"
