#pragma once

#include "plugininterface.h"
#include "tovcommonexport.h"
#include "tovstatus.h"

#include <QObject>
#include <QString>

namespace google {
namespace protobuf {
class Message;
}
} // namespace google

namespace TovProtoMessage {
class MsgProcedureReply;
}

namespace TOV {

// A procedure plug-in object as a procedure set drives it:
//   setProcedureId, connectWorker, setProcedure(MsgProcedure), init() == 0,
//   getProcedureId, connection of signalReply, start on every trigger, stop,
//   release. Each run reports through signalReply (started, then finished).
class TOVCOMMON_EXPORT ProcedurePluginInterface : public QObject, public PluginInterface
{
    Q_OBJECT
public:
    TOV_MODULE_LOCAL explicit ProcedurePluginInterface(QObject *parent = nullptr) : QObject(parent) {}
    TOV_MODULE_LOCAL ~ProcedurePluginInterface() override {}

public slots:
    virtual void start() = 0;
    virtual TOV::TovStatus init() = 0;
    virtual bool stop() = 0;
    virtual QString getProcedureId() = 0;
    virtual void setProcedureId(QString procedureId) = 0;
    // the message is a TovProtoMessage::MsgProcedure; the plug-in keeps a copy
    virtual void setProcedure(google::protobuf::Message *procedure) = 0;

signals:
    // the receiver owns the reply
    void signalReply(TovProtoMessage::MsgProcedureReply *replyMessage);

public slots:
    // emits signalReply with the same pointer
    void slotReply(TovProtoMessage::MsgProcedureReply *replyMessage);
};

} // namespace TOV
