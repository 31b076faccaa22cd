#pragma once

#include "fenncommonexport.h"

#include <QMetaType>

namespace FENNProtoMessage {
class MsgFENNReply;
class MsgFENNDiscoveryRequest;
class RebootSettings;
class MsgFENN;
} // namespace FENNProtoMessage

Q_DECLARE_METATYPE(FENNProtoMessage::MsgFENNReply *)
Q_DECLARE_METATYPE(FENNProtoMessage::MsgFENNDiscoveryRequest *)
Q_DECLARE_METATYPE(FENNProtoMessage::RebootSettings *)
Q_DECLARE_METATYPE(FENNProtoMessage::MsgFENN *)

namespace FENN {

// Registers the message pointer types that cross threads in queued
// connections; call before the first such connection is made. Idempotent.
FENNCOMMON_EXPORT void registerMetaTypes();

} // namespace FENN
