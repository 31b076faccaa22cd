#pragma once

#include "ipcclientmessagedispatcher.h"
#include "ipcclientobserver.h"
#include "itransmitter.h"
#include "tcpclient.h"

#include <memory>

class IpcMessageAdapter;

// The tray's end of the IPC connection: opens it when a configuration
// command asks, sends the commands' messages as frames of type 10 and tells
// when the connection comes up and when it is lost.
class IpcTransmitterClient : public ITransmitter
{
    Q_OBJECT
public:
    static constexpr quint8 FrameType = 10;

    explicit IpcTransmitterClient(QObject *parent = nullptr);
    ~IpcTransmitterClient() override;

    bool send(BaseCommand *command) override;
    IMessageObserver *observer() override { return &m_observer; }
    IpcClientObserver *clientObserver() { return &m_observer; }
    bool isConnected() override;
    void reconnectSignals() override;
    bool configure(BaseCommand *command) override;

    TcpClient *transport() { return &m_transport; }

signals:
    void sigIpcConnected();
    void sigIpcDisconected();

private slots:
    void slError(int code, QString text);
    void slConnected();

private:
    bool m_connected = false;
    std::unique_ptr<IpcMessageAdapter> m_adapter;
    IpcClientObserver m_observer;
    TcpClient m_transport;
    IpcClientMessageDispatcher m_dispatcher;
};
