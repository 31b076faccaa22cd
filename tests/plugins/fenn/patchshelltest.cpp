/*
 * Tests the patch-service plug-in template and its factory, using a fixture worker. FixtureWorker
 * counts its runs and finalizations, records the thread each run executes on and keeps the bytes
 * of the last scan message it is handed. ReplyHost collects the replies the plug-in relays,
 * together with the thread each one arrives on, and deletes them when it is destroyed. The tests
 * cover four cases: a runnable worker on the plug-in's thread, a non-runnable worker run directly,
 * the factory's registry, and destroying an instance whose thread is still running. g_runnable
 * must be set before a plug-in is constructed, because each worker copies it once.
 */
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennmetatypes.h"
#include "patchserviceplugin.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace FENNProtoMessage;

namespace {
// Read only when a FixtureWorker is constructed; directInstance sets it to false and restores it
// to true before returning, so later tests get runnable workers again.
bool g_runnable = true;
}

// A worker that records where and how often it runs; each run replies once,
// the second run's reply being the completed one.
class FixtureWorker : public FENN::PatchServiceWorker
{
    Q_OBJECT
public:
    // Atomic because run and finalize may execute on the plug-in's thread while the test thread
    // reads these counters.
    std::atomic<int> runs{0};
    std::atomic<int> finalized{0};
    // Overwritten on each run; the tests compare it with plugin.thread() or the test thread to see
    // where run executed.
    QThread *runThread = nullptr;
    // Holds the serialized last MsgScheduledInventoryScan; a message of any other type leaves it
    // unchanged.
    QByteArray kept;
    // Copied from g_runnable at construction, so changing the global later does not affect an
    // existing worker.
    const bool runnable = g_runnable;

    // The distinctive 7 lets runnableInstance check that plugin.init() forwards the worker's
    // result.
    int init() override { return 7; }
    void run() override
    {
        runThread = QThread::currentThread();
        // The pre-increment yields the new count, so the first run sees 1 and the second sees 2.
        const int run = ++runs;
        // Only the second run marks its reply completed, giving (false, true) over two starts; the
        // receiver owns the new reply.
        emit signalPluginWorkerReplyReady(new MsgFENNReply, run == 2);
    }
    void finalize() override { ++finalized; }
    bool isRunnable() override { return runnable; }
    void setPatchServiceMessage(google::protobuf::Message *message) override
    {
        // dynamic_cast yields null for other message types, such as MsgScheduledPatchOperation, so
        // only scans overwrite kept.
        if (auto *scan = dynamic_cast<MsgScheduledInventoryScan *>(message))
            kept = QByteArray::fromStdString(scan->SerializeAsString());
    }

protected slots:
    void slotRun() override { run(); }
    void slotFinalize() override { finalize(); }
};

using FixturePlugin = FENN::PatchServicePlugin<FixtureWorker>;

// Receives relayed replies on the test thread and owns them; the destructor deletes each one.
class ReplyHost : public QObject
{
    Q_OBJECT
public:
    QList<QPair<MsgFENNReply *, bool>> replies;
    QList<QThread *> threads;
    ~ReplyHost() override
    {
        for (const auto &reply : replies)
            delete reply.first;
    }

public slots:
    void slotPluginReplyReady(FENNProtoMessage::MsgFENNReply *reply, bool completed)
    {
        replies.append({reply, completed});
        // Recording the delivering thread lets the tests check that replies reach the host on the
        // test thread even when run executes elsewhere.
        threads.append(QThread::currentThread());
    }
};

// The instance template and registry of the patch plug-ins with a fixture
// worker: threads, relays, start and stop, the registry.
class PatchShellTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { FENN::registerMetaTypes(); }

    void runnableInstance()
    {
        g_runnable = true;
        FixturePlugin plugin(QStringLiteral("Fixture"), QStringLiteral("1.0.0"), 201);
        ReplyHost host;
        // Only the id's length is checked here; registry() checks that two instances get different
        // ids.
        QCOMPARE(plugin.getId().size(), 38);
        QCOMPARE(plugin.property(), QString());
        plugin.setProperty(QStringLiteral("p"));
        QCOMPARE(plugin.property(), QStringLiteral("p"));
        // stop returns true for an instance that was never started.
        QVERIFY(plugin.stop()); // never started
        plugin.connectWorker();
        QCOMPARE(plugin.init(), 7);
        QVERIFY(QObject::connect(&plugin, SIGNAL(signalPluginReplyReady(FENNProtoMessage::MsgFENNReply*,bool)),
                                 &host, SLOT(slotPluginReplyReady(FENNProtoMessage::MsgFENNReply*,bool))));
        MsgScheduledInventoryScan scan;
        scan.set_scantype(MISSING_OS_PATCH);
        plugin.setServiceMessage(&scan);
        MsgScheduledPatchOperation other;
        // A second message of another type must not replace the scan kept before it.
        plugin.setServiceMessage(&other);
        QCOMPARE(plugin.worker()->kept, QByteArray::fromStdString(scan.SerializeAsString()));

        plugin.start();
        // QTRY_COMPARE spins the event loop until the queued reply has been delivered.
        QTRY_COMPARE(host.replies.size(), 1);
        plugin.start();
        QTRY_COMPARE(host.replies.size(), 2);
        QCOMPARE(plugin.worker()->runs.load(), 2);
        QCOMPARE(plugin.worker()->runThread, plugin.thread());
        QCOMPARE(host.threads, (QList<QThread *>{QThread::currentThread(), QThread::currentThread()}));
        QCOMPARE(host.replies.at(0).second, false);
        QCOMPARE(host.replies.at(1).second, true);
        // After stop the thread has ended; finalized is checked with >= because its exact count
        // depends on the plug-in's stop path.
        QVERIFY(plugin.stop());
        QVERIFY(!plugin.thread()->isRunning());
        QVERIFY(plugin.worker()->finalized.load() >= 2);
    }

    void directInstance()
    {
        g_runnable = false;
        FixturePlugin plugin(QStringLiteral("Fixture"), QStringLiteral("1.0.0"), 201);
        ReplyHost host;
        plugin.connectWorker();
        QObject::connect(&plugin, SIGNAL(signalPluginReplyReady(FENNProtoMessage::MsgFENNReply*,bool)), &host,
                         SLOT(slotPluginReplyReady(FENNProtoMessage::MsgFENNReply*,bool)));
        // With a non-runnable worker, start runs it synchronously on the calling thread: the reply
        // is already there without waiting, and stop then returns false.
        plugin.start();
        QCOMPARE(plugin.worker()->runThread, QThread::currentThread());
        QCOMPARE(host.replies.size(), 1);
        QVERIFY(!plugin.stop());
        g_runnable = true;
    }

    void registry()
    {
        FENN::PatchServiceFactory<FixturePlugin> factory;
        // Each create yields an instance with its own id and thread, and the factory counts both.
        QSharedPointer<FixturePlugin> first = factory.create("Fixture", "1.0.0", 201);
        const QSharedPointer<FixturePlugin> second = factory.create("Fixture", "1.0.0", 201);
        QVERIFY(first->getId() != second->getId());
        QVERIFY(first->thread() != second->thread());
        QCOMPARE(factory.count(), 2);
        FixturePlugin foreign("Fixture", "1.0.0", 201);
        // Releasing an instance the factory did not create, or null, leaves the count unchanged.
        factory.release(&foreign);
        factory.release(nullptr);
        QCOMPARE(factory.count(), 2);
        QPointer<FixturePlugin> watch(first.data());
        FixturePlugin *raw = first.data();
        first.reset();
        // Releasing a registered instance, after its local shared pointer has been reset, destroys
        // the object: the QPointer turns null and the count drops to 1.
        factory.release(raw);
        QVERIFY(watch.isNull());
        QCOMPARE(factory.count(), 1);
    }

    // Dropping an instance whose thread still runs (started, never
    // stopped) ends the thread first instead of aborting.
    void destroyRunningInstance()
    {
        ReplyHost host;
        auto plugin = std::make_unique<FixturePlugin>("Fixture", "1.0.0", 201);
        plugin->connectWorker();
        QObject::connect(plugin.get(), SIGNAL(signalPluginReplyReady(FENNProtoMessage::MsgFENNReply*,bool)), &host,
                         SLOT(slotPluginReplyReady(FENNProtoMessage::MsgFENNReply*,bool)));
        plugin->start();
        QTRY_COMPARE(host.replies.size(), 1);
        QVERIFY(plugin->thread()->isRunning());
        // Destroying the instance while its thread is still running must end that thread rather
        // than abort.
        plugin.reset();
    }
};

QTEST_MAIN(PatchShellTest)
#include "patchshelltest.moc"
