/*
 * prepare() builds each message command's query from its stored fields, replacing the query of any
 * earlier call. The settings query is the exception: it keeps one that setSettings already made.
 */
#include "ipcmessagecommands.h"

bool IpcSettingsQueryCommand::prepare()
{
    // Without a query from setSettings, an empty one is sent, which asks for the service's
    // settings.
    if (!m_query)
        m_query.reset(new IpcSettingsQuery);
    return true;
}

IpcInstallCommand::IpcInstallCommand()
{
    // Default construction sets an install request with id 0.
    IpcInstallCommand::init();
}

IpcInstallCommand::IpcInstallCommand(bool isInstall, quint32 id, const QString &name,
                                     const QString &path)
    : m_isInstall(isInstall), m_id(id), m_name(name), m_path(path)
{
}

void IpcInstallCommand::init()
{
    m_isInstall = true;
    m_id = 0;
}

bool IpcInstallCommand::prepare()
{
    m_query.reset(new IpcInstallQuery(m_isInstall, m_id));
    m_query->mutableMessage()->set_name(m_name.toStdString());
    m_query->mutableMessage()->set_path(m_path.toStdString());
    return true;
}

bool IpcValidateCredsQueryCommand::prepare()
{
    m_query.reset(new IpcValidateCredsQuery(m_url.toUtf8(), m_token.toUtf8()));
    return true;
}

bool IpcAuthQueryCommand::prepare()
{
    m_query.reset(new IpcAuthenticationQuery(m_url.toUtf8(), m_token.toUtf8()));
    return true;
}

bool IpcLogCommand::prepare()
{
    m_query.reset(new IpcLogCommandQuery(m_text, m_type));
    return true;
}

IpcConfigCommand::IpcConfigCommand()
{
    IpcConfigCommand::init();
}

IpcConfigCommand::IpcConfigCommand(const QByteArray &host, quint16 port) : m_host(host)
{
    // init() resets the port to 0, so the given port is stored only after it.
    IpcConfigCommand::init();
    m_port = port;
}

void IpcConfigCommand::init()
{
    // Marks the command as the connection command.
    setConfig(true);
    m_port = 0;
}
