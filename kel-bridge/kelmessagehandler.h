#pragma once

#include "aipcmessagehandler.h"
#include "kel.pb.h"
#include "kellogadapter.h"

#include <QByteArray>

namespace KEL {

// Reads the agent service's messages: package tasks go to the manager, and
// each command received is reported back to the service as a log line.
class MessageHandler : public AIpcMessageHandler<KelIpc::IpcMessage>
{
    Q_OBJECT
public:
    using AIpcMessageHandler::AIpcMessageHandler;
    void processMessage(KelIpc::IpcMessage *message) override;

signals:
    void signalSendKelMessage(QByteArray message);
    void signalSendLctMessage(QByteArray message);
    void signalKillKel();
    void sendLog(QString message, KelIpc::LogCommandQuery_Type type);
};

} // namespace KEL
