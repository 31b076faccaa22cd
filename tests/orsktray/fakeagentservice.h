#pragma once

#include "GpbVexaIpc.pb.h"
#include "ipcbinaryextension.h"
#include "itransportlayerdelegate.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// The agent service as the tray sees it, for tests: listens on loopback (a
// free port), records every frame the client sends, and sends scripted
// messages, raw bytes or a close.
class FakeAgentService : public QObject, public ITransportLayerDelegate, public IpcBinaryExtension
{
    Q_OBJECT
public:
    struct Received {
        int frameType = 0;
        QByteArray payload;
        bool parsed = false;
        GpbVexaIpc::IpcMessage message;
    };

    explicit FakeAgentService(QObject *parent = nullptr);
    bool listen(quint16 port = 0);
    void stopListening() { m_server.close(); }
    quint16 port() const { return m_port; }

    bool hasClient() const { return m_client && m_client->state() == QAbstractSocket::ConnectedState; }
    int connections() const { return m_connections; }
    const QList<Received> &received() const { return m_received; }
    void clearReceived() { m_received.clear(); }

    bool send(const GpbVexaIpc::IpcMessage &message, quint8 frameType = 10);
    bool sendRaw(const QByteArray &bytes);
    void closeClient();

    void dataReceived(const char *data, int length, int type) override;
    void reserved(void *, void *) override {}
    void connected() override {}
    void disconnected() override {}
    void error(const char *, int) override {}

signals:
    void clientConnected();
    void messageReceived();

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    QList<Received> m_received;
    quint16 m_port = 0;
    int m_connections = 0;
};
