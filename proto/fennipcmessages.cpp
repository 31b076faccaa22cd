/*
 * Builds the query messages sent over the patch bridge: a ready signal, a reboot request, a patch
 * task and an exit. Every message starts from query, which sets its type and the QUERY direction.
 */
#include "fennipcmessages.h"

namespace FennIpc {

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
    // The reboot settings sit in a sub-message of the PYLO command, next to the REBOOT action
    // type.
    PyloCommand *pylo = message.mutable_query()->mutable_pylocommand();
    pylo->set_pyloactiontype(REBOOT);
    RebootCommandQuery *reboot = pylo->mutable_rebootcommand();
    reboot->set_timeout(timeout);
    reboot->set_reason(reason);
    reboot->set_action(action);
    return message;
}

IpcMessage command(const std::string &task)
{
    IpcMessage message = query(FENN_COMMAND);
    message.mutable_query()->mutable_fenncommand()->set_msg(task);
    return message;
}

IpcMessage exitRequest()
{
    // An exit carries no payload, only its type and direction.
    return query(FENN_EXIT);
}

} // namespace FennIpc
