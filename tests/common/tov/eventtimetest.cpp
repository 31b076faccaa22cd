// The time texts of events, alerts and procedure replies, under several
// local zones. The zone comes from TZ, set per row.

#include "eventtime.h"

#include "msgtypes.pb.h"

#include <QtTest>

#include <ctime>

namespace {

// A null value removes TZ so the process falls back to its default zone; tzset then makes the C
// library read TZ again before the next local-time conversion.
void setZone(const QByteArray &tz)
{
    if (tz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", tz);
    tzset();
}

} // namespace

class EventTimeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void zoneText_data();
    void zoneText();
    void timeText_data();
    void timeText();
    void fillWritesBothTexts();

private:
    QByteArray m_savedTz;
};

void EventTimeTest::initTestCase()
{
    // qgetenv cannot tell an unset TZ from an empty one, so an unset TZ is kept as a null array
    // and cleanup unsets it again rather than setting it empty.
    m_savedTz = qgetenv("TZ");
    if (!qEnvironmentVariableIsSet("TZ"))
        m_savedTz = QByteArray();
}

void EventTimeTest::cleanup()
{
    // Runs after every row and test function, so one row's zone never carries into the next.
    setZone(m_savedTz);
}

void EventTimeTest::zoneText_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("expected");

    const QDate january(2024, 1, 15);
    const QDate july(2024, 7, 15);
    QTest::newRow("UTC") << QByteArray("UTC") << january << "0";
    // Only whole hours are written: +5:30 and +5:45 both give "+5", and -3:30 gives "-3", so the
    // minutes are dropped toward zero.
    QTest::newRow("+5:30") << QByteArray("Asia/Kolkata") << january << "+5";
    QTest::newRow("+5:45") << QByteArray("Asia/Kathmandu") << january << "+5";
    QTest::newRow("-3:30") << QByteArray("America/St_Johns") << january << "-3";
    // The same zone in July is on summer time, so the offset moves from -3:30 to -2:30 and the
    // text to "-2".
    QTest::newRow("-2:30 summer") << QByteArray("America/St_Johns") << july << "-2";
    QTest::newRow("-3") << QByteArray("Etc/GMT+3") << january << "-3";
    QTest::newRow("+1 winter") << QByteArray("Europe/Berlin") << january << "+1";
    QTest::newRow("+2 summer") << QByteArray("Europe/Berlin") << july << "+2";
    QTest::newRow("+14") << QByteArray("Pacific/Kiritimati") << january << "+14";
    QTest::newRow("-11") << QByteArray("Pacific/Pago_Pago") << january << "-11";
    // POSIX zone rules: the sign is west-positive
    QTest::newRow("+0:30") << QByteArray("HALF-0:30") << january << "+0";
    // Thirty minutes west truncates to zero and is written "0" with no sign, while thirty minutes
    // east keeps "+0".
    QTest::newRow("-0:30") << QByteArray("HALF+0:30") << january << "0";
}

void EventTimeTest::zoneText()
{
    QFETCH(QByteArray, tz);
    QFETCH(QDate, date);
    QFETCH(QString, expected);

    setZone(tz);
    // Noon on the row's date picks the winter or summer offset that applies that day.
    const QDateTime moment(date, QTime(12, 0), Qt::LocalTime);
    QCOMPARE(TOV::eventTimeZoneText(moment), expected);
}

void EventTimeTest::timeText_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<QDateTime>("utc");
    QTest::addColumn<QString>("expected");

    // local wall-clock time, not UTC
    QTest::newRow("UTC") << QByteArray("UTC")
                         << QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9, 12), Qt::UTC)
                         << "2024-03-05T07:08:09.012";
    // 20:00 UTC plus 5:30 is 01:30 the next day, so the day, month and year all roll over.
    QTest::newRow("+5:30 crosses midnight")
        << QByteArray("Asia/Kolkata") << QDateTime(QDate(2023, 12, 31), QTime(20, 0, 0, 999), Qt::UTC)
        << "2024-01-01T01:30:00.999";
    QTest::newRow("-3:30 afternoon")
        << QByteArray("America/St_Johns") << QDateTime(QDate(2024, 1, 15), QTime(18, 45, 30, 0), Qt::UTC)
        << "2024-01-15T15:15:30.000";
}

void EventTimeTest::timeText()
{
    QFETCH(QByteArray, tz);
    QFETCH(QDateTime, utc);
    QFETCH(QString, expected);

    setZone(tz);
    // toLocalTime runs after setZone, so it converts with the row's zone.
    QCOMPARE(TOV::eventTimeText(utc.toLocalTime()), expected);
}

void EventTimeTest::fillWritesBothTexts()
{
    setZone("Asia/Kathmandu");
    TovProtoMessage::MsgEventTime time;
    // 2024 is a leap year; the 5 ms are written as ".005", and Kathmandu's +5:45 gives "+5".
    TOV::fillEventTime(&time, QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 5), Qt::LocalTime));
    QCOMPARE(QString::fromStdString(time.eventtime()), QStringLiteral("2024-02-29T23:59:59.005"));
    QCOMPARE(QString::fromStdString(time.timezone()), QStringLiteral("+5"));

    TovProtoMessage::MsgEventTime now;
    TOV::fillEventTime(&now, QDateTime::currentDateTime());
    const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"),
                                  QRegularExpression::NoPatternOption);
    // \d would accept any digit script: ask for ASCII ones
    const QString text = QString::fromStdString(now.eventtime());
    QVERIFY2(form.match(text).hasMatch(), qPrintable(text));
    for (QChar c : text)
        QVERIFY2(c.unicode() < 0x80, qPrintable(text));

    // A null message pointer must be accepted without writing anything.
    TOV::fillEventTime(nullptr, QDateTime::currentDateTime()); // no crash
}

QTEST_GUILESS_MAIN(EventTimeTest)
#include "eventtimetest.moc"
