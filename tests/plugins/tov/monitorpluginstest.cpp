// The monitor plug-in libraries as the host loads them: every deliverable
// and the test monitor from a temporary plugindlls folder, their metadata,
// their factories and one real measurement through the loaded module.

#include "monitorplugininterface.h"
#include "monitortestsupport.h"
#include "pluginfactoryinterface.h"
#include "plugininterface.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QPluginLoader>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace TovProtoMessage;

namespace {

// One row per deliverable library: its file, the class name its metadata must report, the name the
// factory and its plug-ins return, the monitor type, and its own log file.
struct Deliverable
{
    const char *file;
    const char *className;
    const char *name;
    int type;
    const char *logFile;
};

// Rows are addressed by index from metadata_data, so the order here defines the row order.
const Deliverable kDeliverables[] = {
    {"loadgauge.so", "LoadGaugeFactoryPlugin", "LoadGauge", CPU_Monitor, "LoadGauge.log"},
    {"dirgauge.so", "DirGaugeFactoryPlugin", "DirGauge", FolderSize_Monitor, "DirGauge.log"},
    {"sitewatch.so", "SiteWatchFactoryPlugin", "SiteWatch", WebPage_Monitor, "SiteWatch.log"},
    {"taskwatch.so", "TaskWatchFactoryPlugin", "TaskWatch", Process_Monitor, "TaskWatch.log"},
    {"busywatch.so", "BusyWatchFactoryPlugin", "BusyWatch", Online_Monitor, "BusyWatch.log"},
    {"framegauge.so", "FrameGaugeFactoryPlugin", "FrameGauge", RAM_Monitor, "FrameGauge.log"},
};

} // namespace

class MonitorPluginsTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_pluginDir;

    // The instance stays loaded after the local QPluginLoader is destroyed, because
    // QPluginLoader's destructor does not unload. The result is null when loading fails or the
    // root object is not a PluginFactoryInterface.
    PluginFactoryInterface *factory(const char *file)
    {
        QPluginLoader loader(QDir(m_pluginDir).filePath(QString::fromLatin1(file)));
        QObject *root = loader.instance();
        if (!root)
            qWarning() << loader.errorString();
        return qobject_cast<PluginFactoryInterface *>(root);
    }

    // A monitor driven in the host's order, its signals connected by their
    // signatures as the host does.
    TOV::MonitorPluginInterface *startMonitor(PluginFactoryInterface *factory, MsgMonitor monitor,
                                             EventRecorder *recorder)
    {
        // A null factory yields null, so the caller's QVERIFY on the plug-in also catches a failed
        // load.
        if (!factory)
            return nullptr;
        auto *plugin = dynamic_cast<TOV::MonitorPluginInterface *>(factory->createPlugin());
        if (!plugin)
            return nullptr;
        // The order is: id, connectWorker, setMonitor, then init. Signals are connected only after
        // init succeeds, and start comes last.
        plugin->setMonitorId(QString::fromStdString(monitor.monitorid()));
        plugin->connectWorker();
        plugin->setMonitor(&monitor);
        if (plugin->init() != TOV::TOV_SUCCESS)
            return nullptr;
        // String-based SIGNAL/SLOT connects by signature across the module boundary. Connecting
        // before start() ensures the measurement taken at start is recorded.
        connect(plugin, SIGNAL(signalEvent(TovProtoMessage::MsgMonitorEvent*)), recorder,
                SLOT(takeEvent(TovProtoMessage::MsgMonitorEvent*)));
        connect(plugin, SIGNAL(signalMonitorData(QString)), recorder, SLOT(takeReading(QString)));
        plugin->start();
        return plugin;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The temporary folder is named plugindlls, the folder name the host loads plug-ins from.
        m_pluginDir = m_dir.filePath("plugindlls");
        QVERIFY(QDir().mkpath(m_pluginDir));
        const QStringList sources{QStringLiteral(AGENT_BIN_DIR "/plugindlls"),
                                  QStringLiteral(MONITOR_TEST_PLUGIN_DIR)};
        for (const Deliverable &d : kDeliverables) {
            bool copied = false;
            // The || short-circuit stops after the first successful copy, so the agent's build
            // folder is preferred over the test-plugin folder.
            for (const QString &source : sources)
                copied = copied || QFile::copy(QDir(source).filePath(d.file), QDir(m_pluginDir).filePath(d.file));
            QVERIFY2(copied, d.file);
        }
        // Each module writes its own log file; start without old ones.
        const QDir logs(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tovlogs")));
        // Old logs are removed, so the creation line checked in metadata() must come from this
        // run.
        for (const Deliverable &d : kDeliverables)
            QFile::remove(logs.filePath(QString::fromLatin1(d.logFile)));
        // The shared libraries beside the folder, as in an installed system,
        // where the plug-ins' run path finds them.
        const QDir bin(QStringLiteral(AGENT_BIN_DIR));
        // Links go into the parent of plugindlls, where the plug-ins' run path looks for the
        // shared libraries.
        for (const QString &library : bin.entryList({"lib*.so*"}, QDir::Files))
            QVERIFY(QFile::link(bin.filePath(library), m_dir.filePath(library)));
    }

    void metadata_data()
    {
        QTest::addColumn<int>("index");
        // Rows are named by library file, and each carries only its index into kDeliverables.
        for (int i = 0; i < int(std::size(kDeliverables)); ++i)
            QTest::newRow(kDeliverables[i].file) << i;
    }

    void metadata()
    {
        QFETCH(int, index);
        const Deliverable &d = kDeliverables[index];
        QPluginLoader loader(QDir(m_pluginDir).filePath(d.file));
        const QJsonObject meta = loader.metaData();
        QCOMPARE(meta.value("IID").toString(), QStringLiteral(TOV_PLUGIN_FACTORY_IID));
        QVERIFY(meta.value("IID").toString().endsWith(".TOV.Plugin.PluginFactoryInterface"));
        QCOMPARE(meta.value("className").toString(), QString::fromLatin1(d.className));
        QCOMPARE(meta.value("MetaData").toObject(), QJsonObject());
        QCOMPARE(meta.value("debug").toBool(), false);
        // metaData() reads the embedded metadata without loading the library.
        QVERIFY(!loader.isLoaded()); // read without loading

        QObject *root = loader.instance();
        QVERIFY2(root, qPrintable(loader.errorString()));
        // A second instance() returns the same root object.
        QCOMPARE(loader.instance(), root);
        QVERIFY(root->qt_metacast(TOV_PLUGIN_FACTORY_IID));
        // Casting by "TOV::" plus the class name must give back the root itself, not an adjusted
        // pointer.
        QVERIFY(root->qt_metacast((QByteArray("TOV::") + d.className).constData()) == root);
        auto *factory = qobject_cast<PluginFactoryInterface *>(root);
        QVERIFY(factory);
        QCOMPARE(factory->name(), QString::fromLatin1(d.name));
        QCOMPARE(factory->version(), QStringLiteral("1.0.0"));
        QCOMPARE(factory->type(), d.type);

        TOV::PluginInterface *first = factory->createPlugin();
        TOV::PluginInterface *second = factory->createPlugin();
        QVERIFY(first && second);
        // Two plug-ins from one factory must get distinct ids.
        QVERIFY(first->getId() != second->getId());
        QCOMPARE(first->name(), QString::fromLatin1(d.name));
        QCOMPARE(first->version(), QStringLiteral("1.0.0"));
        QCOMPARE(first->type(), d.type);
        auto *monitor = dynamic_cast<TOV::MonitorPluginInterface *>(first);
        QVERIFY(monitor);
        QCOMPARE(monitor->qt_metacast("TOV::MonitorPluginInterface"), static_cast<void *>(monitor));
        // The QPointer becomes null only if releasePlugin deletes the object synchronously. The
        // second plug-in must remain usable after the first is released.
        QPointer<QObject> firstObject(monitor);
        factory->releasePlugin(first);
        QVERIFY(firstObject.isNull());
        QCOMPARE(second->name(), QString::fromLatin1(d.name));
        factory->releasePlugin(second);

        // Its own log file, beside the program in "tovlogs".
        const QString log = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tovlogs/") + d.logFile);
        QFile file(log);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(log));
        // The module writes a creation line to its own log; logs were removed in initTestCase, so
        // this one is from this test.
        QVERIFY(file.readAll().contains("Tov Object created, id is"));
    }

    // The plug-ins log through their own logger, so this program's Logger is never set up.
    void otherModulesLogElsewhere()
    {
        // This program's logger is not the plug-ins' logger.
        QVERIFY(!Logger::instance().isSetUp());
    }

    // The tick-counting monitor through its loaded module: first measurement
    // at start, stop and start measure again at once, interval 0 never.
    void lifecycleThroughModule()
    {
        // The interval is 60 s, so no timer tick falls within QTRY's wait. Each event here comes
        // from start(). The first start gives ON and "tick 1"; stop then start gives OFF and "tick
        // 2" at once.
        PluginFactoryInterface *frame = factory("framegauge.so");
        QVERIFY(frame);
        EventRecorder recorder;
        MsgMonitor monitor = MonitorTest::monitor(RAM_Monitor, "tick-1");
        monitor.mutable_msgmonitorrule()->set_interval(60000);
        TOV::MonitorPluginInterface *plugin = startMonitor(frame, monitor, &recorder);
        QVERIFY(plugin);
        QTRY_COMPARE(recorder.count(), 1);
        QCOMPARE(recorder.last().monitorid(), std::string("tick-1"));
        QCOMPARE(recorder.last().status(), STATUS_ON);
        QVERIFY(plugin->stop());
        plugin->start();
        QTRY_COMPARE(recorder.count(), 2);
        QCOMPARE(recorder.last().status(), STATUS_OFF);
        QCOMPARE(recorder.readings, QStringList({"tick 1", "tick 2"}));
        QVERIFY(plugin->stop());
        frame->releasePlugin(plugin);

        EventRecorder idle;
        // With interval 0, not even start() measures. The 300 ms wait must leave both events and
        // readings empty.
        monitor.mutable_msgmonitorrule()->set_interval(0);
        plugin = startMonitor(frame, monitor, &idle);
        QVERIFY(plugin);
        QTest::qWait(300);
        QVERIFY(plugin->stop());
        QCOMPARE(idle.count() + idle.readings.size(), 0);
        frame->releasePlugin(plugin);
    }

    // One real measurement of each measuring deliverable, in its own module.
    void folderSizeThroughModule()
    {
        QTemporaryDir folder;
        QFile file(folder.filePath("data.bin"));
        // A 4096-byte file is 4.00 kb, equal to threshold 4, so the first measurement emits an
        // event.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(4096));
        file.close();
        MsgMonitor monitor = MonitorTest::monitor(FolderSize_Monitor, "dir-1");
        MsgDirGaugeRule *rule = monitor.mutable_msgmonitorrule()->mutable_msgdirgaugerule();
        rule->set_folderpath(folder.path().toStdString());
        rule->set_foldersizethreshold(4);
        rule->set_relationaloperator(OP_EQUALS_TO);
        EventRecorder recorder;
        PluginFactoryInterface *dir = factory("dirgauge.so");
        TOV::MonitorPluginInterface *plugin = startMonitor(dir, monitor, &recorder);
        QVERIFY(plugin);
        QTRY_COMPARE(recorder.count(), 1);
        QCOMPARE(recorder.last().plugintype(), FolderSize_Monitor);
        QCOMPARE(MonitorTest::eventText(recorder.last()),
                 QStringLiteral("Threshold is equals to 4.00 kb - Usage is 4.00 kb"));
        QVERIFY(plugin->stop());
        dir->releasePlugin(plugin);
    }

    void processThroughModule()
    {
        MsgMonitor monitor = MonitorTest::monitor(Process_Monitor, "proc-1");
        MsgTaskWatchRule *rule = monitor.mutable_msgmonitorrule()->mutable_msgtaskwatchrule();
        // The watched process is this test program itself, so PROCESS_UP holds at the first check.
        rule->set_processname(QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString());
        rule->set_processstatus(MsgTaskWatchRule::PROCESS_UP);
        EventRecorder recorder;
        PluginFactoryInterface *task = factory("taskwatch.so");
        TOV::MonitorPluginInterface *plugin = startMonitor(task, monitor, &recorder);
        QVERIFY(plugin);
        QTRY_COMPARE(recorder.count(), 1);
        QCOMPARE(MonitorTest::eventText(recorder.last()),
                 QStringLiteral("Condition: monitorpluginstest is running - Status is running"));
        QVERIFY(plugin->stop());
        task->releasePlugin(plugin);
    }

    void processorLoadThroughModule()
    {
        MsgMonitor monitor = MonitorTest::monitor(CPU_Monitor, "cpu-1");
        monitor.mutable_msgmonitorrule()->set_runningtype(RUN_REALTIME);
        monitor.mutable_msgmonitorrule()->set_interval(100);
        // mutable_msgloadgaugerule() creates an empty load rule, since init fails with code 12
        // without one. Real-time mode at 100 ms produces readings quickly.
        monitor.mutable_msgmonitorrule()->mutable_msgloadgaugerule();
        EventRecorder recorder;
        PluginFactoryInterface *load = factory("loadgauge.so");
        TOV::MonitorPluginInterface *plugin = startMonitor(load, monitor, &recorder);
        QVERIFY(plugin);
        QTRY_VERIFY(!recorder.readings.isEmpty());
        QVERIFY(recorder.readings.first().startsWith("LoadGauge - Usage: "));
        bool ok = false;
        // 19 is the length of "LoadGauge - Usage: ", so the rest is the number.
        const double value = recorder.readings.first().mid(19).toDouble(&ok);
        QVERIFY(ok && value >= 0.0 && value <= 100.0);
        QVERIFY(plugin->stop());
        // A real-time monitor emits readings only, never events.
        QCOMPARE(recorder.count(), 0);
        load->releasePlugin(plugin);
    }
};

// QTEST_GUILESS_MAIN provides the QCoreApplication whose event loop QTRY and qWait process.
QTEST_GUILESS_MAIN(MonitorPluginsTest)
#include "monitorpluginstest.moc"
