/*
 * Builds the query messages sent over the package bridge: a ready signal, a reboot request, a log
 * line, a package task and an exit. Every message starts from query, which sets its type and the
 * QUERY direction. The ready and reboot messages have the same shape as the patch bridge's.
 */
#include "kelipcmessages.h"

namespace KelIpc {

// Shared start for each message below; callers fill in only the payload.
static IpcMessage query(IpcMessageType type)
{
    IpcMessage message;
    message.set_type(type);
    message.set_direction(QUERY);
    return message;
}

IpcMessage readyForWork()
{
    IpcMessage message = query(PYLO_COMMAND);
    message.mutable_query()->mutable_pylocommand()->set_pyloactiontype(READY_FOR_WORK);
    return message;
}

IpcMessage rebootRequest(std::uint32_t timeout, const std::string &reason,
                         RebootCommandQuery_Action action)
{
    IpcMessage message = query(PYLO_COMMAND);
    PyloCommand *pylo = message.mutable_query()->mutable_pylocommand();
    pylo->set_pyloactiontype(REBOOT);
    RebootCommandQuery *reboot = pylo->mutable_rebootcommand();
    reboot->set_timeout(timeout);
    reboot->set_reason(reason);
    reboot->set_action(action);
    return message;
}

IpcMessage logLine(const std::string &text, LogCommandQuery_Type type)
{
    // The text and its log type travel in a log command; the header defaults the type to
    // LogCommandQuery_Type_I.
    IpcMessage message = query(KEL_LOG);
    LogCommandQuery *log = message.mutable_query()->mutable_logcommand();
    log->set_msg(text);
    log->set_type(type);
    return message;
}

IpcMessage command(const std::string &task, KelCommand_Type type)
{
    // The task travels as opaque bytes, and the type tells the receiver how to treat it.
    IpcMessage message = query(KEL_COMMAND);
    KelCommand *kel = message.mutable_query()->mutable_kelcommand();
    kel->set_msg(task);
    kel->set_type(type);
    return message;
}

IpcMessage exitRequest()
{
    // An exit carries no payload, only its type and direction.
    return query(KEL_EXIT);
}

} // namespace KelIpc
