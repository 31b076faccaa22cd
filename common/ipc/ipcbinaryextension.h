#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QtGlobal>

class QIODevice;
class ITransportLayerDelegate;

// The frame of the local IPC connection: a big-endian 32-bit payload length
// (the 5 header bytes not counted), one type byte, the payload.
//
// A reader and writer belongs to the thread of the devices it is used with.
// Memory follows what arrived: a payload buffer grows with the bytes of its
// frame that came, never from the length its header claims. On a socket of
// that thread it watches the socket (a child object): the buffers of a
// connection go when it closes, and what it keeps above IdleKeptBytes goes
// when it idles. Where it can run no timer (a thread without an event
// dispatcher, a device of another thread) that goes as soon as the frame
// that needed it is done; the buffer of a frame being read is never cut.
class IpcBinaryExtension
{
public:
    // Frames of this type are handed on by every reader.
    static constexpr quint8 AnyType = 255;
    // Largest payload a reader accepts and a writer sends. A bigger frame is
    // consumed as it arrives and dropped, never buffered whole; a writer
    // refuses it.
    static constexpr qint64 MaxPayload = 64 * 1024 * 1024;
    // Frames handled per pass when the device gives no bound of its own.
    static constexpr int DefaultBound = 65535;

    enum class ReadResult {
        Drained,      // nothing more to do until more data arrives
        BoundReached, // stopped at the per-pass bound; whole frames may wait
        BadFrame      // the stream is lost (a header with a negative length,
                      // or no memory for a payload): drop the connection
    };

    // A payload longer than this is read into its buffer as it arrives,
    // and a skipped one dropped as it arrives, so that it never waits whole
    // in the device's own buffer; a shorter one is read once it is all there.
    static constexpr qint64 StreamedPayload = 64 * 1024;

    // What a connection keeps between frames for good: a payload buffer up
    // to this size. A larger one is kept while large frames keep coming, so
    // that a stream of them reuses one buffer, and is given back once no
    // frame above this size has come for the idle-release interval; so is
    // what the heap keeps of the memory freed since such a frame came.
    static constexpr qint64 IdleKeptBytes = 1024 * 1024;
    static constexpr int DefaultIdleReleaseMs = 2000;

    IpcBinaryExtension();
    ~IpcBinaryExtension();
    IpcBinaryExtension(const IpcBinaryExtension &) = delete;
    IpcBinaryExtension &operator=(const IpcBinaryExtension &) = delete;

    // Writes the frame; a payload over MaxPayload is refused with a log
    // line. Returns the bytes the device accepted (the whole frame), or -1.
    // On a connected plain TCP socket that leads straight to its peer,
    // header and payload go to the kernel in one gathered write without
    // being copied first. What the kernel does not take at once waits in
    // the socket's own queue; a long rest waits in a buffer of this writer
    // that is reused from frame to frame and written to the descriptor as
    // the socket drains, while the socket's queue holds its next piece. A
    // close or disconnectFromHost() of the socket still sends it all; an
    // abort() drops it. Frames go to a socket through writeFrame() only:
    // bytes written to it past this writer could overtake such a rest.
    // Whether the socket's descriptor leads straight to its peer is asked
    // once per connection.
    qint64 writeFrame(QIODevice *device, const char *data, int length, quint8 type);

    // Reads every whole frame the device holds, at most bound - 1 of them,
    // and hands frames of ownType and of 255 to the delegate; other types
    // are skipped. A header whose payload has not fully arrived stays
    // pending for the next call. On a plain TCP socket whose own buffer is
    // empty, a long payload is read from the descriptor straight into its
    // buffer; while long payloads come, the socket's read buffer size is set
    // to a small bound (its own setting comes back when the connection
    // idles or ends). When the device closes, or its peer ends the stream
    // before a pending payload can be complete, that payload's buffer is
    // given back.
    ReadResult readFrames(QIODevice *device, ITransportLayerDelegate *delegate,
                          quint8 ownType, int bound = DefaultBound);

    // Forgets a pending header, the part of its payload already read and
    // any oversize frame being skipped.
    void resetFrameState();

    // The listening side: hand on frames of every type.
    void setAcceptAllTypes(bool all) { m_acceptAll = all; }

    // Frames whose stream ended before they were whole (each dropped with a
    // log line), counted over this reader's life.
    int framesCutShort() const { return m_framesCutShort; }

    // How long a buffer above IdleKeptBytes stays without a frame that needs
    // it (tests set a short one).
    void setIdleReleaseInterval(int ms);
    int idleReleaseInterval() const { return m_idleReleaseMs; }
    // The payload memory this reader and writer holds: the pending frame's
    // buffer, the one kept for the next frame and the written frames' rest.
    qint64 heldBufferBytes() const
    {
        return m_payload.capacity() + m_spare.capacity() + m_outbox.capacity();
    }

protected:
    qint32 m_pendingLength = 0;
    quint8 m_pendingType = 0;

private:
    // A payload buffer: from the heap while small, its own mapping once
    // large, so that it grows without a copy and its memory goes back to the
    // system when it is given back.
    class Buffer
    {
    public:
        Buffer() = default;
        ~Buffer() { release(); }
        Buffer(Buffer &&other) noexcept;
        Buffer &operator=(Buffer &&other) noexcept;
        Buffer(const Buffer &) = delete;
        Buffer &operator=(const Buffer &) = delete;

        char *data() const { return m_data; }
        qint64 capacity() const { return m_capacity; }
        // Makes the buffer hold exactly capacity bytes (page-rounded once
        // mapped), the first keep bytes unchanged. False when the memory
        // could not be had; the buffer is then as it was.
        bool resize(qint64 capacity, qint64 keep);
        void release();

    private:
        char *m_data = nullptr;
        qint64 m_capacity = 0;
        bool m_mapped = false;
    };
    class DeviceWatch;
    friend class DeviceWatch;

    // Makes the pending payload's buffer hold at least needed bytes: the
    // kept buffer when there is one, grown geometrically up to length.
    // False (logged, frame state reset) when the memory could not be had.
    bool reserveFor(qint64 needed, qint64 length);
    // Reads what has arrived of a long pending payload. False when the
    // stream is lost.
    bool streamIn(QIODevice *device);
    // Keeps a buffer whose frame has been handled, or lets it go.
    void keepBuffer(Buffer buffer, qint64 length);
    void largeFrameHandled();

    // The rest of written frames (see writeFrame): appended to, and written
    // out as the socket drains.
    bool appendOutbox(const char *head, qint64 headLength, const char *data, qint64 length);
    void pumpOutbox();
    // Hands what waits in the outbox to the socket's own queue (the socket
    // closes and sends what it holds first), or drops it.
    void flushOutboxToSocket();
    void dropOutbox();
    bool outboxEmpty() const { return m_outboxHead == m_outboxTail; }

    // The watch's timer: pumps a waiting outbox, gives back what is held
    // above IdleKeptBytes once idle long enough; returns when to run next,
    // or -1.
    int onWatchTimer();
    void armWatch(DeviceWatch *watch, int ms);
    // Gives back the kept buffer and the outbox above IdleKeptBytes, and
    // what the heap holds when due; never the pending frame's buffer.
    void dropBigBuffers();
    // The read device's end: the stream ended (a pending payload that
    // cannot be completed from what the device holds is given up) or the
    // device closed (everything read is given up).
    void readChannelEnded(QIODevice *device);
    void readDeviceClosed();
    // The write device's state changed, it is about to close, or it went.
    void writeStateChanged(int state);
    void writeDeviceClosing(QIODevice *device);
    void deviceGone(QIODevice *device);
    // The watch of a device, made when there is none.
    DeviceWatch *watchOf(QIODevice *device);
    void watchReadDevice(QIODevice *device);
    void setWriteDevice(QIODevice *device);
    void forgetWatch(QPointer<QObject> &watch);
    // The descriptor of a connected plain TCP socket that leads straight to
    // its peer, or -1.
    int straightDescriptor(QIODevice *device, QObject *watch);
    void capSocketReads(bool cap);

    bool m_headerPending = false;
    bool m_acceptAll = false;
    int m_framesCutShort = 0;
    int m_idleReleaseMs = DefaultIdleReleaseMs;
    // Bytes of an oversize, or long and skipped, frame still to be dropped,
    // and whether that frame is above IdleKeptBytes.
    qint64 m_skipRemaining = 0;
    bool m_skippingLarge = false;
    // The payload of the pending frame and how much of it has been read.
    Buffer m_payload;
    qint64 m_payloadFilled = 0;
    // The payload buffer kept between frames (see IdleKeptBytes), and when
    // a frame above IdleKeptBytes was last read or written.
    Buffer m_spare;
    QElapsedTimer m_lastLargeFrame;
    // A frame above IdleKeptBytes was handled since the heap was last
    // trimmed: the idle release trims it.
    bool m_trimDue = false;
    // Written frames' rest still to be sent: bytes [head, tail).
    Buffer m_outbox;
    qint64 m_outboxHead = 0;
    qint64 m_outboxTail = 0;
    // The devices frames are read from and written to, and their watches
    // (children of the devices; one object when it is the same device).
    QIODevice *m_readDevice = nullptr;
    QPointer<QObject> m_readWatch;
    QIODevice *m_writeDevice = nullptr;
    QPointer<QObject> m_writeWatch;
    // Whether the read socket's own buffer size is capped by this reader,
    // and the size its owner had set.
    bool m_readCapped = false;
    qint64 m_readCapSaved = 0;
};
