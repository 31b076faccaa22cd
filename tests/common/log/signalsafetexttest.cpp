/*
 * Checks SignalSafeText, which formats into a fixed buffer owned by the caller, against known
 * output. Timestamps are compared with Qt's own UTC formatting, first for chosen edge dates and
 * then for every day over three centuries. Decimal and hex appends are compared with literal
 * strings, and truncation is tested against a guard byte past the capacity. writeAll is tested
 * against a real file and against descriptors that cannot be written. Each test builds its own
 * text on a stack buffer, so the tests share no state.
 */
#include "signalsafetext.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

class SignalSafeTextTest : public QObject
{
    Q_OBJECT

private slots:
    void timestamp_data();
    void timestamp();
    void timestampEveryDay();
    void numbers();
    void truncation();
    void writeAll();
};

static QString qtTimestamp(qint64 msecs)
{
    // Reference result: Qt's UTC rendering with milliseconds, which ourTimestamp must match
    // character for character.
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
}

static QString ourTimestamp(qint64 msecs)
{
    char buffer[64];
    SignalSafeText text(buffer, sizeof buffer);
    text.appendTimestamp(msecs);
    // The length comes from size(), so the comparison does not depend on a terminator being
    // present.
    return QString::fromLatin1(text.data(), int(text.size()));
}

void SignalSafeTextTest::timestamp_data()
{
    QTest::addColumn<qint64>("msecs");
    QTest::addColumn<QString>("expected");
    QTest::newRow("epoch") << Q_INT64_C(0) << "1970-01-01T00:00:00.000";
    // One millisecond before the epoch must fall on the previous day at .999, not round toward
    // zero.
    QTest::newRow("before epoch") << Q_INT64_C(-1) << "1969-12-31T23:59:59.999";
    QTest::newRow("leap day 2000") << Q_INT64_C(951825600123) << "2000-02-29T12:00:00.123";
    // 2100 is divisible by 100 but not by 400, so it has no February 29, and the next millisecond
    // must be March 1.
    QTest::newRow("no leap day 2100") << Q_INT64_C(4107542399999) << "2100-02-28T23:59:59.999";
    QTest::newRow("march 2100") << Q_INT64_C(4107542400000) << "2100-03-01T00:00:00.000";
    QTest::newRow("end of 9999") << Q_INT64_C(253402300799999) << "9999-12-31T23:59:59.999";
    QTest::newRow("recent") << Q_INT64_C(1700000000007) << "2023-11-14T22:13:20.007";
}

void SignalSafeTextTest::timestamp()
{
    QFETCH(qint64, msecs);
    QFETCH(QString, expected);
    QCOMPARE(ourTimestamp(msecs), expected);
    // Running the reference on the same expected string checks the table itself as well as our
    // formatter.
    QCOMPARE(qtTimestamp(msecs), expected);
}

// Every day from 1899 to 2201, at a time of day that moves through the day.
void SignalSafeTextTest::timestampEveryDay()
{
    const qint64 first = QDateTime(QDate(1899, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const qint64 last = QDateTime(QDate(2201, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    qint64 step = 0;
    for (qint64 day = first; day < last; day += 86400000, ++step) {
        // The offset within the day moves each step; step 1 gives 7919013 ms, which is
        // 02:11:59.013, so hours, minutes and milliseconds all vary across the run.
        const qint64 msecs = day + (step * 7919013) % 86400000;
        const QString ours = ourTimestamp(msecs);
        if (ours != qtTimestamp(msecs))
            QFAIL(qPrintable(QStringLiteral("%1: %2 against %3").arg(msecs).arg(ours, qtTimestamp(msecs))));
    }
}

void SignalSafeTextTest::numbers()
{
    char buffer[128];
    SignalSafeText text(buffer, sizeof buffer);
    // Width 4 pads 42 to "0042"; ULLONG_MAX checks all 20 unsigned digits.
    text.appendDecimal(0).append(" ").appendDecimal(42, 4).append(" ").appendDecimal(ULLONG_MAX).append(" ");
    // LLONG_MIN has no positive counterpart in long long, so it checks that the most negative
    // value prints whole.
    text.appendSignedDecimal(-7).append(" ").appendSignedDecimal(LLONG_MIN).append(" ");
    // Width 16 pads zero to sixteen digits; without a width only the significant lower-case digits
    // appear.
    text.appendHex(0, 16).append(" ").appendHex(0xdeadbeefULL).append(" ").appendHex(ULLONG_MAX);
    QCOMPARE(QString::fromLatin1(text.data()),
             QStringLiteral("0 0042 18446744073709551615 -7 -9223372036854775808 "
                            "0000000000000000 deadbeef ffffffffffffffff"));
    // The text must be NUL-terminated exactly at size().
    QCOMPARE(text.size(), std::strlen(text.data()));
    QVERIFY(!text.truncated());
}

void SignalSafeTextTest::truncation()
{
    char buffer[6] = {'?', '?', '?', '?', '?', '?'};
    // The capacity of 5 leaves room for 4 characters and a terminator; buffer[5] is a guard
    // outside that capacity.
    SignalSafeText text(buffer, 5);
    // "abc" fits, only "d" of "defgh" fits, and the number finds no room at all.
    text.append("abc").append("defgh").appendDecimal(12345);
    QVERIFY(text.truncated());
    QCOMPARE(text.size(), std::size_t(4));
    QCOMPARE(QByteArray(text.data()), QByteArray("abcd"));
    QCOMPARE(buffer[5], '?');
}

// Everything reaches the file, in one call however large; a descriptor that
// cannot be written reports failure.
void SignalSafeTextTest::writeAll()
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("out")));
    // The payload is 300 KiB, large enough that a single write may accept only part of it.
    QByteArray data(300 * 1024, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 26);

    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    QVERIFY(SignalSafeText::writeAll(fd, data.constData(), std::size_t(data.size())));
    // A zero-length write still counts as success.
    QVERIFY(SignalSafeText::writeAll(fd, data.constData(), 0));
    ::close(fd);
    QFile file(QFile::decodeName(path));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), data);

    const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(readOnly >= 0);
    // Writing to a read-only descriptor fails, and writeAll must report false.
    QVERIFY(!SignalSafeText::writeAll(readOnly, "x", 1));
    ::close(readOnly);
    QVERIFY(!SignalSafeText::writeAll(-1, "x", 1));
}

QTEST_GUILESS_MAIN(SignalSafeTextTest)
#include "signalsafetexttest.moc"
