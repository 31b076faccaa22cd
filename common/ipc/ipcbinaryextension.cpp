#include "ipcbinaryextension.h"

#include "itransportlayerdelegate.h"

#include <QDebug>
#include <QHostAddress>
#include <QIODevice>
#include <QTcpSocket>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <typeinfo>

namespace {

constexpr int HeaderSize = 5;

void putHeader(char *header, int length, quint8 type)
{
    qToBigEndian(quint32(length), header);
    header[4] = char(type);
}

// True when the descriptor is connected straight to the socket's peer, so
// bytes written to it reach the peer as they are (no proxy in between).
bool connectedStraight(const QTcpSocket *socket, int fd)
{
    sockaddr_storage addr = {};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return false;
    QHostAddress peer;
    quint16 port = 0;
    if (addr.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
        peer.setAddress(ntohl(in->sin_addr.s_addr));
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
        peer.setAddress(in6->sin6_addr.s6_addr);
        port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    return port == socket->peerPort() && peer.isEqual(socket->peerAddress(), QHostAddress::TolerantConversion);
}

// A connected, writable QTcpSocket of that very class: what is written to
// it goes in order into its own queue (or straight to the kernel while the
// queue is empty), so a frame may be written to it in two parts.
bool plainSocket(QIODevice *device)
{
    auto *socket = qobject_cast<QTcpSocket *>(device);
    return socket && typeid(*socket) == typeid(QTcpSocket)
        && socket->state() == QAbstractSocket::ConnectedState && socket->isWritable();
}

// Queues the frame, or its unsent rest (the rest of the header, then the
// payload): to a plain TCP socket in two writes, which its queue keeps
// together without a copy of the payload made first; to any other device
// in one write.
qint64 queueFrame(QIODevice *device, const char *head, int headLength, const char *data,
                  qint64 length)
{
    const qint64 total = headLength + length;
    if (plainSocket(device)) {
        if (headLength > 0 && device->write(head, headLength) != headLength)
            return -1;
        if (length > 0 && device->write(data, length) != length)
            return -1;
        return total;
    }
    QByteArray frame(int(total), Qt::Uninitialized);
    if (headLength > 0)
        std::memcpy(frame.data(), head, size_t(headLength));
    if (length > 0)
        std::memcpy(frame.data() + headLength, data, size_t(length));
    return device->write(frame);
}

} // namespace

IpcBinaryExtension::~IpcBinaryExtension()
{
    forgetDirectWrite();
}

void IpcBinaryExtension::forgetDirectWrite()
{
    for (QMetaObject::Connection &watch : m_writeWatch)
        QObject::disconnect(watch);
    m_writeDevice = nullptr;
    m_writeDescriptor = -1;
}

// The descriptor a frame may be written to directly: that of a connected
// plain TCP socket (not a subclass, which may encrypt or change what it
// writes) that leads straight to its peer, with nothing waiting in its own
// write queue; else -1. Whether it leads straight to the peer is asked once
// per connection: any change of the socket's state, or its end, forgets it.
int IpcBinaryExtension::directDescriptor(QIODevice *device)
{
    if (!plainSocket(device) || device->bytesToWrite() > 0)
        return -1;
    auto *socket = static_cast<QTcpSocket *>(device);
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return -1;
    if (m_writeDevice != device) {
        forgetDirectWrite();
        m_writeDevice = device;
        m_writeDescriptor = connectedStraight(socket, int(fd)) ? int(fd) : -1;
        m_writeWatch[0] = QObject::connect(socket, &QAbstractSocket::stateChanged,
                                           [this] { forgetDirectWrite(); });
        m_writeWatch[1] = QObject::connect(socket, &QObject::destroyed,
                                           [this] { forgetDirectWrite(); });
    }
    return m_writeDescriptor == int(fd) ? m_writeDescriptor : -1;
}

qint64 IpcBinaryExtension::writeFrame(QIODevice *device, const char *data, int length,
                                      quint8 type)
{
    if (!device || length < 0 || (length > 0 && !data))
        return -1;
    char header[HeaderSize];
    putHeader(header, length, type);
    const qint64 total = HeaderSize + qint64(length);

    const int fd = directDescriptor(device);
    if (fd < 0)
        return queueFrame(device, header, HeaderSize, data, length);

    // Header and payload in one gathered write. The socket is non-blocking:
    // what the kernel does not take now goes into the socket's own queue,
    // which sends it on as the connection drains.
    iovec parts[2] = {{header, HeaderSize}, {const_cast<char *>(data), size_t(length)}};
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = length > 0 ? 2 : 1;
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent <= 0) {
        // Nothing went out: the socket queues the frame whole and meets any
        // error of the connection the usual way.
        return queueFrame(device, header, HeaderSize, data, length);
    }
    if (sent == total)
        return total;
    const qint64 queued = sent < HeaderSize
        ? queueFrame(device, header + sent, int(HeaderSize - sent), data, length)
        : queueFrame(device, nullptr, 0, data + (sent - HeaderSize), total - sent);
    return queued == total - sent ? total : -1;
}

void IpcBinaryExtension::resetFrameState()
{
    m_pendingLength = 0;
    m_pendingType = 0;
    m_headerPending = false;
    m_skipRemaining = 0;
    m_payload.reset();
    m_payloadCapacity = 0;
    m_payloadFilled = 0;
}

void IpcBinaryExtension::takeBuffer(qint64 length)
{
    if (m_payload)
        return;
    if (m_spare && m_spareSize >= length) {
        m_payload = std::move(m_spare);
        m_payloadCapacity = m_spareSize;
        m_spareSize = 0;
    } else {
        // Sized from the header; pages are only touched as bytes arrive.
        m_payloadCapacity = qMax<qint64>(length, 1);
        m_payload.reset(new char[size_t(m_payloadCapacity)]);
    }
    m_payloadFilled = 0;
}

void IpcBinaryExtension::keepBuffer(std::unique_ptr<char[]> buffer, qint64 capacity,
                                    qint64 length)
{
    m_smallInRow = length <= KeptBufferSize ? qMin(m_smallInRow + 1, ReleaseAfterSmall) : 0;
    const qint64 bound = m_smallInRow >= ReleaseAfterSmall ? KeptBufferSize : LargeKeptBufferSize;
    if (m_spareSize > bound) {
        m_spare.reset();
        m_spareSize = 0;
    }
    if (capacity <= bound && capacity > m_spareSize) {
        m_spare = std::move(buffer);
        m_spareSize = capacity;
    }
}

IpcBinaryExtension::ReadResult IpcBinaryExtension::readFrames(QIODevice *device,
                                                               ITransportLayerDelegate *delegate,
                                                               quint8 ownType, int bound)
{
    if (!device)
        return ReadResult::Drained;
    for (int pass = 0; pass < bound - 1; ++pass) {
        if (!device->isOpen())
            return ReadResult::Drained;

        if (m_skipRemaining > 0) {
            const qint64 dropped = device->skip(qMin(m_skipRemaining, device->bytesAvailable()));
            if (dropped > 0)
                m_skipRemaining -= dropped;
            if (m_skipRemaining > 0)
                return ReadResult::Drained;
            continue;
        }

        if (!m_headerPending) {
            if (device->bytesAvailable() < 5)
                return ReadResult::Drained;
            char header[HeaderSize];
            if (device->read(header, HeaderSize) != HeaderSize) {
                qWarning() << "Ipc frame header could not be read";
                resetFrameState();
                return ReadResult::BadFrame;
            }
            const qint32 length = qFromBigEndian<qint32>(header);
            const quint8 type = quint8(header[4]);
            if (length < 0) {
                qWarning() << "Ipc frame with a negative length" << length
                           << "of type" << type << ": the connection is dropped";
                resetFrameState();
                return ReadResult::BadFrame;
            }
            if (length > MaxPayload) {
                qWarning() << "Ipc frame of" << length << "bytes of type" << type
                           << "is over the limit of" << MaxPayload << "bytes and is dropped";
                m_skipRemaining = length;
                continue;
            }
            const bool accepted = m_acceptAll || type == ownType || type == AnyType;
            if (!accepted && length > StreamedPayload) {
                m_skipRemaining = length;
                continue;
            }
            m_pendingLength = length;
            m_pendingType = type;
            m_headerPending = true;
            m_payloadFilled = 0;
        }

        const qint32 length = m_pendingLength;
        const quint8 type = m_pendingType;
        const bool accepted = m_acceptAll || type == ownType || type == AnyType;
        const qint64 available = device->bytesAvailable();
        if (available < length - m_payloadFilled) {
            // A long payload is taken into its buffer as it arrives.
            if (accepted && length > StreamedPayload && available > 0) {
                takeBuffer(length);
                const qint64 got = device->read(m_payload.get() + m_payloadFilled, available);
                if (got <= 0) {
                    qWarning() << "Ipc frame payload could not be read";
                    resetFrameState();
                    return ReadResult::BadFrame;
                }
                m_payloadFilled += got;
            }
            return ReadResult::Drained;
        }

        m_pendingLength = 0;
        m_pendingType = 0;
        m_headerPending = false;

        if (accepted) {
            takeBuffer(length);
            const qint64 rest = length - m_payloadFilled;
            const qint64 got = rest > 0 ? device->read(m_payload.get() + m_payloadFilled, rest) : 0;
            if (got != rest) {
                qWarning() << "Ipc frame payload could not be read";
                resetFrameState();
                return ReadResult::BadFrame;
            }
            // The buffer leaves the reader for the call: a delegate that
            // reenters the reader gets a buffer of its own.
            std::unique_ptr<char[]> payload = std::move(m_payload);
            const qint64 capacity = m_payloadCapacity;
            m_payloadCapacity = 0;
            m_payloadFilled = 0;
            if (delegate)
                delegate->dataReceived(payload.get(), length, type);
            keepBuffer(std::move(payload), capacity, length);
        } else if (length > 0) {
            device->skip(length);
        }
    }
    return device->bytesAvailable() > 0 ? ReadResult::BoundReached : ReadResult::Drained;
}
