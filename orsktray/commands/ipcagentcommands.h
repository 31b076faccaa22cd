#pragma once

// The commands that send a CommandQuery.

#include "ipccommand.h"

#include <QString>

class IpcAuthCanceledCommand
    : public IpcCodeCommand<GpbVexaIpc::CommandQuery_Command_COMMAND_AUTHENTICATION_CANCELED> {};
class IpcDeactivateCommand
    : public IpcCodeCommand<GpbVexaIpc::CommandQuery_Command_COMMAND_LOGOUT> {};
class IpcDownloadInstallCancelCommand
    : public IpcCodeCommand<GpbVexaIpc::CommandQuery_Command_COMMAND_CANCEL_DOWNLOAD_AND_INSTALL> {};
class IpcNotifyRemovedCommand
    : public IpcCodeCommand<GpbVexaIpc::CommandQuery_Command_COMMAND_NOTIFY_REMOVED> {};
class IpcCheckCommandsCommand
    : public IpcCodeCommand<GpbVexaIpc::CommandQuery_Command_COMMAND_CHECK_COMMANDS> {};
class IpcAboutBoxInfoCommand
    : public IpcCodeCommand<GpbVexaIpc::CommandQuery_Command_COMMAND_ABOUT_BOX_INFO> {};
class IpcUpdateArdoCommand
    : public IpcCodeCommand<GpbVexaIpc::CommandQuery_Command_COMMAND_UPDATE_ARDO> {};
class IpcQuickRatingScanCommand
    : public IpcCodeCommand<GpbVexaIpc::CommandQuery_Command_COMMAND_QUICK_RATING_SCAN> {};
class IpcFullRatingScanCommand
    : public IpcCodeCommand<GpbVexaIpc::CommandQuery_Command_COMMAND_FULL_RATING_SCAN> {};

// COMMAND_REBOOT_IMMEDIATELY, built at construction.
class IpcRebootImmediatelyCommand : public IpcAgentCommand
{
public:
    IpcRebootImmediatelyCommand();
};

// COMMAND_POSTPONE_REBOOT with the minutes to wait in rebootTimeout, built
// at construction.
class IpcPostponeRebootCommand : public IpcAgentCommand
{
public:
    explicit IpcPostponeRebootCommand(quint32 minutes = 1);
};

// COMMAND_REBOOT with the reason, present also when empty.
class IpcRebootCommand : public IpcAgentCommand
{
public:
    explicit IpcRebootCommand(const QString &reason = QString()) : m_reason(reason) {}
    bool prepare() override;

private:
    QString m_reason;
};

// COMMAND_REMOTE_CONNECTION with the action; time only when above 0, the
// user name only when not empty.
class IpcRemoteConnectionCommand : public IpcAgentCommand
{
public:
    explicit IpcRemoteConnectionCommand(int action, qint64 time = 0, const QString &userName = QString())
        : m_action(action), m_time(time), m_userName(userName)
    {
    }
    bool prepare() override;

private:
    int m_action;
    qint64 m_time;
    QString m_userName;
};
