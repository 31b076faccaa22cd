/*
 * A loopback TCP server stands in for the service. Each connection it accepts becomes the current
 * client, and the IpcBinaryExtension reader splits that socket's bytes into frames. The reader
 * hands each complete frame to dataReceived, which appends it to the public frames list. Tests can
 * then parse the recorded payloads with messages<Message>(), answer with send(), or drop the
 * client with closeClient().
 */
#pragma once

#include "ipcbinaryextension.h"
#include "itransportlayerdelegate.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// The agent service as a bridge sees it, for tests: records every frame the
// client sends (type and payload) and sends frames or a close.
class FakeBridgeService : public QObject, public ITransportLayerDelegate, public IpcBinaryExtension
{
public:
    FakeBridgeService()
    {
        setAcceptAllTypes(true);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Every pending connection is drained here. A later connection replaces m_client, and
            // the frame-reading state and the count are updated for each one.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                m_client = socket;
                resetFrameState();
                ++connections;
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    // Reading repeats while readFrames stops at its bound. This matters because
                    // readyRead is not emitted again for bytes already buffered, so anything left
                    // after one pass would otherwise wait for new data.
                    while (readFrames(socket, this, 0) == ReadResult::BoundReached) {
                    }
                });
            }
        });
    }
    bool listen(quint16 port = 0) { return m_server.listen(QHostAddress::LocalHost, port); }
    quint16 port() const { return m_server.serverPort(); }
    QTcpSocket *client() const { return m_client; }
    bool send(quint8 type, const std::string &payload)
    {
        // Returns false when there is no client, or when the write reports no bytes written.
        return m_client && writeFrame(m_client, payload.data(), int(payload.size()), type) > 0;
    }
    void closeClient()
    {
        if (m_client)
            m_client->disconnectFromHost();
    }
    template <class Message>
    QList<Message> messages() const
    {
        QList<Message> result;
        for (const auto &frame : frames) {
            Message message;
            // Frames of any type are tried. Payloads that do not parse as Message are skipped, so
            // the result can be shorter than frames.
            if (message.ParseFromArray(frame.second.constData(), frame.second.size()))
                result.append(message);
        }
        return result;
    }

    void dataReceived(const char *data, int length, int type) override
    {
        frames.append({type, QByteArray(data, length)});
    }
    void reserved(void *, void *) override {}
    void connected() override {}
    void disconnected() override {}
    void error(const char *, int) override {}

    QList<QPair<int, QByteArray>> frames;
    int connections = 0;

private:
    QTcpServer m_server;
    // The QPointer becomes null once the socket is deleted, and send and closeClient then do
    // nothing.
    QPointer<QTcpSocket> m_client;
};

// A loopback port that nothing listens on (for now).
inline quint16 freePort()
{
    // The port is freed when probe is destroyed on return, so something else may bind it before
    // the test does.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
