/*
 * Implements the wrappers' convenience constructors and accessors, each copying between Qt string
 * types and the std::string fields of the protobuf message the wrapper holds. The constructors
 * fill the held message directly, so a newly built wrapper is ready to be serialized.
 */
#include "skarrowmessages.h"

// Reads through settings(), which returns a default instance when the submessage is absent, so the
// result is empty rather than an error.
QByteArray SettingsSkarrowMessage::pyloServer() const
{
    return QByteArray::fromStdString(settings().pyloserver());
}

QByteArray SettingsSkarrowMessage::lastCommunicationTime() const
{
    return QByteArray::fromStdString(settings().lastcommunicationtime());
}

IpcAuthenticationQuery::IpcAuthenticationQuery(const QByteArray &url, const QByteArray &token)
{
    m_message.set_url(url.toStdString());
    m_message.set_token(token.toStdString());
}

IpcCommandQuery::IpcCommandQuery(GpbVexaIpc::CommandQuery_Command command)
{
    m_message.set_command(command);
}

IpcServiceDeskTicketMessage::IpcServiceDeskTicketMessage()
    : IpcCommandQuery(GpbVexaIpc::CommandQuery_Command_COMMAND_SERVICE_DESK_TICKET)
{
}

// Each setter goes through ticket(), which creates the ticket submessage on first use, so any one
// call marks the ticket present in the query.
void IpcServiceDeskTicketMessage::setSubject(const QString &subject)
{
    ticket()->set_subject(subject.toStdString());
}

void IpcServiceDeskTicketMessage::setDepartmentName(const QString &name)
{
    ticket()->set_departmentname(name.toStdString());
}

void IpcServiceDeskTicketMessage::setPriorityLevelName(const QString &name)
{
    ticket()->set_prioritylevelname(name.toStdString());
}

void IpcServiceDeskTicketMessage::setIssueDetails(const QString &details)
{
    ticket()->set_issuedetails(details.toStdString());
}

IpcInstallQuery::IpcInstallQuery(bool isInstall, quint32 id)
{
    m_message.set_isinstall(isInstall);
    m_message.set_id(id);
}

IpcValidateCredsQuery::IpcValidateCredsQuery(const QByteArray &url, const QByteArray &token)
{
    m_message.set_url(url.toStdString());
    m_message.set_token(token.toStdString());
}

QString IpcStartTovMessage::token() const
{
    return QString::fromStdString(m_message.token());
}

QString IpcStartTovMessage::operation() const
{
    return QString::fromStdString(m_message.operation());
}

QString IpcStartTovMessage::deviceId() const
{
    return QString::fromStdString(m_message.deviceid());
}

IpcLogCommandQuery::IpcLogCommandQuery(const QByteArray &msg, GpbVexaIpc::LogCommandQuery_Type type)
{
    m_message.set_msg(msg.toStdString());
    m_message.set_type(type);
}
