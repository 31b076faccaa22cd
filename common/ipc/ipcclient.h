#pragma once

#include "aipcmessagehandler.h"
#include "itransportlayerdelegate.h"
#include "tcpclient.h"

#include <QObject>
#include <QString>

#include <string>

// The signals of a bridge's IPC client (a Qt class cannot be a template).
class IpcClientBase : public QObject, public ITransportLayerDelegate
{
    Q_OBJECT
public:
    explicit IpcClientBase(quint8 ownType, QObject *parent = nullptr);

    // The connection; its owner calls open().
    TcpClient *transport() { return &m_transport; }

    void reserved(void *, void *) override {}
    void connected() override;
    void disconnected() override;
    void error(const char *text, int code) override;

signals:
    void sigConnected();
    void sigDisconected();
    void sigConnectionError(int socketError, QString sText);

protected:
    // Writes the serialized message as one frame of the program's type.
    bool sendBytes(const std::string &bytes);

    TcpClient m_transport;
};

// A bridge's IPC client over its own message type and frame type.
template <class Message>
class IpcClient : public IpcClientBase
{
public:
    IpcClient(quint8 ownType, AIpcMessageHandler<Message> *handler, QObject *parent = nullptr)
        : IpcClientBase(ownType, parent), m_handler(handler)
    {
    }

    bool send(const Message &message)
    {
        std::string bytes;
        if (!message.SerializeToString(&bytes))
            return false;
        return sendBytes(bytes);
    }

    // A payload that does not parse (a required field missing included) is
    // dropped without notice.
    void dataReceived(const char *data, int length, int type) override
    {
        Q_UNUSED(type);
        Message message;
        if (!message.ParseFromArray(data, length))
            return;
        if (m_handler)
            m_handler->processMessage(&message);
    }

private:
    AIpcMessageHandler<Message> *m_handler;
};
