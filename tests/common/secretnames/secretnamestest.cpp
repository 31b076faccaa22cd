/*
 * Feeds one table of names to SecretNames::isSecretName, RegistryNode::isSecret and
 * Logger::maskSecrets and requires all three to give the same answer for each name.
 */
#include "logger.h"
#include "registrynode.h"
#include "secretnames.h"

#include <QTest>

// One rule for which names hold a secret: the registry keeps their values
// in its private store, and the logger masks their values.
class SecretNamesTest : public QObject
{
    Q_OBJECT

private slots:
    void oneRuleForRegistryAndLogs_data();
    void oneRuleForRegistryAndLogs();
};

void SecretNamesTest::oneRuleForRegistryAndLogs_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("secret");
    // Secret rows cover case changes, separators and the key words inside longer names.
    for (const char *name : {"password", "ProxyPassword", "PASSWD", "passw", "token", "mdmToken", "refresh_token",
                             "authToken", "client_secret", "Secret", "apikey", "ApiKey", "api_key", "api-key",
                             "X-API-KEY", "my.token.value"})
        QTest::newRow(name) << QString::fromLatin1(name) << true;
    // Near misses: prefixes, misspellings, and api key split by a space or a dot.
    for (const char *name : {"", "p", "pass", "passage", "tokn", "toke", "secre", "api", "api key",
                             "api.key", "ApiVersion", "keyboard", "ProxyUserName", "InstallLocation", "Host"})
        QTest::newRow(*name ? name : "empty") << QString::fromLatin1(name) << false;
    QTest::newRow("beyond ASCII") << QString::fromUtf8("p\xc3\xa4sswort") << false;
    QTest::newRow("beyond ASCII around a word") << QString::fromUtf8("\xc3\xa4token\xc3\xa4") << true;
    // Only ASCII letters fold: 0x150 | 0x20 is not 'p'.
    QTest::newRow("not a letter P") << QString(QChar(0x150)) + QStringLiteral("assw") << false;
}

void SecretNamesTest::oneRuleForRegistryAndLogs()
{
    QFETCH(QString, name);
    QFETCH(bool, secret);
    QCOMPARE(SecretNames::isSecretName(name), secret);
    // The registry path is fixed, so only the name decides.
    QCOMPARE(Platform::RegistryNode::isSecret(QStringLiteral("Software\\Vendor"), name), secret);
    const QString line = name + QStringLiteral("=value");
    // A secret name keeps its name and = but its value becomes ***; other lines come back
    // unchanged.
    QCOMPARE(Logger::maskSecrets(line), secret ? name + QStringLiteral("=***") : line);
}

QTEST_GUILESS_MAIN(SecretNamesTest)
#include "secretnamestest.moc"
