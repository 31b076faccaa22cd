// The trigger time of a schedule, computed from a given local "now" in two
// time zones (one with a daylight-saving change inside a row).

#include "fenn_msgtypes_portal.pb.h"
#include "ipatchhandler.h"

#include <QtTest>

#include <ctime>

using FENNProtoMessage::MsgSchedule;
using FENN::IPatchHandler;

namespace {

// A change to TZ reaches local-time conversions only after tzset() rereads it, so each row sets
// its zone before any time is built.
void setZone(const QByteArray &zone)
{
    qputenv("TZ", zone);
    tzset();
}

QDateTime local(const QString &text)
{
    // Texts longer than 16 characters carry seconds and milliseconds ("2024-05-08T10:00:00.000"
    // has 23), while the 16-character form stops at minutes; the result is marked local so it is
    // read in the zone set through TZ.
    QDateTime t = QDateTime::fromString(text, text.size() > 16 ? "yyyy-MM-ddTHH:mm:ss.zzz" : "yyyy-MM-ddTHH:mm");
    t.setTimeSpec(Qt::LocalTime);
    return t;
}

} // namespace

class ScheduleTest : public QObject
{
    Q_OBJECT

private slots:
    void calculation_data();
    void calculation();
    void listOrderOfCallerKept();
};

// The rows pin the edges: a trigger equal to now to the millisecond still counts as today, one
// millisecond later moves it to the next day, an unreadable time falls back to the next midnight,
// and a missing time, day list or start gives 0.
void ScheduleTest::calculation_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("now");
    QTest::addColumn<int>("repeat"); // -1: absent
    QTest::addColumn<QString>("time"); // "-": absent
    // One column serves both lists: weekday numbers in weekly rows and day-of-month numbers in
    // monthly rows.
    QTest::addColumn<QList<int>>("days");
    QTest::addColumn<qint64>("start"); // -1: absent
    QTest::addColumn<QString>("expected"); // local time, or "0"

    // Each row runs in both zones, Europe/Berlin with daylight saving and Asia/Kolkata without, so
    // the expected wall-clock times must hold in either one.
    for (const QByteArray &zone : {QByteArray("Europe/Berlin"), QByteArray("Asia/Kolkata")}) {
        // Each row name is prefixed with its zone, which keeps the two zones' rows apart.
        auto row = [&](const char *name) { return &QTest::newRow((zone + ": " + name).constData()); };
        *row("daily at the same millisecond") << zone << "2024-05-08T10:00:00.000" << 2 << "10:00" << QList<int>() << qint64(-1) << "2024-05-08T10:00";
        *row("daily a millisecond late") << zone << "2024-05-08T10:00:00.001" << 2 << "10:00" << QList<int>() << qint64(-1) << "2024-05-09T10:00";
        *row("daily unreadable time") << zone << "2024-05-08T10:00:00.000" << 2 << "25:99" << QList<int>() << qint64(-1) << "2024-05-09T00:00";
        *row("daily without time") << zone << "2024-05-08T10:00:00.000" << 2 << "-" << QList<int>() << qint64(-1) << "0";
        *row("weekly today before time") << zone << "2024-05-08T09:00:00.000" << 3 << "10:00" << QList<int>{3} << qint64(-1) << "2024-05-08T10:00";
        *row("weekly today after time") << zone << "2024-05-08T11:00:00.000" << 3 << "10:00" << QList<int>{3} << qint64(-1) << "2024-05-15T10:00";
        *row("weekly Fri,Tue on Wednesday") << zone << "2024-05-08T11:00:00.000" << 3 << "10:00" << QList<int>{5, 2} << qint64(-1) << "2024-05-10T10:00";
        *row("weekly Fri,Tue on Saturday") << zone << "2024-05-11T11:00:00.000" << 3 << "10:00" << QList<int>{5, 2} << qint64(-1) << "2024-05-14T10:00";
        *row("weekly unknown day") << zone << "2024-05-08T11:00:00.000" << 3 << "10:00" << QList<int>{0} << qint64(-1) << "2024-05-12T10:00";
        *row("weekly without days") << zone << "2024-05-08T11:00:00.000" << 3 << "10:00" << QList<int>() << qint64(-1) << "0";
        *row("monthly 15,last on the 20th") << zone << "2024-05-20T11:00:00.000" << 4 << "10:00" << QList<int>{15, 33} << qint64(-1) << "2024-05-31T10:00";
        *row("monthly last on the last after time") << zone << "2024-01-31T11:00:00.000" << 4 << "10:00" << QList<int>{33} << qint64(-1) << "2024-02-29T10:00";
        *row("monthly 1 on the 2nd") << zone << "2024-05-02T11:00:00.000" << 4 << "10:00" << QList<int>{1} << qint64(-1) << "2024-06-01T10:00";
        *row("monthly 10,1 on the 5th") << zone << "2024-05-05T11:00:00.000" << 4 << "10:00" << QList<int>{10, 1} << qint64(-1) << "2024-05-10T10:00";
        *row("monthly 31 in a 30-day month") << zone << "2024-04-05T11:00:00.000" << 4 << "10:00" << QList<int>{31} << qint64(-1) << "2024-05-01T10:00";
        *row("never") << zone << "2024-05-08T11:00:00.000" << 1 << "08:30" << QList<int>() << qint64(1715774400) << "2024-05-15T08:30";
        *row("never without time") << zone << "2024-05-08T11:00:00.000" << 1 << "-" << QList<int>() << qint64(1715774400) << "0";
        *row("never without start") << zone << "2024-05-08T11:00:00.000" << 1 << "08:30" << QList<int>() << qint64(-1) << "0";
        *row("repeat absent") << zone << "2024-05-08T11:00:00.000" << -1 << "08:30" << QList<int>() << qint64(-1) << "0";
        *row("repeat unknown") << zone << "2024-05-08T11:00:00.000" << 0 << "08:30" << QList<int>() << qint64(-1) << "0";
    }
    // Across the spring change: the wall-clock time is kept.
    QTest::newRow("Europe/Berlin: daily across the clock change")
        << QByteArray("Europe/Berlin") << "2024-03-30T12:00:00.000" << 2 << "10:00" << QList<int>() << qint64(-1) << "2024-03-31T10:00";
}

void ScheduleTest::calculation()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, now);
    QFETCH(int, repeat);
    QFETCH(QString, time);
    QFETCH(QList<int>, days);
    QFETCH(qint64, start);
    QFETCH(QString, expected);

    setZone(zone);
    MsgSchedule s;
    // A field is set only when the row gives it, so an absent column leaves that field unset in
    // the message.
    if (repeat >= 0)
        s.set_repeat(MsgSchedule::Repeat(repeat));
    if (time != "-")
        s.set_time(time.toStdString());
    if (start >= 0)
        s.set_start(quint32(start));
    for (int d : days) {
        // Monthly rows fill dayofmonth and all other rows fill day.
        if (repeat == MsgSchedule::MONTHLY)
            s.add_dayofmonth(MsgSchedule::DayOfMonth(d));
        else
            s.add_day(MsgSchedule::Day(d));
    }
    const qint64 result = IPatchHandler::calculateTimeStampFromSchedule(s, local(now));
    if (expected == "0") {
        QCOMPARE(result, qint64(0));
    } else {
        // The formatted comparison gives a readable failure, and the exact comparison below also
        // requires seconds and milliseconds to be zero.
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(result).toString("yyyy-MM-ddTHH:mm"), expected);
        QCOMPARE(result, local(expected).toMSecsSinceEpoch());
    }
}

void ScheduleTest::listOrderOfCallerKept()
{
    MsgSchedule s;
    s.set_repeat(MsgSchedule::WEEKLY);
    s.set_time("10:00");
    s.add_day(MsgSchedule::FRIDAY);
    s.add_day(MsgSchedule::MONDAY);
    // Friday is listed before Monday; after the call, the first day must still be Friday, so the
    // computation must not reorder the caller's list.
    IPatchHandler::calculateTimeStampFromSchedule(s, local("2024-05-11T11:00:00.000"));
    QCOMPARE(s.day(0), MsgSchedule::FRIDAY);
}

QTEST_GUILESS_MAIN(ScheduleTest)
#include "fennscheduletest.moc"
