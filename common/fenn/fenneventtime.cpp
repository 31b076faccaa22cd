/*
 * Turns a moment into the local time text and the whole-hour UTC offset, and fillEventTime writes
 * both into a report's event-time message.
 */
#include "fenneventtime.h"

#include "fenn_msgtypes.pb.h"

#include <QLocale>

namespace FENN {

QString eventTimeText(const QDateTime &moment)
{
    return QLocale::c().toString(moment.toLocalTime(), QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QString eventTimeZoneText(const QDateTime &moment)
{
    const int offset = moment.toLocalTime().offsetFromUtc();
    const int hours = offset / 3600; // toward zero
    // Integer division cuts the fraction: 19800 s (UTC+5:30) gives 5, shown "+5". Zero prints
    // plain "0", and negative offsets carry their own minus.
    return offset > 0 ? QStringLiteral("+%1").arg(hours) : QString::number(hours);
}

void fillEventTime(FENNProtoMessage::MsgEventTime *eventTime, const QDateTime &moment)
{
    eventTime->set_eventtime(eventTimeText(moment).toStdString());
    eventTime->set_timezone(eventTimeZoneText(moment).toStdString());
}

} // namespace FENN
