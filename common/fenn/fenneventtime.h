#pragma once

#include "fenncommonexport.h"

#include <QDateTime>
#include <QString>

namespace FENNProtoMessage {
class MsgEventTime;
}

namespace FENN {

// The moment of a patch report: local time "yyyy-MM-ddTHH:mm:ss.zzz" and
// the whole hours from UTC, the fraction cut off ("0" at UTC, "+2", "+5" at
// UTC+5:30, "-3" at UTC-3:30). Used by the manager and both patch plug-ins.
FENNCOMMON_EXPORT QString eventTimeText(const QDateTime &moment);
FENNCOMMON_EXPORT QString eventTimeZoneText(const QDateTime &moment);
FENNCOMMON_EXPORT void fillEventTime(FENNProtoMessage::MsgEventTime *eventTime,
                                     const QDateTime &moment = QDateTime::currentDateTime());

} // namespace FENN
