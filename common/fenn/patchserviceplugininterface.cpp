/*
 * Relays the worker's replies and status updates outward: each slot re-emits the same message
 * pointer, unchanged, through the interface's matching signal.
 */
#include "patchserviceplugininterface.h"

namespace FENN {

PatchServicePluginInterface::~PatchServicePluginInterface() = default;

void PatchServicePluginInterface::slotPluginWorkerReplyReady(FENNProtoMessage::MsgFENNReply *replyMessage,
                                                             bool completed)
{
    // The pointer is passed on as it is, never copied or freed here, so the receiver of
    // signalPluginReplyReady owns it.
    emit signalPluginReplyReady(replyMessage, completed);
}

void PatchServicePluginInterface::slotStatusUpdate(FENNProtoMessage::MsgFENNReply *replyMessage)
{
    emit signalPatchServiceStatusUpdate(replyMessage);
}

} // namespace FENN
