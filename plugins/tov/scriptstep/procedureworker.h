#pragma once

#include "runnableinterface.h"

#include "msgtypes.pb.h"

#include <QObject>
#include <QSharedPointer>

namespace google {
namespace protobuf {
class Message;
}
} // namespace google

namespace TOV {

// Base of the workers of procedure plug-ins: keeps its own copy of the
// procedure and reports each run through signalReply.
class ProcedureWorker : public QObject, public RunnableInterface
{
    Q_OBJECT
    Q_INTERFACES(TOV::RunnableInterface)
public:
    explicit ProcedureWorker(QObject *parent = nullptr);
    ~ProcedureWorker() override;

    // The message must be a MsgProcedure; the worker keeps a copy of it in
    // place of any earlier one. Anything else is logged and ignored.
    void setProcedure(const google::protobuf::Message *procedure);

signals:
    // The receiver owns the reply.
    void signalReply(TovProtoMessage::MsgProcedureReply *replyMessage);

protected:
    QSharedPointer<TovProtoMessage::MsgProcedure> m_procedure;
};

} // namespace TOV
