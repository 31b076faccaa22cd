/*
 * Sends each command through an IpcTransmitterClient that it creates as its child. When the
 * transmitter reports a connection, the waiting commands are sent again before sigIpcConnected
 * goes out. Disconnection is forwarded as it is.
 */
#include "commanddirectoragent.h"

#include "ipctransmitterclient.h"

CommandDirectorAgent::CommandDirectorAgent(QObject *parent, int tickInterval)
    : BaseCommandDirector(parent, tickInterval)
{
    // Called qualified, so these versions run even if a further subclass overrides them.
    CommandDirectorAgent::createTransmitter();
    CommandDirectorAgent::connectTransmitter();
}

ITransmitter *CommandDirectorAgent::transmitter() const
{
    return m_transmitter;
}

void CommandDirectorAgent::createTransmitter()
{
    m_transmitter = new IpcTransmitterClient(this);
}

void CommandDirectorAgent::connectTransmitter()
{
    connect(m_transmitter, &IpcTransmitterClient::sigIpcConnected, this,
            &CommandDirectorAgent::slIpcReady);
    connect(m_transmitter, &IpcTransmitterClient::sigIpcDisconected, this,
            &CommandDirectorAgent::sigIpcDisconected);
}

bool CommandDirectorAgent::sendCommand(BaseCommand *command)
{
    // The transmitter's answer decides whether processQueue deletes the command or keeps it
    // waiting.
    return m_transmitter->send(command);
}

void CommandDirectorAgent::slIpcReady()
{
    retryWaiting();
    emit sigIpcConnected();
}
