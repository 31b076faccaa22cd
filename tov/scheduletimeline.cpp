#include "scheduletimeline.h"

#include "logger.h"

#include <algorithm>
#include <limits>

namespace TOV {

namespace {

using Schedule = TovProtoMessage::MsgSchedule;

// The schedule's "hh:mm" time of day; an absent or unreadable one is midnight.
QTime expansionTimeOfDay(const Schedule &schedule)
{
    if (schedule.has_time()) {
        const QTime t = QTime::fromString(QString::fromStdString(schedule.time()),
                                          QStringLiteral("hh:mm"));
        if (t.isValid())
            return t;
    }
    return QTime(0, 0);
}

QDateTime atTimeOfDay(const QDate &date, const QTime &time)
{
    return QDateTime(date, time, Qt::LocalTime);
}

void addTime(const QDateTime &dt, QList<quint32> *times)
{
    const qint64 secs = dt.toSecsSinceEpoch();
    if (secs < 0 || secs > std::numeric_limits<quint32>::max())
        return;
    times->append(static_cast<quint32>(secs));
}

void expandDaily(QDateTime start, const QDateTime &finish, QList<quint32> *times)
{
    while (start < finish) {
        addTime(start, times);
        start = start.addDays(1);
    }
}

// The listed weekdays (Monday 1 to Sunday 7) in list order, duplicates kept;
// an unknown day would count as a Sunday, so it is skipped.
QList<int> weekDays(const Schedule &schedule)
{
    QList<int> days;
    for (int d : schedule.day()) {
        if (d < Schedule::MONDAY || d > Schedule::SUNDAY) {
            LOG_ERROR() << "Unknown week day in MsgSchedule is skipped:" << d;
            continue;
        }
        days.append(d);
    }
    return days;
}

// The listed days of the month (1 to 31, DAY_LAST) in list order; an
// unknown day would land on the month's last day, so it is skipped.
QList<int> monthDays(const Schedule &schedule)
{
    QList<int> days;
    for (int m : schedule.dayofmonth()) {
        if (m != Schedule::DAY_LAST && (m < Schedule::DAY_1 || m > Schedule::DAY_31)) {
            LOG_ERROR() << "Unknown day of month in MsgSchedule is skipped:" << m;
            continue;
        }
        days.append(m);
    }
    return days;
}

// Every listed day of each week that begins before finish, also the days
// of the last week that fall after it.
void expandWeekly(QDateTime start, const QDateTime &finish, const QList<int> &days,
                  QList<quint32> *times)
{
    if (!(start < finish))
        return;
    do {
        const int w = start.date().dayOfWeek();
        for (int d : days)
            addTime(start.addDays(d >= w ? d - w : d - w + 7), times);
        start = start.addDays(7);
    } while (start < finish);
}

// Every listed day of each month that begins before finish; a day past the
// end of a shorter month lands in the month after.
void expandMonthly(QDateTime start, const QDateTime &finish, const QList<int> &days,
                   QList<quint32> *times)
{
    if (!(start < finish))
        return;
    do {
        const int monthLength = start.date().daysInMonth();
        for (int m : days) {
            if (m == Schedule::DAY_LAST)
                m = monthLength;
            const int x = m - start.date().day();
            addTime(start.addDays(x >= 0 ? x : x + monthLength), times);
        }
        start = start.addMonths(1);
    } while (start < finish);
}

} // namespace

bool computeTimeline(const TovProtoMessage::MsgSchedule &schedule, const QDateTime &nowIn,
                     QList<quint32> *times)
{
    times->clear();
    const QDateTime now = nowIn.toLocalTime();

    if (!schedule.has_repeat()) {
        LOG_ERROR() << "Missing repeat value for MsgSchedule";
        return false;
    }

    QDateTime start = now;
    if (schedule.has_start()) {
        const QDateTime given = QDateTime::fromSecsSinceEpoch(schedule.start(), Qt::LocalTime);
        if (!(given < now))
            start = given;
    }
    const QDateTime finish = schedule.has_finish()
        ? QDateTime::fromSecsSinceEpoch(schedule.finish(), Qt::LocalTime)
        : now.addYears(1);

    // The one time of day of a one-time schedule: the given "hh:mm", else
    // three seconds from now (on the next day when that passes midnight).
    QTime onceTime;
    bool onceNextDay = false;
    if (schedule.has_time()) {
        onceTime = QTime::fromString(QString::fromStdString(schedule.time()),
                                     QStringLiteral("hh:mm"));
        if (!onceTime.isValid())
            onceTime = QTime(0, 0);
    } else {
        const QDateTime soon = now.addSecs(3);
        onceTime = soon.time();
        onceNextDay = soon.date() > now.date();
    }

    if (finish < start)
        return false;

    QList<quint32> all;
    switch (schedule.repeat()) {
    case Schedule::NEVER: {
        const QDate date = onceNextDay ? start.date().addDays(1) : start.date();
        addTime(atTimeOfDay(date, onceTime), &all);
        break;
    }
    case Schedule::DAILY:
        expandDaily(atTimeOfDay(start.date(), expansionTimeOfDay(schedule)), finish, &all);
        break;
    case Schedule::WEEKLY:
        expandWeekly(atTimeOfDay(start.date(), expansionTimeOfDay(schedule)), finish,
                     weekDays(schedule), &all);
        break;
    case Schedule::MONTHLY:
        expandMonthly(atTimeOfDay(start.date(), expansionTimeOfDay(schedule)), finish,
                      monthDays(schedule), &all);
        break;
    default:
        LOG_ERROR() << "invalid repeat value in MsgSchedule";
        return false;
    }

    std::sort(all.begin(), all.end());
    const qint64 earliest = now.toSecsSinceEpoch() + 1;
    int first = 0;
    while (first < all.size() && qint64(all.at(first)) < earliest)
        ++first;
    if (first == all.size())
        return false;
    *times = all.mid(first);
    return true;
}

} // namespace TOV
