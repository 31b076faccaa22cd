#pragma once

#include "agentcoreexport.h"
#include "kelforward.h"
#include "runnableinterface.h"

#include <QList>
#include <QObject>

namespace KEL {

// Base of the package plug-ins' workers. A reply leaves as a new heap
// MsgKELReply through signalPluginWorkerReplyReady(reply, anyFailed,
// allCompleted); the worker never touches it again. Concrete workers declare
// slotRun() and slotFinalize() as slots of their own.
class AGENTCORE_EXPORT KelServiceWorker : public QObject, public AgentCore::RunnableInterface
{
    Q_OBJECT
public:
    AGENTCORE_MODULE_LOCAL explicit KelServiceWorker(QObject *parent = nullptr) : QObject(parent) {}
    ~KelServiceWorker() override;

    // The caller keeps ownership; a worker keeps a copy of a message of its
    // own type and ignores any other.
    virtual void setServiceMessage(google::protobuf::Message *message) = 0;
    virtual void setInstalledSoftwareList(QList<KELProtoMessage::MsgSoftwareMetaData> list) = 0;

signals:
    void signalPluginWorkerReplyReady(KELProtoMessage::MsgKELReply *, bool, bool);
    void signalStatusUpdate(KELProtoMessage::MsgKELReply *);
};

} // namespace KEL
