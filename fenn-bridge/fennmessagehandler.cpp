/*
 * Reads the agent service's IPC messages. The text of a patch-task command goes out through
 * signalSendFennMessage, and is then logged if it is within the message bound. An exit message
 * raises signalKillFenn, and every other type is only logged.
 */
#include "fennmessagehandler.h"

#include "agentcorelog.h"
#include "fenn_msgtypes_portal.pb.h"
#include "messagebounds.h"

namespace FENN {

MessageHandler::MessageHandler(QObject *parent) : AIpcMessageHandler(parent)
{
    ACLOG_INFO() << "created";
}

void MessageHandler::processMessage(FennIpc::IpcMessage *message)
{
    ACLOG_INFO() << "Some Data Received...";
    switch (message->type()) {
    case FennIpc::FENN_COMMAND: {
        ACLOG_INFO() << " FENN COMMAND received ";
        const QByteArray task = QByteArray::fromStdString(message->query().fenncommand().msg());
        // The task is emitted before the size check, so a task over the bound still reaches the
        // listener; the check only skips logging it.
        emit signalSendFennMessage(task);
        // A task over the bound is refused unread by the manager.
        if (task.size() > MessageBounds::kMaxMessageBytes)
            break;
        FENNProtoMessage::MsgFENN parsed;
        // A partial parse still fills in whatever fields it reads, so a task missing required
        // fields still gives a log line.
        parsed.ParsePartialFromArray(task.constData(), task.size());
        ACLOG_INFO() << QString::fromStdString(MessageBounds::loggableText(parsed));
        break;
    }
    case FennIpc::FENN_EXIT:
        emit signalKillFenn();
        break;
    default:
        ACLOG_INFO() << "But different than FENN Command";
        break;
    }
}

} // namespace FENN
