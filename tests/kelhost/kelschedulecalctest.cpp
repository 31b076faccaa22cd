// The handler base's pure parts: the schedule calculation (one table under
// a fixed time zone), the discovery-reply check, the Windows version
// mapping, the portal endpoints and the daily scan delay.

#include "ikelhandler.h"
#include "kelmanager.h"
#include "kelscanhandler.h"

#include "kelhostlog.h"

#include <QtTest>

using KELProtoMessage::MsgSchedule;

namespace {

QDateTime local(const char *text)
{
    return QDateTime::fromString(QLatin1String(text), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// Negative repeat, a null time and a negative start leave that field unset, so rows can tell an
// absent field from a zero or empty one: schedule(-1, "09:00") has a time but no repeat.
MsgSchedule schedule(int repeat, const char *time, QList<int> days = {}, QList<int> monthDays = {}, qint64 start = -1)
{
    MsgSchedule s;
    if (repeat >= 0)
        s.set_repeat(MsgSchedule::Repeat(repeat));
    if (time)
        s.set_time(time);
    for (int d : days)
        s.add_day(MsgSchedule::Day(d));
    for (int d : monthDays)
        s.add_dayofmonth(MsgSchedule::DayOfMonth(d));
    if (start >= 0)
        s.set_start(quint32(start));
    return s;
}

} // namespace

// Lets MsgSchedule be a QTest data column and travel through QFETCH.
Q_DECLARE_METATYPE(MsgSchedule)

class KelScheduleCalcTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void calculate_data();
    void calculate();
    void daylightSavingGap();
    void checkDiscoveryReply_data();
    void checkDiscoveryReply();
    void winVersion();
    void endpoints_data();
    void endpoints();
    void dailyScanDelay();
};

// Needs TZ=UTC set before the run: local() parses and calculate() prints in local time, so any
// other zone would shift every expected string in the table.
void KelScheduleCalcTest::initTestCase()
{
    QCOMPARE(qgetenv("TZ"), QByteArray("UTC"));
    KelHostLog::setup("kelschedulecalctest");
}

void KelScheduleCalcTest::calculate_data()
{
    QTest::addColumn<MsgSchedule>("given");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("expected"); // empty: 0
    // Plain ints passed to schedule(), which casts them to MsgSchedule::Repeat and
    // MsgSchedule::Day; 0 serves as the unknown value in the rows below.
    const int NEVER = 1, DAILY = 2, WEEKLY = 3, MONTHLY = 4;
    const int MON = 1, WED = 3, FRI = 5, LAST = 33;
    // 2024-01-17 is a Wednesday
    QTest::newRow("no repeat") << schedule(-1, "09:00") << local("2024-01-17 08:00:00.000") << "";
    QTest::newRow("repeat unknown") << schedule(0, "09:00") << local("2024-01-17 08:00:00.000") << "";
    QTest::newRow("time unreadable") << schedule(DAILY, "9 o'clock") << local("2024-01-17 08:00:00.000") << "";
    // A one-time schedule yields its start date at the given time even though 2024-01-15 10:30 is
    // before now (2024-01-17), rather than 0.
    QTest::newRow("never") << schedule(NEVER, "10:30", {}, {}, 1705276800) // 2024-01-15
                           << local("2024-01-17 08:00:00.000") << "2024-01-15 10:30";
    QTest::newRow("never without start") << schedule(NEVER, "10:30") << local("2024-01-17 08:00:00.000") << "";
    // The due minute itself still counts: at 09:00:00.000 the result is today, while 1 ms later it
    // moves to the next day.
    QTest::newRow("daily at the minute") << schedule(DAILY, "09:00") << local("2024-01-17 09:00:00.000")
                                         << "2024-01-17 09:00";
    QTest::newRow("daily just after") << schedule(DAILY, "09:00") << local("2024-01-17 09:00:00.001")
                                      << "2024-01-18 09:00";
    QTest::newRow("daily without time") << schedule(DAILY, nullptr) << local("2024-01-17 08:00:00.000") << "";
    // From Wednesday 12:00 with Monday and Friday picked, the nearest is Friday the 19th; from
    // Saturday the 20th it wraps to Monday the 22nd.
    QTest::newRow("weekly this friday") << schedule(WEEKLY, "09:00", {MON, FRI}) << local("2024-01-17 12:00:00.000")
                                        << "2024-01-19 09:00";
    QTest::newRow("weekly next monday") << schedule(WEEKLY, "09:00", {MON, FRI}) << local("2024-01-20 12:00:00.000")
                                        << "2024-01-22 09:00";
    // Today's weekday counts only while its time is still ahead: 13:00 is kept at 12:00, but 09:00
    // moves a week on, to the 24th.
    QTest::newRow("weekly today, before") << schedule(WEEKLY, "13:00", {WED}) << local("2024-01-17 12:00:00.000")
                                          << "2024-01-17 13:00";
    QTest::newRow("weekly today, after") << schedule(WEEKLY, "09:00", {WED}) << local("2024-01-17 12:00:00.000")
                                         << "2024-01-24 09:00";
    QTest::newRow("weekly without days") << schedule(WEEKLY, "09:00") << local("2024-01-17 12:00:00.000") << "";
    // Day 0 is the only day given, so no day remains and the result is 0, as with no days at all.
    QTest::newRow("weekly unknown day only") << schedule(WEEKLY, "09:00", {0}) << local("2024-01-17 12:00:00.000")
                                             << "";
    QTest::newRow("monthly last, mid month") << schedule(MONTHLY, "09:00", {}, {LAST})
                                             << local("2024-01-15 12:00:00.000") << "2024-01-31 09:00";
    // Once 31 January 09:00 has passed, the next last day is 29 February, since 2024 is a leap
    // year.
    QTest::newRow("monthly last, after on the last") << schedule(MONTHLY, "09:00", {}, {LAST})
                                                     << local("2024-01-31 12:00:00.000") << "2024-02-29 09:00";
    // With days 5 and last, the earliest candidate after 31 January 12:00 wins: 5 February comes
    // before 29 February.
    QTest::newRow("monthly 5 and last, after on the last") << schedule(MONTHLY, "09:00", {}, {5, LAST})
                                                           << local("2024-01-31 12:00:00.000") << "2024-02-05 09:00";
    // Traced: from 30 April 12:00 with day 31 asked, the expected result is 1 May 09:00.
    QTest::newRow("monthly 31 taken in april") << schedule(MONTHLY, "09:00", {}, {31})
                                               << local("2024-04-30 12:00:00.000") << "2024-05-01 09:00";
    QTest::newRow("monthly without days") << schedule(MONTHLY, "09:00") << local("2024-01-15 12:00:00.000") << "";
}

// An empty expected string demands exactly 0; otherwise the result is printed in local time (UTC
// here) to the minute, so seconds and milliseconds are not checked.
void KelScheduleCalcTest::calculate()
{
    QFETCH(MsgSchedule, given);
    QFETCH(QDateTime, now);
    QFETCH(QString, expected);
    const qint64 result = KEL::IKelHandler::calculateTimeStamp(given, now);
    if (expected.isEmpty()) {
        QCOMPARE(result, qint64(0));
        return;
    }
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(result).toString(QStringLiteral("yyyy-MM-dd HH:mm")), expected);
}

// TZ is changed and tzset() called before local() parses, so "now" is Berlin time; UTC is restored
// before any check, so a failing check cannot leave Berlin in force for later tests.
void KelScheduleCalcTest::daylightSavingGap()
{
    qputenv("TZ", "Europe/Berlin");
    tzset();
    const qint64 result = KEL::IKelHandler::calculateTimeStamp(schedule(2, "02:30"), local("2024-03-30 23:00:00.000"));
    qputenv("TZ", "UTC");
    tzset();
    // 02:30 does not exist on 31 March there: a real instant that day, not 0
    QVERIFY(result > 0);
    // Read in UTC because TZ is already back; only the date is checked, since 02:30 falls into the
    // clock change that night.
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(result, Qt::UTC).date(), QDate(2024, 3, 31));
}

void KelScheduleCalcTest::checkDiscoveryReply_data()
{
    // The text must be the field's name as the proto defines it, because FindFieldByName looks it
    // up by that name.
    QTest::addColumn<QByteArray>("drop"); // the FOUND field left out
    QTest::addColumn<QString>("error");   // empty: accepted
    QTest::newRow("complete") << QByteArray() << "";
    QTest::newRow("requestId") << QByteArray("requestId") << "Discovery reply message has missing field: requestId.";
    QTest::newRow("replyType") << QByteArray("replyType") << "Discovery reply message has missing field: replyType.";
    QTest::newRow("softwareId") << QByteArray("softwareId") << "MsgSoftwareConfiguration has missing field: softwareId.";
    QTest::newRow("softwareName") << QByteArray("softwareName")
                                  << "MsgSoftwareConfiguration has missing field: softwareName.";
    QTest::newRow("publisher") << QByteArray("publisher") << "MsgSoftwareConfiguration has missing field: publisher.";
    QTest::newRow("latestVersion32") << QByteArray("latestVersion32")
                                     << "MsgSoftwareConfiguration has missing field: latestversion32.";
    QTest::newRow("latestVersion64") << QByteArray("latestVersion64")
                                     << "MsgSoftwareConfiguration has missing field: latestVersion64.";
    QTest::newRow("softwareRegex") << QByteArray("softwareRegex")
                                   << "MsgSoftwareConfiguration has missing field: softwareRegex.";
}

void KelScheduleCalcTest::checkDiscoveryReply()
{
    QFETCH(QByteArray, drop);
    QFETCH(QString, error);
    KELProtoMessage::MsgDiscoveryReply reply;
    reply.set_requestid("r1");
    reply.set_replytype(KELProtoMessage::SCAN_CONF_DISCOVERY);
    // a NOT_FOUND entry with nothing else is never checked
    reply.add_softwareconfiguration()->set_status(KELProtoMessage::MsgSoftwareConfiguration::NOT_FOUND);
    KELProtoMessage::MsgSoftwareConfiguration *found = reply.add_softwareconfiguration();
    found->set_status(KELProtoMessage::MsgSoftwareConfiguration::FOUND);
    found->set_softwareid("s");
    found->set_softwarename("n");
    found->set_publisher("p");
    found->set_latestversion32("1");
    found->set_latestversion64("1");
    found->add_softwareregex()->set_displaynameregex("n.*");
    if (!drop.isEmpty()) {
        // Names starting with "re" (requestId, replyType) belong to the reply itself; all others
        // are cleared from the FOUND entry.
        google::protobuf::Message *target = drop.startsWith("re") ? static_cast<google::protobuf::Message *>(&reply)
                                                                  : found;
        target->GetReflection()->ClearField(target, target->GetDescriptor()->FindFieldByName(drop.toStdString()));
    }
    // The log is captured from here on, so only lines written by checkDiscoveryReply are counted:
    // none on acceptance, exactly one on rejection.
    const KelHostLog log;
    QCOMPARE(KEL::IKelHandler::checkDiscoveryReply(&reply), error.isEmpty());
    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), error.isEmpty() ? 0 : 1);
    if (!error.isEmpty()) {
        // The message must follow the bracketed prefix and end the line with one trailing space;
        // the line also carries the level tag and the function's tag.
        QVERIFY2(lines.first().endsWith(QStringLiteral("] ") + error + QLatin1Char(' ')), qPrintable(lines.first()));
        QVERIFY(lines.first().startsWith(QLatin1String("[ERROR]")));
        QVERIFY(lines.first().contains(QLatin1String("[KEL::IKelHandler::checkDiscoveryReply-")));
    }
}

void KelScheduleCalcTest::winVersion()
{
    // Pairs of input code and expected result: 0x50, which lies between listed codes, and 0 both
    // give 0.
    const QList<QPair<int, int>> table{{0x10, 1}, {0x20, 2}, {0x30, 3}, {0x40, 4}, {0x80, 5},
                                       {0x90, 6}, {0xA0, 7}, {0xB0, 8}, {0xC0, 9}, {0x50, 0}, {0, 0}};
    for (const auto &row : table)
        QCOMPARE(int(KEL::IKelHandler::winVersionOf(row.first)), row.second);
}

void KelScheduleCalcTest::endpoints_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("subDomain");
    QTest::addColumn<QString>("log");
    // From "a.b.c" the first label is dropped and "plugins." put in front; a single label is used
    // as it is; a given URL replaces the host completely.
    QTest::newRow("three labels") << "" << "a.b.c" << "https://plugins.b.c/kels/log";
    QTest::newRow("one label") << "" << "host" << "https://host/kels/log";
    QTest::newRow("url given") << "http://127.0.0.1:8080" << "a.b.c" << "http://127.0.0.1:8080/kels/log";
}

void KelScheduleCalcTest::endpoints()
{
    QFETCH(QString, url);
    QFETCH(QString, subDomain);
    QFETCH(QString, log);
    const KEL::EndpointSet set = KEL::KelManager::makeEndpoints(url, subDomain, "key");
    QCOMPARE(set.logUrl, log);
    // Sync and discovery share the log URL's base and differ only in the path, so each row gives
    // all three.
    QCOMPARE(set.syncUrl, QString(log).replace(QLatin1String("/kels/log"), QLatin1String("/kel/sync")));
    QCOMPARE(set.discoveryUrl, QString(log).replace(QLatin1String("/kels/log"), QLatin1String("/kel/discovery")));
    QCOMPARE(set.discoveryHeaderName, QByteArray("kel-api-key"));
    QCOMPARE(set.logHeaderValue, QByteArray("key"));
}

// From 23:59:30, 90000 ms reaches 00:01:00; an offset of 540000 is added (630000), but 540001 is
// not added and the result falls back to 90000.
void KelScheduleCalcTest::dailyScanDelay()
{
    const QDateTime now = local("2024-01-17 23:59:30.000");
    QCOMPARE(KEL::KelScanHandler::dailyScanDelay(now, 0), qint64(90000));
    QCOMPARE(KEL::KelScanHandler::dailyScanDelay(now, 540000), qint64(630000));
    QCOMPARE(KEL::KelScanHandler::dailyScanDelay(now, 540001), qint64(90000));
}

QTEST_MAIN(KelScheduleCalcTest)
#include "kelschedulecalctest.moc"
