/*
 * Relays each reply from the procedure worker on through the plug-in's own signal.
 */
#include "procedureplugininterface.h"

namespace TOV {

void ProcedurePluginInterface::slotReply(TovProtoMessage::MsgProcedureReply *replyMessage)
{
    emit signalReply(replyMessage);
}

} // namespace TOV
