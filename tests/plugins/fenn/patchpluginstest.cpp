/*
 * Loads the installer and inventory patch plug-ins as shared libraries from bin/plugindlls and
 * drives them as the patch manager does, against catalogues that the update-agent emulation reads
 * from a temporary directory. Each request is a protobuf message handed to a fresh plug-in
 * instance through run. Its replies reach a ReplyHost and are kept with their completion flag and
 * the thread they arrived on. sequence condenses installer replies into short codes, so whole
 * reply orders can be compared as lists. The factories are loaded once and fetched again before
 * every test, because one test deletes the loaded root object; init also clears the emulation's
 * installed state and journal.
 */
#include "agentcorepluginfactoryinterface.h"
#include "catalogue.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennmetatypes.h"
#include "patchserviceplugininterface.h"
#include "pluginloader.h"
#include "updatestore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QPluginLoader>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace FENNProtoMessage;
using PatchTest::update;

namespace {

// The same fixed identifiers as the search test; sequence reports each one by its first letter.
const QString kA = QStringLiteral("aaaaaaaa-0000-0000-0000-000000000001");
const QString kB = QStringLiteral("bbbbbbbb-0000-0000-0000-000000000002");
const QString kC = QStringLiteral("cccccccc-0000-0000-0000-000000000003");

QString pluginPath(const char *name)
{
    // AGENT_BIN_DIR is a compile-time string joined to the literal, e.g.
    // pluginPath("patchfixcensus") gives AGENT_BIN_DIR "/plugindlls/patchfixcensus.so".
    return QDir(QStringLiteral(AGENT_BIN_DIR "/plugindlls")).filePath(QLatin1String(name) + QStringLiteral(".so"));
}

// One received reply: the message taken over from the plug-in, the completed flag, and the thread
// the host slot ran on.
struct Reply
{
    // A shared_ptr, so copies of the reply list share the message and it is deleted once, when the
    // last copy goes.
    std::shared_ptr<MsgFENNReply> message;
    bool completed = false;
    QThread *thread = nullptr;
};

} // namespace

// The host side of the contract: receives the replies on its own thread.
class ReplyHost : public QObject
{
    Q_OBJECT
public:
    // Filled in arrival order; run polls it while waiting.
    QList<Reply> replies;

public slots:
    void slotPluginReplyReady(FENNProtoMessage::MsgFENNReply *reply, bool completed)
    {
        // The slot takes ownership of the reply pointer; recording currentThread lets the tests
        // check that replies are delivered on the host's thread.
        replies.append({std::shared_ptr<MsgFENNReply>(reply), completed, QThread::currentThread()});
    }
};

// Both patch plug-ins loaded from bin/plugindlls and driven as the patch
// manager drives them, over a fixture catalogue of the update agent.
class PatchPluginsTest : public QObject
{
    Q_OBJECT

private:
    // A temporary root for the emulation, removed together with the test object.
    QTemporaryDir m_dir;
    // Each loader keeps its library loaded for the whole run; init reads the factory pointers
    // below from it again.
    QPluginLoader m_deployLoader{pluginPath("patchfixdeploy")};
    QPluginLoader m_censusLoader{pluginPath("patchfixcensus")};
    PluginFactoryInterface *m_deploy = nullptr;
    PluginFactoryInterface *m_census = nullptr;

    void write(const QJsonArray &updates, const QJsonObject &agent = {})
    {
        QVERIFY(PatchTest::writeCatalogue(m_dir.path(), updates, agent));
    }

    // create, connect, init, hand over, start; the replies until a
    // completed one (or, with untilCompleted false, all within waitMs);
    // stop and release.
    QList<Reply> run(PluginFactoryInterface *factory, google::protobuf::Message *request, int waitMs = 5000,
                     bool untilCompleted = true)
    {
        // Local to this call: replies reach it while the loop below spins the event loop, and the
        // list is copied out before the host is destroyed.
        ReplyHost host;
        AgentCore::PluginInterface *plugin = factory->createPlugin();
        // Only patch service instances can be driven; anything else yields no replies.
        auto *instance = dynamic_cast<FENN::PatchServicePluginInterface *>(plugin);
        if (!instance)
            return {};
        // The reply signal is connected and the request handed over before start, so no reply can
        // be emitted before the host is listening.
        instance->connectWorker();
        instance->init();
        QObject::connect(instance, SIGNAL(signalPluginReplyReady(FENNProtoMessage::MsgFENNReply*,bool)), &host,
                         SLOT(slotPluginReplyReady(FENNProtoMessage::MsgFENNReply*,bool)));
        // The request is the caller's object and stays alive until after the instance is released
        // below.
        instance->setServiceMessage(request);
        instance->start();
        QElapsedTimer clock;
        clock.start();
        // With untilCompleted false this never becomes true, so the loop waits the full waitMs and
        // collects whatever arrives; otherwise it stops at the first reply flagged completed.
        auto done = [&] { return untilCompleted && !host.replies.isEmpty() && host.replies.constLast().completed; };
        while (!done() && clock.elapsed() < waitMs)
            QTest::qWait(10);
        // A further 50 ms lets any reply sent after the completed one arrive, so tests see the
        // extras rather than missing them.
        QTest::qWait(50);
        // Stop comes before release; the replies survive the host because the list is copied along
        // with its shared pointers.
        instance->stop();
        factory->releasePlugin(plugin);
        return host.replies;
    }

    QList<Reply> runWithoutReply(PluginFactoryInterface *factory, google::protobuf::Message *request)
    {
        // Waits 300 ms without stopping at a completed reply, so an empty result means no reply
        // arrived within that time.
        return run(factory, request, 300, false);
    }

    static MsgScheduledPatchOperation operation(const QList<QPair<QString, int>> &entries)
    {
        // Each entry becomes one operation. Code 2 makes an application patch, code 3 an
        // uninstall, and any other code an operating-system install; e.g. {kA, 1} is an OS install
        // and {kA, 3} an OS uninstall.
        MsgScheduledPatchOperation op;
        for (const auto &entry : entries) {
            MsgPatchOperationData *data = op.add_patchoperationdatalist();
            data->set_updateid(entry.first.toStdString());
            data->set_patchtype(entry.second == 2 ? APP : OS_PATCH);
            data->set_patchoperationtype(entry.second == 3 ? MsgPatchOperationData::PATCH_UNINSTALL
                                                           : MsgPatchOperationData::PATCH_INSTALL);
        }
        return op;
    }

    static QList<Reply> scan(PluginFactoryInterface *factory, InventoryScanType type, PatchPluginsTest *test)
    {
        MsgScheduledInventoryScan request;
        request.set_scantype(type);
        return test->run(factory, &request);
    }

    // "id code completed" per reply, the code being the result text's.
    static QStringList sequence(const QList<Reply> &replies)
    {
        // The keys must equal the plug-in's result texts character for character, spelling
        // included; a text not listed shows as "?". For example, a completed success reply for kC
        // gives "c 2 done".
        static const QHash<QString, QString> codes{
            {"Patch Operation is in progress.", "1"},
            {"Patch Operation completed succesfully.", "2"},
            {"Update cannot found in Windows Update Server.", "5"},
            {"Patch operation is failed due to unknown reason.", "8"},
            {"Patch operation is failed due to download error.", "9"},
            {"Patch operation is failed due to search error.", "10"},
            {"Patch operation is complete,but one or more errors occured during the operation.The results are "
             "incomplete.",
             "11"}};
        QStringList out;
        for (const Reply &reply : replies) {
            const MsgScheduledPatchOperationReply &r = reply.message->patchoperationreply();
            // The first letter of the identifier stands for the update, so kA, kB and kC read as
            // a, b and c.
            out.append(QStringLiteral("%1 %2%3")
                           .arg(QString::fromStdString(r.updateid()).left(1),
                                codes.value(QString::fromStdString(r.patchoperationresult()), "?"),
                                reply.completed ? QStringLiteral(" done") : QString()));
        }
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("AGENT_UPDATE_ROOT", m_dir.path().toLocal8Bit());
        // At 400 ms, the hanging searches here (delays of 1500 or 60000 ms) time out well within
        // the 5 s reply wait.
        qputenv("AGENT_PATCH_SEARCH_TIMEOUT_MS", "400");
        FENN::registerMetaTypes();
        m_deploy = qobject_cast<PluginFactoryInterface *>(m_deployLoader.instance());
        m_census = qobject_cast<PluginFactoryInterface *>(m_censusLoader.instance());
        // On failure, the loader's error string names the cause.
        QVERIFY2(m_deploy, qPrintable(m_deployLoader.errorString()));
        QVERIFY2(m_census, qPrintable(m_censusLoader.errorString()));
    }

    void init()
    {
        // destroyFactoryWithLiveInstances deletes the root objects.
        m_deploy = qobject_cast<PluginFactoryInterface *>(m_deployLoader.instance());
        // QPluginLoader::instance creates a new root object when the previous one has been
        // deleted, so both pointers are valid again for this test.
        m_census = qobject_cast<PluginFactoryInterface *>(m_censusLoader.instance());
        // Clearing the installed state and the journal leaves the catalogue flags as the only
        // installed records and starts the journal counts at zero.
        QFile::remove(m_dir.filePath(QStringLiteral("installed.json")));
        QFile::remove(m_dir.filePath(QStringLiteral("journal.log")));
    }

    void metadata_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("log");
        // Type 200 marks the installer and 201 the inventory plug-in; managerLoader looks them up
        // by these numbers.
        QTest::newRow("installer") << pluginPath("patchfixdeploy") << "FixDeployFactoryPlugin" << "FixDeploy" << 200
                                   << "FixDeploy.log";
        QTest::newRow("inventory") << pluginPath("patchfixcensus") << "FixCensusFactoryPlugin" << "FixCensus" << 201
                                   << "FixCensus.log";
    }

    void metadata()
    {
        QFETCH(QString, file);
        QFETCH(QString, className);
        QFETCH(QString, name);
        QFETCH(int, type);
        QFETCH(QString, log);
        QPluginLoader loader(file);
        const QJsonObject meta = loader.metaData();
        // metaData reads the embedded metadata without creating the root object; the factory must
        // declare the agent factory interface and no custom metadata object.
        QCOMPARE(meta.value("IID").toString(), QStringLiteral(AGENTCORE_PLUGIN_FACTORY_IID));
        QCOMPARE(meta.value("className").toString(), className);
        QCOMPARE(meta.value("MetaData").toObject(), QJsonObject());
        QObject *root = loader.instance();
        auto *factory = qobject_cast<PluginFactoryInterface *>(root);
        QVERIFY(factory);
        // qt_metacast by interface name must yield the same pointer as qobject_cast, so both
        // lookups agree.
        QCOMPARE(root->qt_metacast("PluginFactoryInterface"), static_cast<void *>(factory));
        QCOMPARE(factory->name(), name);
        QCOMPARE(factory->version(), QStringLiteral("1.0.0"));
        QCOMPARE(factory->type(), type);

        // Two instances: own identifiers and threads; each plug-in writes
        // its own log file.
        AgentCore::PluginInterface *first = factory->createPlugin();
        AgentCore::PluginInterface *second = factory->createPlugin();
        // Each instance gets its own identifier, 38 characters long.
        QVERIFY(first->getId() != second->getId());
        QCOMPARE(first->getId().size(), 38);
        // The root object also answers to its class name in the FENN namespace, e.g.
        // "FENN::FixDeployFactoryPlugin".
        QVERIFY(root->qt_metacast(QByteArray("FENN::" + className.toLatin1()).constData()));
        // Releasing a null pointer must be accepted before the real releases.
        factory->releasePlugin(nullptr);
        factory->releasePlugin(first);
        factory->releasePlugin(second);
        // The log lives in fennlogs next to the test executable and is named after the plug-in; it
        // must contain an instance creation line.
        QFile file2(QDir(QCoreApplication::applicationDirPath()).filePath("fennlogs/" + log));
        QVERIFY(file2.open(QIODevice::ReadOnly));
        const QByteArray text = file2.readAll();
        QVERIFY(text.contains("Tov Object created, id is "));
    }

    // The patch manager's loader finds both in bin/plugindlls by type.
    void managerLoader()
    {
        // The loader scans AGENT_BIN_DIR and returns factories by plug-in type; a second lookup of
        // the same type must return a factory again.
        FENN::PluginLoader loader(QStringLiteral(AGENT_BIN_DIR));
        QVERIFY(loader.init());
        QVERIFY(loader.loadPlugin(200) && loader.loadPlugin(201));
        QCOMPARE(loader.loadPlugin(200)->name(), QStringLiteral("FixDeploy"));
        QCOMPARE(loader.loadPlugin(201)->name(), QStringLiteral("FixCensus"));
    }

    // Each plug-in writes only its own lines into its own file.
    void separateLogs()
    {
        write({update(kA)});
        MsgScheduledInventoryScan request;
        request.set_scantype(MISSING_OS_PATCH);
        // Only the census plug-in runs here, so any "FixCensus" line in the deploy log would show
        // that the plug-ins share a log.
        run(m_census, &request);
        QFile census(QDir(QCoreApplication::applicationDirPath()).filePath("fennlogs/FixCensus.log"));
        QFile deploy(QDir(QCoreApplication::applicationDirPath()).filePath("fennlogs/FixDeploy.log"));
        QVERIFY(census.open(QIODevice::ReadOnly));
        QVERIFY(deploy.open(QIODevice::ReadOnly));
        QVERIFY(census.readAll().contains("FixCensusWorker::run"));
        QVERIFY(!deploy.readAll().contains("FixCensus"));
    }

    // A missing scan returns every record in catalogue order with each
    // field; the category codes map to the reported ones.
    void missingScan()
    {
        // Text beyond ASCII at the start of a field and further on.
        const QString description = QString::fromUtf8("Corrects the size calculation \xc3\xa0 la \xf0\x9f\x98\x80");
        // kA fills most fields, with non-ASCII text; kB has only a category; kC is flagged
        // installed, so a missing scan returns kA and kB.
        write({update(kA, {{"title", QStringLiteral("Überarbeitung")}, {"kb", QJsonArray{"5001"}},
                           {"description", description},
                           {"categories", QJsonArray{"Feature Packs", "Windows 10"}}, {"severity", "Important"},
                           {"reboot", 1}, {"released", "2024-02-13"}, {"bulletins", QJsonArray{"MS24-1"}},
                           {"bundled", QJsonArray{QJsonObject{}}}}),
               update(kB, {{"categories", QJsonArray{"Service Packs"}}}),
               update(kC, {{"installed", true}})});
        // One completed reply carries the whole list.
        const QList<Reply> replies = scan(m_census, MISSING_OS_PATCH, this);
        QCOMPARE(replies.size(), 1);
        QVERIFY(replies.at(0).completed);
        // Delivered on the test thread, where the host lives.
        QCOMPARE(replies.at(0).thread, QThread::currentThread());
        const MsgFENNReply &envelope = *replies.at(0).message;
        QVERIFY(envelope.has_scanreply());
        // The envelope holds the scan reply alone.
        QVERIFY(!envelope.has_patchoperationreply() && !envelope.has_taskid() && !envelope.has_mdmtoken());
        const MsgScheduledInventoryScanReply &r = envelope.scanreply();
        QCOMPARE(r.scantype(), MISSING_OS_PATCH);
        QCOMPARE(r.scanstatus(), MsgScheduledInventoryScanReply::SCAN_FINISHED_SUCCESS);
        QCOMPARE(r.scanresult(), std::string("Patch Scan completed succesfully."));
        // The event time is a date and time with milliseconds and no zone, e.g.
        // 2024-02-13T09:05:00.123.
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$")
                    .match(QString::fromStdString(r.scaneventtime().eventtime())).hasMatch());
        QCOMPARE(r.ospatchdatalist_size(), 2);
        QCOMPARE(r.applist_size(), 0);
        const MsgOSPatchData &a = r.ospatchdatalist(0);
        QCOMPARE(QString::fromStdString(a.updateid()), kA);
        QCOMPARE(QString::fromStdString(a.title()), QStringLiteral("Überarbeitung"));
        QCOMPARE(QString::fromStdString(a.description()), description);
        QCOMPARE(a.componentkb(), std::string("5001"));
        // "Windows 10" is not a category name, so it is the one affected product and "Feature
        // Packs" sets the category.
        QCOMPARE(a.category(), FEATURE_PACKS);
        QCOMPARE(a.affectedproducts_size(), 1);
        QCOMPARE(a.vendorname(), std::string("Microsoft"));
        // Reboot value 1 reads as "yes"; without an uninstallable flag the record gives "No".
        QCOMPARE(a.rebootrequired(), std::string("yes"));
        QCOMPARE(a.isuninstallable(), std::string("No"));
        QCOMPARE(a.vendorseverity(), std::string("Important"));
        QCOMPARE(a.releasedate(), std::string("2024-02-13"));
        QCOMPARE(a.securitybulletinids(0), std::string("MS24-1"));
        // An empty bundled object gets the placeholder KB text.
        QCOMPARE(a.bundledupdates(0).componentkb(), std::string("No KB found."));
        const MsgOSPatchData &b = r.ospatchdatalist(1);
        QCOMPARE(b.category(), SERVICE_PACKS);
        // Every singular field is present, also when empty.
        QVERIFY(b.has_description() && b.has_supporturl() && b.has_componentkb() && b.has_vendorseverity());
        QCOMPARE(b.description(), std::string());
    }

    void categoryMapping_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("reported");
        // The code is the index into names in categoryMapping. Code 0 is the empty name and 11 is
        // "Other", both reported as unknown; e.g. code 7 writes "Service Packs" and expects
        // SERVICE_PACKS.
        QTest::newRow("none") << 0 << int(MS_CATEGORY_TYPE_UNKNOWN);
        QTest::newRow("updates") << 1 << int(UPDATES);
        QTest::newRow("drivers") << 6 << int(DRIVERS);
        QTest::newRow("service packs") << 7 << int(SERVICE_PACKS);
        QTest::newRow("tools") << 8 << int(TOOLS);
        QTest::newRow("upgrades") << 9 << int(UPGRADES);
        QTest::newRow("feature packs") << 10 << int(FEATURE_PACKS);
        QTest::newRow("out of range") << 11 << int(MS_CATEGORY_TYPE_UNKNOWN);
    }

    void categoryMapping()
    {
        // The index matches the code column, so names[code] is the one category written.
        static const char *names[] = {"", "Updates", "Definition Updates", "Critical Updates", "Security Updates",
                                      "Update Rollups", "Drivers", "Service Packs", "Tools", "Upgrades",
                                      "Feature Packs", "Other"};
        QFETCH(int, code);
        QFETCH(int, reported);
        write({update(kA, {{"categories", QJsonArray{QLatin1String(names[code])}}})});
        const QList<Reply> replies = scan(m_census, MISSING_OS_PATCH, this);
        QCOMPARE(replies.size(), 1);
        QCOMPARE(int(replies.at(0).message->scanreply().ospatchdatalist(0).category()), reported);
    }

    // Outcomes of the inventory scan that are not a list of records: one
    // reply each, with the scan type, or none at all.
    void inventoryOutcomes_data()
    {
        QTest::addColumn<QJsonObject>("agent");
        QTest::addColumn<int>("scanType");
        QTest::addColumn<QString>("result");
        // The catalogue has no installed record, so the installed scan finds nothing.
        QTest::newRow("none found") << QJsonObject{} << int(INSTALLED_OS_PATCH)
                                    << "Patch Scan failed for some reason.";
        QTest::newRow("search fails") << QJsonObject{{"searchHResult", "0x80240024"}} << int(MISSING_OS_PATCH)
                                      << "Patch Scan failed for some reason.";
        // A delay of 60000 ms against the 400 ms time-out.
        QTest::newRow("search hangs") << QJsonObject{{"searchDelayMs", 60000}} << int(MISSING_OS_PATCH)
                                      << "Patch Scan failed due to timeout.";
        // An empty result text marks a request that is expected to get no reply at all.
        QTest::newRow("installed applications") << QJsonObject{} << int(INSTALLED_APP) << "";
    }

    void inventoryOutcomes()
    {
        QFETCH(QJsonObject, agent);
        QFETCH(int, scanType);
        QFETCH(QString, result);
        write({update(kA)}, agent);
        MsgScheduledInventoryScan request;
        request.set_scantype(static_cast<InventoryScanType>(scanType));
        // Installed-application scans get no reply, which is checked over the short no-reply wait.
        if (result.isEmpty()) {
            QVERIFY(runWithoutReply(m_census, &request).isEmpty());
            return;
        }
        const QList<Reply> replies = run(m_census, &request);
        QCOMPARE(replies.size(), 1);
        const MsgScheduledInventoryScanReply &r = replies.at(0).message->scanreply();
        QCOMPARE(int(r.scantype()), scanType);
        // Failure and time-out texts also come with SCAN_FINISHED_SUCCESS; only the result text
        // tells the outcomes apart.
        QCOMPARE(r.scanstatus(), MsgScheduledInventoryScanReply::SCAN_FINISHED_SUCCESS);
        QCOMPARE(QString::fromStdString(r.scanresult()), result);
        QCOMPARE(r.ospatchdatalist_size(), 0);
    }

    // The replies of an installation, in order, for each way an update can
    // end; the last is repeated as the one completed reply.
    void installSequences_data()
    {
        // installs is the number of install attempts the emulation journals, one " -> result "
        // line each.
        QTest::addColumn<QJsonArray>("updates");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("installs");
        const QJsonArray ac{update(kA), update(kC)};
        // kB is not in the catalogue. kA installs (in progress, then success), kB gets 5 with no
        // in-progress reply, and kC installs, its success then repeated as the completed reply.
        QTest::newRow("second unknown") << ac << QStringList{kA, kB, kC}
                                        << QStringList{"a 1", "a 2", "b 5", "c 1", "c 2", "c 2 done"} << 2;
        // A duplicated identifier is installed twice, each time with its own pair of replies.
        QTest::newRow("same id twice") << ac << QStringList{kA, kA}
                                       << QStringList{"a 1", "a 2", "a 1", "a 2", "a 2 done"} << 2;
        // installResult 3 reports code 11, and 4 with an error code reports 8; both come after an
        // install attempt.
        QTest::newRow("succeeded with errors")
            << QJsonArray{update(kA, {{"fault", QJsonObject{{"installResult", 3}}}})} << QStringList{kA}
            << QStringList{"a 1", "a 11", "a 11 done"} << 1;
        QTest::newRow("install fails")
            << QJsonArray{update(kA, {{"fault", QJsonObject{{"installResult", 4}, {"installHResult", "0x80070643"}}}})}
            << QStringList{kA} << QStringList{"a 1", "a 8", "a 8 done"} << 1;
        // A download fault ends kA with 9 before any install, so only kC's install is journalled.
        QTest::newRow("download fails")
            << QJsonArray{update(kA, {{"fault", QJsonObject{{"download", "0x80240022"}}}}), update(kC)}
            << QStringList{kA, kC} << QStringList{"a 1", "a 9", "c 1", "c 2", "c 2 done"} << 1;
        // A failed read of the update's behaviour ends it with 8, with no install attempt.
        QTest::newRow("unreadable update")
            << QJsonArray{update(kA, {{"fault", QJsonObject{{"behavior", "0x80004005"}}}})} << QStringList{kA}
            << QStringList{"a 1", "a 8", "a 8 done"} << 0;
        // The 1500 ms search delay outlasts the 400 ms time-out, so every requested update gets 10
        // directly, without an in-progress reply, and nothing is installed.
        QTest::newRow("search time-out")
            << QJsonArray{update(kA, {{"fault", QJsonObject{{"searchDelayMs", 1500}}}})} << QStringList{kA, kC}
            << QStringList{"a 10", "c 10", "c 10 done"} << 0;
    }

    void installSequences()
    {
        QFETCH(QJsonArray, updates);
        QFETCH(QStringList, ids);
        QFETCH(QStringList, expected);
        QFETCH(int, installs);
        write(updates);
        QList<QPair<QString, int>> entries;
        // Code 1 makes each entry an operating-system install.
        for (const QString &id : ids)
            entries.append({id, 1});
        MsgScheduledPatchOperation request = operation(entries);
        const QList<Reply> replies = run(m_deploy, &request);
        QCOMPARE(sequence(replies), expected);
        for (const Reply &reply : replies) {
            QCOMPARE(reply.thread, QThread::currentThread());
            QVERIFY(reply.message->has_patchoperationreply() && !reply.message->has_scanreply());
            const MsgScheduledPatchOperationReply &r = reply.message->patchoperationreply();
            // Every reply carries at least the in-progress status and an event time with a time
            // zone.
            QVERIFY(r.patchoperationstatus() >= MsgScheduledPatchOperationReply::PATCHOPERATION_INPROGRESS);
            QVERIFY(r.patchoperationeventtime().has_timezone());
        }
        // Counts install attempts in the journal; e.g. "download fails" has one, for kC.
        QCOMPARE(UpdateAgent::UpdateStore().journalLines().filter(" -> result ").size(), installs);
    }

    // Requests without an operating-system installation get no reply.
    void nothingToInstall()
    {
        write({update(kA)});
        // The only entries are an application patch and an uninstall, so none is an OS install.
        MsgScheduledPatchOperation apps = operation({{kA, 2}, {kA, 3}});
        QVERIFY(runWithoutReply(m_deploy, &apps).isEmpty());
        // A scan request is the wrong message type for the installer.
        MsgScheduledInventoryScan wrongType;
        QVERIFY(runWithoutReply(m_deploy, &wrongType).isEmpty());
    }

    // An installation shows in the next installed scan and leaves the
    // missing one.
    void installThenInstalledScan()
    {
        // kA needs a reboot after installing; kB stays missing.
        write({update(kA, {{"reboot", 1}}), update(kB)});
        MsgScheduledPatchOperation request = operation({{kA, 1}});
        QCOMPARE(sequence(run(m_deploy, &request)), (QStringList{"a 1", "a 2", "a 2 done"}));
        // The update store sees the reboot request recorded by the install.
        QVERIFY(UpdateAgent::UpdateStore().rebootRequired());
        // The installed state moves kA from the missing scan to the installed scan.
        const QList<Reply> installed = scan(m_census, INSTALLED_OS_PATCH, this);
        QCOMPARE(installed.at(0).message->scanreply().ospatchdatalist_size(), 1);
        QCOMPARE(QString::fromStdString(installed.at(0).message->scanreply().ospatchdatalist(0).updateid()), kA);
        const QList<Reply> missing = scan(m_census, MISSING_OS_PATCH, this);
        QCOMPARE(missing.at(0).message->scanreply().ospatchdatalist_size(), 1);
        QCOMPARE(QString::fromStdString(missing.at(0).message->scanreply().ospatchdatalist(0).updateid()), kB);
    }

    // Unloading with instances still running (never stopped, a search
    // still hanging) ends their threads instead of aborting.
    void destroyFactoryWithLiveInstances()
    {
        // Every search for kA hangs for 60000 ms, far longer than the test.
        write({update(kA, {{"fault", QJsonObject{{"searchDelayMs", 60000}}}})});
        // Loaders of the same file share one root object, which is why init fetches the factories
        // again after this test.
        QPluginLoader loader(pluginPath("patchfixdeploy"));
        QPointer<QObject> root = loader.instance();
        auto *factory = qobject_cast<PluginFactoryInterface *>(root);
        QVERIFY(factory);
        ReplyHost host;
        for (int i = 0; i < 2; ++i) {
            // The instances are never stopped or released, so their searches are still hanging
            // when the root is deleted.
            auto *instance = dynamic_cast<FENN::PatchServicePluginInterface *>(factory->createPlugin());
            instance->connectWorker();
            instance->init();
            MsgScheduledPatchOperation request = operation({{kA, 1}});
            instance->setServiceMessage(&request);
            instance->start();
        }
        QTest::qWait(100);
        // Deleting the root must end both instances and their threads; reaching the check below at
        // all shows the process did not abort.
        delete root;
        // The QPointer becomes null once the root is deleted.
        QVERIFY(root.isNull());
    }
};

QTEST_MAIN(PatchPluginsTest)
#include "patchpluginstest.moc"
