/*
 * Turns a patch schedule into its next local trigger time in milliseconds since the epoch, and
 * sets up the handlers' self-deletion. The one-argument overload passes the current time to the
 * overload that takes a given "now", which does all the work. That overload branches on the repeat
 * kind. For weekly and monthly schedules it scans the listed days with closer() and falls back to
 * the earliest listed day of the next week or month. A missing required field gives 0 with an
 * error log line.
 */
#include "ipatchhandler.h"

#include "agentcorelog.h"
#include "fenn_msgtypes_portal.pb.h"

#include <QDateTime>
#include <QTime>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace FENN {

using FENNProtoMessage::MsgSchedule;

// With no parent, emitting deleThisSignal queues deleteLater, so the handler is deleted by the
// event loop of the thread it lives on.
IPatchHandler::IPatchHandler()
    : QObject(nullptr)
{
    connect(this, &IPatchHandler::deleThisSignal, this, &QObject::deleteLater);
}

IPatchHandler::~IPatchHandler() = default;

// The base ignores the task; handlers override it.
void IPatchHandler::recvTask(QString, bool) {}

qint64 IPatchHandler::calculateTimeStampFromSchedule(MsgSchedule schedule)
{
    return calculateTimeStampFromSchedule(std::move(schedule), QDateTime::currentDateTime());
}

namespace {

QString stamp(const QDateTime &moment)
{
    return moment.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// The date at the time of day; an unreadable time gives midnight.
QDateTime at(const QDate &date, const QTime &time)
{
    return QDateTime(date, time.isValid() ? time : QTime(0, 0));
}

// Listed values that beat the best so far: closer to today by number, and
// later than today, or today while the time is still ahead.
bool closer(int d, int best, int today, const QTime &nowTime, const QTime &time)
{
    // Example: today is 3, listed {1, 5, 4}, best starts at the caller's sentinel 14. Day 1 is
    // behind, 5 wins at distance 2, then 4 wins at distance 1. Any day 1 to 7 beats the sentinel
    // on distance.
    return std::abs(d - today) < std::abs(best - today) && (d > today || (d == today && nowTime < time));
}

} // namespace

qint64 IPatchHandler::calculateTimeStampFromSchedule(MsgSchedule schedule, const QDateTime &nowIn)
{
    // Every date and time comparison below is made in local time.
    const QDateTime now = nowIn.toLocalTime();
    if (!schedule.has_repeat()) {
        ACLOG_ERROR() << "No schedule setted.";
        return 0;
    }
    // Parsed as 24-hour "HH:mm"; a missing or malformed string gives an invalid time, which at()
    // turns into midnight.
    const QTime time = QTime::fromString(QString::fromStdString(schedule.time()), QStringLiteral("HH:mm"));
    const QTime nowTime = now.time();

    switch (schedule.repeat()) {
    case MsgSchedule::NEVER: {
        if (!schedule.has_start() || !schedule.has_time()) {
            ACLOG_ERROR() << "REPEAT:NEVER No schedule time created for specific date.";
            return 0;
        }
        // Only the local date of the start (seconds since the epoch) is kept, and the hour comes
        // from the schedule time. No comparison with now is made, so a past date is returned as
        // is.
        const QDate date = QDateTime::fromSecsSinceEpoch(qint64(schedule.start())).toLocalTime().date();
        const QDateTime result = at(date, time);
        ACLOG_INFO() << "Scheduled Time Never: " << stamp(result) << "- Epoch Time: " << result.toMSecsSinceEpoch();
        return result.toMSecsSinceEpoch();
    }
    case MsgSchedule::DAILY: {
        if (!schedule.has_time()) {
            ACLOG_ERROR() << "REPEAT:DAILY No daily schedule time created.";
            return 0;
        }
        // At 14:30 with time 09:00 the result is tomorrow 09:00; at exactly 09:00 it is today.
        const QDateTime result = at(nowTime > time ? now.date().addDays(1) : now.date(), time);
        ACLOG_INFO() << "Schedule Time Daily: " << stamp(result) << "- Epoch Time: " << result.toMSecsSinceEpoch();
        return result.toMSecsSinceEpoch();
    }
    case MsgSchedule::WEEKLY: {
        if (!schedule.has_time() || schedule.day_size() == 0) {
            ACLOG_ERROR() << "REPEAT:WEEKLY No weekly schedule time created";
            return 0;
        }
        // Qt numbers weekdays 1 (Monday) to 7 (Sunday), and the listed days are compared with that
        // directly.
        const int today = now.date().dayOfWeek();
        int best = 14;
        bool found = false;
        std::vector<int> days(schedule.day().begin(), schedule.day().end());
        for (int d : days) {
            if (closer(d, best, today, nowTime, time)) {
                best = d;
                found = true;
            }
        }
        if (found) {
            const QDateTime result = at(now.date().addDays(best - today), time);
            ACLOG_INFO() << "Scheduled Time Weekly(Closest date): " << stamp(result)
                         << "- Epoch Time: " << result.toMSecsSinceEpoch();
            return result.toMSecsSinceEpoch();
        }
        std::sort(days.begin(), days.end());
        // No listed day is still ahead this week. On day 5 after the time, listed {2, 5} gives 2 -
        // 5 + 7 = 4 days ahead.
        const QDateTime result = at(now.date().addDays(days.front() - today + 7), time);
        ACLOG_INFO() << "Scheduled Time Weekly(Closest date-Next Week): " << stamp(result)
                     << "- Epoch Time: " << result.toMSecsSinceEpoch();
        return result.toMSecsSinceEpoch();
    }
    case MsgSchedule::MONTHLY: {
        if (!schedule.has_time() || schedule.dayofmonth_size() == 0) {
            ACLOG_ERROR() << "REPEAT:MONTHLY No monthly schedule time created.";
            return 0;
        }
        const QDate today = now.date();
        const int day = today.day();
        const int daysInMonth = today.daysInMonth();
        int best = 70;
        bool found = false;
        std::vector<int> days(schedule.dayofmonth().begin(), schedule.dayofmonth().end());
        for (int listed : days) {
            // The last-day marker counts as the month's length. On the 20th of a 30-day month,
            // listed {5, last}: 5 is behind and 30 wins, 10 days ahead.
            const int d = listed == MsgSchedule::DAY_LAST ? daysInMonth : listed;
            if (closer(d, best, day, nowTime, time)) {
                best = d;
                found = true;
            }
        }
        if (found) {
            const QDateTime result = at(today.addDays(best - day), time);
            ACLOG_INFO() << "Scheduled Time Monthly (Closest date): " << stamp(result)
                         << "- Epoch Time: " << result.toMSecsSinceEpoch();
            return result.toMSecsSinceEpoch();
        }
        std::sort(days.begin(), days.end());
        const int first = days.front();
        QDate date;
        // Days left this month plus the target: on the 20th of a 30-day month with 5 first, 10 + 5
        // lands on next month's 5th. The marker adds next month's length, landing on its last day.
        if (first == MsgSchedule::DAY_LAST) {
            date = today.addDays(daysInMonth - day + today.addMonths(1).daysInMonth());
            ACLOG_INFO() << "Latest day of next month is scheduled.";
        } else {
            date = today.addDays(daysInMonth - day + first);
            ACLOG_INFO() << "Next month is scheduled.";
        }
        const QDateTime result = at(date, time);
        ACLOG_INFO() << "Scheduled Time Monthly (Closest date-Next Month): " << stamp(result)
                     << "- Epoch Time: " << result.toMSecsSinceEpoch();
        return result.toMSecsSinceEpoch();
    }
    // Any other repeat kind yields 0 without a log line.
    default:
        return 0;
    }
}

} // namespace FENN
