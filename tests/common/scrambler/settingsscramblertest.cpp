// The settings scrambler: texts written elsewhere with the same key read
// back, round trips, tampering, and the failures it reports.

#include "settingsscrambler.h"

#include <QTemporaryDir>
#include <QTest>

namespace {
// configuredKey expects this exact value back from its hex ini line.
constexpr quint64 TestKey = 0x0123456789ABCDEFull;
}

// Each slot builds its own SettingsScrambler, so lastError never carries over from one slot to
// another.
class SettingsScramblerTest : public QObject
{
    Q_OBJECT
private slots:
    void knownTexts_data();
    void knownTexts();
    void roundTrip_data();
    void roundTrip();
    void everyChangedByteIsCaught();
    void emptyInputKeepsLastError();
    void configuredKey();
};

// Errors go in as int so the column has a plain registered type.
void SettingsScramblerTest::knownTexts_data()
{
    // Written by an independent implementation of the format with the test
    // key and chosen lead bytes.
    QTest::addColumn<QString>("cypher");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<int>("error");
    QTest::newRow("checksum") << "AwK15miAhaM=" << "abc" << int(SettingsScrambler::ScrambleOk);
    QTest::newRow("UTF-8") << "AwLvGj3z5mD/PU3lYstKkgDlsNE=" << QStringLiteral("Gr\u00fc\u00dfe, \u6771\u4eac")
                           << int(SettingsScrambler::ScrambleOk);
    QTest::newRow("compressed") << "AwMQXFnQt/E6Q3YQE4LgBkVQswmiK+ZXoHE=" << QString(1000, 'x')
                                << int(SettingsScrambler::ScrambleOk);
    QTest::newRow("SHA-1") << "AwT/09HatsiKuPbdpMCpE5Lp+HCQQ2ldoUxG/vD=" << "secret"
                           << int(SettingsScrambler::ScrambleOk);
    QTest::newRow("unprotected") << "AwCYPfMWHTc=" << "hello" << int(SettingsScrambler::ScrambleOk);
    // Differs from the checksum row in one Base64 character, so the integrity check fails and
    // nothing is returned.
    QTest::newRow("changed byte") << "AwK15miAhKM=" << "" << int(SettingsScrambler::ScrambleIntegrityFailed);
    // A checksum that matches a truncated compressed stream: a failure,
    // not an empty success.
    QTest::newRow("damaged stream") << "AwPc/7I7XBjPtoPl4ncV" << "" << int(SettingsScrambler::ScrambleIntegrityFailed);
    QTest::newRow("checksum and hash marks") << "Awbu3A/84d6H/GneD/zh3of8ad4P/OHeh+dq" << ""
                                             << int(SettingsScrambler::ScrambleIntegrityFailed);
    // Text that is not a cyphertext at all is rejected at the version check rather than as an
    // integrity failure.
    QTest::newRow("not a cyphertext") << "pending..." << "" << int(SettingsScrambler::ScrambleBadVersion);
}

void SettingsScramblerTest::knownTexts()
{
    QFETCH(QString, cypher);
    QFETCH(QString, plain);
    QFETCH(int, error);
    // A fresh scrambler per row makes lastError show only the unscrambleText call of that row.
    SettingsScrambler scrambler(TestKey);
    QCOMPARE(scrambler.unscrambleText(cypher), plain);
    QCOMPARE(int(scrambler.lastError()), error);
}

// Sizes follow a five-byte overhead: empty gives 5, the 3 bytes of abc give 8, the 5 binary bytes
// give 10. Only the 1000-byte repeat expects flags 0x03.
void SettingsScramblerTest::roundTrip_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<int>("size"); // -1: not checked
    QTest::addColumn<int>("flags");
    QTest::newRow("empty") << QByteArray() << 5 << 0x02;
    QTest::newRow("abc") << QByteArray("abc") << 8 << 0x02;
    QTest::newRow("1000 x") << QByteArray(1000, 'x') << -1 << 0x03;
    QTest::newRow("UTF-8") << QStringLiteral("\u00e9t\u00e9 \u2603").toUtf8() << -1 << 0x02;
    QTest::newRow("binary") << QByteArray("\0\1\2\0\377", 5) << 10 << 0x02;
}

void SettingsScramblerTest::roundTrip()
{
    QFETCH(QByteArray, plain);
    QFETCH(int, size);
    QFETCH(int, flags);
    SettingsScrambler scrambler(TestKey);
    const QByteArray cypher = scrambler.scrambleBytes(plain);
    QCOMPARE(scrambler.lastError(), SettingsScrambler::ScrambleOk);
    // Byte 0 is the format version, 3 for anything scrambleBytes writes, and byte 1 holds the
    // flags checked against the row.
    QCOMPARE(int(cypher.at(0)), 3);
    QCOMPARE(int(cypher.at(1)), flags);
    if (size >= 0)
        QCOMPARE(cypher.size(), size);
    QCOMPARE(scrambler.unscrambleBytes(cypher), plain);
    QCOMPARE(scrambler.lastError(), SettingsScrambler::ScrambleOk);
    // The text form: Base64 of the same, and back.
    const QString text = scrambler.scrambleText(QString::fromUtf8(plain));
    QCOMPARE(scrambler.unscrambleText(text), QString::fromUtf8(plain));
    // Another key does not read it.
    SettingsScrambler other(TestKey ^ 0x0101010101010101ull);
    // An empty plaintext is exempt, since an empty result from the wrong key would compare equal
    // to it.
    QVERIFY(other.unscrambleBytes(cypher) != plain || plain.isEmpty());
}

// Every changed byte from index 5 on, in a short and a 300-byte plaintext, must give an empty
// result and ScrambleIntegrityFailed.
void SettingsScramblerTest::everyChangedByteIsCaught()
{
    SettingsScrambler scrambler(TestKey);
    for (const QByteArray &plain : {QByteArray("administrator password"), QByteArray(300, 'q')}) {
        const QByteArray cypher = scrambler.scrambleBytes(plain);
        // The first five bytes, the length of the empty-plaintext cyphertext, are outside this
        // loop.
        for (int i = 5; i < cypher.size(); ++i) {
            // The lowest bit, the highest bit and all eight bits of the byte.
            for (const char bit : {char(0x01), char(0x80), char(0xff)}) {
                QByteArray changed = cypher;
                changed[i] = char(changed.at(i) ^ bit);
                QVERIFY2(scrambler.unscrambleBytes(changed).isEmpty(), qPrintable(QString::number(i)));
                QCOMPARE(scrambler.lastError(), SettingsScrambler::ScrambleIntegrityFailed);
            }
        }
    }
}

void SettingsScramblerTest::emptyInputKeepsLastError()
{
    SettingsScrambler scrambler(TestKey);
    QVERIFY(scrambler.unscrambleText(QStringLiteral("pending...")).isEmpty());
    QCOMPARE(scrambler.lastError(), SettingsScrambler::ScrambleBadVersion);
    // Empty input returns empty, and lastError still reads ScrambleBadVersion afterwards.
    QVERIFY(scrambler.unscrambleBytes(QByteArray()).isEmpty());
    QCOMPARE(scrambler.lastError(), SettingsScrambler::ScrambleBadVersion);
    // A lone version byte of 3, with no flags or body after it, also reads back as empty.
    QVERIFY(scrambler.unscrambleBytes(QByteArray("\3", 1)).isEmpty()); // version only
}

void SettingsScramblerTest::configuredKey()
{
    // Built-in key: DefaultKeyHigh in the top 32 bits, DefaultKeyLow in the bottom 32.
    const quint64 builtIn = (quint64(SettingsScrambler::DefaultKeyHigh) << 32) | SettingsScrambler::DefaultKeyLow;
    QTemporaryDir dir;
    // A new temporary directory holds no scrambler.ini, so the built-in key is returned.
    QCOMPARE(SettingsScrambler::configuredKey(dir.path()), builtIn);
    // Each write truncates the file, and the QFile closes at the end of the lambda, so
    // configuredKey reads only the latest line.
    auto write = [&](const QByteArray &line) {
        QFile file(dir.filePath("scrambler.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[Scrambler]\n" + line + "\n");
    };
    write("key=0x0123456789ABCDEF");
    QCOMPARE(SettingsScrambler::configuredKey(dir.path()), TestKey);
    write("key=42");
    QCOMPARE(SettingsScrambler::configuredKey(dir.path()), quint64(42));
    // A value that does not parse gives the built-in key, not zero.
    write("key=not a number");
    QCOMPARE(SettingsScrambler::configuredKey(dir.path()), builtIn);
}

QTEST_GUILESS_MAIN(SettingsScramblerTest)
#include "settingsscramblertest.moc"
