#pragma once

#include "tovcommonexport.h"

#include "msgtypes.pb.h"

#include <QMetaType>

// Message pointers that travel through queued signal-slot connections
// between the threads of the manager, the sets and the plug-ins.
Q_DECLARE_METATYPE(google::protobuf::Message *)
Q_DECLARE_METATYPE(TovProtoMessage::MsgMonitorEvent *)
Q_DECLARE_METATYPE(TovProtoMessage::MsgMonitorSetAlert *)
Q_DECLARE_METATYPE(TovProtoMessage::MsgProcedureReply *)

namespace TOV {

// Registers every message pointer type above under its qualified name
// ("TovProtoMessage::MsgMonitorEvent*", ...), which is how the signal
// signatures spell them. Without it a queued call is dropped with a
// "Cannot queue arguments" warning. Safe to call any number of times from
// any module; loading this library already calls it once.
TOVCOMMON_EXPORT void registerMetaTypes();

} // namespace TOV
