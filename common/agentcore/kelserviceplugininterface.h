#pragma once

#include "agentcoreexport.h"
#include "kelforward.h"
#include "plugininterface.h"

#include <QList>
#include <QObject>
#include <QString>

namespace KEL {

// A package plug-in instance (inventory collector 300, installer 301) as
// the package manager drives it: connectWorker(), init(), connect
// signalPluginReplyReady, setServiceMessage(), setInstalledSoftwareList()
// (installer), start(); stop() when the reply has come. The receiver of
// signalPluginReplyReady owns the reply.
class AGENTCORE_EXPORT KelServicePluginInterface : public QObject, public AgentCore::PluginInterface
{
    Q_OBJECT
public:
    AGENTCORE_MODULE_LOCAL explicit KelServicePluginInterface(QObject *parent = nullptr)
        : QObject(parent)
    {
    }
    ~KelServicePluginInterface() override;

    virtual void start() = 0;
    // the worker's init() result; 0 is success
    virtual int init() = 0;
    virtual bool stop() = 0;
    virtual QString property() const = 0;
    virtual void setProperty(const QString &property) = 0;
    // The caller keeps ownership of the message; the worker copies it.
    virtual void setServiceMessage(google::protobuf::Message *message) = 0;
    virtual void setInstalledSoftwareList(QList<KELProtoMessage::MsgSoftwareMetaData> list) = 0;

signals:
    void signalReply(KELProtoMessage::MsgKELReply *);
    void signalPluginReplyReady(KELProtoMessage::MsgKELReply *, bool, bool);
    void signalPatchServiceStatusUpdate(KELProtoMessage::MsgKELReply *);

protected slots:
    void slotPluginWorkerReplyReady(KELProtoMessage::MsgKELReply *message, bool anyFailed, bool allCompleted);
    void slotStatusUpdate(KELProtoMessage::MsgKELReply *replyMessage);
};

} // namespace KEL
