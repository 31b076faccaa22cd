/*
 * Declares one wrapper per message kind by instantiating SkarrowMessageOf with the protobuf type,
 * the message type constant and a response flag, so no class needs its own messageKind code.
 * Messages that carry settings add an abstract layer whose accessors forward to the held message.
 * That layer lets callers read settings without knowing whether they hold a query or a response.
 * The pointer types are declared to Qt's metatype system at the end.
 */
#pragma once

// The wrappers of the tray's IPC messages, one class per message kind and
// direction.

#include "skarrowmessage.h"

#include "GpbVexaIpc.pb.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

// The wrappers that carry an IpcSettingsMessage.
class SettingsSkarrowMessage : public SkarrowMessage
{
public:
    // True only when the held message has its settings submessage set; settings() still returns a
    // default-valued instance when this is false.
    virtual bool hasSettings() const = 0;
    // Creates the settings when absent and marks them present.
    virtual GpbVexaIpc::IpcSettingsMessage *mutableSettings() = 0;
    // A read-only view; unlike mutableSettings, it never creates the submessage.
    virtual const GpbVexaIpc::IpcSettingsMessage &settings() const = 0;

    QByteArray pyloServer() const;
    QByteArray lastCommunicationTime() const;
};

// Supplies the three settings accessors for any protobuf message with a settings field, so the
// settings query and the settings response differ only in message type and flag.
template <class Message, int Type, bool Response>
class SettingsSkarrowMessageOf : public SkarrowMessageOf<SettingsSkarrowMessage, Message, Type, Response>
{
    using Base = SkarrowMessageOf<SettingsSkarrowMessage, Message, Type, Response>;

public:
    using Base::Base;
    // The this-> prefix is required because m_message lives in a dependent base class.
    bool hasSettings() const override { return this->m_message.has_settings(); }
    GpbVexaIpc::IpcSettingsMessage *mutableSettings() override
    {
        return this->m_message.mutable_settings();
    }
    const GpbVexaIpc::IpcSettingsMessage &settings() const override
    {
        return this->m_message.settings();
    }
};

// The authentication query and response share AUTHENTICATION and differ only in the response flag,
// which keeps their kinds apart.
class IpcAuthenticationQuery
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::AuthenticationQuery, GpbVexaIpc::AUTHENTICATION, false>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
    // Sets url and token on the held query; the inherited constructors still allow copying from a
    // whole message.
    IpcAuthenticationQuery(const QByteArray &url, const QByteArray &token);
};

class IpcAuthenticationResponse
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::AuthenticationResponse, GpbVexaIpc::AUTHENTICATION, true>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
};

class IpcCommandQuery
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::CommandQuery, GpbVexaIpc::COMMAND, false>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
    // Sets only the command code; all other fields stay at their protobuf defaults.
    explicit IpcCommandQuery(GpbVexaIpc::CommandQuery_Command command);
};

// A service-desk ticket, sent as COMMAND_SERVICE_DESK_TICKET.
class IpcServiceDeskTicketMessage : public IpcCommandQuery
{
public:
    // Fixes the command code, and the kind remains the COMMAND query of its base.
    IpcServiceDeskTicketMessage();
    void setSubject(const QString &subject);
    void setDepartmentName(const QString &name);
    void setPriorityLevelName(const QString &name);
    void setIssueDetails(const QString &details);
    // Returns the mutable ticket submessage and creates it on first call. The held message owns
    // the pointer, which stays valid while the wrapper lives.
    GpbVexaIpc::ServiceDeskTicket *ticket() { return m_message.mutable_servicedeskticket(); }
};

class IpcInstallQuery
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::InstallQuery, GpbVexaIpc::INSTALL, false>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
    IpcInstallQuery(bool isInstall, quint32 id);
};

class IpcInstallResponse
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::InstallResponse, GpbVexaIpc::INSTALL, true>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
};

class IpcProgressQuery
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::ProgressQuery, GpbVexaIpc::PROGRESS, false>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
};

class IpcApplicationListQuery
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::ApplicationListQuery, GpbVexaIpc::APPLICATION_LIST, false>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
};

class IpcApplicationListResponse
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::ApplicationListResponse, GpbVexaIpc::APPLICATION_LIST, true>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
};

// Inherits the settings accessors, so code holding a SettingsSkarrowMessage can read these
// settings without knowing it holds a query.
class IpcSettingsQuery
    : public SettingsSkarrowMessageOf<GpbVexaIpc::SettingsQuery, GpbVexaIpc::SETTINGS, false>
{
public:
    using SettingsSkarrowMessageOf::SettingsSkarrowMessageOf;
};

class IpcSettingsResponse
    : public SettingsSkarrowMessageOf<GpbVexaIpc::SettingsResponse, GpbVexaIpc::SETTINGS, true>
{
public:
    using SettingsSkarrowMessageOf::SettingsSkarrowMessageOf;
};

class IpcValidateCredsQuery
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::ValidateCredsQuery, GpbVexaIpc::VALIDATE_CREDS, false>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
    // Takes the same url and token pair as the authentication query, but under its own kind,
    // VALIDATE_CREDS.
    IpcValidateCredsQuery(const QByteArray &url, const QByteArray &token);
};

class IpcValidateCredsResponse
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::ValidateCredsResponse, GpbVexaIpc::VALIDATE_CREDS, true>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
};

class IpcNotificationQuery
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::NotificationQuery, GpbVexaIpc::NOTIFICATION, false>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
};

class IpcAboutBoxInfo
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::AboutBoxInfo, GpbVexaIpc::ABOUT_INFO, false>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
};

class IpcStartTovMessage
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::StartTov, GpbVexaIpc::START_TOV, false>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
    // Each accessor converts its field to a new QString on every call and leaves the held message
    // unchanged.
    QString token() const;
    QString operation() const;
    QString deviceId() const;
};

// Only the argument type of IpcClientObserver::onCliCommandQuery: the tray
// refuses CLI frames, so none is ever made.
class IpcCliCommandQuery
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::CliCommandQuery, GpbVexaIpc::CLI_COMMAND, false>
{
};

class IpcLogCommandQuery
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::LogCommandQuery, GpbVexaIpc::LOG_COMMAND, false>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
    // Copies msg as raw bytes and sets the log type as given.
    IpcLogCommandQuery(const QByteArray &msg, GpbVexaIpc::LogCommandQuery_Type type);
};

class IpcRebootCommandQuery
    : public SkarrowMessageOf<SkarrowMessage, GpbVexaIpc::RebootCommandQuery, GpbVexaIpc::REBOOT_COMMAND, false>
{
public:
    using SkarrowMessageOf::SkarrowMessageOf;
};

// Declares the wrapper pointers and the log type to Qt's metatype system so they can be held in
// QVariant.
Q_DECLARE_METATYPE(SkarrowMessage *)
Q_DECLARE_METATYPE(IpcAuthenticationResponse *)
Q_DECLARE_METATYPE(IpcCommandQuery *)
Q_DECLARE_METATYPE(IpcCliCommandQuery *)
Q_DECLARE_METATYPE(IpcInstallQuery *)
Q_DECLARE_METATYPE(IpcAboutBoxInfo *)
Q_DECLARE_METATYPE(IpcStartTovMessage *)
Q_DECLARE_METATYPE(IpcInstallResponse *)
Q_DECLARE_METATYPE(IpcProgressQuery *)
Q_DECLARE_METATYPE(IpcApplicationListResponse *)
Q_DECLARE_METATYPE(IpcSettingsResponse *)
Q_DECLARE_METATYPE(IpcValidateCredsResponse *)
Q_DECLARE_METATYPE(IpcNotificationQuery *)
Q_DECLARE_METATYPE(GpbVexaIpc::LogCommandQuery_Type)
