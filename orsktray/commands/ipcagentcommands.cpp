/*
 * Builds the CommandQuery of the agent commands that carry more than a code. The immediate and
 * postponed reboot build theirs once, in the constructor. The reboot and remote-connection
 * commands build a fresh query from their stored fields on each prepare().
 */
#include "ipcagentcommands.h"

#include <QtGlobal>

using namespace GpbVexaIpc;

IpcRebootImmediatelyCommand::IpcRebootImmediatelyCommand()
{
    setQuery(new IpcCommandQuery(CommandQuery_Command_COMMAND_REBOOT_IMMEDIATELY));
}

IpcPostponeRebootCommand::IpcPostponeRebootCommand(quint32 minutes)
{
    auto *query = new IpcCommandQuery(CommandQuery_Command_COMMAND_POSTPONE_REBOOT);
    query->mutableMessage()->set_reboottimeout(minutes);
    setQuery(query);
}

bool IpcRebootCommand::prepare()
{
    auto *query = new IpcCommandQuery(CommandQuery_Command_COMMAND_REBOOT);
    // The reason is always set, so an empty reason is still sent as an empty string.
    query->mutableMessage()->set_rebootreason(m_reason.toStdString());
    setQuery(query);
    return true;
}

bool IpcRemoteConnectionCommand::prepare()
{
    // An action number outside the enum's known values builds no query, and prepare returns false.
    if (!RemoteConnection_Action_IsValid(m_action)) {
        qWarning("Remote connection action %d is unknown; nothing sent", m_action);
        return false;
    }
    auto *query = new IpcCommandQuery(CommandQuery_Command_COMMAND_REMOTE_CONNECTION);
    RemoteConnection *remote = query->mutableMessage()->mutable_remoteconnection();
    remote->set_action(RemoteConnection_Action(m_action));
    // A time of 0 or below leaves the field unset.
    if (m_time > 0)
        remote->set_time(quint64(m_time));
    if (!m_userName.isEmpty())
        remote->set_username(m_userName.toStdString());
    setQuery(query);
    return true;
}
