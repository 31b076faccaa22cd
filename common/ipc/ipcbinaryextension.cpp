#include "ipcbinaryextension.h"

#include "itransportlayerdelegate.h"

#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QDebug>
#include <QHostAddress>
#include <QIODevice>
#include <QTcpSocket>
#include <QThread>
#include <QTimerEvent>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <typeinfo>
#include <unistd.h>

namespace {

constexpr int HeaderSize = 5;
// A payload buffer of this size or more gets a mapping of its own: it grows
// without a copy, and given back it leaves the process at once.
constexpr qint64 MappedFrom = 256 * 1024;
// The first size of a streamed payload's buffer, and the least step it grows by.
constexpr qint64 FirstStep = 4 * 1024;
// A written frame's rest of this size or more waits in the writer's own
// buffer rather than in a fresh copy in the socket's queue.
constexpr qint64 OutboxFrom = 64 * 1024;
// The piece of that rest the socket's queue holds at a time, so that the
// socket signals when it has drained: within the size of the block the
// queue keeps between uses, so it takes no fresh memory.
constexpr qint64 QueuedPiece = 16 * 1024;
// How often a waiting rest is looked at when the socket may have drained
// without a signal (a bytesWritten() that came while another was handled).
constexpr int OutboxCheckMs = 50;

// A mapping of this size or more is rounded up to a multiple of it, so that
// the system places it, and moves it when it grows, on large-page
// boundaries.
constexpr qint64 LargePage = 2 * 1024 * 1024;
// While long payloads come in, the socket's own buffer takes at most this
// much per read before the reader takes over: the rest goes from the
// descriptor straight into the payload, and the socket's buffer stays
// small enough to be reused from its heap.
constexpr qint64 SocketReadCap = 64 * 1024;

qint64 pageRounded(qint64 size)
{
    static const qint64 page = qMax<qint64>(4096, ::sysconf(_SC_PAGESIZE));
    const qint64 unit = size >= LargePage ? LargePage : page;
    return (size + unit - 1) / unit * unit;
}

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

// queueFrame, with a frame that finds no memory to be queued in refused.
qint64 queueFrameOrRefuse(QIODevice *device, const char *head, int headLength, const char *data,
                          qint64 length, quint8 type)
{
    try {
        return queueFrame(device, head, headLength, data, length);
    } catch (const std::bad_alloc &) {
        qWarning().nospace() << "Ipc frame of " << length << " bytes of type " << type
                             << " is not sent: no memory to queue it";
        return -1;
    }
}

} // namespace

// Watches a device frames are read from or written to: its end, its state,
// its draining; and runs the writer's outbox checks and the idle release.
// A child of the device, so it lives in the device's thread and goes with
// it.
class IpcBinaryExtension::DeviceWatch : public QObject
{
public:
    DeviceWatch(IpcBinaryExtension *owner, QIODevice *device)
        : QObject(device), m_owner(owner), m_device(device)
    {
        connect(device, &QIODevice::readChannelFinished, this, [this] {
            if (m_owner)
                m_owner->readChannelEnded(m_device);
        });
        connect(device, &QIODevice::aboutToClose, this, [this] {
            if (!m_owner)
                return;
            if (m_owner->m_writeDevice == m_device)
                m_owner->writeDeviceClosing(m_device);
            if (m_owner && m_owner->m_readDevice == m_device)
                m_owner->readDeviceClosed();
        });
        connect(device, &QIODevice::bytesWritten, this, [this] {
            if (m_owner && m_owner->m_writeDevice == m_device)
                m_owner->pumpOutbox();
        });
        if (auto *socket = qobject_cast<QAbstractSocket *>(device)) {
            connect(socket, &QAbstractSocket::stateChanged, this,
                    [this](QAbstractSocket::SocketState state) {
                        straight = Unknown;
                        if (m_owner && m_owner->m_writeDevice == m_device)
                            m_owner->writeStateChanged(int(state));
                    });
        }
    }
    ~DeviceWatch() override
    {
        // The device is going, and what was read from or waits to be
        // written to it goes too.
        if (IpcBinaryExtension *owner = m_owner) {
            m_owner = nullptr;
            owner->deviceGone(m_device);
        }
    }
    void detach() { m_owner = nullptr; }
    QIODevice *device() const { return m_device; }
    // Whether the device's descriptor leads straight to its peer: the
    // descriptor, -1 when it does not, Unknown until asked. Asked once per
    // connection: any change of the socket's state forgets the answer.
    static constexpr int Unknown = -2;
    int straight = Unknown;
    // Runs the owner's timer work in ms, or sooner when it is to run sooner
    // already. False where this thread runs no timers.
    bool arm(int ms)
    {
        ms = qMax(1, ms);
        if (m_timer != 0 && m_due.remainingTime() <= ms)
            return true;
        if (!QAbstractEventDispatcher::instance(thread()))
            return false;
        if (m_timer != 0)
            killTimer(m_timer);
        m_timer = startTimer(ms, Qt::CoarseTimer);
        m_due.setRemainingTime(ms);
        return m_timer != 0;
    }

protected:
    void timerEvent(QTimerEvent *event) override
    {
        if (event->timerId() != m_timer)
            return QObject::timerEvent(event);
        killTimer(m_timer);
        m_timer = 0;
        if (!m_owner)
            return;
        const int next = m_owner->onWatchTimer();
        if (next >= 0)
            arm(next);
    }

private:
    IpcBinaryExtension *m_owner;
    QIODevice *m_device;
    int m_timer = 0;
    QDeadlineTimer m_due;
};

IpcBinaryExtension::Buffer::Buffer(Buffer &&other) noexcept
    : m_data(other.m_data), m_capacity(other.m_capacity), m_mapped(other.m_mapped)
{
    other.m_data = nullptr;
    other.m_capacity = 0;
    other.m_mapped = false;
}

IpcBinaryExtension::Buffer &IpcBinaryExtension::Buffer::operator=(Buffer &&other) noexcept
{
    if (this != &other) {
        release();
        m_data = other.m_data;
        m_capacity = other.m_capacity;
        m_mapped = other.m_mapped;
        other.m_data = nullptr;
        other.m_capacity = 0;
        other.m_mapped = false;
    }
    return *this;
}

void IpcBinaryExtension::Buffer::release()
{
    if (m_data) {
        if (m_mapped)
            ::munmap(m_data, size_t(m_capacity));
        else
            std::free(m_data);
    }
    m_data = nullptr;
    m_capacity = 0;
    m_mapped = false;
}

bool IpcBinaryExtension::Buffer::resize(qint64 capacity, qint64 keep)
{
    if (capacity <= 0) {
        release();
        return true;
    }
    const bool mapped = capacity >= MappedFrom;
    if (mapped)
        capacity = pageRounded(capacity);
    if (m_data && capacity == m_capacity)
        return true;
    void *grown = nullptr;
    if (m_data && mapped == m_mapped) {
        // Same kind: a mapping is moved, not copied; a heap block may grow
        // in place.
        grown = mapped ? ::mremap(m_data, size_t(m_capacity), size_t(capacity), MREMAP_MAYMOVE)
                       : std::realloc(m_data, size_t(capacity));
        if (grown == (mapped ? MAP_FAILED : nullptr))
            return false;
    } else {
        grown = mapped ? ::mmap(nullptr, size_t(capacity), PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                       : std::malloc(size_t(capacity));
        if (grown == (mapped ? MAP_FAILED : nullptr))
            return false;
        if (m_data && keep > 0)
            std::memcpy(grown, m_data, size_t(qMin(keep, qMin(capacity, m_capacity))));
        release();
    }
    // Large pages where the system has them: a fresh buffer of many
    // megabytes costs a few faults instead of one for every 4 KiB.
    if (mapped)
        ::madvise(grown, size_t(capacity), MADV_HUGEPAGE);
    m_data = static_cast<char *>(grown);
    m_capacity = capacity;
    m_mapped = mapped;
    return true;
}

IpcBinaryExtension::IpcBinaryExtension() = default;

IpcBinaryExtension::~IpcBinaryExtension()
{
    // The socket lives on: it gets its own read setting back, and what waits
    // to be written to it goes into its own queue.
    if (m_readWatch)
        capSocketReads(false);
    if (m_writeWatch)
        flushOutboxToSocket();
    forgetWatch(m_readWatch);
    forgetWatch(m_writeWatch);
}

void IpcBinaryExtension::setIdleReleaseInterval(int ms)
{
    m_idleReleaseMs = qMax(1, ms);
    // A release already due later comes sooner.
    for (const QPointer<QObject> *watch : {&m_readWatch, &m_writeWatch}) {
        if (auto *known = static_cast<DeviceWatch *>(watch->data()))
            known->arm(m_idleReleaseMs);
    }
}

IpcBinaryExtension::DeviceWatch *IpcBinaryExtension::watchOf(QIODevice *device)
{
    for (const QPointer<QObject> *watch : {&m_readWatch, &m_writeWatch}) {
        auto *known = static_cast<DeviceWatch *>(watch->data());
        if (known && known->device() == device)
            return known;
    }
    // A child lives in its parent's thread; a device of another thread goes
    // unwatched (its buffers go with the frame state or the reader, and
    // nothing large is kept for it).
    if (device->thread() != QThread::currentThread())
        return nullptr;
    return new DeviceWatch(this, device);
}

// Lets go of a watch that neither role uses any more.
void IpcBinaryExtension::forgetWatch(QPointer<QObject> &watch)
{
    QObject *object = watch.data();
    watch.clear();
    if (!object || object == m_readWatch.data() || object == m_writeWatch.data())
        return;
    static_cast<DeviceWatch *>(object)->detach();
    if (object->thread() == QThread::currentThread())
        delete object;
    else
        object->deleteLater();
}

void IpcBinaryExtension::watchReadDevice(QIODevice *device)
{
    capSocketReads(false);
    forgetWatch(m_readWatch);
    m_readDevice = device;
    m_readWatch = watchOf(device);
}

// A new device to write to: what waits for the old one goes to its own
// queue first, and whether the new one leads straight to its peer is asked
// anew.
void IpcBinaryExtension::setWriteDevice(QIODevice *device)
{
    if (m_writeDevice == device && (m_writeWatch || device->thread() != QThread::currentThread()))
        return;
    if (m_writeDevice != device)
        flushOutboxToSocket();
    forgetWatch(m_writeWatch);
    m_writeDevice = device;
    m_writeWatch = watchOf(device);
}

void IpcBinaryExtension::deviceGone(QIODevice *device)
{
    if (m_writeDevice == device) {
        dropOutbox();
        m_writeDevice = nullptr;
    }
    if (m_readDevice == device) {
        m_readCapped = false; // nothing left to give the setting back to
        readDeviceClosed();
        m_readDevice = nullptr;
    }
}

// The descriptor of a connected plain TCP socket (not a subclass, which may
// encrypt or change what goes through it) that leads straight to its peer,
// else -1. Only a watched socket qualifies: its watch forgets the answer
// when the connection changes.
int IpcBinaryExtension::straightDescriptor(QIODevice *device, QObject *watchObject)
{
    auto *watch = static_cast<DeviceWatch *>(watchObject);
    if (!watch || watch->device() != device || !plainSocket(device))
        return -1;
    auto *socket = static_cast<QTcpSocket *>(device);
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return -1;
    if (watch->straight == DeviceWatch::Unknown)
        watch->straight = connectedStraight(socket, int(fd)) ? int(fd) : -1;
    return watch->straight == int(fd) ? watch->straight : -1;
}

// Caps what the socket's own buffer takes per read while long payloads come
// in (see SocketReadCap), or gives the socket its own setting back.
void IpcBinaryExtension::capSocketReads(bool cap)
{
    if (cap == m_readCapped)
        return;
    auto *socket = qobject_cast<QAbstractSocket *>(m_readDevice);
    if (!socket)
        return;
    if (cap) {
        m_readCapSaved = socket->readBufferSize();
        if (m_readCapSaved != 0 && m_readCapSaved <= SocketReadCap)
            return; // tighter already
        socket->setReadBufferSize(SocketReadCap);
        m_readCapped = true;
        return;
    }
    m_readCapped = false;
    // Unless its owner has set another size since.
    if (socket->readBufferSize() == SocketReadCap)
        socket->setReadBufferSize(m_readCapSaved);
}

void IpcBinaryExtension::writeStateChanged(int state)
{
    if (state == QAbstractSocket::ClosingState)
        flushOutboxToSocket(); // disconnectFromHost() sends what is queued, then closes
    else if (state != QAbstractSocket::ConnectedState)
        dropOutbox();
}

void IpcBinaryExtension::writeDeviceClosing(QIODevice *device)
{
    // close() still sends what the socket holds; abort() has let go of the
    // socket's queue already.
    if (device->writeChannelCount() > 0)
        flushOutboxToSocket();
    else
        dropOutbox();
}

void IpcBinaryExtension::flushOutboxToSocket()
{
    if (outboxEmpty() || !m_writeDevice) {
        dropOutbox();
        return;
    }
    const qint64 rest = m_outboxTail - m_outboxHead;
    qint64 queued = -1;
    if (m_writeDevice->isWritable() && m_writeDevice->writeChannelCount() > 0) {
        try {
            queued = m_writeDevice->write(m_outbox.data() + m_outboxHead, rest);
        } catch (const std::bad_alloc &) {
            queued = -1;
        }
    }
    if (queued != rest)
        qWarning().nospace() << "Ipc connection closing: " << rest
                             << " bytes of written frames could not be queued and are dropped";
    dropOutbox();
}

// The connection ends for this writer: what waits and what held it go.
void IpcBinaryExtension::dropOutbox()
{
    m_outboxHead = 0;
    m_outboxTail = 0;
    m_outbox.release();
}

bool IpcBinaryExtension::appendOutbox(const char *head, qint64 headLength, const char *data,
                                      qint64 length)
{
    const qint64 size = headLength + length;
    if (outboxEmpty()) {
        m_outboxHead = 0;
        m_outboxTail = 0;
    }
    if (m_outboxTail + size > m_outbox.capacity() && m_outboxHead > 0) {
        // What was sent makes room.
        std::memmove(m_outbox.data(), m_outbox.data() + m_outboxHead, size_t(m_outboxTail - m_outboxHead));
        m_outboxTail -= m_outboxHead;
        m_outboxHead = 0;
    }
    const qint64 needed = m_outboxTail + size;
    if (needed > m_outbox.capacity()
        && !m_outbox.resize(qMax(needed, qMax(2 * m_outbox.capacity(), FirstStep)), m_outboxTail)
        && !m_outbox.resize(needed, m_outboxTail))
        return false;
    if (headLength > 0)
        std::memcpy(m_outbox.data() + m_outboxTail, head, size_t(headLength));
    if (length > 0)
        std::memcpy(m_outbox.data() + m_outboxTail + headLength, data, size_t(length));
    m_outboxTail += size;
    if (size > IdleKeptBytes)
        m_lastLargeFrame.start();
    return true;
}

// Writes what waits in the outbox straight to the descriptor once the
// socket's own queue has drained, as much as the kernel takes; then gives
// the socket's queue the next piece, so that the socket signals again when
// the connection has drained.
void IpcBinaryExtension::pumpOutbox()
{
    QIODevice *device = m_writeDevice;
    if (outboxEmpty() || !device || device->bytesToWrite() > 0)
        return;
    const int fd = straightDescriptor(device, m_writeWatch);
    if (fd < 0) {
        flushOutboxToSocket();
        return;
    }
    while (!outboxEmpty()) {
        ssize_t sent;
        do {
            sent = ::send(fd, m_outbox.data() + m_outboxHead, size_t(m_outboxTail - m_outboxHead),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        // The kernel is full, or the connection failed: the socket's queue
        // meets either the usual way.
        if (sent <= 0)
            break;
        m_outboxHead += sent;
    }
    if (outboxEmpty()) {
        m_outboxHead = 0;
        m_outboxTail = 0;
        if (m_outbox.capacity() > IdleKeptBytes)
            armWatch(static_cast<DeviceWatch *>(m_writeWatch.data()), m_idleReleaseMs);
        return;
    }
    const qint64 piece = qMin(QueuedPiece, m_outboxTail - m_outboxHead);
    qint64 queued = -1;
    try {
        queued = device->write(m_outbox.data() + m_outboxHead, piece);
    } catch (const std::bad_alloc &) {
        queued = -1;
    }
    if (queued != piece) {
        qWarning() << "Ipc frames written could not be queued: the connection is dropped";
        dropOutbox();
        if (auto *socket = qobject_cast<QAbstractSocket *>(device))
            socket->abort();
        return;
    }
    m_outboxHead += piece;
    armWatch(static_cast<DeviceWatch *>(m_writeWatch.data()), OutboxCheckMs);
}

qint64 IpcBinaryExtension::writeFrame(QIODevice *device, const char *data, int length,
                                      quint8 type)
{
    if (!device || length < 0 || (length > 0 && !data))
        return -1;
    if (length > MaxPayload) {
        qWarning() << "Ipc frame of" << length << "bytes of type" << type
                   << "is over the limit of" << MaxPayload << "bytes and is not sent";
        return -1;
    }
    char header[HeaderSize];
    putHeader(header, length, type);
    const qint64 total = HeaderSize + qint64(length);

    if (plainSocket(device))
        setWriteDevice(device);
    const int fd = straightDescriptor(device, m_writeWatch);
    if (fd < 0)
        return queueFrameOrRefuse(device, header, HeaderSize, data, length, type);
    if (!outboxEmpty() || (device->bytesToWrite() > 0 && total >= OutboxFrom)) {
        // Behind what waits already, in order.
        if (!appendOutbox(header, HeaderSize, data, length)) {
            qWarning().nospace() << "Ipc frame of " << length << " bytes of type " << type
                                 << " is not sent: no memory to queue it";
            return -1;
        }
        armWatch(static_cast<DeviceWatch *>(m_writeWatch.data()), OutboxCheckMs);
        return total;
    }
    if (device->bytesToWrite() > 0)
        return queueFrameOrRefuse(device, header, HeaderSize, data, length, type);

    // Header and payload in one gathered write. The socket is non-blocking:
    // what the kernel does not take now waits.
    iovec parts[2] = {{header, HeaderSize}, {const_cast<char *>(data), size_t(length)}};
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = length > 0 ? 2 : 1;
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        sent = 0; // the socket's queue meets any error of the connection the usual way
    if (sent == total)
        return total;
    const char *head = sent < HeaderSize ? header + sent : nullptr;
    const qint64 headRest = sent < HeaderSize ? HeaderSize - sent : 0;
    const char *rest = data + qMax<qint64>(0, sent - HeaderSize);
    const qint64 restLength = total - sent - headRest;
    if (total - sent < OutboxFrom) {
        const qint64 queued = queueFrameOrRefuse(device, head, int(headRest), rest, restLength, type);
        if (queued == total - sent)
            return total;
        if (sent == 0)
            return queued;
    } else if (appendOutbox(head, headRest, rest, restLength)) {
        pumpOutbox();
        return total;
    } else if (sent == 0) {
        qWarning().nospace() << "Ipc frame of " << length << " bytes of type " << type
                             << " is not sent: no memory to queue it";
        return -1;
    }
    // Part of the frame went out and the rest has nowhere to wait: the
    // stream cannot go on.
    qWarning().nospace() << "Ipc frame of " << length << " bytes of type " << type
                         << " could not be queued after " << sent
                         << " bytes were sent: the connection is dropped";
    if (auto *socket = qobject_cast<QAbstractSocket *>(device))
        socket->abort();
    return -1;
}

void IpcBinaryExtension::resetFrameState()
{
    m_pendingLength = 0;
    m_pendingType = 0;
    m_headerPending = false;
    m_skipRemaining = 0;
    m_skippingLarge = false;
    m_payload.release();
    m_payloadFilled = 0;
}

bool IpcBinaryExtension::reserveFor(qint64 needed, qint64 length)
{
    if (m_payload.capacity() >= needed)
        return true;
    if (!m_payload.data() && m_spare.data()) {
        // The kept buffer, whatever its size: its memory is held already.
        m_payload = std::move(m_spare);
        if (m_payload.capacity() >= needed)
            return true;
    }
    // Geometric steps, so that a long payload is moved few times, never past
    // what its header claims.
    const qint64 capacity = qMin(length, qMax(needed, qMax(2 * m_payload.capacity(), FirstStep)));
    if (m_payload.resize(capacity, m_payloadFilled)) {
        if (capacity > IdleKeptBytes)
            armWatch(static_cast<DeviceWatch *>(m_readWatch.data()), m_idleReleaseMs);
        return true;
    }
    qWarning().nospace() << "Ipc frame of " << length << " bytes of type " << m_pendingType
                         << " is dropped and its connection closed: no memory for " << capacity
                         << " bytes of its payload";
    resetFrameState();
    m_spare.release();
    return false;
}

bool IpcBinaryExtension::streamIn(QIODevice *device)
{
    const qint64 length = m_pendingLength;
    // First what the device holds, then, on a plain socket whose own buffer
    // is drained, what the kernel holds, straight into the payload.
    const qint64 buffered = qMin(device->bytesAvailable(), length - m_payloadFilled);
    if (buffered > 0) {
        if (!reserveFor(m_payloadFilled + buffered, length))
            return false;
        const qint64 got = device->read(m_payload.data() + m_payloadFilled, buffered);
        if (got <= 0) {
            qWarning() << "Ipc frame payload could not be read";
            resetFrameState();
            return false;
        }
        m_payloadFilled += got;
    }
    if (m_payloadFilled == length || device->bytesAvailable() > 0)
        return true;
    const int fd = straightDescriptor(device, m_readWatch);
    if (fd >= 0 && length > StreamedPayload)
        capSocketReads(true);
    while (fd >= 0 && m_payloadFilled < length) {
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0)
            break;
        const qint64 want = qMin<qint64>(queued, length - m_payloadFilled);
        if (!reserveFor(m_payloadFilled + want, length))
            return false;
        ssize_t got;
        do {
            got = ::recv(fd, m_payload.data() + m_payloadFilled, size_t(want), MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        // An end or an error is left to the socket, which meets it on its
        // next read.
        if (got <= 0)
            break;
        m_payloadFilled += got;
    }
    return true;
}

void IpcBinaryExtension::keepBuffer(Buffer buffer, qint64 length)
{
    if (buffer.capacity() > m_spare.capacity())
        m_spare = std::move(buffer);
    if (length > IdleKeptBytes)
        largeFrameHandled();
    else if (m_spare.capacity() > IdleKeptBytes)
        armWatch(static_cast<DeviceWatch *>(m_readWatch.data()), m_idleReleaseMs);
}

// A frame above IdleKeptBytes was delivered or dropped: what its handling
// took from the heap (the socket's buffer, copies, a parsed message) is
// given back with the big buffers once such frames stop coming.
void IpcBinaryExtension::largeFrameHandled()
{
    m_lastLargeFrame.start();
    m_trimDue = true;
    armWatch(static_cast<DeviceWatch *>(m_readWatch.data()), m_idleReleaseMs);
}

void IpcBinaryExtension::armWatch(DeviceWatch *watch, int ms)
{
    // Without a watch to run it there is no idle release, so nothing large
    // is kept past the frame that needed it: this runs again when a frame
    // is done, and what it left goes then. Nor is there an outbox check,
    // so the outbox goes to the socket.
    if (watch && watch->arm(ms))
        return;
    dropBigBuffers();
    if (!outboxEmpty())
        flushOutboxToSocket();
}

void IpcBinaryExtension::dropBigBuffers()
{
    if (!m_headerPending)
        capSocketReads(false);
    if (m_spare.capacity() > IdleKeptBytes)
        m_spare.release();
    if (outboxEmpty() && m_outbox.capacity() > IdleKeptBytes)
        m_outbox.release();
    if (m_trimDue) {
        m_trimDue = false;
        // The heap keeps what was freed in its midst, often hundreds of
        // megabytes after a large frame; the system gets it back.
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
    }
}

int IpcBinaryExtension::onWatchTimer()
{
    if (!outboxEmpty()) {
        pumpOutbox();
        if (!outboxEmpty())
            return OutboxCheckMs;
    }
    const bool big = m_spare.capacity() > IdleKeptBytes || m_outbox.capacity() > IdleKeptBytes
        || m_payload.capacity() > qMax(IdleKeptBytes, pageRounded(m_payloadFilled));
    if (!big && !m_trimDue)
        return -1;
    const qint64 idle = m_lastLargeFrame.isValid() ? m_lastLargeFrame.elapsed() : m_idleReleaseMs;
    if (idle < m_idleReleaseMs)
        return int(m_idleReleaseMs - idle);
    // A stalled frame keeps what arrived of it, not more; its buffer grows
    // again as the rest comes. Only from the timer, never while the frame
    // is being read into it.
    if (m_payload.capacity() > qMax(IdleKeptBytes, pageRounded(m_payloadFilled)))
        m_payload.resize(qMax(IdleKeptBytes, m_payloadFilled), m_payloadFilled);
    dropBigBuffers();
    return -1;
}

void IpcBinaryExtension::readChannelEnded(QIODevice *device)
{
    if (device != m_readDevice)
        return;
    m_spare.release();
    capSocketReads(false);
    if (!m_headerPending)
        return;
    const qint64 missing = m_pendingLength - m_payloadFilled;
    if (device->bytesAvailable() >= missing)
        return; // a later pass may still complete it
    // It can never be complete: what is left of it is dropped as it is read.
    qWarning().nospace() << "Ipc frame of " << m_pendingLength << " bytes of type " << int(m_pendingType)
                         << " is cut short: its connection ended after " << m_payloadFilled + device->bytesAvailable()
                         << " bytes of its payload; it is dropped";
    ++m_framesCutShort;
    resetFrameState();
    m_skipRemaining = missing;
}

void IpcBinaryExtension::readDeviceClosed()
{
    resetFrameState();
    m_spare.release();
    capSocketReads(false);
}

IpcBinaryExtension::ReadResult IpcBinaryExtension::readFrames(QIODevice *device,
                                                               ITransportLayerDelegate *delegate,
                                                               quint8 ownType, int bound)
{
    if (!device)
        return ReadResult::Drained;
    if (device != m_readDevice || !m_readWatch)
        watchReadDevice(device);
    for (int pass = 0; pass < bound - 1; ++pass) {
        if (!device->isOpen())
            return ReadResult::Drained;

        if (m_skipRemaining > 0) {
            const qint64 dropped = device->skip(qMin(m_skipRemaining, device->bytesAvailable()));
            if (dropped > 0)
                m_skipRemaining -= dropped;
            if (m_skipRemaining > 0)
                return ReadResult::Drained;
            if (m_skippingLarge) {
                m_skippingLarge = false;
                largeFrameHandled();
            }
            continue;
        }

        if (!m_headerPending) {
            if (device->bytesAvailable() < HeaderSize)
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
                m_skippingLarge = length > IdleKeptBytes;
                continue;
            }
            const bool accepted = m_acceptAll || type == ownType || type == AnyType;
            if (!accepted && length > StreamedPayload) {
                m_skipRemaining = length;
                m_skippingLarge = length > IdleKeptBytes;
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
        if (accepted
            && (length > StreamedPayload || m_payloadFilled > 0 || device->bytesAvailable() < length)) {
            // A long payload is taken into its buffer as it arrives, and so
            // is the rest of a short one that came in pieces: what the
            // kernel holds of it already is read now, not on the socket's
            // next notification. Once part of a payload is in, its rest
            // follows it there, however much the device holds by then.
            if (!streamIn(device))
                return ReadResult::BadFrame;
            if (m_payloadFilled < length)
                return ReadResult::Drained;
        } else if (device->bytesAvailable() < length) {
            return ReadResult::Drained;
        } else if (!accepted) {
            if (length > 0)
                device->skip(length);
            m_pendingLength = 0;
            m_pendingType = 0;
            m_headerPending = false;
            continue;
        } else {
            if (length > 0 && !reserveFor(length, length))
                return ReadResult::BadFrame;
            const qint64 got = length > 0 ? device->read(m_payload.data(), length) : 0;
            if (got != length) {
                qWarning() << "Ipc frame payload could not be read";
                resetFrameState();
                return ReadResult::BadFrame;
            }
        }

        m_pendingLength = 0;
        m_pendingType = 0;
        m_headerPending = false;
        // The buffer leaves the reader for the call: a delegate that
        // reenters the reader gets a buffer of its own.
        Buffer payload = std::move(m_payload);
        m_payloadFilled = 0;
        static const char empty = 0;
        if (delegate)
            delegate->dataReceived(payload.data() ? payload.data() : &empty, length, type);
        keepBuffer(std::move(payload), length);
    }
    return device->bytesAvailable() > 0 ? ReadResult::BoundReached : ReadResult::Drained;
}
