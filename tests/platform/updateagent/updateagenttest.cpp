/*
 * Tests an update agent that works from files in a temporary directory: a JSON catalogue of
 * updates, a state file of installed ids, a journal and a download cache. The agent is used
 * through session, searcher, downloader and installer interfaces that return HRESULTs. Each test
 * writes catalogue.json, either through writeCatalogue or by hand, then drives the agent through
 * those interfaces or calls its parsing helpers directly. initTestCase must run first so that
 * AGENT_UPDATE_ROOT points at the temporary directory. init deletes the install state and journal
 * before every test, so no test sees another's installs or journal lines. Data-driven tests pair a
 * _data slot with the slot of the same name, which fetches the row's columns.
 */
#include "aptsource.h"
#include "oledate.h"
#include "updateagent.h"
#include "updatecriterion.h"
#include "updatestore.h"
#include "storagefaults.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <limits>

using namespace UpdateAgent;

namespace {

// Catalogue ids shared by the tests. kE is all lower case, so a search written in upper case shows
// that id matching ignores case. kF is shaped unlike the others and is still found by searches.
const char kA[] = "11111111-1111-1111-1111-111111111111";
const char kB[] = "22222222-2222-2222-2222-222222222222";
const char kC[] = "33333333-3333-3333-3333-333333333333";
const char kE[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const char kF[] = "\xc5\xbf-1";  // a long s

// Builds one catalogue entry from the extra members. The id is inserted last, so it replaces any
// id already present in extra.
QJsonObject update(const char *id, const QJsonObject &extra = {})
{
    QJsonObject o = extra;
    o.insert(QStringLiteral("id"), QString::fromUtf8(id));
    return o;
}

// JSON written with single quotes for double ones.
QByteArray json(const char *text)
{
    // Every single quote becomes a double quote. A backslash before a single quote therefore
    // yields an escaped double quote inside a JSON string, as in the "escapes and characters" row.
    // A literal single quote cannot be written through this helper.
    return QByteArray(text).replace('\'', '"');
}

// Every field of a record, bundled updates and faults included, as one text.
QString describe(const UpdateRecord &r)
{
    const QLatin1Char bar('|');
    QString bundled;
    // Bundled records are described recursively, each one wrapped in brackets, so any nested
    // difference shows up in the parent's text.
    for (const UpdateRecord &b : r.bundled)
        bundled += QLatin1Char('[') + describe(b) + QLatin1Char(']');
    const UpdateFaults &f = r.faults;
    // Lists are joined with '|' and fields with " ; ", so two records give equal texts only when
    // every field matches. The deployment time is printed with 17 significant digits, which is
    // enough to tell apart any two different doubles.
    return QStringList{r.id, r.title, r.kbArticleIds.join(bar), r.description, r.categories.join(bar),
                       r.supportUrl, r.msrcSeverity, QString::number(r.size), QString::number(r.rebootBehavior),
                       QString::number(r.canRequestUserInput), QString::number(r.isUninstallable),
                       QString::number(r.lastDeploymentChangeTime, 'g', 17), r.securityBulletinIds.join(bar),
                       r.supersededUpdateIds.join(bar), r.type, QString::number(r.installedInCatalogue), r.source,
                       bundled, QString::number(f.search), QString::number(f.searchDelayMs),
                       QString::number(f.download), QString::number(f.downloadDelayMs),
                       QString::number(f.installResult), QString::number(f.installHResult),
                       QString::number(f.installDelayMs), QString::number(f.behavior), f.failReads.join(bar)}
        .join(QLatin1String(" ; "));
}

} // namespace

// Holds one temporary directory as the agent's root for the whole run. Helpers write the catalogue
// there and drive a full search, or a download followed by an install, through the agent's
// interfaces.
class UpdateAgentTest : public QObject
{
    Q_OBJECT

private:
    // Removed together with its contents when the test object is destroyed. Every catalogue, state
    // file, journal and cached payload used by the tests lives here.
    QTemporaryDir m_dir;

    void writeCatalogue(const QJsonArray &updates, const QJsonObject &agent = {})
    {
        QJsonObject root;
        root.insert(QStringLiteral("updates"), updates);
        // The agent member is written only when given, so tests without agent-wide faults leave it
        // out entirely.
        if (!agent.isEmpty())
            root.insert(QStringLiteral("agent"), agent);
        QFile file(m_dir.filePath(QStringLiteral("catalogue.json")));
        // On failure, QVERIFY returns only from this helper; the failure is still recorded against
        // the running test.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(root).toJson());
    }

    // Searches with a fresh session; the ids found, in order.
    HRESULT search(const QString &criteria, QStringList *ids, bool *gotResult = nullptr)
    {
        // Cleared first, so a failed session or a null result leaves the caller an empty list
        // rather than the previous search's ids.
        ids->clear();
        RefPtr<IUpdateSession> session;
        HRESULT hr = createUpdateSession(session.put());
        // A session failure, such as one set through the agent's sessionHResult, is returned
        // before any searcher is made.
        if (failed(hr))
            return hr;
        RefPtr<IUpdateSearcher> searcher;
        session->CreateUpdateSearcher(searcher.put());
        RefPtr<ISearchResult> result;
        hr = searcher->Search(criteria, result.put());
        // gotResult reports whether any result object came back. searchFaults needs this to tell a
        // null result apart from an empty one.
        if (gotResult)
            *gotResult = bool(result);
        // With no result object the walk ends and the search's own HRESULT is returned. The
        // nullResult case shows this can still be S_OK.
        if (!result)
            return hr;
        RefPtr<IUpdateCollection> updates;
        result->get_Updates(updates.put());
        LONG count = 0;
        updates->get_Count(&count);
        // Ids are appended in the collection's order, which the criteria rows expect to be
        // catalogue order.
        for (LONG i = 0; i < count; ++i) {
            RefPtr<IUpdate> u;
            RefPtr<IUpdateIdentity> identity;
            QString id;
            updates->get_Item(i, u.put());
            u->get_Identity(identity.put());
            identity->get_UpdateID(&id);
            ids->append(id);
        }
        return hr;
    }

    // Downloads and installs one update found by id: the download's result,
    // then the installation's result code and HRESULT.
    void downloadAndInstall(const char *id, HRESULT *downloadHr, int *installCode, LONG *installHr)
    {
        RefPtr<IUpdateSession> session;
        QCOMPARE(createUpdateSession(session.put()), S_OK);
        RefPtr<IUpdateSearcher> searcher;
        session->CreateUpdateSearcher(searcher.put());
        RefPtr<ISearchResult> result;
        // A fresh session looks the update up by id, and only the first match is used. If nothing
        // matches, the check on get_Item fails and the helper returns early.
        QCOMPARE(searcher->Search(QStringLiteral("UpdateID='%1'").arg(QLatin1String(id)), result.put()), S_OK);
        RefPtr<IUpdateCollection> found, work;
        result->get_Updates(found.put());
        RefPtr<IUpdate> u;
        QCOMPARE(found->get_Item(0, u.put()), S_OK);
        // A separate collection holds just that update and is shared by the downloader and the
        // installer.
        createUpdateCollection(work.put());
        work->Add(u.get());
        RefPtr<IUpdateDownloader> downloader;
        RefPtr<IUpdateInstaller> installer;
        session->CreateUpdateDownloader(downloader.put());
        session->CreateUpdateInstaller(installer.put());
        downloader->put_IsForced(true);
        downloader->put_Updates(work.get());
        RefPtr<IDownloadResult> downloaded;
        *downloadHr = downloader->Download(downloaded.put());
        installer->put_Updates(work.get());
        RefPtr<IInstallationResult> installed;
        QCOMPARE(installer->Install(installed.put()), S_OK);
        installed->get_ResultCode(installCode);
        installed->get_HResult(installHr);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The agent keeps its catalogue, state, journal and cache under this path; later tests
        // find cache/ and the other files there. It must be set before any session is created.
        qputenv("AGENT_UPDATE_ROOT", m_dir.path().toLocal8Bit());
    }

    void init()
    {
        // Removes the install state and journal before each test, so installs and journal lines
        // from earlier tests cannot leak in. Each test writes its own catalogue.
        QFile::remove(m_dir.filePath(QStringLiteral("installed.json")));
        QFile::remove(m_dir.filePath(QStringLiteral("journal.log")));
    }

    void criteria_data()
    {
        QTest::addColumn<QString>("criteria");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QStringList>("found");
        const QStringList none;
        // The catalogue written by criteria() has kA and kB as uninstalled software, kC as
        // installed software, and kE and kF as drivers. Each row lists the ids its criteria should
        // match.
        QTest::newRow("missing") << "IsInstalled=0 and Type='Software'" << true << QStringList{kA, kB};
        QTest::newRow("installed") << "IsInstalled=1 and Type='Software'" << true << QStringList{kC};
        QTest::newRow("drivers") << "Type='Driver'" << true << QStringList{kE, kF};
        // kC is named before kA, yet the results come back in catalogue order.
        QTest::newRow("ids with or, catalogue order") << QString("UpdateID='%1' or UpdateID='%2'").arg(kC, kA)
                                                        << true << QStringList{kA, kC};
        QTest::newRow("names and keywords any case") << "isinstalled=0 AND type='software'" << true
                                                     << QStringList{kA, kB};
        // "and" binds tighter than "or". IsInstalled=1 and kA matches nothing, since kA is not
        // installed, which leaves only kB.
        QTest::newRow("and before or") << QString("IsInstalled=1 and UpdateID='%1' or UpdateID='%2'").arg(kA, kB)
                                       << true << QStringList{kB};
        // Identifiers compare without regard to case, as the agent's do
        // ("\u017f", a long s, is an "s" then).
        QTest::newRow("id in other case") << "UpdateID='AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE'" << true
                                          << QStringList{kE};
        QTest::newRow("id folded, not lowered") << QString("UpdateID='%1' or UpdateID='S-1'").arg(kA) << true
                                                << QStringList{kA, kF};
        // The doubled quote after the id must not let the following text count as another
        // condition. The whole criteria is refused and nothing is found.
        QTest::newRow("quote breaks out") << QString("UpdateID='%1'' or IsInstalled=0").arg(kA) << false << none;
        QTest::newRow("unknown name") << "Title='x'" << false << none;
        QTest::newRow("dangling and") << "IsInstalled=0 and" << false << none;
        // IsInstalled accepts only 0 or 1.
        QTest::newRow("bad installed value") << "IsInstalled=2" << false << none;
        QTest::newRow("empty") << "" << false << none;
    }

    void criteria()
    {
        QFETCH(QString, criteria);
        QFETCH(bool, valid);
        QFETCH(QStringList, found);
        writeCatalogue({update(kA), update(kB), update(kC, {{"installed", true}}),
                        update(kE, {{"type", "Driver"}}), update(kF, {{"type", "Driver"}})});
        QStringList ids;
        const HRESULT hr = search(criteria, &ids);
        // Invalid criteria give WU_E_INVALID_CRITERIA with an empty list, never a partial match.
        QCOMPARE(hr, valid ? S_OK : WU_E_INVALID_CRITERIA);
        QCOMPARE(ids, found);
        // Every search, valid or not, is journaled, and the newest journal line holds the criteria
        // text unchanged.
        QVERIFY(UpdateStore().journalLines().constLast().contains(criteria));
    }

    void properties()
    {
        // One update with most fields set. Its failReads names description, so only that getter is
        // made to fail. Its single bundled update carries only a kb list.
        const QJsonObject full{{"title", QStringLiteral("Sécurité")}, {"kb", QJsonArray{"1", "2"}},
                               {"categories", QJsonArray{"Security Updates", "Windows 10"}},
                               {"severity", "Critical"}, {"reboot", 2}, {"uninstallable", true},
                               {"released", "2023-03-15"}, {"bulletins", QJsonArray{"MS23-1"}},
                               {"bundled", QJsonArray{QJsonObject{{"kb", QJsonArray{"9"}}}}},
                               {"fault", QJsonObject{{"failReads", QJsonArray{"description"}}}}};
        writeCatalogue({update(kA, full)});
        RefPtr<IUpdateSession> session;
        createUpdateSession(session.put());
        RefPtr<IUpdateSearcher> searcher;
        session->CreateUpdateSearcher(searcher.put());
        RefPtr<ISearchResult> result;
        QCOMPARE(searcher->Search(QStringLiteral("IsInstalled=0"), result.put()), S_OK);
        RefPtr<IUpdateCollection> updates;
        result->get_Updates(updates.put());
        RefPtr<IUpdate> u;
        QCOMPARE(updates->get_Item(0, u.put()), S_OK);
        // Index 1 is past the single update and gives E_INVALIDARG. Item 0 is then fetched again
        // so that u holds the update whatever the failed call left in it.
        QCOMPARE(updates->get_Item(1, u.put()), E_INVALIDARG);
        updates->get_Item(0, u.put());

        QString text = QStringLiteral("kept");
        // The faulted getter returns E_FAIL and leaves the out value as it was.
        QCOMPARE(u->get_Description(&text), E_FAIL);
        QCOMPARE(text, QStringLiteral("kept"));
        QCOMPARE(u->get_Title(&text), S_OK);
        // Non-ASCII title text comes back unchanged from the catalogue.
        QCOMPARE(text, QStringLiteral("Sécurité"));
        RefPtr<IStringCollection> kb;
        LONG count = 0;
        u->get_KBArticleIDs(kb.put());
        kb->get_Count(&count);
        kb->get_Item(1, &text);
        QCOMPARE(count, 2);
        QCOMPARE(text, QStringLiteral("2"));
        RefPtr<ICategoryCollection> categories;
        RefPtr<ICategory> category;
        u->get_Categories(categories.put());
        categories->get_Item(1, category.put());
        category->get_Name(&text);
        QCOMPARE(text, QStringLiteral("Windows 10"));
        RefPtr<IInstallationBehavior> behavior;
        int reboot = -1;
        QCOMPARE(u->get_InstallationBehavior(behavior.put()), S_OK);
        // The catalogue's reboot number comes back unchanged through the installation behavior.
        behavior->get_RebootBehavior(&reboot);
        QCOMPARE(reboot, 2);
        double date = 0;
        u->get_LastDeploymentChangeTime(&date);
        // The released date text is stored as an OLE date double; oleDateToDate turns it back into
        // the same day.
        QCOMPARE(oleDateToDate(date), QDate(2023, 3, 15));
        RefPtr<IUpdateCollection> bundled;
        RefPtr<IUpdate> child;
        u->get_BundledUpdates(bundled.put());
        bundled->get_Count(&count);
        QCOMPARE(count, 1);
        // The bundled update is a full update object with its own kb list.
        bundled->get_Item(0, child.put());
        child->get_KBArticleIDs(kb.put());
        kb->get_Item(0, &text);
        QCOMPARE(text, QStringLiteral("9"));
    }

    // Installing changes what the next search finds, the reboot state and
    // the journal; an update with a source is copied into the cache first.
    void installChangesState()
    {
        // A ten-byte payload. kA declares size 10 and matches it; kB declares size 11 and does
        // not.
        QFile payload(m_dir.filePath(QStringLiteral("payload.bin")));
        QVERIFY(payload.open(QIODevice::WriteOnly));
        payload.write("0123456789");
        payload.close();
        writeCatalogue({update(kA, {{"reboot", 1}, {"source", "payload.bin"}, {"size", 10}}),
                        update(kB, {{"source", "payload.bin"}, {"size", 11}})});
        // No reboot is pending at the start. kA's reboot value of 1 sets the flag once kA is
        // installed.
        QVERIFY(!rebootRequired());
        HRESULT downloadHr = 0;
        int code = 0;
        LONG hr = 0;
        downloadAndInstall(kA, &downloadHr, &code, &hr);
        QCOMPARE(downloadHr, S_OK);
        QCOMPARE(code, int(orcSucceeded));
        // A successful download copies the payload into cache/ under the update's id.
        QVERIFY(QFile::exists(m_dir.filePath(QStringLiteral("cache/%1").arg(kA))));
        // Neither the cache directory nor the cached file may grant any group or other permission.
        const auto othersMask = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QCOMPARE(QFile::permissions(m_dir.filePath(QStringLiteral("cache"))) & othersMask, 0);
        QCOMPARE(QFile::permissions(m_dir.filePath(QStringLiteral("cache/%1").arg(kA))) & othersMask, 0);
        QVERIFY(rebootRequired());

        // Size mismatch: the download fails and the installation with it.
        downloadAndInstall(kB, &downloadHr, &code, &hr);
        QCOMPARE(downloadHr, WU_E_DOWNLOAD_FAILED);
        QCOMPARE(code, int(orcFailed));

        QStringList ids;
        // Only kA became installed; the failed kB stays among the uninstalled updates.
        QCOMPARE(search(QStringLiteral("IsInstalled=1"), &ids), S_OK);
        QCOMPARE(ids, QStringList{kA});
        QCOMPARE(search(QStringLiteral("IsInstalled=0"), &ids), S_OK);
        QCOMPARE(ids, QStringList{kB});
        const QStringList journal = UpdateStore().journalLines();
        // Exactly one journal line records kA's result code 2 and one records kB's download
        // HRESULT in hresultText's signed hex form. -7fdbffde is 0x80240022 read as a signed
        // 32-bit value.
        QVERIFY(journal.filter(QStringLiteral("install %1 -> result 2").arg(kA)).size() == 1);
        QVERIFY(journal.filter(QStringLiteral("download %1 -> -7fdbffde").arg(kB)).size() == 1);
        // clearRebootRequired reports success and resets the flag that rebootRequired reads.
        QVERIFY(UpdateStore().clearRebootRequired());
        QVERIFY(!rebootRequired());
    }

    // A state that cannot be written whole is not written: the old one
    // stays, and the write says it failed.
    void stateWriteCutShortFails()
    {
        UpdateStore store;
        // 150 installed ids of 36 characters each, built from a zero-padded number as in
        // 00000007-0000-0000-0000-000000000000. A shared store records them one by one.
        for (int i = 0; i < 150; ++i)
            QVERIFY(store.markInstalled(QStringLiteral("%1-0000-0000-0000-000000000000").arg(i, 8, 10, QLatin1Char('0')),
                                        false));
        const QString path = m_dir.filePath(QStringLiteral("installed.json"));
        QFile before(path);
        QVERIFY(before.open(QIODevice::ReadOnly));
        const QByteArray old = before.readAll();
        // The test needs a state file over 4096 bytes. Its exact bytes are kept to compare against
        // after the failed write.
        QVERIFY(old.size() > 4096);
        before.close();

        // Writing one more id runs under StorageFaults' small file limit. The lambda turns
        // markInstalled's bool into 1 or 0 for the caller.
        const int status = StorageFaults::withSmallFileLimit([] {
            return UpdateStore().markInstalled(QString::fromLatin1(kE), true) ? 1 : 0;
        });
        QCOMPARE(status, 0);
        QFile after(path);
        QVERIFY(after.open(QIODevice::ReadOnly));
        // The file on disk is byte for byte the old one, and the earlier store still reports the
        // 150 ids.
        QCOMPARE(after.readAll(), old);
        QCOMPARE(store.installedIds().size(), 150);
    }

    void installFaults_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<HRESULT>("downloadHr");
        QTest::addColumn<int>("code");
        QTest::addColumn<LONG>("installHr");
        QTest::addColumn<bool>("installed");
        // Result code 2 is the success code, matching the "result 2" line that installChangesState
        // finds for a successful install.
        QTest::newRow("none") << QJsonObject{} << S_OK << 2 << LONG(0) << true;
        // An injected download fault changes only what Download returns. The install still
        // succeeds and records kA, unlike the real size mismatch in installChangesState.
        QTest::newRow("download fails") << QJsonObject{{"download", "0x80240022"}}
                                        << HRESULT(0x80240022u) << 2 << LONG(0) << true;
        // Code 4 with the given HResult leaves kA unrecorded.
        QTest::newRow("install fails") << QJsonObject{{"installResult", 4}, {"installHResult", "0x80070643"}}
                                       << S_OK << 4 << LONG(0x80070643u) << false;
        // Code 3 still records kA as installed.
        QTest::newRow("succeeded with errors") << QJsonObject{{"installResult", 3}} << S_OK << 3 << LONG(0)
                                               << true;
    }

    void installFaults()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(HRESULT, downloadHr);
        QFETCH(int, code);
        QFETCH(LONG, installHr);
        QFETCH(bool, installed);
        // Each row puts its fault object on kA alone.
        writeCatalogue({update(kA, {{"fault", fault}})});
        HRESULT gotDownload = 0;
        int gotCode = 0;
        LONG gotHr = 0;
        downloadAndInstall(kA, &gotDownload, &gotCode, &gotHr);
        QCOMPARE(gotDownload, downloadHr);
        QCOMPARE(gotCode, code);
        QCOMPARE(gotHr, installHr);
        // A fresh store is read to see whether the install was recorded.
        QCOMPARE(UpdateStore().installedIds().contains(QLatin1String(kA)), installed);
    }

    void searchFaults()
    {
        QStringList ids;
        bool gotResult = true;
        // kB's search fault fires only when kB matches the criteria. Searching for kA alone
        // succeeds, while IsInstalled=0, which matches kB too, fails with that HRESULT and no
        // result object.
        writeCatalogue({update(kA), update(kB, {{"fault", QJsonObject{{"search", "0x80240024"}}}})});
        QCOMPARE(search(QStringLiteral("UpdateID='%1'").arg(kA), &ids), S_OK);
        QCOMPARE(search(QStringLiteral("IsInstalled=0"), &ids, &gotResult), HRESULT(0x80240024u));
        QVERIFY(!gotResult);

        // searchHResult 1 makes the search return S_FALSE while still delivering the results.
        writeCatalogue({update(kA)}, {{"searchHResult", 1}});
        QCOMPARE(search(QStringLiteral("IsInstalled=0"), &ids, &gotResult), S_FALSE);
        QCOMPARE(ids, QStringList{kA});

        // nullResult gives S_OK but no result object, so the helper's list stays empty.
        writeCatalogue({update(kA)}, {{"nullResult", true}});
        QCOMPARE(search(QStringLiteral("IsInstalled=0"), &ids, &gotResult), S_OK);
        QVERIFY(!gotResult);

        // sessionHResult fails the search before any result, and the test expects WU_E_NO_SERVICE.
        writeCatalogue({update(kA)}, {{"sessionHResult", "0x80240001"}});
        QCOMPARE(search(QStringLiteral("IsInstalled=0"), &ids), WU_E_NO_SERVICE);
        // However the member's name is written.
        QFile escaped(m_dir.filePath(QStringLiteral("catalogue.json")));
        QVERIFY(escaped.open(QIODevice::WriteOnly | QIODevice::Truncate));
        escaped.write("{\"updates\": [], \"\\u0061gent\": {\"sessionHResult\": \"0x80240001\"}}");
        escaped.close();
        QCOMPARE(search(QStringLiteral("IsInstalled=0"), &ids), WU_E_NO_SERVICE);

        // A behavior fault on an update does not affect searching.
        writeCatalogue({update(kA, {{"fault", QJsonObject{{"behavior", "0x80004005"}}}})});
        QCOMPARE(search(QStringLiteral("IsInstalled=0"), &ids), S_OK);

        QFile file(m_dir.filePath(QStringLiteral("catalogue.json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // A catalogue cut off after the opening bracket cannot be parsed and gives
        // WU_E_INVALID_CATALOGUE.
        file.write("{\"updates\": [");
        file.close();
        QCOMPARE(search(QStringLiteral("IsInstalled=0"), &ids), WU_E_INVALID_CATALOGUE);
    }

    // A hung search ends early when its thread is asked to stop.
    void hangIsInterruptible()
    {
        // The search is made to wait 60 seconds, far longer than the 5-second wait below. A pass
        // therefore shows that the interruption, not the delay, ended it.
        writeCatalogue({update(kA, {{"fault", QJsonObject{{"searchDelayMs", 60000}}}})});
        HRESULT hr = 0;
        // hr is captured by reference and read only after wait() returns, when the thread has
        // finished.
        QThread *thread = QThread::create([this, &hr] {
            QStringList ids;
            hr = search(QStringLiteral("IsInstalled=0"), &ids);
        });
        thread->start();
        // A 50 ms pause gives the thread time to enter the search before interruption is
        // requested.
        QTest::qWait(50);
        thread->requestInterruption();
        QVERIFY(thread->wait(5000));
        // QThread::create gives a thread without a parent, so it is deleted here once it has
        // finished.
        delete thread;
        QCOMPARE(hr, E_ABORT);
    }

    void aptListing()
    {
        // Text in the shape of apt's upgradable listing: a header line, two package lines and a
        // warning line between them.
        const QString text = QStringLiteral(
            "Listing...\n"
            "apt/oldstable-security 2.6.2 amd64 [upgradable from: 2.6.1]\n"
            "WARNING: apt does not have a stable CLI interface.\n"
            "libc6/oldstable 2.36-9+deb12u10 amd64 [upgradable from: 2.36-9+deb12u4]\n");
        // Lines that are not package lines are skipped, which leaves two records.
        const QList<UpdateRecord> updates = aptUpgradableFromText(text);
        QCOMPARE(updates.size(), 2);
        // The title is the package name and the new version. The id is aptUpdateId of the same
        // pair and is 36 characters long, and different packages get different ids.
        QCOMPARE(updates.at(0).title, QStringLiteral("apt 2.6.2"));
        QCOMPARE(updates.at(0).id, aptUpdateId(QStringLiteral("apt"), QStringLiteral("2.6.2")));
        QCOMPARE(updates.at(0).id.size(), 36);
        QVERIFY(updates.at(0).id != updates.at(1).id);
        // The description names both the installed version and the upgrade version.
        QVERIFY(updates.at(1).description.contains(QLatin1String("from 2.36-9+deb12u4 to 2.36-9+deb12u10")));
        // Records from apt carry an installResult fault of orcFailed, which is why
        // aptSourceIsReadOnly expects installs to fail.
        QCOMPARE(updates.at(1).faults.installResult, int(orcFailed));
    }

    // The live apt source joins searches and installs nothing.
    void aptSourceIsReadOnly()
    {
        // aptSource adds the host's live apt listing to the catalogue's own updates, so what is
        // found beyond kA depends on the machine.
        writeCatalogue({update(kA)}, {{"aptSource", true}});
        QStringList ids;
        QCOMPARE(search(QStringLiteral("IsInstalled=0"), &ids), S_OK);
        QVERIFY(ids.contains(QLatin1String(kA)));
        ids.removeAll(QLatin1String(kA));
        // With no upgradable package there is nothing to try installing, so the test is skipped.
        if (ids.isEmpty())
            QSKIP("apt lists no upgradable package here");
        HRESULT downloadHr = 0;
        int code = 0;
        LONG hr = 0;
        // The first apt-sourced update is tried; it fails and nothing is recorded as installed.
        downloadAndInstall(qPrintable(ids.first()), &downloadHr, &code, &hr);
        QCOMPARE(code, int(orcFailed));
        QVERIFY(UpdateStore().installedIds().isEmpty());
    }

    void oleDates_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QDate>("date");
        // OLE dates count days from 1899-12-30, with the time of day in the fraction. 45000 days
        // later is 2023-03-15, and .5 is noon.
        QTest::newRow("epoch") << 0.0 << QDate(1899, 12, 30);
        QTest::newRow("2023-03-15 noon") << 45000.5 << QDate(2023, 3, 15);
        // For negative values the fraction still runs forward from the day. -1.25 is 1899-12-29 at
        // 06:00, not a day earlier.
        QTest::newRow("negative with time") << -1.25 << QDate(1899, 12, 29);
        // The range runs from 100-01-01 (-657434) to 9999-12-31 (2958465 and a fraction). One day
        // beyond either end gives an invalid date.
        QTest::newRow("first day") << -657434.0 << QDate(100, 1, 1);
        QTest::newRow("last day") << 2958465.5 << QDate(9999, 12, 31);
        QTest::newRow("too late") << 2958466.0 << QDate();
        QTest::newRow("too early") << -657435.0 << QDate();
    }

    void oleDates()
    {
        QFETCH(double, value);
        QFETCH(QDate, date);
        bool ok = false;
        QCOMPARE(oleDateToDate(value, &ok), date);
        // ok is set exactly when a valid date comes back.
        QCOMPARE(ok, date.isValid());
    }

    // The catalogue's text is read straight into records; a member that
    // reader gives up on (a number with an exponent) sends the same text
    // through QJsonDocument. Both readings give the same records, agent
    // faults, result and error, whatever the text holds.
    void catalogueReadsAlike_data()
    {
        QTest::addColumn<QByteArray>("text");
        // Sets every agent and update member, including nested bundled and fault objects.
        // failReads also holds one entry that is not a string.
        QTest::newRow("every field") << json("{'agent': {'searchHResult': '0x80240024', 'searchDelayMs': 5,"
            " 'nullResult': false, 'sessionHResult': 0, 'aptSource': false},"
            " 'updates': [{'id': '11111111-1111-1111-1111-111111111111', 'title': 'Security update', 'kb': ['5001234'],"
            " 'description': 'd', 'categories': ['Security Updates', 'Windows 10'], 'supportUrl': 'https://x/5001234',"
            " 'severity': 'Critical', 'size': 1048576, 'reboot': 1, 'userInput': true, 'uninstallable': true,"
            " 'released': '2023-03-15', 'bulletins': ['MS23-001'], 'superseded': ['2222'], 'type': 'Software',"
            " 'installed': false, 'source': 'payload/kb.bin',"
            " 'bundled': [{'kb': ['5001235'], 'released': '2023-03-14', 'bulletins': ['MS23-002']}],"
            " 'fault': {'search': '0x80240024', 'searchDelayMs': 0, 'download': '0x80240022', 'downloadDelayMs': 7,"
            " 'installResult': 4, 'installHResult': '0x80070643', 'installDelayMs': 3, 'behavior': '0x80004005',"
            " 'failReads': ['title', 3]}}]}");
        // JSON escapes, non-ASCII text, a kb list holding values of every type, and categories
        // given as something other than a list.
        QTest::newRow("escapes and characters") << json("{'updates': [{'id': ' \\t3333-3333\\n ',"
            " 'title': 'q\\' b\\\\ s\\/ \\b\\f\\n\\r\\t \\u00e9\\u20AC caf\\u00e9',"
            " 'description': 'Sécurité € 𝄞 ſ', 'kb': [1, '2', null, {'a': 'b'}, ['x'], true, '3'],"
            " 'categories': 'not a list'}]}");
        // Members holding values of the wrong type or edge values. These include dates in bad
        // forms, 29 February in a leap year and in a common year, year 0000, and negative,
        // fractional and oversized numbers.
        QTest::newRow("values of other types") << json("{'updates': ["
            " {'id': 'a', 'title': 5, 'type': 7, 'installed': 'yes', 'size': '10', 'reboot': 1.5,"
            " 'released': 'garbage', 'userInput': 1, 'uninstallable': null},"
            " {'id': 'b', 'type': 'Driver', 'installed': true, 'size': 1.9, 'reboot': 2.0, 'released': 45000.75},"
            " {'id': 'c', 'size': -0, 'reboot': 3000000000, 'released': '2023-13-45', 'source': ['x']},"
            " {'id': 'd', 'size': 123456789012345678, 'reboot': -2, 'released': -1.25, 'title': 'Driver'},"
            " {'id': 'e', 'released': '2024-02-29'}, {'id': 'f', 'released': '2023-02-29'},"
            " {'id': 'g', 'released': '0000-01-01'}, {'id': 'h', 'released': '2023/03/15'},"
            " {'id': 'i', 'released': '2023-03-15T10:00:00'}, {'id': 'j', 'released': '2023-3-15'},"
            " {'id': 'k', 'released': '+023-03-15'}, {'id': 'l', 'released': '9999-12-31'}]}");
        // Entries that are not objects, lack an id, or have an empty or blank id. Also ids
        // repeated in another case, including one that follows a refused driver.
        QTest::newRow("ids: missing, empty, repeated in other case") << json("{'updates': [5, 'x', null,"
            " [], {'title': 'no id'}, {'id': ''}, {'id': '  '}, {'id': 'E'}, {'id': 'e', 'title': 'second'},"
            " {'id': 'f', 'type': 'Driver'}, {'id': 'F ', 'title': 'after a refused one'}]}");
        // bundled and fault given as non-objects, nested bundles, a numeric download fault, and
        // fault texts with spaces or trailing junk. The delays are negative or very large.
        QTest::newRow("bundled and faults") << json("{'updates': ["
            " {'id': 'a', 'bundled': 'no'},"
            " {'id': 'b', 'bundled': [1, {'kb': ['9'], 'bundled': [{'kb': ['x']}], 'fault': {'download': -2145124316}},"
            " null, {}]},"
            " {'id': 'c', 'fault': {}}, {'id': 'd', 'fault': {'other': 1}}, {'id': 'f', 'fault': 'no'},"
            " {'id': 'e', 'fault': {'search': ' 0x80240024 ', 'download': '12abc', 'installResult': '4',"
            " 'searchDelayMs': 99999999999, 'downloadDelayMs': -5, 'installDelayMs': 86400001,"
            " 'behavior': 2147483648, 'failReads': 'title'}}]}");
        // agent placed after updates, an unknown member with deeply nested values, an id inside a
        // nested object, white space around every token, and agent values given as texts.
        QTest::newRow("agent last, other members, white space") << json(" {"
            " 'x' : [ { 'deep' : [ [ [ 1 , -2.5 , 's' , false ] ] ] } ] ,"
            " 'updates' : [ { 'id' : 'a' , 'extra' : { 'id' : 'not this' } } ] ,"
            " 'agent' : { 'sessionHResult' : -2145124351 , 'searchHResult' : 1 , 'searchDelayMs' : '5' ,"
            " 'nullResult' : true , 'aptSource' : 'true' } }\n\t");
        // updates and agent given with the wrong container types.
        QTest::newRow("updates not a list") << json("{'updates': {'id': 'a'}, 'agent': []}");
        QTest::newRow("nothing") << QByteArray("{}");
        QTest::newRow("member given twice") << json("{'updates': [{'id': 'a', 'title': '1', 'title': '2'}]}");
        // (Not a list given first: Qt 5.15's parser never frees a container
        // that a repeated member replaces.)
        QTest::newRow("updates given twice") << json("{'updates': 1, 'updates': [{'id': 'b'}]}");
        QTest::newRow("escaped names") << json("{'upd\\u0061tes': [{'\\u0069d': 'a'}]}");
        // An exponent and a 20-digit integer send both readings through QJsonDocument.
        QTest::newRow("exponent, many digits") << json("{'updates': [{'id': 'a', 'size': 1e3,"
            " 'reboot': 12345678901234567890}]}");
        // A valid surrogate pair followed by a lone high-surrogate escape.
        QTest::newRow("surrogates") << json("{'updates': [{'id': 'a', 'title': '\\ud834\\udd1e \\ud800'}]}");
        QTest::newRow("noncharacters") << QByteArray("{\"updates\": [{\"id\": \"a\", \"title\": \"\\uffff \xef\xbf\xbf\"}]}");
        QTest::newRow("control characters") << QByteArray("{\"updates\": [{\"id\": \"a\", \"title\": \"\x01 \\u0001\"}]}");
        QTest::newRow("invalid UTF-8") << QByteArray("{\"updates\": [{\"id\": \"a\", \"title\": \"\xc3\x28\"}]}");
        // A UTF-8 byte-order mark in front of the whole document.
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf{\"updates\": [{\"id\": \"a\"}]}");
        // A string's leading U+FEFF is dropped when the string has no escape;
        // one elsewhere, a second one, one written as an escape or one in a
        // string with an escape stays; one before a member's name makes
        // another name.
        QTest::newRow("byte-order marks in strings") << QByteArray("{\"updates\": ["
            "{\"id\": \"\xef\xbb\xbf" "A\", \"title\": \"\xef\xbb\xbfTitle\", \"kb\": [\"\xef\xbb\xbf" "5001234\", \"\xef\xbb\xbf\"],"
            " \"released\": \"\xef\xbb\xbf" "2023-03-15\", \"categories\": [\"\xef\xbb\xbf\xc3\xa9\", \"\xef\xbb\xbf\xef\xbb\xbfx\"],"
            " \"fault\": {\"search\": \"\xef\xbb\xbf" "0x80240024\", \"failReads\": [\"\xef\xbb\xbftitle\"]}},"
            " {\"id\": \"a\", \"title\": \"second A\"},"
            " {\"id\": \"\xef\xbb\xbf" "B\\t\", \"title\": \"\\ufeffC\", \"description\": \"\xef\xbb\xbf\\u00e9\","
            " \"kb\": [\"x\xef\xbb\xbf\", \" \xef\xbb\xbf" "1\", \"\\uFEFF\"], \"\xef\xbb\xbftitle\": \"named apart\"},"
            " {\"id\": \"\xef\xbb\xbf" "C\", \"type\": \"\xef\xbb\xbf" "Driver\"},"
            " {\"id\": \"\xef\xbb\xbf\", \"title\": \"no id\"}, {\"\xef\xbb\xbfid\": \"D\"}],"
            " \"agent\": {\"searchHResult\": \"\xef\xbb\xbf" "0x80240024\"},"
            " \"\xef\xbb\xbf" "agent\": {\"sessionHResult\": 1}, \"\xef\xbb\xbfupdates\": [{\"id\": \"E\"}]}");
        // Result codes are whole numbers from -2^31 to 2^32 - 1 (a fraction
        // cut off), sizes whole numbers within 64 bits; others count as not
        // given. (Exponents and integers of more than 18 digits go through
        // QJsonDocument on both readings.)
        QTest::newRow("numbers out of range") << json("{'agent': {'sessionHResult': -99999999999999999999.9,"
            " 'searchHResult': 2149842980}, 'updates': ["
            " {'id': 'a', 'size': 9223372036854775807.0, 'fault': {'search': 99999999999999999999.9,"
            " 'download': -99999999999999999999.9, 'installHResult': 2147483648, 'behavior': 4294967296}},"
            " {'id': 'b', 'size': -99999999999999999999.9, 'fault': {'search': -2147483649, 'download': -2147483648,"
            " 'installHResult': 4294967295, 'behavior': 2149842980}},"
            " {'id': 'c', 'size': -9223372036854775808.0, 'fault': {'search': 4294967295.9, 'download': -2147483648.9,"
            " 'installHResult': 2147483647.5, 'behavior': -2147483649.0}},"
            " {'id': 'd', 'size': 9223372036854774784.0, 'fault': {'search': '0x100000000', 'download': '-2147483649',"
            " 'installHResult': '4294967295', 'behavior': '0x80240024'}},"
            " {'id': 'e', 'bundled': [{'size': 99999999999999999999.9, 'fault': {'search': 4294967296.0}}]}]}");
        // The same kinds of limits written with exponents or long integers, such as 1e20 and
        // -9223372036854775809.
        QTest::newRow("numbers out of range, exponents and many digits") << json("{'agent': {'sessionHResult': 1e20,"
            " 'searchHResult': -1e20}, 'updates': ["
            " {'id': 'a', 'size': 1e20, 'fault': {'search': 1e20, 'download': -1e20, 'installHResult': 4.294967296e9,"
            " 'behavior': 99999999999999999999}},"
            " {'id': 'b', 'size': 9223372036854775807, 'fault': {'search': -9223372036854775809,"
            " 'download': 18446744073709551616}},"
            " {'id': 'c', 'size': -9223372036854775808, 'fault': {'search': 1e308, 'download': -1e308}}]}");
        // An unknown member nested 150 arrays deep, placed ahead of updates.
        QTest::newRow("deep nesting") << "{\"x\": " + QByteArray(150, '[') + QByteArray(150, ']')
                + ", \"updates\": [{\"id\": \"a\"}]}";
        // This row and the next three are malformed or empty inputs. Both readings must still give
        // the same result and the same error text.
        QTest::newRow("truncated") << json("{'updates': [{'id': 'a'}");
        QTest::newRow("text after") << json("{'updates': []} x");
        QTest::newRow("a list") << json("[{'id': 'a'}]");
        QTest::newRow("empty") << QByteArray();
    }

    void catalogueReadsAlike()
    {
        QFETCH(QByteArray, text);
        QByteArray detour = text;
        // The detour copy gets an extra first member whose value 1e0 has an exponent. The direct
        // reader gives up at once, and the whole text goes through QJsonDocument. A comma is added
        // only when the object has other members; text with no brace is left as is.
        const int brace = detour.indexOf('{');
        if (brace >= 0)
            detour.insert(brace + 1, detour.mid(brace + 1).trimmed().startsWith('}') ? "\"~\": 1e0" : "\"~\": 1e0, ");
        // Drivers are refused; they count as seen all the same.
        const auto keep = [](const UpdateRecord &brief) { return brief.type != QLatin1String("Driver"); };
        // Index 0 holds the direct reading and index 1 the detour.
        QStringList records[2];
        AgentFaults agents[2];
        QString errors[2];
        HRESULT results[2];
        for (int i = 0; i < 2; ++i) {
            QFile file(m_dir.filePath(QStringLiteral("catalogue.json")));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(i == 0 ? text : detour);
            file.close();
            QList<UpdateRecord> updates;
            // A fresh UpdateStore reads each copy. Every record is flattened by describe, so one
            // QCOMPARE covers all of its fields.
            results[i] = UpdateStore().readCatalogue(&updates, &agents[i], &errors[i], keep);
            for (const UpdateRecord &r : qAsConst(updates))
                records[i].append(describe(r));
        }
        // Result, error text, records in order and each agent fault must agree between the two
        // readings.
        QCOMPARE(results[0], results[1]);
        QCOMPARE(errors[0], errors[1]);
        QCOMPARE(records[0], records[1]);
        QCOMPARE(agents[0].sessionHResult, agents[1].sessionHResult);
        QCOMPARE(agents[0].searchHResult, agents[1].searchHResult);
        QCOMPARE(agents[0].searchDelayMs, agents[1].searchDelayMs);
        QCOMPARE(agents[0].nullResult, agents[1].nullResult);
        QCOMPARE(agents[0].aptSource, agents[1].aptSource);
    }

    // Numbers and "0x" or decimal texts; a fraction is cut off; what is
    // not a whole number from -2^31 to 2^32 - 1 gives the fallback.
    void hresultsFromJson_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<HRESULT>("expected");
        // The fallback 7 must equal the value the test slot passes to hresultFromJson.
        const HRESULT fallback = 7;
        QTest::newRow("zero") << QJsonValue(0) << S_OK;
        // -2145124316 and 2149842980 differ by 2^32 and both give 0x80240024: they are the signed
        // and unsigned readings of the same 32 bits.
        QTest::newRow("negative") << QJsonValue(-2145124316) << HRESULT(0x80240024u);
        QTest::newRow("unsigned form") << QJsonValue(2149842980.0) << HRESULT(0x80240024u);
        // Cutting off runs toward zero: -1.9 gives -1, and -2147483648.9 gives -2^31.
        QTest::newRow("fraction cut off") << QJsonValue(-1.9) << HRESULT(-1);
        QTest::newRow("2^31") << QJsonValue(2147483648.0) << HRESULT(0x80000000u);
        // 2^32 - 1 is 0xFFFFFFFF, which is -1 as a signed HRESULT.
        QTest::newRow("2^32 - 1") << QJsonValue(4294967295.0) << HRESULT(-1);
        QTest::newRow("2^32 - 1 and a fraction") << QJsonValue(4294967295.9) << HRESULT(-1);
        QTest::newRow("-2^31") << QJsonValue(-2147483648.0) << HRESULT(0x80000000u);
        QTest::newRow("-2^31 and a fraction") << QJsonValue(-2147483648.9) << HRESULT(0x80000000u);
        QTest::newRow("2^32") << QJsonValue(4294967296.0) << fallback;
        QTest::newRow("-2^31 - 1") << QJsonValue(-2147483649.0) << fallback;
        QTest::newRow("1e20") << QJsonValue(1e20) << fallback;
        QTest::newRow("-1e20") << QJsonValue(-1e20) << fallback;
        QTest::newRow("-99999999999999999999.9") << QJsonValue(-99999999999999999999.9) << fallback;
        // 2^63 lies outside the accepted range and gives the fallback.
        QTest::newRow("2^63") << QJsonValue(9223372036854775808.0) << fallback;
        QTest::newRow("infinity") << QJsonValue(std::numeric_limits<double>::infinity()) << fallback;
        QTest::newRow("not a number") << QJsonValue(std::numeric_limits<double>::quiet_NaN()) << fallback;
        // Texts are trimmed, then read as hex with 0x or as decimal, and a leading minus sign is
        // allowed.
        QTest::newRow("text") << QJsonValue(QStringLiteral(" 0x80240024 ")) << HRESULT(0x80240024u);
        QTest::newRow("text 2^32 - 1") << QJsonValue(QStringLiteral("4294967295")) << HRESULT(-1);
        QTest::newRow("text -2^31") << QJsonValue(QStringLiteral("-0x80000000")) << HRESULT(0x80000000u);
        QTest::newRow("text 2^32") << QJsonValue(QStringLiteral("0x100000000")) << fallback;
        QTest::newRow("text -2^31 - 1") << QJsonValue(QStringLiteral("-2147483649")) << fallback;
        QTest::newRow("text beyond 64 bits") << QJsonValue(QStringLiteral("99999999999999999999")) << fallback;
        // Trailing junk makes a text count as not given.
        QTest::newRow("text not a number") << QJsonValue(QStringLiteral("12abc")) << fallback;
        QTest::newRow("other type") << QJsonValue(true) << fallback;
    }

    void hresultsFromJson()
    {
        QFETCH(QJsonValue, value);
        QFETCH(HRESULT, expected);
        // Each row's value is converted with 7 as the fallback.
        QCOMPARE(hresultFromJson(value, 7), expected);
    }

    // A number's fraction cut off; 0 for what is not a number or what
    // 64 bits do not hold.
    void sizesFromJson_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("bytes") << QJsonValue(1048576) << qint64(1048576);
        // The fraction is cut toward zero, so -1.9 gives -1.
        QTest::newRow("fraction cut off") << QJsonValue(-1.9) << qint64(-1);
        // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63. 9223372036854775807.0
        // rounds up to 2^63 as a double, and 2^63 gives 0.
        QTest::newRow("largest below 2^63") << QJsonValue(9223372036854774784.0) << qint64(9223372036854774784);
        // -2^63 is held exactly as the smallest qint64.
        QTest::newRow("-2^63") << QJsonValue(-9223372036854775808.0) << std::numeric_limits<qint64>::min();
        QTest::newRow("2^63") << QJsonValue(9223372036854775808.0) << qint64(0);
        QTest::newRow("1e20") << QJsonValue(1e20) << qint64(0);
        QTest::newRow("-99999999999999999999.9") << QJsonValue(-99999999999999999999.9) << qint64(0);
        QTest::newRow("not a number") << QJsonValue(std::numeric_limits<double>::quiet_NaN()) << qint64(0);
        // Unlike result codes, sizes are never read from text, so "10" gives 0.
        QTest::newRow("text") << QJsonValue(QStringLiteral("10")) << qint64(0);
    }

    void sizesFromJson()
    {
        QFETCH(QJsonValue, value);
        QFETCH(qint64, expected);
        QCOMPARE(sizeFromJson(value), expected);
    }

    void hresultTexts()
    {
        // Lower-case hex without 0x, with negative values shown by a minus sign. 0x80240024 as a
        // signed 32-bit value is -0x7fdbffdc.
        QCOMPARE(hresultText(HRESULT(0x80240024u)), QStringLiteral("-7fdbffdc"));
        QCOMPARE(hresultText(1), QStringLiteral("1"));
        QCOMPARE(hresultText(0x2a), QStringLiteral("2a"));
    }
};

// Runs the test object under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(UpdateAgentTest)
#include "updateagenttest.moc"
