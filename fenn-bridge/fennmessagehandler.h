#pragma once

#include "aipcmessagehandler.h"
#include "fenn.pb.h"

#include <QByteArray>

namespace FENN {

// Reads the agent service's messages: patch tasks go to the manager.
class MessageHandler : public AIpcMessageHandler<FennIpc::IpcMessage>
{
    Q_OBJECT
public:
    explicit MessageHandler(QObject *parent = nullptr);
    void processMessage(FennIpc::IpcMessage *message) override;

signals:
    void signalSendFennMessage(QByteArray message);
    void signalKillFenn();
};

} // namespace FENN
