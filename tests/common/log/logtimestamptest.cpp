#include "logtimestamp.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTest>

#include <cstdlib>
#include <ctime>

// The time stamp of log lines against the text the lines had when every
// line asked the time-zone code: the same at minute, hour, day, year and
// daylight-saving boundaries, in zones with half-hour offsets and shifts,
// and across a change of zone in the running process.
class LogTimestampTest : public QObject
{
    Q_OBJECT

private slots:
    void sameTextAsTheZoneCode_data();
    void sameTextAsTheZoneCode();
    void zoneChangeShowsFromTheNextMinute();

private:
    static void setZone(const QByteArray &zone)
    {
        qputenv("TZ", zone);
        ::tzset();
    }
    static QString expected(qint64 utcMsecs)
    {
        return QDateTime::fromMSecsSinceEpoch(utcMsecs, Qt::LocalTime)
            .toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
    }
    static QString stamp(qint64 utcMsecs)
    {
        char text[LogTimestamp::kMaxLength];
        const std::size_t length = LogTimestamp::format(utcMsecs, text);
        return QString::fromLatin1(text, int(length));
    }
};

static qint64 utc(const char *iso)
{
    return QDateTime::fromString(QLatin1String(iso), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

void LogTimestampTest::sameTextAsTheZoneCode_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("instant");
    // Each instant is checked 1 ms before, at and 1 ms after itself.
    const struct {
        const char *zone;
        const char *instant;
        const char *what;
    } rows[] = {
        {"UTC", "2024-06-30T23:59:59.999Z", "end of a month"},
        {"UTC", "2023-12-31T23:59:59.999Z", "end of a year"},
        {"Europe/Berlin", "2024-03-31T01:00:00.000Z", "daylight saving starts"},
        {"Europe/Berlin", "2024-10-27T01:00:00.000Z", "daylight saving ends"},
        {"Europe/Berlin", "2024-02-28T22:59:59.999Z", "local leap day begins"},
        {"America/St_Johns", "2024-03-10T05:30:00.000Z", "half-hour zone, saving starts"},
        {"Asia/Kolkata", "2024-01-01T18:29:59.999Z", "half-hour zone, local new year"},
        {"Australia/Lord_Howe", "2024-04-07T15:00:00.000Z", "half-hour daylight shift"},
        {"Pacific/Chatham", "2024-09-29T14:00:00.000Z", "quarter-hour zone, saving starts"},
        {"EST5EDT,M3.2.0,M11.1.0", "2024-11-03T06:00:00.000Z", "rule without a zone file"},
        {"EST5EDT,M3.2.0,M11.1.0", "2024-03-10T07:00:00.000Z", "rule without a zone file, spring"},
    };
    for (const auto &row : rows)
        QTest::addRow("%s: %s", row.zone, row.what) << QByteArray(row.zone) << utc(row.instant);
}

void LogTimestampTest::sameTextAsTheZoneCode()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, instant);
    // The zone files come with tzdata, which scripts/setup.sh installs:
    // without them these rows would test nothing.
    if (!zone.contains(',') && zone != "UTC")
        QVERIFY2(QFileInfo::exists(QStringLiteral("/usr/share/zoneinfo/") + QString::fromLatin1(zone)),
                 "no zone file: tzdata is not installed");
    setZone(zone);
    for (qint64 at : {instant - 60000, instant - 1, instant, instant + 1, instant + 3600000}) {
        QCOMPARE(stamp(at), expected(at));
        QCOMPARE(LogTimestamp::utcOffsetSeconds(at),
                 QDateTime::fromMSecsSinceEpoch(at, Qt::LocalTime).offsetFromUtc());
    }
}

// A new zone is taken at the first stamp of a new minute (the lines of
// the minute the zone changed in may still carry the old offset).
void LogTimestampTest::zoneChangeShowsFromTheNextMinute()
{
    const qint64 minute = utc("2024-07-01T12:00:00.000Z");
    setZone("UTC");
    QCOMPARE(stamp(minute + 1500), QStringLiteral("2024-07-01T12:00:01.500"));
    setZone("Asia/Kolkata");
    if (!QFileInfo::exists(QStringLiteral("/usr/share/zoneinfo/Asia/Kolkata")))
        setZone("IST-5:30");
    QCOMPARE(stamp(minute + 60000), QStringLiteral("2024-07-01T17:31:00.000"));
    QCOMPARE(stamp(minute + 60000), expected(minute + 60000));
    QCOMPARE(LogTimestamp::lastUtcOffsetSeconds(), 19800);
}

QTEST_GUILESS_MAIN(LogTimestampTest)
#include "logtimestamptest.moc"
