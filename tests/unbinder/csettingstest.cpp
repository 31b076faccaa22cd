/*
 * Exercises the settings model against a throwaway folder tree. Each test gets a fresh temporary
 * directory holding the registry files, the program-data database folder and the application
 * folder, and cleanup closes the default database connection that openFolder leaves open. Tests
 * write values through CSettings or the shared Utils::settings() instance, then check where they
 * end up: the raw SQLite columns via storedColumn, the service registry key via serviceValue, and
 * files in the application folder. Each *_data table feeds the slot of the same name. The last
 * test re-reads every produced file as another local user to check file permissions.
 */
#include "otheruser.h"
#include "csettings.h"
#include "databasemanager.h"
#include "isettings.h"
#include "registry.h"
#include "settingsscrambler.h"

#include <QCryptographicHash>
#include <QDjangoQuerySet.h>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QDirIterator>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Orm::DatabaseManager;
using Orm::Models::Settings::CSettings;
using Platform::RegistryKey;
using Platform::RegistryValue;

namespace {

// Key that CSettings mirrors connection and proxy values into; the tests in this file only read it
// back.
const QString kServiceKey = QStringLiteral("Software\\VELTAN\\ORSK\\Communication\\Service");
// Legacy key whose values are imported into the settings row when a database folder is opened, and
// which is emptied or removed afterwards.
const QString kOlderKey = QStringLiteral("Software\\VELTAN WILN\\Settings");
// Key whose values "1" and "2" carry url and token; they are imported on open like the older key,
// and the tray reads this key in the permissions test.
const QString kBaselineKey = QStringLiteral("Software\\Classes\\Pylo.Set.Cr");

// Reads one named value from the service key under HiveLocalMachine; queryValue's status is
// ignored, so callers compare against whatever the call leaves in value.
RegistryValue serviceValue(const QString &name)
{
    RegistryValue value;
    RegistryKey::open(Platform::HiveLocalMachine, kServiceKey).queryValue(name, &value);
    return value;
}

// Counts settings rows through the ORM on the default connection, so the count reflects whichever
// folder openFolder opened last.
int settingsRows()
{
    return QDjangoQuerySet<CSettings>().count();
}

// The stored (scrambled) text of a column of the first row.
QString storedColumn(const QString &column)
{
    // Raw SQL on the default connection bypasses the model's getters, so tests see a column
    // exactly as saved; the "<no row>" marker makes a missing row fail any comparison with a real
    // value.
    QSqlQuery query(QSqlDatabase::database());
    query.exec(QStringLiteral("SELECT \"%1\" FROM 'orm::models::settings::csettings' ORDER BY id LIMIT 1").arg(column));
    return query.next() ? query.value(0).toString() : QStringLiteral("<no row>");
}

// Creates or truncates the file and writes the bytes; QFile flushes and closes it when it leaves
// scope at the end of the helper.
void writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

} // namespace

class CSettingsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firstUseInsertsDefaultRow();
    void scrambledColumns_data();
    void scrambledColumns();
    void mirror_data();
    void mirror();
    void proxyFileImport_data();
    void proxyFileImport();
    void registryImport_data();
    void registryImport();
    void registryImportIntoOlderTable();
    void resetKeepsNamedColumns();
    void enrollmentReaders_data();
    void enrollmentReaders();
    void reloadReadsAnotherFolder();
    void secretsUnreadableByAnotherUser();

private:
    // The manager is local, but the connection it opens stays available as the default connection,
    // which storedColumn, the ORM and Utils::settings() use until closeDefaultConnection or
    // cleanup ends it.
    void openFolder(const QString &folder)
    {
        DatabaseManager manager(folder);
        manager.open();
    }

    // Recreated in init for every test row; replacing it deletes the previous directory tree and
    // all state written there.
    std::unique_ptr<QTemporaryDir> m_temp;
};

void CSettingsTest::init()
{
    m_temp.reset(new QTemporaryDir);
    QVERIFY(m_temp->isValid());
    // Points the registry at a file tree inside the temp dir; the permissions test expects
    // HKLM.reg files under registry/.
    qputenv("AGENT_REGISTRY_ROOT", QFile::encodeName(m_temp->filePath(QStringLiteral("registry"))));
    // Reset after changing the variable so keys opened in this test use the new root and nothing
    // from an earlier row carries over.
    Platform::Registry::reset();
    DatabaseManager::setProgramDataFolder(m_temp->filePath(QStringLiteral("programdata")));
    // The app folder must exist because proxy_settings.ini, token.ini and the scrambler key are
    // looked up there.
    QDir().mkpath(m_temp->filePath(QStringLiteral("app")));
    CSettings::setApplicationFolderOverride(m_temp->filePath(QStringLiteral("app")));
}

void CSettingsTest::cleanup()
{
    // Ends the connection left by openFolder so the next test row opens its own database in its
    // own temp dir.
    DatabaseManager::closeDefaultConnection();
}

void CSettingsTest::firstUseInsertsDefaultRow()
{
    // A fresh install folder: opening alone makes the table available but inserts no row when
    // nothing is imported.
    openFolder(m_temp->filePath(QStringLiteral("install")));
    QCOMPARE(settingsRows(), 0);
    // The first call to Utils::settings() inserts the default row; the checks below pin the
    // defaults, such as keepAliveMethod 2 and both proxy ports 3128, with url and token empty.
    Utils::ISettings *settings = Utils::settings();
    QCOMPARE(settingsRows(), 1);
    QCOMPARE(settings->getKeepAliveMethod(), 2);
    QVERIFY(settings->isShowTrayIcon());
    QCOMPARE(settings->getAgentProxyPort(), quint16(3128));
    QCOMPARE(settings->getSystemProxyPort(), quint16(3128));
    QCOMPARE(settings->getLastFileRatingSyncDate().toMSecsSinceEpoch(), qint64(0));
    QCOMPARE(settings->getUrl(), QString());
    QCOMPARE(settings->getToken(), QString());
    // Unlike the secret columns, keepAliveMethod is stored as plain text.
    QCOMPARE(storedColumn(QStringLiteral("keepAliveMethod")), QStringLiteral("2"));
}

void CSettingsTest::scrambledColumns_data()
{
    // Each row names a column whose value must never be stored in clear.
    QTest::addColumn<QString>("column");
    QTest::newRow("url") << "url";
    QTest::newRow("token") << "token";
    QTest::newRow("keepAliveSettings") << "keepAliveSettings";
    QTest::newRow("agentProxyPassword") << "agentProxyPassword";
}

void CSettingsTest::scrambledColumns()
{
    QFETCH(QString, column);
    openFolder(m_temp->filePath(QStringLiteral("install")));
    // Reload so the shared settings follow the folder just opened rather than one from an earlier
    // row.
    Utils::reloadSettings();
    CSettings settings;
    // The rest of the test needs an existing row; loadFirstRow reports whether one was found.
    QVERIFY(settings.loadFirstRow());
    const QString plain = QStringLiteral("Plain-Value-%1").arg(column);
    Utils::ISettings *api = &settings;
    // set and get dispatch on the row's column name so one body covers all four columns; any name
    // other than the first three falls through to the agent proxy password.
    auto set = [&](const QString &v) {
        if (column == "url") api->setUrl(v);
        else if (column == "token") api->setToken(v);
        else if (column == "keepAliveSettings") api->setKeepAliveSettings(v);
        else api->setAgentProxyPassword(v);
    };
    auto get = [&] {
        if (column == "url") return api->getUrl();
        if (column == "token") return api->getToken();
        if (column == "keepAliveSettings") return api->getKeepAliveSettings();
        return api->getAgentProxyPassword();
    };
    set(plain);
    // The setter has already saved: the raw column differs from the plain text, is not empty, and
    // unscrambles with the key configured for the app folder.
    const QString stored = storedColumn(column);
    QVERIFY(stored != plain);
    QVERIFY(!stored.isEmpty());
    SettingsScrambler scrambler(SettingsScrambler::configuredKey(m_temp->filePath(QStringLiteral("app"))));
    QCOMPARE(scrambler.unscrambleText(stored), plain);
    QCOMPARE(get(), plain);

    // a stored text that does not unscramble reads as empty
    settings.setProperty(column.toLatin1().constData(), QStringLiteral("pending..."));
    QCOMPARE(get(), QString());
    set(QString());
    QCOMPARE(storedColumn(column), QString(""));
    QCOMPARE(get(), QString());
}

void CSettingsTest::mirror_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("useProxy");
    QTest::addColumn<bool>("useAuth");
    QTest::addColumn<QString>("host");
    QTest::addColumn<RegistryValue>("isUseProxyAuth");
    QTest::addColumn<RegistryValue>("proxyPort");
    QTest::addColumn<QString>("proxyHost");
    QTest::addColumn<QString>("user");

    // Host keeps an explicit port and otherwise gets :443, even for an empty url. Without a proxy,
    // IsUseProxyAuth is the string "false" and ProxyPort is dword 0. With a proxy, they are dwords
    // of the auth flag and the port, and the user name appears only with auth.
    QTest::newRow("url with port, no proxy") << "https://srv.example.test:8443/x" << false << false
                                             << "srv.example.test:8443" << RegistryValue::string("false")
                                             << RegistryValue::dword(0) << "" << "";
    QTest::newRow("url without port, proxy without auth")
        << "https://srv.example.test/" << true << false << "srv.example.test:443" << RegistryValue::dword(0)
        << RegistryValue::dword(8080) << "proxy.example.test" << "";
    QTest::newRow("empty url, proxy with auth") << "" << true << true << ":443" << RegistryValue::dword(1)
                                                << RegistryValue::dword(8080) << "proxy.example.test" << "alice";
}

void CSettingsTest::mirror()
{
    QFETCH(QString, url);
    QFETCH(bool, useProxy);
    QFETCH(bool, useAuth);
    QFETCH(QString, host);
    QFETCH(RegistryValue, isUseProxyAuth);
    QFETCH(RegistryValue, proxyPort);
    QFETCH(QString, proxyHost);
    QFETCH(QString, user);
    openFolder(m_temp->filePath(QStringLiteral("install")));
    CSettings settings;
    // The host is given with a scheme and a port, but the mirror must write only the bare name, as
    // the expected ProxyHost shows; the port comes from setAgentProxyPort.
    settings.setAgentProxyHost(QStringLiteral("http://proxy.example.test:3128"));
    settings.setAgentProxyPort(8080);
    settings.setAgentProxyUser(QStringLiteral("alice"));
    settings.setAgentProxyPassword(QStringLiteral("pässwörd"));
    settings.setAgentUseProxyAuthorization(useAuth);
    settings.setAgentUseProxy(useProxy);
    settings.setToken(QStringLiteral("abc"));
    settings.setUrl(url);

    // All setters have run before any registry value is checked, so each expectation reflects the
    // complete set of fields.
    QCOMPARE(serviceValue("Host"), RegistryValue::string(host));
    // The token is not mirrored in clear: the service key gets a fixed hex string for the token
    // "abc".
    QCOMPARE(serviceValue("Token"), RegistryValue::string("a9993e364706816aba3e25717850c26c9cd0d89d"));
    QCOMPARE(serviceValue("IsUseProxy"), RegistryValue::dword(useProxy ? 1 : 0));
    QCOMPARE(serviceValue("IsUseProxyAuth"), isUseProxyAuth);
    QCOMPARE(serviceValue("ProxyPort"), proxyPort);
    QCOMPARE(serviceValue("ProxyHost"), RegistryValue::string(proxyHost));
    QCOMPARE(serviceValue("ProxyUserName"), RegistryValue::string(user));
    // ProxyPassword is base64 text whose bytes are the UTF-8 password XORed with a repeating
    // 38-byte key, so byte 40 would use key byte 40 % 38 = 2. Without auth it decodes to nothing.
    const QByteArray encoded = QByteArray::fromBase64(serviceValue("ProxyPassword").toString().toLatin1());
    if (useAuth) {
        const QByteArray key = CSettings::proxyPasswordKey();
        QCOMPARE(key.size(), 38);
        QByteArray decoded = encoded;
        for (int i = 0; i < decoded.size(); ++i)
            decoded[i] = char(decoded[i] ^ key[i % key.size()]);
        QCOMPARE(QString::fromUtf8(decoded), QStringLiteral("pässwörd"));
    } else {
        QVERIFY(encoded.isEmpty());
    }
}

void CSettingsTest::proxyFileImport_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("rowExists");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("fileKept");

    const QByteArray full = "[General]\nproxy_use=true\nproxy_host=proxy.example.test\nproxy_port=8081\n"
                            "proxy_use_auth=true\nproxy_user=bob\nproxy_password=secret\n";
    // rowExists saves a row first, taken says whether the file's proxy fields land in the row, and
    // fileKept says whether the file still exists afterwards.
    QTest::newRow("taken into a new row") << full << false << true << false;
    QTest::newRow("taken into the stored row") << full << true << true << false;
    // Import needs proxy_use true and a host; otherwise the file stays and the row is left
    // unchanged.
    QTest::newRow("not in use: file stays") << QByteArray("[General]\nproxy_use=false\nproxy_host=p\n") << true
                                            << false << true;
    QTest::newRow("no host: file stays") << QByteArray("[General]\nproxy_use=true\n") << true << false << true;
}

void CSettingsTest::proxyFileImport()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, rowExists);
    QFETCH(bool, taken);
    QFETCH(bool, fileKept);
    openFolder(m_temp->filePath(QStringLiteral("install")));
    if (rowExists) {
        CSettings first;
        // The setter saves, so this creates a row with domain "corp" that the import must keep.
        first.setDomain(QStringLiteral("corp"));
    }
    const QString path = m_temp->filePath(QStringLiteral("app/proxy_settings.ini"));
    writeText(path, ini);

    CSettings settings; // every constructed object imports
    // A taken file is deleted; with no prior row the import inserts one, so there is one row
    // whenever taken or rowExists holds.
    QCOMPARE(QFileInfo::exists(path), fileKept);
    QCOMPARE(settingsRows(), taken || rowExists ? 1 : 0);
    CSettings stored;
    QVERIFY(stored.loadFirstRow() == (taken || rowExists));
    QCOMPARE(stored.isAgentUseProxy(), taken);
    if (taken) {
        QCOMPARE(stored.getAgentProxyHost(), QStringLiteral("proxy.example.test"));
        QCOMPARE(stored.getAgentProxyPort(), quint16(8081));
        QVERIFY(stored.isAgentUseProxyAuthorization());
        QCOMPARE(stored.getAgentProxyUser(), QStringLiteral("bob"));
        QCOMPARE(stored.getAgentProxyPassword(), QStringLiteral("secret"));
    }
    // The import updates the existing row instead of replacing it, so the earlier domain survives.
    if (rowExists)
        QCOMPARE(stored.getDomain(), QStringLiteral("corp"));
}

void CSettingsTest::registryImport_data()
{
    QTest::addColumn<bool>("older");
    QTest::addColumn<bool>("baseline");
    QTest::newRow("older key") << true << false;
    QTest::newRow("baseline key") << false << true;
    QTest::newRow("both") << true << true;
    QTest::newRow("none") << false << false;
}

void CSettingsTest::registryImport()
{
    QFETCH(bool, older);
    QFETCH(bool, baseline);
    // The older key mixes value types (string "true", dwords and a qword), and each must be
    // converted to the model's type on import; show_tray_icon 0 turns the tray icon off.
    if (older) {
        RegistryKey key = RegistryKey::create(Platform::HiveLocalMachine, kOlderKey);
        key.setValue("auto_update", RegistryValue::dword(1));
        key.setValue("proxy_use", RegistryValue::string("true"));
        key.setValue("proxy_host", RegistryValue::string("old-proxy.example.test"));
        key.setValue("proxy_port", RegistryValue::dword(9000));
        key.setValue("show_tray_icon", RegistryValue::dword(0));
        key.setValue("last_ardo_log_id", RegistryValue::qword(1234567890123ull));
        key.setValue("fakeUuid", RegistryValue::string("uuid-1"));
    }
    if (baseline) {
        RegistryKey key = RegistryKey::create(Platform::HiveLocalMachine, kBaselineKey);
        key.setValue("baseline_enabled", RegistryValue::dword(1));
        key.setValue("baseline_time_start", RegistryValue::dword(5));
        // Values "1" and "2" under the baseline key become url and token.
        key.setValue("1", RegistryValue::string("https://srv.example.test"));
        key.setValue("2", RegistryValue::string("device-token"));
    }
    const QString folder = m_temp->filePath(QStringLiteral("install"));
    openFolder(folder);
    // Import happens during open; with neither key there is no row, and the getters below return
    // the defaults, such as port 3128 and the tray icon on.
    QCOMPARE(settingsRows(), older || baseline ? 1 : 0);
    CSettings stored;
    stored.loadFirstRow();
    QCOMPARE(stored.isAutoUpdate(), older);
    QCOMPARE(stored.getAgentProxyHost(), older ? QStringLiteral("old-proxy.example.test") : QString(""));
    QCOMPARE(stored.getAgentProxyPort(), quint16(older ? 9000 : 3128));
    QCOMPARE(stored.isShowTrayIcon(), !older);
    QCOMPARE(stored.getLastActivityLogIdFromArdo(), older ? 1234567890123ll : 0ll);
    QCOMPARE(stored.isBaseLineEnabled(), baseline);
    QCOMPARE(stored.getBaseLineTimeStart(), baseline ? 5 : 0);
    QCOMPARE(stored.getUrl(), baseline ? QStringLiteral("https://srv.example.test") : QString());
    QCOMPARE(stored.getToken(), baseline ? QStringLiteral("device-token") : QString());
    // After import each key is either gone or has no values, so a later open has nothing to
    // import.
    for (const QString &path : {kOlderKey, kBaselineKey}) {
        const RegistryKey key = RegistryKey::open(Platform::HiveLocalMachine, path);
        QVERIFY(!key.isValid() || key.valueNames().isEmpty());
    }

    // a second open imports nothing and adds no row
    if (older || baseline)
        stored.setDomain(QStringLiteral("changed"));
    // Reopening the same folder runs the open-time import again; finding "changed" shows the row
    // was neither replaced nor duplicated.
    DatabaseManager::closeDefaultConnection();
    openFolder(folder);
    CSettings again;
    QCOMPARE(again.loadFirstRow(), older || baseline);
    QCOMPARE(settingsRows(), older || baseline ? 1 : 0);
    if (older || baseline)
        QCOMPARE(again.getDomain(), QStringLiteral("changed"));
}

void CSettingsTest::registryImportIntoOlderTable()
{
    // An older settings table without domain: the import must wait for the
    // column, and the registry values must survive a failed save.
    const QString folder = m_temp->filePath(QStringLiteral("install"));
    QDir().mkpath(folder);
    {
        // A separate named connection builds an old schema with only url and token before the
        // model ever touches the file.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        db.setDatabaseName(folder + QStringLiteral("/pylo.db"));
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE 'orm::models::settings::csettings' "
                                          "(id integer PRIMARY KEY AUTOINCREMENT, url text, token text)")));
        db.close();
    }
    // The named connection is removed only after the block has destroyed its QSqlDatabase handle,
    // as Qt requires.
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    RegistryKey key = RegistryKey::create(Platform::HiveLocalMachine, kBaselineKey);
    key.setValue("1", RegistryValue::string("https://srv.example.test"));
    key.setValue("2", RegistryValue::string("device-token"));

    openFolder(folder);
    // The table lacks most of the model's columns (those never added by a
    // schema change), so the row cannot be saved: the values stay.
    QVERIFY(!RegistryKey::open(Platform::HiveLocalMachine, kBaselineKey).valueNames().isEmpty());
    // With no row saved, the registry values above are the only copy of url and token.
    QCOMPARE(settingsRows(), 0);
}

void CSettingsTest::resetKeepsNamedColumns()
{
    openFolder(m_temp->filePath(QStringLiteral("install")));
    CSettings settings;
    // The sync timestamp, 1700000000000 ms since the epoch in UTC, must come back unchanged after
    // the reset.
    const QDateTime sync = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    settings.setLastFileRatingSyncDate(sync);
    settings.setHeartBeat(true);
    settings.setTessomir(true);
    settings.setFinalDestination(true);
    settings.setShowRemoteConnection(true);
    settings.setUrl(QStringLiteral("https://srv.example.test"));
    settings.setKeepAliveMethod(1);
    settings.setShowTrayIcon(false);
    // The primary key is kept to show that resetToDefaults rewrites the same row instead of
    // inserting a new one.
    const QVariant id = settings.pk();

    // The sync date and the four flags set above survive the reset; url, keepAliveMethod and the
    // tray flag go back to their defaults.
    settings.resetToDefaults();
    CSettings stored;
    QVERIFY(stored.loadFirstRow());
    QCOMPARE(stored.pk(), id);
    QCOMPARE(stored.getLastFileRatingSyncDate(), sync);
    QVERIFY(stored.isHeartBeat() && stored.isTessomir() && stored.isFinalDestination() && stored.isShowRemoteConnection());
    QCOMPARE(stored.getUrl(), QString());
    QCOMPARE(stored.getKeepAliveMethod(), 2);
    QVERIFY(stored.isShowTrayIcon());
    // The reset also refreshes the mirror: the empty url becomes host ":443", as in the empty-url
    // row of mirror.
    QCOMPARE(serviceValue("Host"), RegistryValue::string(":443"));
}

void CSettingsTest::enrollmentReaders_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("serverUrl");
    QTest::newRow("host and port") << QByteArray("[General]\nhost=srv.example.test\nport=8443\ntoken=t1\n")
                                   << "https://srv.example.test:8443/command/windows/";
    QTest::newRow("host only") << QByteArray("[General]\nhost=srv.example.test\ntoken=t1\n")
                               << "https://srv.example.test/command/windows/";
    QTest::newRow("no host") << QByteArray("[General]\nport=8443\ntoken=t1\n") << "";
}

void CSettingsTest::enrollmentReaders()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, serverUrl);
    // No folder is opened in this test; the readers below take their results from files.
    CSettings settings;
    writeText(settings.getEnrollmentConfigPath(), config);
    QCOMPARE(settings.getEnrollmentServerUrl(), serverUrl);
    QCOMPARE(settings.getEnrollmentToken(), QStringLiteral("t1"));
    // Without token.ini there is no resolve url.
    QCOMPARE(settings.getTokenResolveUrl(), QString());
    writeText(m_temp->filePath(QStringLiteral("app/token.ini")), "abc/def\r\n");
    // the token is one path segment, without its line break
    QCOMPARE(settings.getTokenResolveUrl(), QStringLiteral("https://support.pylo.local/enroll/resolve/token/abc%2Fdef"));
    // Each remove reports whether a file was deleted, so a second removeTokenFile returns false;
    // with the config gone, the server url is empty again.
    QVERIFY(settings.removeEnrollmentConfig());
    QVERIFY(settings.removeTokenFile());
    QVERIFY(!settings.removeTokenFile());
    QCOMPARE(settings.getEnrollmentServerUrl(), QString());
}

void CSettingsTest::reloadReadsAnotherFolder()
{
    const QString first = m_temp->filePath(QStringLiteral("a"));
    const QString second = m_temp->filePath(QStringLiteral("b"));
    // Each folder holds its own database: the url written in a is not seen from b, and reopening a
    // finds it again.
    openFolder(first);
    // Reload after every open so Utils::settings() reads the row of the folder just opened.
    Utils::reloadSettings();
    Utils::settings()->setUrl(QStringLiteral("https://a.example.test"));
    DatabaseManager::closeDefaultConnection();
    openFolder(second);
    Utils::reloadSettings();
    QCOMPARE(Utils::settings()->getUrl(), QString());
    DatabaseManager::closeDefaultConnection();
    openFolder(first);
    Utils::reloadSettings();
    QCOMPARE(Utils::settings()->getUrl(), QStringLiteral("https://a.example.test"));
}


// Everything the library stores, read as a second local user: no file under
// the registry, settings and database folders that holds a secret (in
// clear, encoded or scrambled) opens; what the tray reads still does.
void CSettingsTest::secretsUnreadableByAnotherUser()
{
    // Acting as another user needs root, so the test is skipped for other users.
    if (::geteuid() != 0)
        QSKIP("needs root to act as another user");
    // The other user must be able to traverse the temp dir; otherwise every open would fail for
    // that reason alone and prove nothing about the files.
    QVERIFY(::chmod(QFile::encodeName(m_temp->path()).constData(), 0755) == 0);
    const QString install = m_temp->filePath(QStringLiteral("install"));
    // A database left readable by an older version.
    QDir().mkpath(install);
    // pylo.db starts empty with mode 0644, so opening the folder must tighten the permissions of a
    // file that already exists.
    writeText(install + QStringLiteral("/pylo.db"), QByteArray());
    QVERIFY(::chmod(QFile::encodeName(install + QStringLiteral("/pylo.db")).constData(), 0644) == 0);
    openFolder(install);

    const QString password = QStringLiteral("proxy-pässword-7");
    const QString token = QStringLiteral("device-token-0123456789");
    const QString agentPassword = QStringLiteral("agent-password-42");
    Utils::ISettings *settings = Utils::settings();
    settings->setUrl(QStringLiteral("https://server.example.test/command/windows"));
    settings->setToken(token);
    settings->setKeepAliveSettings(agentPassword);
    settings->setAgentProxyHost(QStringLiteral("proxy.example.test"));
    settings->setAgentProxyPort(8080);
    settings->setAgentProxyUser(QStringLiteral("alice"));
    settings->setAgentProxyPassword(password);
    settings->setAgentUseProxyAuthorization(true);
    settings->setAgentUseProxy(true);
    openFolder(install);  // opening again takes the backup
    // What the installer leaves for the tray and the service.
    RegistryKey::create(Platform::HiveLocalMachine, QStringLiteral("SYSTEM\\Software\\VELTAN\\NUSK 4\\TC"))
        .setValue(QStringLiteral("MsiProductCode"), RegistryValue::string(QStringLiteral("{CODE}")));
    RegistryKey::create(Platform::HiveLocalMachine,
                        QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{CODE}"),
                        Platform::KeyAllAccess | Platform::KeyWow64_64Key)
        .setValue(QStringLiteral("InstallLocation"), RegistryValue::string(QStringLiteral("/opt/agent/")));
    RegistryKey enrolment = RegistryKey::create(Platform::HiveLocalMachine, kBaselineKey,
                                                Platform::KeyAllAccess | Platform::KeyWow64_64Key);
    enrolment.setValue(QStringLiteral("1"), RegistryValue::string(QStringLiteral("scrambled-server")));
    enrolment.setValue(QStringLiteral("2"), RegistryValue::string(token));

    // Every form in which a secret is stored.
    QList<QByteArray> secrets{password.toUtf8(), token.toUtf8(), agentPassword.toUtf8(),
                              CSettings::encodeProxyPassword(password).toLatin1(),
                              QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha1).toHex()};
    for (const char *column : {"token", "keepAliveSettings", "agentProxyPassword"})
        secrets << storedColumn(QString::fromLatin1(column)).toLatin1();
    // Closed before the scan so the files are read with no connection still using them.
    DatabaseManager::closeDefaultConnection();

    QStringList holding;
    QStringList open;
    // Walks every file under the temp dir, hidden and system files included, and sorts each by
    // whether its bytes contain any secret form.
    QDirIterator files(m_temp->path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        if (std::any_of(secrets.cbegin(), secrets.cend(), [&](const QByteArray &s) { return content.contains(s); }))
            holding << path;
        else
            open << path;
    }
    const QString registry = m_temp->filePath(QStringLiteral("registry"));
    // The database, its .bck backup and the private registry file must hold secrets; the public
    // HKLM.reg must not, since the tray reads it as another user.
    for (const QString &expected : {install + QStringLiteral("/pylo.db"), install + QStringLiteral("/pylo.db.bck"),
                                    registry + QStringLiteral("/private/HKLM.reg")})
        QVERIFY2(holding.contains(expected), qPrintable(holding.join(QLatin1Char(' '))));
    QVERIFY2(open.contains(registry + QStringLiteral("/HKLM.reg")), qPrintable(open.join(QLatin1Char(' '))));

    // The lambda runs as another user: report collects each problem, and held turns false on any
    // finding; a zero status is expected back.
    const OtherUser::Result result = OtherUser::run([&](QByteArray *report) {
        bool held = true;
        for (const QString &path : qAsConst(holding)) {
            // Any successful open of a file holding a secret counts as a finding.
            if (::open(QFile::encodeName(path).constData(), O_RDONLY) >= 0) {
                *report += "readable: " + QFile::encodeName(path) + '\n';
                held = false;
            }
        }
        // The tray's readings.
        Platform::Registry::reset();
        const QString code = RegistryKey::open(Platform::HiveLocalMachine,
                                               QStringLiteral("SYSTEM\\Software\\VELTAN\\NUSK 4\\TC"))
                                 .stringValue(QStringLiteral("MsiProductCode"));
        const QString location = RegistryKey::open(Platform::HiveLocalMachine,
                                                   QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\")
                                                       + code,
                                                   Platform::KeyRead | Platform::KeyWow64_64Key)
                                     .stringValue(QStringLiteral("InstallLocation"));
        const RegistryKey enrolled = RegistryKey::open(Platform::HiveLocalMachine, kBaselineKey,
                                                       Platform::KeyRead | Platform::KeyWow64_64Key);
        const RegistryKey service = RegistryKey::open(Platform::HiveLocalMachine, kServiceKey);
        RegistryValue value;
        // Public values must read as written, while the enrolment token and the service's
        // ProxyPassword must fail with RegAccessDenied, not merely be absent.
        if (location != QLatin1String("/opt/agent/") || enrolled.stringValue(QStringLiteral("1")) != QLatin1String("scrambled-server")
            || service.stringValue(QStringLiteral("ProxyHost")) != QLatin1String("proxy.example.test")
            || enrolled.queryValue(QStringLiteral("2"), &value) != Platform::RegAccessDenied
            || service.queryValue(QStringLiteral("ProxyPassword"), &value) != Platform::RegAccessDenied) {
            *report += "registry as another user: code " + code.toUtf8() + ", location " + location.toUtf8() + '\n';
            held = false;
        }
        return held;
    });
    QVERIFY2(result.status == 0, result.report.constData());
}

QTEST_GUILESS_MAIN(CSettingsTest)
#include "csettingstest.moc"
