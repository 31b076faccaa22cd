/*
 * Keeps the worker's own copy of the procedure message, replacing any earlier one.
 */
#include "procedureworker.h"

#include "logger.h"

namespace TOV {

ProcedureWorker::ProcedureWorker(QObject *parent) : QObject(parent) {}

ProcedureWorker::~ProcedureWorker() = default;

void ProcedureWorker::setProcedure(const google::protobuf::Message *procedure)
{
    // The dynamic_cast gives null both for a null pointer and for another message type.
    const auto *message = dynamic_cast<const TovProtoMessage::MsgProcedure *>(procedure);
    if (!message) {
        LOG_ERROR() << "Procedure message is missing or of another type; it was ignored";
        return;
    }
    // This is a copy, so the caller may free or change its message afterwards.
    m_procedure.reset(new TovProtoMessage::MsgProcedure(*message));
}

} // namespace TOV
