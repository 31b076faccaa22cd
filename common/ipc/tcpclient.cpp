#include "tcpclient.h"

#include "ipcpeercheck.h"
#include "itransportlayerdelegate.h"

#include <QDebug>

#include <sys/ioctl.h>

TcpClient::TcpClient(quint8 ownType, QObject *parent)
    : QObject(parent), m_socket(this), m_ownType(ownType)
{
    connect(&m_socket, &QTcpSocket::connected, this, &TcpClient::connected);
    connect(&m_socket, &QTcpSocket::disconnected, this, &TcpClient::closeConnection);
    connect(&m_socket, &QTcpSocket::readyRead, this, &TcpClient::incomingData);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &TcpClient::socketError);
}

TcpClient::~TcpClient()
{
    // No callbacks into a delegate that may already be half destroyed.
    m_socket.disconnect(this);
    m_socket.abort();
}

bool TcpClient::open(const char *host, quint16 port)
{
    m_remoteAddress = QHostAddress(QString::fromLatin1(host));
    m_remotePort = port;
    // A connect under way counts as open too: a second connectToHost would
    // only fail with an operation error.
    if (isOpen() || m_socket.state() != QAbstractSocket::UnconnectedState)
        return false;
    resetFrameState();
    m_reported = false;
    m_socket.connectToHost(m_remoteAddress, m_remotePort, QIODevice::ReadWrite);
    qDebug() << "Try to open ipc connection";
    return true;
}

bool TcpClient::close()
{
    if (!isOpen())
        return false;
    m_socket.disconnectFromHost();
    return true;
}

bool TcpClient::isOpen()
{
    qDebug() << "Ipc connection is open";
    return m_socket.state() == QAbstractSocket::ConnectedState && m_socket.isValid();
}

qint64 TcpClient::send(const char *data, int length, quint8 type)
{
    return writeFrame(&m_socket, data, length, type);
}

int TcpClient::frameBound() const
{
    if (m_boundOverride > 0)
        return m_boundOverride;
    const qint64 size = m_socket.readBufferSize();
    return size > 0 && size < DefaultBound ? int(size) : DefaultBound;
}

void TcpClient::connected()
{
    QString why;
    if (!IpcPeerCheck::peerAllowed(m_socket.localAddress(), m_socket.localPort(),
                                   m_socket.peerAddress(), m_socket.peerPort(), &why)) {
        qWarning() << "Ipc connection refused:" << why;
        dropConnection(QStringLiteral("Ipc peer refused: ") + why,
                       QAbstractSocket::SocketAccessError);
        return;
    }
    // Frames are written whole; a frame's tail must not wait for the
    // acknowledgement of its head (Nagle against delayed acknowledgements).
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    qDebug() << "connected.";
    m_reported = true;
    if (m_delegate)
        m_delegate->connected();
}

void TcpClient::closeConnection()
{
    qDebug() << "connection is closed.";
    const bool reported = m_reported;
    m_reported = false;
    if (reported && m_delegate)
        m_delegate->disconnected();
}

void TcpClient::incomingData()
{
    m_passQueued = false;
    const ReadResult result = readFrames(&m_socket, m_delegate, m_ownType, frameBound());
    if (result == ReadResult::BadFrame) {
        dropConnection(QStringLiteral("Invalid ipc frame"), QAbstractSocket::UnknownSocketError);
    } else if (result == ReadResult::BoundReached && !m_passQueued) {
        // readyRead does not come again for bytes already buffered.
        m_passQueued = true;
        QMetaObject::invokeMethod(this, &TcpClient::incomingData, Qt::QueuedConnection);
    }
}

void TcpClient::readWhatArrived()
{
    for (;;) {
        const ReadResult result = readFrames(&m_socket, m_delegate, m_ownType, frameBound());
        if (result == ReadResult::BadFrame) {
            dropConnection(QStringLiteral("Invalid ipc frame"), QAbstractSocket::UnknownSocketError);
            return;
        }
        if (result == ReadResult::BoundReached)
            continue;
        // What the system holds comes into the socket's buffer; its
        // readyRead reads frames of it too.
        int held = 0;
        const qintptr descriptor = m_socket.socketDescriptor();
        if (descriptor < 0 || ::ioctl(int(descriptor), FIONREAD, &held) != 0 || held <= 0
            || !m_socket.waitForReadyRead(0))
            return;
    }
}

void TcpClient::socketError(QAbstractSocket::SocketError socketError)
{
    qDebug() << "Ipc connection socketError";
    if (m_delegate)
        m_delegate->error(m_socket.errorString().toLocal8Bit().constData(), int(socketError));
}

void TcpClient::dropConnection(const QString &text, int code)
{
    m_socket.abort();
    resetFrameState();
    if (m_delegate)
        m_delegate->error(text.toUtf8().constData(), code);
}
