#pragma once

// The commands that send a message other than a plain CommandQuery, and the
// connection command.

#include "iipctransmitterconfig.h"
#include "ipccommand.h"

#include <QByteArray>
#include <QString>

#include <memory>

// A service-desk ticket attached by the caller (owned).
class IpcServiceDeskTicketCommand : public IpcCommand
{
public:
    explicit IpcServiceDeskTicketCommand(IpcServiceDeskTicketMessage *message = nullptr)
        : m_message(message)
    {
    }
    void setMessage(IpcServiceDeskTicketMessage *message) { m_message.reset(message); }
    SkarrowMessage *message() override { return m_message.get(); }

private:
    std::unique_ptr<IpcServiceDeskTicketMessage> m_message;
};

// A settings query: without settings it asks for the service's settings,
// with them it hands over the tray's.
class IpcSettingsQueryCommand : public IpcCommand
{
public:
    bool prepare() override;
    SkarrowMessage *message() override { return m_query.get(); }
    IpcSettingsQuery *query() const { return m_query.get(); }

    // A new query filled by the settings object's fillSettings(IpcSettingsQuery*).
    template <class Settings>
    void setSettings(const Settings &settings)
    {
        m_query.reset(new IpcSettingsQuery);
        settings.fillSettings(m_query.get());
    }

private:
    std::unique_ptr<IpcSettingsQuery> m_query;
};

// An install request; name and path are always set.
class IpcInstallCommand : public IpcCommand
{
public:
    IpcInstallCommand();
    IpcInstallCommand(bool isInstall, quint32 id, const QString &name, const QString &path);
    void init() override;
    bool prepare() override;
    SkarrowMessage *message() override { return m_query.get(); }

    bool isInstall() const { return m_isInstall; }
    quint32 id() const { return m_id; }

private:
    bool m_isInstall = true;
    quint32 m_id = 0;
    QString m_name;
    QString m_path;
    std::unique_ptr<IpcInstallQuery> m_query;
};

// The login confirmation: the user name travels in url, the password in
// token.
class IpcValidateCredsQueryCommand : public IpcCommand
{
public:
    IpcValidateCredsQueryCommand(const QString &url, const QString &token) : m_url(url), m_token(token) {}
    bool prepare() override;
    SkarrowMessage *message() override { return m_query.get(); }

private:
    QString m_url;
    QString m_token;
    std::unique_ptr<IpcValidateCredsQuery> m_query;
};

// The enrolment request: server address and enrolment token.
class IpcAuthQueryCommand : public IpcCommand
{
public:
    IpcAuthQueryCommand(const QString &url, const QString &token) : m_url(url), m_token(token) {}
    bool prepare() override;
    SkarrowMessage *message() override { return m_query.get(); }

private:
    QString m_url;
    QString m_token;
    std::unique_ptr<IpcAuthenticationQuery> m_query;
};

// One line for the agent service's log.
class IpcLogCommand : public IpcCommand
{
public:
    IpcLogCommand(const QByteArray &text, GpbVexaIpc::LogCommandQuery_Type type)
        : m_text(text), m_type(type)
    {
    }
    bool prepare() override;
    SkarrowMessage *message() override { return m_query.get(); }
    quint8 frameType() const override { return 100; }

private:
    QByteArray m_text;
    GpbVexaIpc::LogCommandQuery_Type m_type;
    std::unique_ptr<IpcLogCommandQuery> m_query;
};

// The connection command: the transmitter opens the connection to host and
// port; it sends no message.
class IpcConfigCommand : public IpcCommand, public IIpcTransmitterConfig
{
public:
    IpcConfigCommand();
    IpcConfigCommand(const QByteArray &host, quint16 port);
    void init() override;
    SkarrowMessage *message() override { return nullptr; }
    QByteArray host() const override { return m_host; }
    quint16 port() const override { return m_port; }

private:
    QByteArray m_host;
    quint16 m_port = 0;
};
