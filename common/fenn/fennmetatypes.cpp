/*
 * Registers the four message pointer types under their spelled-out names, so queued connections
 * can carry these pointers between threads. A repeated call only registers them again under the
 * same names.
 */
#include "fennmetatypes.h"

#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"

namespace FENN {

void registerMetaTypes()
{
    qRegisterMetaType<FENNProtoMessage::MsgFENNReply *>("FENNProtoMessage::MsgFENNReply*");
    qRegisterMetaType<FENNProtoMessage::MsgFENNDiscoveryRequest *>("FENNProtoMessage::MsgFENNDiscoveryRequest*");
    qRegisterMetaType<FENNProtoMessage::RebootSettings *>("FENNProtoMessage::RebootSettings*");
    qRegisterMetaType<FENNProtoMessage::MsgFENN *>("FENNProtoMessage::MsgFENN*");
}

} // namespace FENN
