/*
 * Sends the director's commands as IPC frames and tracks the state of the connection. The
 * constructor wires the transport, the dispatcher and the observer through one adapter, then
 * listens to the observer's error and connected signals. Those signals set or clear m_connected
 * and raise the tray's own connected and disconnected signals. Configuration commands open the
 * transport. Other commands are sent only while both the flag and the transport report the link as
 * up.
 */
#include "ipctransmitterclient.h"

#include "basecommand.h"
#include "iipctransmitterconfig.h"
#include "ipcmessageadapter.h"

#include <QDebug>

#include <cxxabi.h>
#include <cstdlib>
#include <typeinfo>

namespace {
// Demangles the command's dynamic type for log lines and falls back to the mangled name when
// demangling fails. The buffer is freed either way, and free on null does nothing.
QByteArray className(const BaseCommand *command)
{
    int status = 0;
    char *name = abi::__cxa_demangle(typeid(*command).name(), nullptr, nullptr, &status);
    const QByteArray text = status == 0 && name ? QByteArray(name) : QByteArray(typeid(*command).name());
    std::free(name);
    return text;
}
} // namespace

IpcTransmitterClient::IpcTransmitterClient(QObject *parent)
    : ITransmitter(parent), m_observer(this), m_transport(FrameType, this)
{
    m_adapter = std::make_unique<IpcMessageAdapter>(&m_transport, &m_dispatcher, &m_observer);
    m_transport.setDelegate(m_adapter.get());
    m_connected = false;
    connect(&m_observer, &MessageObserver::error, this, &IpcTransmitterClient::slError);
    connect(&m_observer, &MessageObserver::connected, this, &IpcTransmitterClient::slConnected);
}

IpcTransmitterClient::~IpcTransmitterClient()
{
    // Detaches the adapter before the members are destroyed, so the transport no longer reports to
    // it.
    m_transport.setDelegate(nullptr);
}

bool IpcTransmitterClient::send(BaseCommand *command)
{
    // Only commands of kind 1 belong to this transmitter; any other kind gets false.
    if (command->kind() != 1)
        return false;
    if (command->isConfig())
        return configure(command);
    if (!isConnected())
        return false;
    // A command whose prepare fails counts as done and is not tried again.
    if (!command->prepare())
        return true;
    qDebug("IPC %s", className(command).constData());
    SkarrowMessage *message = command->message();
    if (message)
        message->setFrameType(FrameType);
    bool empty = false;
    if (!m_adapter->send(message, &empty)) {
        if (empty) {
            // Nothing to send now or later: done with, not retried forever.
            qWarning("IPC %s builds no message; dropped", className(command).constData());
            return true;
        }
        // Not written: the director keeps the command for a later try.
        return false;
    }
    command->onSent();
    return true;
}

bool IpcTransmitterClient::isConnected()
{
    return m_connected && m_transport.isOpen();
}

void IpcTransmitterClient::reconnectSignals()
{
    m_connected = false;
    connect(&m_observer, &MessageObserver::error, this, &IpcTransmitterClient::slError,
            Qt::UniqueConnection);
    connect(&m_observer, &MessageObserver::connected, this, &IpcTransmitterClient::slConnected,
            Qt::UniqueConnection);
}

bool IpcTransmitterClient::configure(BaseCommand *command)
{
    if (!command->prepare())
        return true;
    const auto *config = dynamic_cast<IIpcTransmitterConfig *>(command);
    if (config && !m_transport.isOpen())
        m_transport.open(config->host().constData(), config->port());
    command->onSent();
    return true;
}

void IpcTransmitterClient::slError(int code, QString text)
{
    Q_UNUSED(code);
    Q_UNUSED(text);
    if (m_transport.isOpen())
        m_transport.close();
    if (m_connected) {
        m_connected = false;
        emit sigIpcDisconected();
    }
}

void IpcTransmitterClient::slConnected()
{
    m_connected = true;
    emit sigIpcConnected();
}
