// The patch plug-in loader and factory on fixture folders: only patch*
// files, any letter case, the later file of a type wins, foreign plug-ins
// and directories are passed over; instances are registered and released.

#include "fennlogtail.h"
#include "fennmanager.h"
#include "pluginfactory.h"
#include "pluginloader.h"

#include "agentcorepluginfactoryinterface.h"
#include "plugininterface.h"

#include <QtTest>

using namespace FENN;

class PluginLoaderTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fixtureFolder();
    void realFolderAndRegistry();
    void copiesShareFactoriesNotRegistry();
    void emptyFolder();
};

void PluginLoaderTest::initTestCase()
{
    // sets up the library's log file
    FennManager logOwner(QString(), QStringLiteral("token-for-the-log"), QStringLiteral("sub"));
}

void PluginLoaderTest::fixtureFolder()
{
    // The tail is made before the loader, so the lines that init() and loadPlugin() write are part
    // of its text.
    FennLogTail log;
    PluginLoader loader(QStringLiteral(FENN_TEST_FIXTURE_DIR));
    // loadPlugin() is asked only after init() succeeds; type 200 must come from the later of two
    // fixture files (SecondDeploy over FirstDeploy), while the log still records FirstDeploy as
    // loaded.
    QVERIFY(loader.init());
    QVERIFY(loader.loadPlugin(200));
    QCOMPARE(loader.loadPlugin(200)->name(), QString("SecondDeploy"));
    QVERIFY(loader.loadPlugin(201));
    QCOMPARE(loader.loadPlugin(201)->name(), QString("CapitalCensus"));
    // No fixture declares type 300, so the loader returns null for it.
    QVERIFY(!loader.loadPlugin(300));

    const QString text = log.text();
    QVERIFY(text.contains("Registered Path:"));
    // One plug-in is kept per type, 200 and 201, which makes 2; the double space after the colon
    // is matched as it stands.
    QVERIFY(text.contains("Total plugin(s) loaded:  2"));
    QVERIFY(text.contains("Plugin loader error string")); // the directory patchdir.dll
    QVERIFY(text.contains("patchforeign"));                // refused, named
    // A file whose name does not start with patch is not even attempted, so its plug-in's name
    // never reaches the log.
    QVERIFY(!text.contains("NotAPatchName"));
    QVERIFY(text.contains("\"FirstDeploy\"  is loaded."));
}

void PluginLoaderTest::realFolderAndRegistry()
{
    PluginFactory factory(QStringLiteral(FENN_TEST_PLUGIN_DIR));
    // Two calls for the same type must give distinct instances with distinct ids, and each one
    // counts in the registry.
    AgentCore::PluginInterface *a = factory.createPlugin(200);
    AgentCore::PluginInterface *b = factory.createPlugin(200);
    QVERIFY(a && b && a != b);
    QVERIFY(a->getId() != b->getId());
    QCOMPARE(a->type(), 200);
    QCOMPARE(factory.registeredCount(), 2);
    // An unknown type gives null and leaves the registered count at 2.
    QVERIFY(!factory.createPlugin(999));
    QCOMPARE(factory.releasePlugin(a), 0);
    // A second release of a pointer that is no longer registered returns 9 instead of 0.
    QCOMPARE(factory.releasePlugin(a), 9);
    QCOMPARE(factory.releasePlugin(b), 0);
    QCOMPARE(factory.registeredCount(), 0);
}

void PluginLoaderTest::copiesShareFactoriesNotRegistry()
{
    PluginFactory first(QStringLiteral(FENN_TEST_PLUGIN_DIR));
    // The copy shares the loaded factories but keeps its own registry, so an instance made through
    // the copy is unknown to the original (9) and is released only by the copy (0).
    PluginFactory copy(first);
    AgentCore::PluginInterface *p = copy.createPlugin(201);
    QVERIFY(p);
    QCOMPARE(first.releasePlugin(p), 9);
    QCOMPARE(copy.releasePlugin(p), 0);
}

void PluginLoaderTest::emptyFolder()
{
    QTemporaryDir dir;
    FennLogTail log;
    // An empty temporary folder makes the loader's init fail; the factory logs two lines for this
    // and createPlugin answers null.
    PluginFactory factory(dir.path());
    QVERIFY(!factory.createPlugin(200));
    QVERIFY(log.contains("No plugin found in the registered path."));
    QVERIFY(log.contains("Plugin loader could not initialized."));
}

QTEST_GUILESS_MAIN(PluginLoaderTest)
#include "fennpluginloadertest.moc"
