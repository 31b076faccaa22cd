/*
 * Runs the uninstaller host program on an installation folder prepared in a temporary folder, then
 * checks its standard output and exit code. Each data row gives the server address, token and
 * keep-alive method that answers() writes through DatabaseManager and the settings. It then closes
 * the default connection, copies Gui.so into the folder and starts the program with that folder as
 * its only argument.
 */
#include "databasemanager.h"
#include "isettings.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using Orm::DatabaseManager;

// Runs the stand-in uninstaller on prepared installation folders.
class UninstallerHostTest : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
};

void UninstallerHostTest::answers_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("not enrolled") << "" << "" << 1 << "isEnrolled: false\ncaUninstall: 0\n" << 0;
    // this suite runs as root: an administrator of the machine
    QTest::newRow("enrolled, administrator right")
        << "https://srv.example.test" << "t" << 0 << "isEnrolled: true\ncaUninstall: 0\n" << 0;
    QTest::newRow("enrolled, both rights") << "https://srv.example.test" << "t" << 2
                                           << "isEnrolled: true\ncaUninstall: 0\n" << 0;
}

void UninstallerHostTest::answers()
{
    QFETCH(QString, url);
    QFETCH(QString, token);
    QFETCH(int, mode);
    QFETCH(QString, output);
    QFETCH(int, exitCode);
    // Without root, only the row with mode 1 runs; the other rows are skipped, not failed.
    if (::geteuid() != 0 && mode != 1)
        QSKIP("the administrator rows need root");
    QTemporaryDir temp;
    const QString install = temp.filePath(QStringLiteral("install"));
    qputenv("AGENT_REGISTRY_ROOT", QFile::encodeName(temp.filePath(QStringLiteral("registry"))));
    {
        // The program data folder is set before the manager is made, so the settings land in the
        // temporary folder.
        DatabaseManager::setProgramDataFolder(temp.filePath(QStringLiteral("programdata")));
        DatabaseManager manager(install);
        manager.open();
        Utils::reloadSettings();
        Utils::settings()->setUrl(url);
        Utils::settings()->setToken(token);
        Utils::settings()->setKeepAliveMethod(mode);
    }
    // The inner scope has already destroyed the manager, so the connection is closed only after it
    // is gone and before the host starts.
    DatabaseManager::closeDefaultConnection();
    // QFile::copy does not overwrite, so this fails if the target already exists.
    QVERIFY(QFile::copy(AGENT_BIN_DIR "/Gui.so", install + QStringLiteral("/Gui.so")));

    QProcess host;
    host.setWorkingDirectory(temp.path());
    host.start(AGENT_BIN_DIR "/uninstallerhost", {install});
    QVERIFY(host.waitForFinished(60000));
    QCOMPARE(QString::fromUtf8(host.readAllStandardOutput()), output);
    QCOMPARE(host.exitCode(), exitCode);
}

QTEST_GUILESS_MAIN(UninstallerHostTest)
#include "uninstallerhosttest.moc"
