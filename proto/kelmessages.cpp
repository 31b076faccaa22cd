/*
 * Converts protobuf enumerators to and from their names through the enum descriptor, formats a
 * moment's local time and whole-hour UTC offset into an event-time message, and registers the
 * message types with Qt's meta-type system. The registration runs when the library is loaded,
 * through Q_CONSTRUCTOR_FUNCTION, so queued connections can carry these types without any caller
 * registering them first.
 */
#include "kelmessages.h"

#include <QLocale>

namespace KEL {

QString enumName(const google::protobuf::EnumDescriptor *descriptor, int value)
{
    // A null descriptor and a number the enumeration lacks both end here with a null entry, so
    // both give an empty text.
    const google::protobuf::EnumValueDescriptor *entry = descriptor ? descriptor->FindValueByNumber(value) : nullptr;
    return entry ? QString::fromStdString(entry->name()) : QString();
}

bool enumValue(const google::protobuf::EnumDescriptor *descriptor, const QString &name, int *value)
{
    const google::protobuf::EnumValueDescriptor *entry =
        descriptor ? descriptor->FindValueByName(name.toStdString()) : nullptr;
    if (!entry)
        return false;
    // A null value pointer makes the call a plain check of whether the name exists.
    if (value)
        *value = entry->number();
    return true;
}

QString eventTimeText(const QDateTime &moment)
{
    // The C locale keeps the digits ASCII whatever the user's locale is.
    return QLocale::c().toString(moment, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
}

QString eventTimeZoneText(const QDateTime &moment)
{
    const int offsetSeconds = moment.offsetFromUtc();
    // Integer division cuts toward zero: -19800 seconds (UTC-5:30) gives -5, and 1800 (UTC+0:30)
    // gives 0, printed as "+0" because the offset itself is positive.
    const int hours = offsetSeconds / 3600;
    if (offsetSeconds > 0)
        return QStringLiteral("+%1").arg(hours);
    // QString::number already writes the minus sign of a negative hour, and zero offsets come out
    // as "0".
    return QString::number(hours);
}

void fillEventTime(KELProtoMessage::MsgEventTime *eventTime, const QDateTime &moment)
{
    if (!eventTime)
        return;
    // Both fields are derived from the same moment, so the timestamp and its zone text always
    // agree.
    eventTime->set_timestamp(eventTimeText(moment).toStdString());
    eventTime->set_timezone(eventTimeZoneText(moment).toStdString());
}

void registerKelMetaTypes()
{
    qRegisterMetaType<KELProtoMessage::MsgKELReply *>("KELProtoMessage::MsgKELReply*");
    qRegisterMetaType<KELProtoMessage::MsgKEL>("KELProtoMessage::MsgKEL");
    qRegisterMetaType<KELProtoMessage::RebootSettings>("KELProtoMessage::RebootSettings");
    qRegisterMetaType<KELProtoMessage::MsgSoftwareMetaData>("KELProtoMessage::MsgSoftwareMetaData");
    qRegisterMetaType<QList<KELProtoMessage::MsgSoftwareMetaData>>("QList<KELProtoMessage::MsgSoftwareMetaData>");
}

} // namespace KEL

namespace {
void registerAtLoad()
{
    KEL::registerKelMetaTypes();
}
} // namespace

// Runs registerAtLoad when the library is loaded, before any code in a program that links it.
Q_CONSTRUCTOR_FUNCTION(registerAtLoad)
