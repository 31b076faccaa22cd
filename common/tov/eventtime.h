#pragma once

#include <QDateTime>
#include <QString>

namespace TovProtoMessage {
class MsgEventTime;
}

namespace TOV {

// Local time text of an event: "yyyy-MM-ddTHH:mm:ss.zzz".
QString eventTimeText(const QDateTime &moment);

// Offset of the moment's zone from UTC in whole hours, the fraction cut off:
// "+2" at UTC+2, "+5" at UTC+5:30, "+0" at UTC+0:30, "0" at UTC, "-3" at UTC-3.
QString eventTimeZoneText(const QDateTime &moment);

// Writes both texts of the moment into the message; every event, alert and
// procedure reply gets its time through this one function.
void fillEventTime(TovProtoMessage::MsgEventTime *eventTime, const QDateTime &now);

} // namespace TOV
