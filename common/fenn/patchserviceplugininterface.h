#pragma once

#include "fenncommonexport.h"
#include "plugininterface.h"

#include <QObject>
#include <QString>

namespace google {
namespace protobuf {
class Message;
}
} // namespace google

namespace FENNProtoMessage {
class MsgFENNReply;
}

namespace FENN {

// A patch plug-in instance (installer 200, inventory collector 201) as the
// patch manager drives it: connectWorker(), init(), connect
// signalPluginReplyReady, setServiceMessage(request), start(); stop() and
// the factory's releasePlugin() after the last reply. Replies are new heap
// messages that the receiver of signalPluginReplyReady owns; "completed"
// tells that the instance's job has ended.
class FENNCOMMON_EXPORT PatchServicePluginInterface : public QObject, public AgentCore::PluginInterface
{
    Q_OBJECT
public:
    AGENTCORE_MODULE_LOCAL explicit PatchServicePluginInterface(QObject *parent = nullptr)
        : QObject(parent)
    {
    }
    ~PatchServicePluginInterface() override;

    virtual void start() = 0;
    // the worker's init() result
    virtual int init() = 0;
    // ends the instance's thread; true once it has finished
    virtual bool stop() = 0;
    virtual QString property() const = 0;
    virtual void setProperty(const QString &property) = 0;
    // The caller keeps ownership of the request; the worker copies it.
    virtual void setServiceMessage(google::protobuf::Message *message) = 0;

signals:
    void signalReply(FENNProtoMessage::MsgFENNReply *);
    void signalPluginReplyReady(FENNProtoMessage::MsgFENNReply *, bool);
    void signalPatchServiceStatusUpdate(FENNProtoMessage::MsgFENNReply *);

protected slots:
    void slotPluginWorkerReplyReady(FENNProtoMessage::MsgFENNReply *replyMessage, bool completed);
    void slotStatusUpdate(FENNProtoMessage::MsgFENNReply *replyMessage);
};

} // namespace FENN
