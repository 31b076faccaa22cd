#include "eventtime.h"

#include "msgtypes.pb.h"

#include <QLocale>

namespace TOV {

QString eventTimeText(const QDateTime &moment)
{
    // The C locale keeps the digits ASCII whatever the user's locale is.
    return QLocale::c().toString(moment, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
}

QString eventTimeZoneText(const QDateTime &moment)
{
    const int offsetSeconds = moment.offsetFromUtc();
    const int hours = offsetSeconds / 3600; // truncates toward zero
    if (offsetSeconds > 0)
        return QStringLiteral("+%1").arg(hours);
    return QString::number(hours);
}

void fillEventTime(TovProtoMessage::MsgEventTime *eventTime, const QDateTime &now)
{
    if (!eventTime)
        return;
    eventTime->set_eventtime(eventTimeText(now).toStdString());
    eventTime->set_timezone(eventTimeZoneText(now).toStdString());
}

} // namespace TOV
