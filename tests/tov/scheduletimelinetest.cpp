// The timeline of a schedule as a pure function of (schedule, now), in UTC.

#include "scheduletimeline.h"

#include <QtTest>

using TovProtoMessage::MsgSchedule;

namespace {

// Tries the format with milliseconds first, then seconds, then minutes, so "2024-03-06
// 10:00:00.250" keeps its 250 ms and "2024-04-01 08:00" matches only the last format. No time spec
// is given, so the result is the clock time as written in Qt's default for fromString. A text that
// fits none of the three formats stops a debug build at the assert.
QDateTime at(const QString &text)
{
    QDateTime dt = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (!dt.isValid())
        dt = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!dt.isValid())
        dt = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm"));
    Q_ASSERT(dt.isValid());
    return dt;
}

// toSecsSinceEpoch drops the milliseconds, so a start or finish built here always falls on a whole
// second.
quint32 secs(const QString &text)
{
    return static_cast<quint32>(at(text).toSecsSinceEpoch());
}

// Formats each time back to whole seconds, in input order, so a failed comparison shows readable
// dates rather than raw epoch numbers.
QStringList texts(const QList<quint32> &times)
{
    QStringList out;
    for (quint32 t : times)
        out << QDateTime::fromSecsSinceEpoch(t).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return out;
}

// A schedule written as "repeat=3 start=... finish=... time=09:00 day=1,5 month=5,33";
// times of start and finish in "yyyy-MM-dd HH:mm" with a T in place of the blank.
QByteArray schedule(const QString &spec)
{
    // Each blank-separated item is split at its first '=': section(0, 0) gives the key and
    // section(1) everything after it. Numbers are cast straight to the enums without a range
    // check, so rows can carry repeat=9 or day=0. List items are added in the order given, and
    // duplicates are kept: "day=5,5" adds Friday twice. A key that is left out stays unset, which
    // is how the "no repeat" row is built. An unknown key aborts the whole run.
    MsgSchedule s;
    for (const QString &item : spec.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = item.section(QLatin1Char('='), 0, 0);
        const QString value = item.section(QLatin1Char('='), 1);
        if (key == QLatin1String("repeat")) {
            s.set_repeat(static_cast<MsgSchedule::Repeat>(value.toInt()));
        } else if (key == QLatin1String("start")) {
            s.set_start(secs(QString(value).replace(QLatin1Char('T'), QLatin1Char(' '))));
        } else if (key == QLatin1String("finish")) {
            s.set_finish(secs(QString(value).replace(QLatin1Char('T'), QLatin1Char(' '))));
        } else if (key == QLatin1String("time")) {
            s.set_time(value.toStdString());
        } else if (key == QLatin1String("day")) {
            for (const QString &d : value.split(QLatin1Char(',')))
                s.add_day(static_cast<MsgSchedule::Day>(d.toInt()));
        } else if (key == QLatin1String("month")) {
            for (const QString &d : value.split(QLatin1Char(',')))
                s.add_dayofmonth(static_cast<MsgSchedule::DayOfMonth>(d.toInt()));
        } else {
            qFatal("bad schedule item %s", qPrintable(item));
        }
    }
    // The message is carried as bytes so it fits a QByteArray column of the data table; timeline()
    // parses it back.
    return QByteArray::fromStdString(s.SerializeAsString());
}

} // namespace

class ScheduleTimelineTest : public QObject
{
    Q_OBJECT

private slots:
    void timeline_data();
    void timeline();
    void finishAbsentMeansOneYear();
    void farFutureStartIsKept();
};

void ScheduleTimelineTest::timeline_data()
{
    QTest::addColumn<QByteArray>("schedule");
    QTest::addColumn<QString>("now");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("times");

    // 2024-03-06 is a Wednesday; 2024 is a leap year, 2023 is not.
    const QString wed = QStringLiteral("2024-03-06 10:00:00.250");

    // The three refused repeat values: none set, 0, and 9, which lies beyond the range the other
    // rows use (1 to 4).
    QTest::newRow("no repeat") << schedule("time=11:00") << wed << false << QStringList();
    QTest::newRow("repeat unknown") << schedule("repeat=0") << wed << false << QStringList();
    QTest::newRow("repeat out of range") << schedule("repeat=9") << wed << false << QStringList();

    // NEVER
    QTest::newRow("never, no start, no time: now + 3 s")
        << schedule("repeat=1") << wed << true << QStringList{"2024-03-06 10:00:03"};
    // Now + 3 s is 2024-03-07 00:00:01.500, so a NEVER schedule without a time may roll into the
    // next day; texts() shows it without the half second.
    QTest::newRow("never, default time past midnight: next day")
        << schedule("repeat=1") << "2024-03-06 23:59:58.500" << true
        << QStringList{"2024-03-07 00:00:01"};
    // 23:59:59 + 3 s crosses both the day and the year, landing at 00:00:02 on 1 January.
    QTest::newRow("never, default time on the last day of the year")
        << schedule("repeat=1") << "2023-12-31 23:59:59" << true
        << QStringList{"2024-01-01 00:00:02"};
    QTest::newRow("never, time later today")
        << schedule("repeat=1 time=11:30") << wed << true << QStringList{"2024-03-06 11:30:00"};
    QTest::newRow("never, time earlier today: refused, not moved to tomorrow")
        << schedule("repeat=1 time=09:00") << wed << false << QStringList();
    // 10:00 means 10:00:00, which is 250 ms behind the now of the "wed" rows, so it is refused
    // like any earlier time of the day.
    QTest::newRow("never, time of the current minute is less than 1 s ahead")
        << schedule("repeat=1 time=10:00") << wed << false << QStringList();
    QTest::newRow("never, start in the past counts as now")
        << schedule("repeat=1 start=2024-03-01T08:00 time=11:00") << wed << true
        << QStringList{"2024-03-06 11:00:00"};
    // The time 07:15 is placed on the start's date even though it lies before the start's own
    // 08:00, and it is kept.
    QTest::newRow("never, start ahead")
        << schedule("repeat=1 start=2024-04-01T08:00 time=07:15") << wed << true
        << QStringList{"2024-04-01 07:15:00"};
    // "7h15" does not parse, so the time falls to midnight of the start's date, again before the
    // start's 08:00.
    QTest::newRow("never, unreadable time is midnight")
        << schedule("repeat=1 start=2024-04-01T08:00 time=7h15") << wed << true
        << QStringList{"2024-04-01 00:00:00"};
    QTest::newRow("never, finish before start")
        << schedule("repeat=1 start=2024-04-01T08:00 finish=2024-03-20T08:00 time=09:00") << wed
        << false << QStringList();

    // DAILY
    QTest::newRow("daily 09:00 from 10:00 for three days")
        << schedule("repeat=2 finish=2024-03-09T10:00 time=09:00") << wed << true
        << QStringList{"2024-03-07 09:00:00", "2024-03-08 09:00:00", "2024-03-09 09:00:00"};
    // The 09:00 of today is already past, so the first time is tomorrow. The finish at 10:00 on 9
    // March still admits 09:00 that day.
    QTest::newRow("daily without time falls at midnight")
        << schedule("repeat=2 finish=2024-03-09T10:00") << wed << true
        << QStringList{"2024-03-07 00:00:00", "2024-03-08 00:00:00", "2024-03-09 00:00:00"};
    // The start's date counts from its own day, so 09:00 on 10 March is kept despite a start at
    // 12:00. The finish at 08:00 on 12 March shuts out 09:00 that day.
    QTest::newRow("daily between a start and a finish ahead")
        << schedule("repeat=2 start=2024-03-10T12:00 finish=2024-03-12T08:00 time=09:00") << wed
        << true << QStringList{"2024-03-10 09:00:00", "2024-03-11 09:00:00"};
    QTest::newRow("daily, finish before start")
        << schedule("repeat=2 start=2024-03-10T12:00 finish=2024-03-09T08:00 time=09:00") << wed
        << false << QStringList();
    QTest::newRow("daily, finish already past")
        << schedule("repeat=2 finish=2024-03-01T08:00 time=09:00") << wed << false << QStringList();
    // The finish at 12:00 today leaves only today's 09:00, which has passed, so the timeline is
    // empty and refused.
    QTest::newRow("daily, only time today past")
        << schedule("repeat=2 finish=2024-03-06T12:00 time=09:00") << wed << false
        << QStringList();

    // WEEKLY
    QTest::newRow("weekly from a Wednesday, Monday and Friday")
        << schedule("repeat=3 finish=2024-03-20T10:00 time=09:00 day=1,5") << wed << true
        << QStringList{"2024-03-08 09:00:00", "2024-03-11 09:00:00", "2024-03-15 09:00:00",
                       "2024-03-18 09:00:00", "2024-03-22 09:00:00", "2024-03-25 09:00:00"};
    // The expected times fit seven-day weeks counted from the day of now. From Monday 4 March they
    // run 4–10 and 11–17 March; the finish on Tuesday 12 March falls in the second week, which is
    // kept whole, so Friday 15 March is included. Monday 4 March at 09:00 is already past.
    QTest::newRow("weekly, the last started week is complete past a Tuesday finish")
        << schedule("repeat=3 finish=2024-03-12T10:00 time=09:00 day=1,5")
        << "2024-03-04 10:00:00" << true
        << QStringList{"2024-03-08 09:00:00", "2024-03-11 09:00:00", "2024-03-15 09:00:00"};
    // The finish on Sunday 10 March falls inside the first week (6–12 March), so only Friday 8
    // March comes up, once for each listing of day 5.
    QTest::newRow("weekly, a day listed twice stays twice")
        << schedule("repeat=3 finish=2024-03-10T10:00 time=09:00 day=5,5") << wed << true
        << QStringList{"2024-03-08 09:00:00", "2024-03-08 09:00:00"};
    QTest::newRow("weekly, unknown day 0 is skipped, not a Sunday")
        << schedule("repeat=3 finish=2024-03-14T10:00 time=09:00 day=0,5") << wed << true
        << QStringList{"2024-03-08 09:00:00", "2024-03-15 09:00:00"};
    QTest::newRow("weekly, only unknown days")
        << schedule("repeat=3 finish=2024-03-14T10:00 time=09:00 day=0") << wed << false
        << QStringList();
    // Only today's Wednesday at 18:00 comes up: the next Wednesday lies in a week the Friday
    // finish does not reach.
    QTest::newRow("weekly, today's day at a later hour")
        << schedule("repeat=3 finish=2024-03-08T10:00 time=18:00 day=3") << wed << true
        << QStringList{"2024-03-06 18:00:00"};

    // MONTHLY
    QTest::newRow("monthly 5th and last from 20 January")
        << schedule("repeat=4 finish=2023-03-10T00:00 time=09:00 month=5,33")
        << "2023-01-20 08:00:00" << true
        << QStringList{"2023-01-31 09:00:00", "2023-02-05 09:00:00", "2023-02-28 09:00:00",
                       "2023-03-05 09:00:00"};
    // The monthly rows keep the whole month-long period that holds the finish, counted from now,
    // so 29 February comes up despite a finish on 10 February.
    QTest::newRow("monthly last day in a leap February")
        << schedule("repeat=4 finish=2024-02-10T00:00 time=09:00 month=33")
        << "2024-02-01 08:00:00" << true << QStringList{"2024-02-29 09:00:00"};
    // April has no 31st, so that day becomes 1 May, and 09:00 is kept past a finish at 00:00 that
    // day.
    QTest::newRow("monthly 31st in April lands on 1 May")
        << schedule("repeat=4 finish=2023-05-01T00:00 time=09:00 month=31")
        << "2023-04-20 08:00:00" << true << QStringList{"2023-05-01 09:00:00"};
    QTest::newRow("monthly, unknown day 0 is skipped, not the month's end")
        << schedule("repeat=4 finish=2023-04-25T00:00 time=09:00 month=0,10")
        << "2023-04-20 08:00:00" << true << QStringList{"2023-05-10 09:00:00"};
    // Day 1 of May lies before the start on 2 May and is dropped; the period from that start
    // reaches 1 June, which is kept at the default midnight.
    QTest::newRow("monthly, start and finish ahead")
        << schedule("repeat=4 start=2024-05-02T00:00 finish=2024-06-01T00:00 month=1,15") << wed
        << true << QStringList{"2024-05-15 00:00:00", "2024-06-01 00:00:00"};
    // Today's 09:00 on the 6th has passed, so the next 6th is the first time, even though the
    // finish is four days after it.
    QTest::newRow("monthly, today's day at an earlier hour waits a month")
        << schedule("repeat=4 finish=2024-04-10T00:00 time=09:00 month=6")
        << wed << true << QStringList{"2024-04-06 09:00:00"};
}

void ScheduleTimelineTest::timeline()
{
    QFETCH(QByteArray, schedule);
    QFETCH(QString, now);
    QFETCH(bool, ok);
    QFETCH(QStringList, times);

    MsgSchedule s;
    QVERIFY(s.ParseFromArray(schedule.constData(), schedule.size()));
    // Filled with junk first, so a refusal must leave the list empty and a success must replace it
    // rather than append to it.
    QList<quint32> result{1, 2, 3};
    QCOMPARE(TOV::computeTimeline(s, at(now), &result), ok);
    QCOMPARE(texts(result), times);
}

// With no finish, the times run from tomorrow for one year: 7 March 2023 to 6 March 2024. The
// range spans 29 February 2024, which makes 366 days.
void ScheduleTimelineTest::finishAbsentMeansOneYear()
{
    MsgSchedule s;
    s.set_repeat(MsgSchedule::DAILY);
    s.set_time("09:00");
    QList<quint32> times;
    QVERIFY(TOV::computeTimeline(s, at("2023-03-06 10:00:00"), &times));
    // 7 March 2023 up to and including 6 March 2024 (finish is 10:00 that day).
    QCOMPARE(times.size(), 366);
    QCOMPARE(texts({times.first(), times.last()}),
             QStringList({"2023-03-07 09:00:00", "2024-03-06 09:00:00"}));
}

// The start is 75 days ahead of now, which is well past the roughly 24.8 days that a signed 32-bit
// millisecond delay can hold.
void ScheduleTimelineTest::farFutureStartIsKept()
{
    // A start more than the longest timer delay ahead is a valid first time.
    MsgSchedule s;
    s.set_repeat(MsgSchedule::NEVER);
    s.set_start(secs("2024-05-20 00:00"));
    s.set_time("12:00");
    QList<quint32> times;
    QVERIFY(TOV::computeTimeline(s, at("2024-03-06 10:00:00"), &times));
    QCOMPARE(texts(times), QStringList{"2024-05-20 12:00:00"});
}

QTEST_GUILESS_MAIN(ScheduleTimelineTest)
#include "scheduletimelinetest.moc"
