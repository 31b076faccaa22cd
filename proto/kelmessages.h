#pragma once

// Helpers of the package message set, built into the one shared library
// that carries the generated classes.

#include "kel_msgtypes.pb.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>

#include <google/protobuf/generated_enum_reflection.h>

#if defined(kelproto_EXPORTS)
#define KELPROTO_EXPORT Q_DECL_EXPORT
#else
#define KELPROTO_EXPORT Q_DECL_IMPORT
#endif

// Messages that travel through queued signal-slot connections.
Q_DECLARE_METATYPE(KELProtoMessage::MsgKELReply *)
Q_DECLARE_METATYPE(KELProtoMessage::MsgKEL)
Q_DECLARE_METATYPE(KELProtoMessage::RebootSettings)
Q_DECLARE_METATYPE(KELProtoMessage::MsgSoftwareMetaData)
Q_DECLARE_METATYPE(QList<KELProtoMessage::MsgSoftwareMetaData>)

namespace KEL {

// The enumerator's name ("OPERATION_IN_QUEUE"), or an empty text for a
// number the enumeration lacks.
KELPROTO_EXPORT QString enumName(const google::protobuf::EnumDescriptor *descriptor, int value);

template <typename E>
QString enumName(E value)
{
    return enumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The number of an enumerator given by name; false when the name is not one.
KELPROTO_EXPORT bool enumValue(const google::protobuf::EnumDescriptor *descriptor, const QString &name, int *value);

// Local time of the moment as "yyyy-MM-ddTHH:mm:ss.zzz".
KELPROTO_EXPORT QString eventTimeText(const QDateTime &moment);
// Offset from UTC in whole hours, cut toward zero: "+3" at UTC+3, "0" at
// UTC, "-5" at UTC-5, "+0" at UTC+0:30.
KELPROTO_EXPORT QString eventTimeZoneText(const QDateTime &moment);
// Both texts of the moment (now when none is given) into the message.
KELPROTO_EXPORT void fillEventTime(KELProtoMessage::MsgEventTime *eventTime,
                                   const QDateTime &moment = QDateTime::currentDateTime());

// Registers the types above under their qualified names
// ("KELProtoMessage::MsgKELReply*", "KELProtoMessage::RebootSettings", ...),
// as signal signatures spell them. Loading the library already does it; any
// module may call it again.
KELPROTO_EXPORT void registerKelMetaTypes();

} // namespace KEL
