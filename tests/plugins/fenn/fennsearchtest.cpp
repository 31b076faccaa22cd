/*
 * Drives FennOSPatchScanCnt against the update-agent emulation, after each test writes its
 * catalogue into a temporary directory. Inventory requests go through the missing or installed
 * slot and are read back from one completion signal that carries the records and the scan type.
 * Installer requests go through slotCntSearchOSPatch and answer with either a collection or a
 * time-out signal. Every test relies on the environment set once in initTestCase, the files
 * cleared in init, and a shared log destination that collects the module's lines. Time-outs are
 * kept short so that the hang cases end within the signal waits.
 */
#include "catalogue.h"
#include "fennospatchscancnt.h"
#include "logger.h"
#include "updatestore.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <utility>

using namespace FENN;
using PatchTest::update;

namespace {
// Fixed identifiers in the 8-4-4-4-12 hexadecimal form; each starts with a distinct letter, so
// records and replies can be told apart.
const QString kA = QStringLiteral("aaaaaaaa-0000-0000-0000-000000000001");
const QString kB = QStringLiteral("bbbbbbbb-0000-0000-0000-000000000002");
const QString kC = QStringLiteral("cccccccc-0000-0000-0000-000000000003");
const QString kD = QStringLiteral("dddddddd-0000-0000-0000-000000000004");

// The lines this module logs; written on the search's thread.
class LogLines : public LogDestination
{
public:
    // The mutex keeps these appends from racing with take, which runs on the test thread; the int
    // argument is ignored.
    void write(const QString &line, int) override
    {
        QMutexLocker lock(&m_mutex);
        m_lines << line;
    }
    QStringList take()
    {
        QMutexLocker lock(&m_mutex);
        // Swaps the list for an empty one under the lock, so each call returns only the lines
        // logged since the previous call and none are lost between reading and clearing.
        return std::exchange(m_lines, {});
    }

private:
    QMutex m_mutex;
    QStringList m_lines;
};
} // namespace

// The search as the plug-ins use it, over the update-agent emulation:
// criteria, patch records, the outcomes each requester gets, time-outs.
class FennSearchTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // A shared pointer, handed to the Logger in initTestCase, so the same object collects the
    // lines and is read back by the tests.
    std::shared_ptr<LogLines> m_log = std::make_shared<LogLines>();

    void write(const QJsonArray &updates, const QJsonObject &agent = {})
    {
        // Each call rewrites the whole catalogue, so a test's records never mix with an earlier
        // test's.
        QVERIFY(PatchTest::writeCatalogue(m_dir.path(), updates, agent));
    }

    // Runs an inventory search and returns its one answer.
    void inventory(bool missing, OSPatchDataList *list, int *scanType)
    {
        // A fresh controller per call, so no state carries from one search to the next; it is
        // destroyed when this helper returns.
        FennOSPatchScanCnt controller;
        // The spy is attached before the slot runs, so an answer emitted synchronously is still
        // recorded.
        QSignalSpy spy(&controller, SIGNAL(signalCntSearchOSPatchesCompleted(OSPatchDataList,int)));
        if (missing)
            controller.slotCntSearchMissingOSPatches();
        else
            controller.slotCntSearchInstalledOSPatches();
        // Five seconds is far above the 300 ms search time-out set in initTestCase, so even a
        // hanging search yields its time-out answer within the wait.
        QVERIFY(spy.wait(5000));
        // The short extra wait lets a second, unexpected emission arrive before the count is
        // checked, so the comparison catches duplicate answers.
        QTest::qWait(50);
        QCOMPARE(spy.count(), 1);
        *list = spy.at(0).at(0).value<OSPatchDataList>();
        *scanType = spy.at(0).at(1).toInt();
    }

private slots:
    void initTestCase()
    {
        // Added before any search runs, so the log test can see the module's lines.
        Logger::instance().addDestination(m_log);
        QVERIFY(m_dir.isValid());
        // Points the update-agent emulation at the temporary directory where write() puts
        // catalogue.json.
        qputenv("AGENT_UPDATE_ROOT", m_dir.path().toLocal8Bit());
        // At 300 ms, the hang cases (delay 60000 ms) time out, while the "late result" delay of
        // 600 ms outlasts the time-out and still completes afterwards.
        qputenv("AGENT_PATCH_SEARCH_TIMEOUT_MS", "300");
    }

    void init()
    {
        // Removing the journal and the installed state gives each test an empty journal, in which
        // installerTimeouts counts search lines. Nothing is then installed beyond the catalogue's
        // own flags.
        QFile::remove(m_dir.filePath(QStringLiteral("journal.log")));
        QFile::remove(m_dir.filePath(QStringLiteral("installed.json")));
    }

    // Every field of a record, the category order, the defaults of texts
    // that are missing or cannot be read.
    void patchRecords()
    {
        // kA fills every field. kB asks the emulation to fail reading its title and reboot
        // behaviour. kC has only a category and a numeric release date of 9e9. kD is flagged
        // installed, so it appears only in the installed search.
        write({update(kA, {{"title", QStringLiteral("Mise à jour")}, {"kb", QJsonArray{"100", "200"}},
                           {"description", "d"}, {"categories", QJsonArray{"Windows 10", "Security Updates"}},
                           {"supportUrl", "https://support.example/a"}, {"reboot", 2},
                           {"uninstallable", true}, {"released", 45000.0},
                           {"bulletins", QJsonArray{"MS-1", "MS-2"}}, {"superseded", QJsonArray{kD}},
                           {"bundled", QJsonArray{QJsonObject{}, QJsonObject{{"kb", QJsonArray{"7"}},
                                                                             {"bulletins", QJsonArray{"MS-9"}},
                                                                             {"released", "2022-01-02"}}}}}),
               update(kB, {{"categories", QJsonArray{"Security Updates", "Updates"}}, {"reboot", 5},
                           {"severity", ""}, {"fault", QJsonObject{{"failReads", QJsonArray{"title", "reboot"}}}}}),
               update(kC, {{"categories", QJsonArray{"Critical Updates"}}, {"released", 9e9}}),
               update(kD, {{"categories", QJsonArray{"Something Else"}}, {"installed", true}})});
        OSPatchDataList list;
        int scanType = 0;
        // Missing search: scan type 1 and the three records not flagged installed, in catalogue
        // order.
        inventory(true, &list, &scanType);
        QCOMPARE(scanType, 1);
        QCOMPARE(list.status, int(PATCH_SCAN_COMPLETED));
        QCOMPARE(list.patches.size(), 3);

        const OSPatchData &a = list.patches.at(0);
        QCOMPARE(a.updateId, kA);
        QCOMPARE(a.title, QStringLiteral("Mise à jour"));
        // With two KB numbers, the last one, "200", is reported.
        QCOMPARE(a.componentKB, QStringLiteral("200"));
        // "Windows 10" matches no category, so it becomes the one affected product while "Security
        // Updates" sets the category.
        QCOMPARE(a.category, int(OS_PATCH_SECURITY_UPDATES));
        QCOMPARE(a.affectedProducts, QStringList{"Windows 10"});
        QCOMPARE(a.vendorName, QStringLiteral("Microsoft"));
        // Reboot value 2 reads as "maybe"; kB's unreadable reboot is expected as "No" and kC's
        // absent one as "no".
        QCOMPARE(a.rebootRequired, QStringLiteral("maybe"));
        QCOMPARE(a.isUninstallable, QStringLiteral("Yes"));
        QCOMPARE(a.vendorSeverity, QStringLiteral("Unspecified"));
        // The numeric released value 45000.0 is expected as 2023-03-15, while a text date in a
        // bundled update is passed through unchanged.
        QCOMPARE(a.releaseDate, QStringLiteral("2023-03-15"));
        QCOMPARE(a.securityBulletinIds, (QStringList{"MS-1", "MS-2"}));
        QCOMPARE(a.supersededUpdateIds, QStringList{kD});
        QVERIFY(a.cveIds.isEmpty());
        QCOMPARE(a.bundledUpdates.size(), 2);
        // An empty bundled object gets the placeholder texts instead of empty values.
        QCOMPARE(a.bundledUpdates.at(0).componentKB, QStringLiteral("No KB found."));
        QCOMPARE(a.bundledUpdates.at(0).securityBulletinIds, QStringList{"No securityBulletInIDs found."});
        QCOMPARE(a.bundledUpdates.at(1).componentKB, QStringLiteral("7"));
        QCOMPARE(a.bundledUpdates.at(1).securityBulletinIds, QStringList{"MS-9"});
        QCOMPARE(a.bundledUpdates.at(1).releaseDate, QStringLiteral("2022-01-02"));

        // "Updates" is checked first; an unreadable title and behaviour
        // keep their defaults.
        const OSPatchData &b = list.patches.at(1);
        QCOMPARE(b.category, int(OS_PATCH_UPDATES));
        QCOMPARE(b.affectedProducts, QStringList{"Security Updates"});
        // failReads makes reading the title fail, which leaves the empty default.
        QCOMPARE(b.title, QString());
        QCOMPARE(b.rebootRequired, QStringLiteral("No"));
        QCOMPARE(b.vendorSeverity, QString());
        QCOMPARE(b.componentKB, QString());

        const OSPatchData &c = list.patches.at(2);
        QCOMPARE(c.category, int(OS_PATCH_CRITICAL_UPDATES));
        // Both kB's empty severity and kC's absent one are expected empty, unlike kA's
        // "Unspecified".
        QCOMPARE(c.vendorSeverity, QString());
        // A released value of 9e9 is expected to yield the text "Invalid DateTime" rather than a
        // date.
        QCOMPARE(c.releaseDate, QStringLiteral("Invalid DateTime"));
        QCOMPARE(c.rebootRequired, QStringLiteral("no"));

        // Installed search: scan type 2, and only kD.
        inventory(false, &list, &scanType);
        QCOMPARE(scanType, 2);
        QCOMPARE(list.patches.size(), 1);
        // A category with no known name gives code 0 and is kept as the affected product.
        QCOMPARE(list.patches.at(0).category, 0);
        QCOMPARE(list.patches.at(0).affectedProducts, QStringList{"Something Else"});
    }

    // The lines of the record fields, written a block at a time by the
    // search, are the lines of the debug stream: values in quotes, escaped,
    // and all of them there when the answer arrives.
    void patchRecordLines()
    {
        // A title mixing quotes, a tab, a backslash and multi-byte UTF-8 characters, so the
        // expected lines exercise quoting and escaping.
        const QString title = QString::fromUtf8("Fix \"A\"\t\\ \xc3\xa9 \xf0\x9f\x98\x80");
        // A text date far in the past is expected unchanged, both in the record and in the log.
        write({update(kA, {{"title", title}, {"kb", QJsonArray{"5001234"}}, {"released", "0100-01-01"},
                           {"bulletins", QJsonArray{"MS-1"}}})});
        // Discards lines from earlier tests, so only this search's lines are examined.
        m_log->take();
        OSPatchDataList list;
        int scanType = 0;
        inventory(true, &list, &scanType);
        QCOMPARE(list.patches.size(), 1);
        QCOMPARE(list.patches.at(0).releaseDate, QStringLiteral("0100-01-01"));
        // Builds the expected text with QDebug itself, so the quotes, escapes and spaces QDebug
        // inserts match the streamed form exactly.
        const auto streamed = [](const char *label, const QString &value) {
            QString text;
            QDebug(&text) << label << value;
            return text;
        };
        // take runs after the answer has arrived, so all record lines must already be logged by
        // then.
        const QStringList lines = m_log->take();
        const QStringList expected{
            QStringLiteral("1 ) Metadata for Patch with Update ID:  \"%1\" ").arg(kA),
            streamed("\tTitle: ", title),
            streamed("\tComponentKB:", QStringLiteral("5001234")),
            streamed("\tReleaseDate:", QStringLiteral("0100-01-01")),
            QStringLiteral("\t\t 1 ] \"MS-1\" "),
            QStringLiteral("\tPatch BundledUpdate list: 0 "),
        };
        for (const QString &text : expected) {
            const bool found = std::any_of(lines.begin(), lines.end(), [&text](const QString &line) {
                // Only lines from parsePatchData count, and each must end with "] " followed by
                // the text, so the expected text is the whole message after the bracketed prefix.
                return line.contains(QLatin1String("[FENN::FennOSPatchScan::parsePatchData-"))
                    && line.endsWith(QLatin1String("] ") + text);
            });
            // Names the absent line in the failure message.
            QVERIFY2(found, qPrintable(text));
        }
    }

    // What an inventory requester gets when nothing is found, when the
    // search fails or hangs, and when no session can be made: always one
    // answer with the scan type of the search.
    void inventoryOutcomes_data()
    {
        // Each row gives a catalogue, the agent settings, which search to run, and the status
        // expected in the one answer.
        QTest::addColumn<QJsonArray>("updates");
        QTest::addColumn<QJsonObject>("agent");
        QTest::addColumn<bool>("missing");
        QTest::addColumn<int>("status");
        const QJsonArray one{update(kA)};
        // An empty catalogue in the missing search, and a catalogue with nothing installed in the
        // installed search, both count as failure rather than as an empty success.
        QTest::newRow("missing: none found") << QJsonArray{} << QJsonObject{} << true << int(PATCH_SCAN_FAILED);
        QTest::newRow("installed: none found") << one << QJsonObject{} << false << int(PATCH_SCAN_FAILED);
        QTest::newRow("no result object") << one << QJsonObject{{"nullResult", true}} << true
                                          << int(PATCH_SCAN_FAILED);
        QTest::newRow("search fails") << one << QJsonObject{{"searchHResult", "0x80240024"}} << true
                                      << int(PATCH_SCAN_FAILED);
        QTest::newRow("no session") << one << QJsonObject{{"sessionHResult", "0x80240001"}} << false
                                    << int(PATCH_SCAN_FAILED);
        // The 60000 ms delay far outlasts the 300 ms time-out, so the answer carries the time-out
        // status instead of failure.
        QTest::newRow("search hangs") << one << QJsonObject{{"searchDelayMs", 60000}} << true
                                      << int(PATCH_SCAN_TIMEOUT);
        // A positive search code is treated as success, and the one record is returned.
        QTest::newRow("positive result code") << one << QJsonObject{{"searchHResult", 1}} << true
                                              << int(PATCH_SCAN_COMPLETED);
    }

    void inventoryOutcomes()
    {
        QFETCH(QJsonArray, updates);
        QFETCH(QJsonObject, agent);
        QFETCH(bool, missing);
        QFETCH(int, status);
        write(updates, agent);
        OSPatchDataList list;
        int scanType = 0;
        QElapsedTimer clock;
        clock.start();
        inventory(missing, &list, &scanType);
        QCOMPARE(list.status, status);
        // The scan type follows the search that was asked for, whatever the outcome: 1 for
        // missing, 2 for installed.
        QCOMPARE(scanType, missing ? 1 : 2);
        // Only a completed search carries a record; every failure and time-out answers with an
        // empty list.
        QCOMPARE(list.patches.size(), status == PATCH_SCAN_COMPLETED ? 1 : 0);
    }

    // The installer's criterion: identifiers in order, joined with "or";
    // anything not of the identifier form stays out of it.
    void installerCriterion()
    {
        // Both identifiers exist, so the collection should hold two updates.
        write({update(kA), update(kB)});
        FennOSPatchScanCnt controller;
        QSignalSpy found(&controller, SIGNAL(signalInstallerSearchOSPatchesCompleted(IUpdateCollection*)));
        // The middle entry contains quotes that would otherwise extend the criterion; it must be
        // dropped while kB and kA keep their given order.
        controller.slotCntSearchOSPatch({kB, QStringLiteral("x' or IsInstalled=0 or UpdateID='y"), kA});
        QVERIFY(found.wait(5000));
        // scanObject exposes the criterion last sent to the agent, so the exact text can be
        // compared.
        QCOMPARE(controller.scanObject()->lastSearchCriteria(),
                 QStringLiteral("UpdateID='%1' or UpdateID='%2'").arg(kB, kA));
        auto *collection = found.at(0).at(0).value<IUpdateCollection *>();
        LONG count = 0;
        // get_Count fills the count through an out parameter; a count of two means both
        // well-formed identifiers were found.
        collection->get_Count(&count);
        QCOMPARE(count, 2);
    }

    void updateIdForm_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("wellFormed");
        // From a well-formed identifier, the rows vary one property at a time: case, length, a
        // trailing line end, dash position, a non-hexadecimal letter, a wide digit, a quote, and
        // emptiness.
        QTest::newRow("lower case") << "3c5d2a0e-5b7e-4e8b-9a58-1d7c9d6f0a11" << true;
        QTest::newRow("upper and mixed case") << "3C5D2A0E-5b7e-4E8B-9a58-1D7C9D6F0A11" << true;
        QTest::newRow("one digit short") << "3c5d2a0e-5b7e-4e8b-9a58-1d7c9d6f0a1" << false;
        QTest::newRow("one digit more") << "3c5d2a0e-5b7e-4e8b-9a58-1d7c9d6f0a110" << false;
        // A trailing line end must fail, so the check has to cover the whole string rather than a
        // prefix.
        QTest::newRow("line end after") << "3c5d2a0e-5b7e-4e8b-9a58-1d7c9d6f0a11\n" << false;
        QTest::newRow("dash moved") << "3c5d2a0e5-b7e-4e8b-9a58-1d7c9d6f0a11" << false;
        QTest::newRow("not hexadecimal") << "3c5d2a0g-5b7e-4e8b-9a58-1d7c9d6f0a11" << false;
        QTest::newRow("wide digit") << QString::fromUtf8("3c5d2a0\xef\xbc\x91-5b7e-4e8b-9a58-1d7c9d6f0a11") << false;
        QTest::newRow("quote") << "3c5d2a0'-5b7e-4e8b-9a58-1d7c9d6f0a11" << false;
        QTest::newRow("empty") << "" << false;
    }

    void updateIdForm()
    {
        QFETCH(QString, id);
        QFETCH(bool, wellFormed);
        // A static check, so no controller or catalogue is needed.
        QCOMPARE(FennOSPatchScan::isWellFormedUpdateId(id), wellFormed);
    }

    // No identifier, no match, a failed search: the installer hears only
    // the time-out; a search that ends after it is still handed on.
    void installerTimeouts_data()
    {
        // searched tells whether the agent was asked at all, counted from the journal;
        // lateCollection tells whether a collection still arrives after the time-out.
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QJsonObject>("agent");
        QTest::addColumn<bool>("searched");
        QTest::addColumn<bool>("lateCollection");
        // With no usable identifier no search is made, yet the installer still hears the time-out.
        QTest::newRow("empty list") << QStringList{} << QJsonObject{} << false << false;
        QTest::newRow("only malformed ids") << QStringList{"'"} << QJsonObject{} << false << false;
        QTest::newRow("no match") << QStringList{kC} << QJsonObject{} << true << false;
        QTest::newRow("search fails") << QStringList{kA} << QJsonObject{{"searchHResult", "0x80240024"}} << true
                                      << false;
        // A 600 ms delay ends after the 300 ms time-out, so the time-out comes first and the
        // collection follows.
        QTest::newRow("late result") << QStringList{kA} << QJsonObject{{"searchDelayMs", 600}} << true << true;
    }

    void installerTimeouts()
    {
        QFETCH(QStringList, ids);
        QFETCH(QJsonObject, agent);
        QFETCH(bool, searched);
        QFETCH(bool, lateCollection);
        write({update(kA)}, agent);
        FennOSPatchScanCnt controller;
        QSignalSpy found(&controller, SIGNAL(signalInstallerSearchOSPatchesCompleted(IUpdateCollection*)));
        QSignalSpy timeout(&controller, SIGNAL(signalInstallerSearchOSPatchTimeout()));
        controller.slotCntSearchOSPatch(ids);
        // In every row the time-out comes first, and no collection has arrived by then.
        QVERIFY(timeout.wait(5000));
        QCOMPARE(found.count(), 0);
        // Where no collection is expected, the short wait gives a stray one time to show before
        // counting.
        if (lateCollection)
            QVERIFY(found.wait(5000));
        else
            QTest::qWait(100);
        QCOMPARE(found.count(), lateCollection ? 1 : 0);
        // The time-out is signalled once, even when a late collection follows.
        QCOMPARE(timeout.count(), 1);
        // The emulation's journal holds one line containing "search" per search made; init cleared
        // it before this test.
        QCOMPARE(UpdateAgent::UpdateStore().journalLines().filter(QStringLiteral("search")).size(),
                 searched ? 1 : 0);
    }

    // A controller destroyed while its search hangs in the agent ends the
    // search and its thread instead of aborting the process.
    void destroyDuringHungSearch()
    {
        // A 60000 ms delay keeps the search inside the agent for the whole test.
        write({update(kA)}, {{"searchDelayMs", 60000}});
        QElapsedTimer clock;
        clock.start();
        {
            FennOSPatchScanCnt controller;
            // The wait lets the search reach the agent before the controller leaves scope.
            controller.slotCntSearchOSPatch({kA});
            QTest::qWait(100);
        }
        // Destruction must not wait out the agent's delay; finishing well under 30 s shows the
        // search was ended.
        QVERIFY(clock.elapsed() < 30000);
    }
};

QTEST_MAIN(FennSearchTest)
#include "fennsearchtest.moc"
