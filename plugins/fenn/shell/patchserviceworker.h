#pragma once

#include "runnableinterface.h"

#include <QObject>

namespace google {
namespace protobuf {
class Message;
}
} // namespace google

namespace FENNProtoMessage {
class MsgFENNReply;
}

namespace FENN {

// Spelled without its namespace in the class head, so the worker answers
// a cast to "RunnableInterface".
using AgentCore::RunnableInterface;

// Base of the patch plug-ins' workers. Each reply leaves as a new heap
// MsgFENNReply through signalPluginWorkerReplyReady(reply, completed) and
// is never touched again by the worker. Concrete workers declare slotRun()
// and slotFinalize() as slots of their own.
class PatchServiceWorker : public QObject, public RunnableInterface
{
    Q_OBJECT
public:
    explicit PatchServiceWorker(QObject *parent = nullptr) : QObject(parent) {}
    ~PatchServiceWorker() override;

    // The caller keeps ownership; a worker keeps a copy of a request of its
    // own type and ignores any other.
    virtual void setPatchServiceMessage(google::protobuf::Message *message) = 0;

signals:
    void signalPluginWorkerReplyReady(FENNProtoMessage::MsgFENNReply *, bool);
    void signalStatusUpdate(FENNProtoMessage::MsgFENNReply *);
};

} // namespace FENN
