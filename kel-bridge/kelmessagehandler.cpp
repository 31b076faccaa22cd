/*
 * Each message from the agent service becomes signals: a command's payload goes out as bytes and
 * is then reported as an info log line, while an exit is logged and then signalKillKel is emitted;
 * messages of any other type are ignored.
 */
#include "kelmessagehandler.h"

namespace KEL {

void MessageHandler::processMessage(KelIpc::IpcMessage *message)
{
    switch (message->type()) {
    case KelIpc::KEL_COMMAND: {
        const KelIpc::KelCommand &command = message->query().kelcommand();
        // Any command type other than KEL_MESSAGE is logged as UPDATE_KEL_DATA.
        const QString text = command.type() == KelIpc::KelCommand_Type_KEL_MESSAGE
            ? QStringLiteral("MessageHandler::processMessage -> KelIpc::KelCommand_Type_KEL_MESSAGE")
            : QStringLiteral("MessageHandler::processMessage -> KelIpc::KelCommand_Type_UPDATE_KEL_DATA");
        emit signalSendKelMessage(QByteArray::fromStdString(command.msg()));
        emit sendLog(text, KelIpc::LogCommandQuery_Type_I);
        break;
    }
    case KelIpc::KEL_EXIT:
        emit sendLog(QStringLiteral("MessageHandler::processMessage -> KelIpc::KEL_EXIT"),
                     KelIpc::LogCommandQuery_Type_I);
        emit signalKillKel();
        break;
    default:
        break;
    }
}

} // namespace KEL
