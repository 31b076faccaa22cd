#include "tcpclient.h"

#include "ipcpeercheck.h"
#include "itransportlayerdelegate.h"

#include <QDeadlineTimer>
#include <QDebug>

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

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
    m_sendingShut = false;
    m_invalidFrame = false;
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
    // Past the shutdown of this end's sending side a write would only fail
    // the connection while its last frames are read.
    if (m_sendingShut)
        return -1;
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
    if (m_draining)
        return; // closeAfterDrain() reads, and learns of an invalid frame
    const ReadResult result = readFrames(&m_socket, m_delegate, m_ownType, frameBound());
    if (result == ReadResult::BadFrame) {
        dropForInvalidFrame();
    } else if (result == ReadResult::BoundReached && !m_passQueued) {
        // readyRead does not come again for bytes already buffered.
        m_passQueued = true;
        QMetaObject::invokeMethod(this, &TcpClient::incomingData, Qt::QueuedConnection);
    }
}

void TcpClient::readWhatArrived()
{
    // A peer that keeps writing does not keep the pass going: what comes
    // after the bound waits for the next pass.
    const QDeadlineTimer deadline(DrainBoundMs);
    for (;;) {
        const ReadResult result = readFrames(&m_socket, m_delegate, m_ownType, frameBound());
        if (result == ReadResult::BadFrame) {
            dropForInvalidFrame();
            return;
        }
        if (result == ReadResult::BoundReached)
            continue;
        // What the system holds comes into the socket's buffer; its
        // readyRead reads frames of it too.
        int held = 0;
        const qintptr descriptor = m_socket.socketDescriptor();
        if (descriptor < 0 || ::ioctl(int(descriptor), FIONREAD, &held) != 0 || held <= 0
            || deadline.hasExpired() || !m_socket.waitForReadyRead(0))
            return;
    }
}

QString TcpClient::closeAfterDrain()
{
    const int cutBefore = framesCutShort();
    QString lost;
    // Every whole frame the socket's buffer holds; false once an invalid
    // frame has dropped the connection.
    const auto readBuffered = [this] {
        for (;;) {
            const ReadResult result = readFrames(&m_socket, m_delegate, m_ownType, frameBound());
            if (result == ReadResult::Drained)
                return true;
            if (result == ReadResult::BadFrame) {
                dropForInvalidFrame();
                return false;
            }
        }
    };
    m_draining = true;
    const QDeadlineTimer deadline(DrainBoundMs);
    int fd = int(m_socket.socketDescriptor());
    bool read = true;
    if (m_socket.state() == QAbstractSocket::ConnectedState && fd >= 0) {
        // What this end wrote goes out first: the shutdown would cut it.
        m_socket.flush();
        while (m_socket.bytesToWrite() > 0 && !deadline.hasExpired()
               && m_socket.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())))) {
        }
        if (m_socket.bytesToWrite() > 0 || ::shutdown(fd, SHUT_WR) != 0) {
            qWarning() << "Ipc connection: this end's sending side could not be shut down; what the peer "
                          "writes from now on is not read";
        } else {
            m_sendingShut = true;
            // Until the peer has closed its end (the socket meets the end of
            // the stream and closes), or the bound has passed.
            while ((read = readBuffered())) {
                fd = int(m_socket.socketDescriptor());
                const qint64 left = deadline.remainingTime();
                if (m_socket.state() != QAbstractSocket::ConnectedState || fd < 0 || left <= 0)
                    break;
                pollfd watch = {fd, POLLIN, 0};
                const int ready = ::poll(&watch, 1, int(left));
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready <= 0)
                    break;
                // Reads what came, or meets the end of the stream and closes.
                m_socket.waitForReadyRead(0);
            }
        }
    }
    if (read && readBuffered()) {
        // What the system holds still came once the bound had passed: the
        // close drops it.
        int held = 0;
        fd = int(m_socket.socketDescriptor());
        if (m_socket.state() == QAbstractSocket::ConnectedState && fd >= 0 && ::ioctl(fd, FIONREAD, &held) == 0
            && held > 0) {
            lost = QStringLiteral("The peer had not closed its end of the connection after %1 ms and wrote on: the "
                                  "%2 bytes it wrote last are not read")
                       .arg(DrainBoundMs)
                       .arg(held);
        } else if (m_pendingLength > 0) {
            // A frame of another type is skipped in any case.
            if (m_pendingType == m_ownType || m_pendingType == AnyType)
                lost = QStringLiteral("The connection ends in the midst of a frame of %1 bytes: it is not read")
                           .arg(m_pendingLength);
        } else if (m_socket.bytesAvailable() > 0) {
            lost = QStringLiteral("The connection ends in the midst of a frame's header: the frame is not read");
        } else if (framesCutShort() > cutBefore) {
            lost = QStringLiteral("The peer's end of the connection cut a frame short: it is not read");
        }
    }
    // here, or before (the last pass, or a pass of the event loop)
    if (m_invalidFrame)
        lost = QStringLiteral("An invalid frame came on the connection: the connection was dropped there, and what "
                              "came after that frame is not read");
    if (m_socket.state() == QAbstractSocket::ConnectedState && m_socket.isValid())
        m_socket.disconnectFromHost();
    else if (m_socket.state() == QAbstractSocket::HostLookupState
             || m_socket.state() == QAbstractSocket::ConnectingState)
        m_socket.abort();
    resetFrameState();
    m_draining = false;
    return lost;
}

void TcpClient::socketError(QAbstractSocket::SocketError socketError)
{
    qDebug() << "Ipc connection socketError";
    if (m_delegate)
        m_delegate->error(m_socket.errorString().toLocal8Bit().constData(), int(socketError));
}

void TcpClient::dropForInvalidFrame()
{
    m_invalidFrame = true;
    dropConnection(QStringLiteral("Invalid ipc frame"), QAbstractSocket::UnknownSocketError);
}

void TcpClient::dropConnection(const QString &text, int code)
{
    m_socket.abort();
    resetFrameState();
    if (m_delegate)
        m_delegate->error(text.toUtf8().constData(), code);
}
