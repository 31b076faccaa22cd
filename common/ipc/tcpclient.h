#pragma once

#include "ipcbinaryextension.h"
#include "ipctransportlayer.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

class ITransportLayerDelegate;

// The client end of the local IPC connection: writes frames of the
// program's own type, hands frames of that type and of 255 to the delegate.
// Once connected it checks in the kernel's socket table that the listener
// belongs to root or to our own user; another owner is reported as the
// error SocketAccessError and the connection is dropped.
class TcpClient : public QObject, public IpcTransportLayer, public IpcBinaryExtension
{
    Q_OBJECT
public:
    explicit TcpClient(quint8 ownType, QObject *parent = nullptr);
    ~TcpClient() override;

    void setDelegate(ITransportLayerDelegate *delegate) { m_delegate = delegate; }
    ITransportLayerDelegate *delegate() const { return m_delegate; }
    quint8 ownType() const { return m_ownType; }

    bool open(const char *host, quint16 port) override;
    bool close() override;
    bool isOpen() override;
    qint64 send(const char *data, int length, quint8 type) override;

    QTcpSocket *socket() { return &m_socket; }
    // Frames handled per pass before the rest waits for a later pass;
    // the socket's read-buffer size, or 65535 when it has none.
    int frameBound() const;
    // Tests: a smaller bound than the socket's.
    void setFrameBound(int bound) { m_boundOverride = bound; }
    // Hands every whole frame that has reached the connection to the
    // delegate before it returns, those the system still holds for the
    // socket included (a stop reads what came before it closes the
    // connection), within DrainBoundMs: a peer that keeps writing does not
    // keep it going, and what it has not read by then stays for the next
    // pass. A frame not yet whole stays pending.
    void readWhatArrived();

    // How long closeAfterDrain() waits for the peer to close its end, and
    // how long readWhatArrived() reads on.
    static constexpr int DrainBoundMs = 500;
    // Ends the connection so that no frame the peer wrote before it learned
    // of the end is lost (a bridge's stop, after its last pass): what this
    // end wrote goes out, its sending side is shut down, so that the peer
    // reads the end of the stream and closes; every frame that comes until
    // it has (or until DrainBoundMs has passed) is handed to the delegate
    // before this returns. Then the connection is closed, or a connect under
    // way given up: nothing comes after it. Sending fails from the shutdown
    // on. Returns what could not be read (a frame cut short, an invalid
    // frame, here or on a pass before, what the peer wrote on past the
    // bound), or an empty string. A connection closed already costs no wait.
    QString closeAfterDrain();

signals:
    void receiveMessage();

protected slots:
    void connected();
    void closeConnection();
    void incomingData();
    void socketError(QAbstractSocket::SocketError socketError);

private:
    void dropConnection(const QString &text, int code);
    // The stream is lost: what comes after the frame cannot be read.
    void dropForInvalidFrame();

    QTcpSocket m_socket;
    QHostAddress m_remoteAddress;
    quint16 m_remotePort = 0;
    ITransportLayerDelegate *m_delegate = nullptr;
    const quint8 m_ownType;
    int m_boundOverride = 0;
    bool m_reported = false; // the delegate was told of this connection
    bool m_sendingShut = false; // closeAfterDrain() has shut this end's sending side
    bool m_invalidFrame = false; // an invalid frame dropped this connection
    bool m_passQueued = false;
    bool m_draining = false; // closeAfterDrain() reads the connection itself
};
