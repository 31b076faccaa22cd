#pragma once

// The timeline of one schedule: every trigger time of a MsgSchedule from
// now until its end, as seconds since 1970-01-01 00:00 UTC.
//
// computeTimeline is a pure function of (schedule, now): the scheduler
// passes the current local time, the tests pass any time they like.

#include "msgtypes.pb.h"

#include <QDateTime>
#include <QList>

namespace TOV {

struct ScheduleTimeline
{
    TovProtoMessage::MsgSchedule schedule;
    // Times not armed yet, ascending; equal times are all kept.
    QList<quint32> times;
};

// Fills `times` with the sorted trigger times of `schedule` seen at `now`
// (local time), without the times earlier than now + 1 s. Returns false,
// with `times` empty, when the schedule gives no time to arm: no or an
// unknown repeat value, a finish before the start, or nothing left ahead.
// Logs the reason of a refusal it knows of, and every listed day of value 0
// that it skips; the caller logs the general refusal.
bool computeTimeline(const TovProtoMessage::MsgSchedule &schedule, const QDateTime &now,
                     QList<quint32> *times);

} // namespace TOV
