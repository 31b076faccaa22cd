/*
 * Plays the agent service for tray tests over a loopback TCP server: each new connection becomes
 * the one current client, incoming frames are decoded by the binary extension and handed back
 * through dataReceived, which records them and emits messageReceived, and send, sendRaw and
 * closeClient act only on that client.
 */
#include "fakeagentservice.h"

FakeAgentService::FakeAgentService(QObject *parent) : QObject(parent)
{
    setAcceptAllTypes(true);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // A newer connection replaces the current client, whose socket is deleted later;
        // resetFrameState drops any partial frame left from the old stream.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            if (m_client)
                m_client->deleteLater();
            m_client = socket;
            resetFrameState();
            ++m_connections;
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                // readFrames stops after 10 frames; it is called again while that bound is
                // reached, so a burst of more frames is still read in one readyRead.
                while (readFrames(socket, this, 10) == ReadResult::BoundReached) {
                }
            });
            emit clientConnected();
        }
    });
}

bool FakeAgentService::listen(quint16 port)
{
    if (!m_server.listen(QHostAddress::LocalHost, port))
        return false;
    // With port 0 the system picks a free port, and it is kept so tests can pass it to the client.
    m_port = m_server.serverPort();
    return true;
}

bool FakeAgentService::send(const GpbVexaIpc::IpcMessage &message, quint8 frameType)
{
    if (!hasClient())
        return false;
    // Partial serialization sends a message even when required fields are unset, so tests can
    // script incomplete messages.
    const std::string bytes = message.SerializePartialAsString();
    return writeFrame(m_client, bytes.data(), int(bytes.size()), frameType) != -1;
}

bool FakeAgentService::sendRaw(const QByteArray &bytes)
{
    return hasClient() && m_client->write(bytes) == bytes.size();
}

void FakeAgentService::closeClient()
{
    if (m_client)
        m_client->disconnectFromHost();
}

void FakeAgentService::dataReceived(const char *data, int length, int type)
{
    Received entry;
    entry.frameType = type;
    entry.payload = QByteArray(data, length);
    entry.parsed = entry.message.ParseFromArray(data, length);
    m_received.append(entry);
    emit messageReceived();
}
