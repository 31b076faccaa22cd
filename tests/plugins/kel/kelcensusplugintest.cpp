// The inventory collector as the package manager uses it: kelcensus.so
// loaded from bin/plugindlls, driven in the manager's order over a fixture
// registry, answering with one inventory reply; its own log file.

#include "agentcorepluginfactoryinterface.h"
#include "kelfixture.h"
#include "kelmessages.h"
#include "kelserviceplugininterface.h"

#include <QCoreApplication>
#include <QPluginLoader>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

class KelCensusPluginTest : public QObject
{
    Q_OBJECT

private:
    // Kept for the whole test case; its instance() returns the same root object each time, which
    // metadata() relies on.
    QPluginLoader m_loader;
    // The root object cast to the factory interface; if the load fails it stays null and QVERIFY2
    // prints the loader's error.
    PluginFactoryInterface *m_factory = nullptr;

    QString logFile() const
    {
        // Path of the module's own log file, under the test executable's directory; initTestCase
        // removes it first, so later checks see only this run's lines.
        return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kellogs/KelCensus.log"));
    }

private slots:
    void initTestCase()
    {
        KEL::registerKelMetaTypes();
        QFile::remove(logFile());
        // AGENT_BIN_DIR comes from the build and is joined to the literal, so the test loads the
        // built module from its install layout.
        m_loader.setFileName(QStringLiteral(AGENT_BIN_DIR "/plugindlls/kelcensus.so"));
        m_factory = qobject_cast<PluginFactoryInterface *>(m_loader.instance());
        QVERIFY2(m_factory, qPrintable(m_loader.errorString()));
    }

    void metadata()
    {
        QCOMPARE(m_factory->name(), QStringLiteral("KelCensus"));
        QCOMPARE(m_factory->version(), QStringLiteral("1.0.0"));
        QCOMPARE(m_factory->type(), 300);
        QCOMPARE(m_loader.metaData().value(QStringLiteral("className")).toString(),
                 QStringLiteral("KelCensusFactoryPlugin"));
        // The plug-in's metadata carries its class name but an empty MetaData object.
        QVERIFY(m_loader.metaData().value(QStringLiteral("MetaData")).toObject().isEmpty());
        QObject *root = m_loader.instance();
        // qt_metacast under both interface names returns the factory pointer, while the class name
        // returns the root itself; the two addresses need not be equal.
        QCOMPARE(root->qt_metacast("PluginFactoryInterface"), static_cast<void *>(m_factory));
        QCOMPARE(root->qt_metacast(AGENTCORE_PLUGIN_FACTORY_IID), static_cast<void *>(m_factory));
        QCOMPARE(root->qt_metacast("KEL::KelCensusFactoryPlugin"), static_cast<void *>(root));
    }

    void instancesAndRelease()
    {
        AgentCore::PluginInterface *first = m_factory->createPlugin();
        AgentCore::PluginInterface *second = m_factory->createPlugin();
        // Each createPlugin call yields a fresh instance with its own id.
        QVERIFY(first && second && first->getId() != second->getId());
        auto *instance = dynamic_cast<KEL::KelServicePluginInterface *>(first);
        QVERIFY(instance);
        QPointer<QObject> watched(instance);
        // A null release is ignored and the first instance survives it; releasing that instance
        // destroys it, which nulls the QPointer.
        m_factory->releasePlugin(nullptr);
        QVERIFY(watched);
        m_factory->releasePlugin(first);
        QVERIFY(watched.isNull());
        m_factory->releasePlugin(second);
    }

    void inventoryReply()
    {
        // The fixture registry lives for this scope; the keys created below are what the worker's
        // scan reads.
        TestRegistry registry;
        const QString uninstall = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\");
        // Editor is created in the 64-bit view with full details; Other, in the default view, has
        // only a name and an uninstall string.
        Platform::RegistryKey editor = Platform::RegistryKey::create(
            Platform::HiveLocalMachine, uninstall + QStringLiteral("Editor"), Platform::KeyAllAccess | Platform::KeyWow64_64Key);
        editor.setValue(QStringLiteral("DisplayName"), Platform::RegistryValue::string(QStringLiteral("Editor 10")));
        editor.setValue(QStringLiteral("Publisher"), Platform::RegistryValue::string(QStringLiteral("Acme")));
        editor.setValue(QStringLiteral("DisplayVersion"), Platform::RegistryValue::string(QStringLiteral("10.2")));
        editor.setValue(QStringLiteral("UninstallString"), Platform::RegistryValue::string(QStringLiteral("u")));
        editor.setValue(QStringLiteral("InstallLocation"),
                        Platform::RegistryValue::string(QStringLiteral("C:\\Program Files\\Editor")));
        Platform::RegistryKey other = Platform::RegistryKey::create(Platform::HiveLocalMachine,
                                                                    uninstall + QStringLiteral("Other"));
        other.setValue(QStringLiteral("DisplayName"), Platform::RegistryValue::string(QStringLiteral("Other")));
        other.setValue(QStringLiteral("UninstallString"), Platform::RegistryValue::string(QStringLiteral("u")));

        // A discovery reply carrying two configurations: one FOUND that should match Editor, and
        // one NOT_FOUND with a status reason.
        KELProtoMessage::MsgDiscoveryReply request;
        KELProtoMessage::MsgSoftwareConfiguration *found = request.add_softwareconfiguration();
        found->set_softwareid("ed-1");
        found->set_softwarename("Editor");
        found->set_publisher("Acme");
        found->set_latestversion64("11.0");
        found->set_status(KELProtoMessage::MsgSoftwareConfiguration::FOUND);
        KELProtoMessage::MsgSoftwareRegex *regex = found->add_softwareregex();
        regex->set_displaynameregex("^Editor");
        regex->set_publisherregex("Acme");
        regex->mutable_versionregex()->set_rule("\\d+\\.\\d+");
        KELProtoMessage::MsgSoftwareConfiguration *missing = request.add_softwareconfiguration();
        *missing = *found;
        missing->set_softwareid("other-1");
        missing->mutable_softwareregex(0)->set_displaynameregex("^Other$");
        missing->set_status(KELProtoMessage::MsgSoftwareConfiguration::NOT_FOUND);
        missing->set_statusreason("unknown to the server");

        auto *instance = dynamic_cast<KEL::KelServicePluginInterface *>(m_factory->createPlugin());
        QVERIFY(instance);
        instance->connectWorker();
        QCOMPARE(instance->init(), 0);
        // The old-style SIGNAL string must match the signature exactly; the metatypes registered
        // in initTestCase let QSignalSpy store the arguments.
        QSignalSpy replies(instance, SIGNAL(signalPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)));
        instance->setServiceMessage(&request);
        // A request of another type is refused and leaves the first in place.
        KELProtoMessage::MsgKELReply wrongType;
        instance->setServiceMessage(&wrongType);
        instance->start();
        // Waits up to ten seconds for the first reply; after stop, exactly one reply must have
        // been emitted.
        QVERIFY(replies.wait(10000));
        QVERIFY(instance->stop());
        QCOMPARE(replies.size(), 1);

        // The receiver owns the emitted reply, so it is wrapped here to be deleted at the end of
        // the test.
        std::unique_ptr<KELProtoMessage::MsgKELReply> reply(replies.at(0).at(0).value<KELProtoMessage::MsgKELReply *>());
        QCOMPARE(replies.at(0).at(1).toBool(), false);
        QCOMPARE(replies.at(0).at(2).toBool(), false);
        QVERIFY(reply->has_inventoryscanreply());
        KELProtoMessage::MsgKELReply onlyScan;
        *onlyScan.mutable_inventoryscanreply() = reply->inventoryscanreply();
        QCOMPARE(reply->SerializeAsString(), onlyScan.SerializeAsString());  // nothing else set
        const KELProtoMessage::MsgInventoryScanReply &scan = reply->inventoryscanreply();
        QCOMPARE(scan.scanstatus(), KELProtoMessage::MsgInventoryScanReply::SCAN_FINISHED_SUCCESS);
        QCOMPARE(scan.softwaremetadata_size(), 2);
        // The matched entry takes the configuration's name and id, not the registry's "Editor 10";
        // its X64 arch and the update follow from the 64-bit key and version 10.2 against latest
        // 11.0.
        QCOMPARE(scan.softwaremetadata(0).displayname(), std::string("Editor"));
        QCOMPARE(scan.softwaremetadata(0).softwareid(), std::string("ed-1"));
        QCOMPARE(scan.softwaremetadata(0).softwarearch(), KELProtoMessage::X64);
        QVERIFY(scan.softwaremetadata(0).availableupdate());
        // The unresolved configuration identifies nothing.
        QCOMPARE(scan.softwaremetadata(1).displayname(), std::string("Other"));
        QCOMPARE(scan.softwaremetadata(1).softwareid(), std::string());
        // Released before the log is read, so the module's lines for this run are expected to be
        // in the file.
        m_factory->releasePlugin(instance);

        QFile log(logFile());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY(text.contains("Object created, id is "));
        QVERIFY(text.contains("[KEL::KelCensusWorker::run-"));
        // The reason text comes from statusreason of the NOT_FOUND configuration.
        QVERIFY(text.contains("Software configuration NOT FOUND, reason: unknown to the server"));
        // Expected from the request of another type that was handed in before start.
        QVERIFY(text.contains("Failed to cast discoveryReplyMsg."));
    }

    // A secret value typed by hand into the readable machine hive is moved
    // to the private store when the plug-in reads the hive: the registry's
    // line saying so is in the module's log file (without the value).
    void registryLinesGoToTheModulesLog()
    {
        TestRegistry registry;
        // write returns the path of the hive file; the SYSTEM\Service value is the secret the
        // plug-in should move out of it.
        const QString hive = registry.write(
            QStringLiteral("HKLM.reg"),
            "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Editor]\n\"DisplayName\"=sz:\"Editor 10\"\n"
            "\"UninstallString\"=sz:\"u\"\n[SYSTEM\\Service]\n\"ProxyPassword\"=sz:\"typed-by-hand\"\n");

        auto *instance = dynamic_cast<KEL::KelServicePluginInterface *>(m_factory->createPlugin());
        QVERIFY(instance);
        instance->connectWorker();
        QCOMPARE(instance->init(), 0);
        QSignalSpy replies(instance, SIGNAL(signalPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)));
        KELProtoMessage::MsgDiscoveryReply request;
        // An empty request suffices here, since only the hive reading and its log line are
        // checked.
        instance->setServiceMessage(&request);
        instance->start();
        QVERIFY(replies.wait(10000));
        QVERIFY(instance->stop());
        QCOMPARE(replies.size(), 1);
        // The reply is deleted at once because only the side effects on the hive file and the log
        // matter.
        delete replies.at(0).at(0).value<KELProtoMessage::MsgKELReply *>();
        m_factory->releasePlugin(instance);
        QFile hiveFile(hive);
        QVERIFY(hiveFile.open(QIODevice::ReadOnly));
        QVERIFY(!hiveFile.readAll().contains("typed-by-hand"));  // moved

        QFile log(logFile());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        const QList<QByteArray> lines = text.split('\n');
        // Counts lines that begin with [WARN] and name this hive's path in its local file-name
        // encoding; exactly one is required, and on failure the last 2000 bytes of the log are
        // printed.
        const auto moved = std::count_if(lines.cbegin(), lines.cend(), [&hive](const QByteArray &line) {
            return line.startsWith("[WARN]") && line.contains("Registry: secret values found in")
                && line.contains(QFile::encodeName(hive)) && line.contains("moved to the private store");
        });
        QVERIFY2(moved == 1, text.right(2000).constData());
        // The secret text itself must not reach the log.
        QVERIFY(!text.contains("typed-by-hand"));
    }
};

QTEST_GUILESS_MAIN(KelCensusPluginTest)
#include "kelcensusplugintest.moc"
