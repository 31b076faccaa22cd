/*
 * The package plug-in interface's destructor and its two slots, which re-emit the worker's reply
 * and status signals as the plug-in's own, arguments unchanged.
 */
#include "kelserviceplugininterface.h"

namespace KEL {

KelServicePluginInterface::~KelServicePluginInterface() = default;

void KelServicePluginInterface::slotPluginWorkerReplyReady(KELProtoMessage::MsgKELReply *message, bool anyFailed,
                                                           bool allCompleted)
{
    emit signalPluginReplyReady(message, anyFailed, allCompleted);
}

void KelServicePluginInterface::slotStatusUpdate(KELProtoMessage::MsgKELReply *replyMessage)
{
    emit signalPatchServiceStatusUpdate(replyMessage);
}

} // namespace KEL
