/*
 * Registers the four message pointer meta-types. registerMetaTypes does it on demand, and
 * Q_CONSTRUCTOR_FUNCTION does it once as the library loads.
 */
#include "tovmetatypes.h"

namespace TOV {

void registerMetaTypes()
{
    qRegisterMetaType<google::protobuf::Message *>();
    qRegisterMetaType<TovProtoMessage::MsgMonitorEvent *>();
    qRegisterMetaType<TovProtoMessage::MsgMonitorSetAlert *>();
    qRegisterMetaType<TovProtoMessage::MsgProcedureReply *>();
}

} // namespace TOV

namespace {
void registerAtLoad()
{
    TOV::registerMetaTypes();
}
} // namespace

Q_CONSTRUCTOR_FUNCTION(registerAtLoad)
