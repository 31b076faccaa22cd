// The package plug-in loader and factory over folders made for each case:
// only "kel*" plug-ins of the agent-core interface are registered, and
// instances are created by type and released once.

#include "agentcorepluginfactoryinterface.h"
#include "kelhostlog.h"
#include "pluginfactory.h"
#include "pluginloader.h"
#include "plugininterface.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Folder of the prebuilt fake plug-ins, fixed at build time by KEL_FAKE_PLUGIN_DIR; each case
// copies what it needs from here into its own temporary folder.
const QString kFakes = QStringLiteral(KEL_FAKE_PLUGIN_DIR);

// Copies each (source, name) into <folder>/plugindlls.
void populate(const QString &folder, const QList<QPair<QString, QString>> &files)
{
    QDir().mkpath(folder + QStringLiteral("/plugindlls"));
    for (const auto &file : files) {
        const QString target = folder + QStringLiteral("/plugindlls/") + file.second;
        // An empty source means no library at all: a file of plain text is written instead, so
        // that loading it fails and the loader logs an error for it.
        if (file.first.isEmpty()) {
            QFile broken(target);
            broken.open(QIODevice::WriteOnly);
            broken.write("not a library");
        } else {
            QFile::copy(file.first, target);
        }
    }
}

} // namespace

class KelLoaderTest : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before every case, so that each KelHostLog mark reads this program's own log file.
    void initTestCase() { KelHostLog::setup("kelloadertest"); }
    void onlyPackagePluginsAreLoaded();
    void createAndReleaseByType();
    void missingTypeGivesNull();
    void emptyFolder();
    void pathWithoutPluginFolder();
};

void KelLoaderTest::onlyPackagePluginsAreLoaded()
{
    QTemporaryDir folder;
    // The fake installer is copied twice: upper-case "KELFAKEDEPLOY.so" must still be taken, while
    // "patchdeploy.so" lacks the prefix. The foreign library is of another interface, and the
    // broken file is not a library.
    populate(folder.path(), {{kFakes + "/kelfakecensus.so", "kelfakecensus.so"},
                             {kFakes + "/kelfakedeploy.so", "KELFAKEDEPLOY.so"},
                             {kFakes + "/kelfakedeploy.so", "patchdeploy.so"},
                             {QStringLiteral(KEL_FOREIGN_PLUGIN), "kelforeign.so"},
                             {QString(), "kelbroken.so"}});
    // The mark is taken before the loader exists, so text() holds only the lines the loader
    // writes.
    const KelHostLog log;
    KEL::PluginLoader loader(folder.path());
    QVERIFY(loader.init());
    QVERIFY(loader.loadPlugin(AgentCore::PACKAGE_INVENTORY));
    QVERIFY(loader.loadPlugin(AgentCore::PACKAGE_INSTALLER));
    const QString text = log.text();
    QVERIFY(text.contains(QLatin1String("Registered Path: \"") + folder.path()));
    QVERIFY(text.contains(QLatin1String("Total plugin(s) loaded:  2")));
    QVERIFY(text.contains(QLatin1String("\"KelFakeCensus\"  is loaded.")));
    // Only the broken file yields a loader error line; the foreign library is not counted among
    // the two loaded and logs no such error.
    QCOMPARE(log.lines().filter(QLatin1String("Plugin loader error string")).size(), 1);
    QVERIFY(log.lines().filter(QLatin1String("Plugin loader error string")).first().contains(QLatin1String("kelbroken")));
    QVERIFY(!text.contains(QLatin1String("patchdeploy")));
}

void KelLoaderTest::createAndReleaseByType()
{
    QTemporaryDir folder;
    populate(folder.path(), {{kFakes + "/kelfakecensus.so", "kelfakecensus.so"}});
    KEL::PluginFactory factory(folder.path());
    AgentCore::PluginInterface *plugin = factory.createPlugin(AgentCore::PACKAGE_INVENTORY);
    QVERIFY(plugin);
    QCOMPARE(plugin->type(), 300);
    // A plug-in is released once: a second release of the same pointer, like a null pointer, is
    // reported as not registered.
    QCOMPARE(factory.releasePlugin(plugin), AgentCore::AGENT_SUCCESS);
    QCOMPARE(factory.releasePlugin(plugin), AgentCore::AGENT_PLUGIN_NOT_REGISTERED);
    QCOMPARE(factory.releasePlugin(nullptr), AgentCore::AGENT_PLUGIN_NOT_REGISTERED);
}

void KelLoaderTest::missingTypeGivesNull()
{
    QTemporaryDir folder;
    populate(folder.path(), {{kFakes + "/kelfakedeploy.so", "kelfakedeploy.so"}});
    KEL::PluginFactory factory(folder.path());
    QVERIFY(!factory.createPlugin(AgentCore::PACKAGE_INVENTORY));
    // A type number that no plug-in in the folder provides gives a null pointer, not a failure of
    // the factory.
    QVERIFY(!factory.createPlugin(AgentCore::PluginType(302)));
    QVERIFY(factory.createPlugin(AgentCore::PACKAGE_INSTALLER));
}

void KelLoaderTest::emptyFolder()
{
    QTemporaryDir folder;
    populate(folder.path(), {});
    const KelHostLog log;
    KEL::PluginFactory factory(folder.path());
    const QStringList lines = log.lines();
    // At least three lines are needed so that the second-to-last index is valid; the trailing
    // spaces in the expected texts must match.
    QVERIFY(lines.size() >= 3);
    QVERIFY(lines.at(lines.size() - 2).endsWith(QLatin1String("No plugin found in the registered path. ")));
    QVERIFY(lines.last().endsWith(QLatin1String("Plugin loader could not initialized. ")));
    QVERIFY(lines.last().startsWith(QLatin1String("[ERROR]")));
    QVERIFY(!factory.createPlugin(AgentCore::PACKAGE_INSTALLER));
}

void KelLoaderTest::pathWithoutPluginFolder()
{
    QTemporaryDir folder;
    // The library sits at the top of the folder, with no "plugindlls" below it, and init and
    // loading still succeed.
    QFile::copy(kFakes + "/kelfakedeploy.so", folder.filePath(QStringLiteral("kelfakedeploy.so")));
    KEL::PluginLoader loader(folder.path());
    QVERIFY(loader.init());
    QVERIFY(loader.loadPlugin(AgentCore::PACKAGE_INSTALLER));
}

// QTEST_MAIN supplies main(); the .moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(KelLoaderTest)
#include "kelloadertest.moc"
