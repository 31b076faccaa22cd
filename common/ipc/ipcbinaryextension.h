#pragma once

#include <QMetaObject>
#include <QtGlobal>

#include <memory>

class QIODevice;
class ITransportLayerDelegate;

// The frame of the local IPC connection: a big-endian 32-bit payload length
// (the 5 header bytes not counted), one type byte, the payload.
class IpcBinaryExtension
{
public:
    // Frames of this type are handed on by every reader.
    static constexpr quint8 AnyType = 255;
    // Largest payload a reader accepts. A bigger frame is consumed as it
    // arrives and dropped, never buffered whole.
    static constexpr qint64 MaxPayload = 64 * 1024 * 1024;
    // Frames handled per pass when the device gives no bound of its own.
    static constexpr int DefaultBound = 65535;

    enum class ReadResult {
        Drained,      // nothing more to do until more data arrives
        BoundReached, // stopped at the per-pass bound; whole frames may wait
        BadFrame      // a header with a negative length: the stream is lost
    };

    // A payload longer than this is read into its buffer as it arrives,
    // and a skipped one dropped as it arrives, so that it never waits whole
    // in the device's own buffer; a shorter one is read once it is all there.
    static constexpr qint64 StreamedPayload = 64 * 1024;

    // A payload buffer up to this size is kept for the next frame, so that
    // a stream of large frames does not allocate fresh memory for each.
    static constexpr qint64 KeptBufferSize = 2 * 1024 * 1024;
    // A buffer above KeptBufferSize, up to this size, is kept too while
    // large frames keep coming; it is given back once ReleaseAfterSmall
    // frames in a row have fitted in KeptBufferSize.
    static constexpr qint64 LargeKeptBufferSize = 16 * 1024 * 1024;
    static constexpr int ReleaseAfterSmall = 16;

    IpcBinaryExtension() = default;
    ~IpcBinaryExtension();
    IpcBinaryExtension(const IpcBinaryExtension &) = delete;
    IpcBinaryExtension &operator=(const IpcBinaryExtension &) = delete;

    // Writes the frame in a single device write. Returns the bytes the
    // device accepted, or -1. On a connected plain TCP socket with nothing
    // queued, header and payload go to the kernel in one gathered write
    // without being copied first; what the kernel does not take at once is
    // queued in the socket as usual. Whether the socket's descriptor leads
    // straight to its peer is asked once per connection.
    qint64 writeFrame(QIODevice *device, const char *data, int length, quint8 type);

    // Reads every whole frame the device holds, at most bound - 1 of them,
    // and hands frames of ownType and of 255 to the delegate; other types
    // are skipped. A header whose payload has not fully arrived stays
    // pending for the next call.
    ReadResult readFrames(QIODevice *device, ITransportLayerDelegate *delegate,
                          quint8 ownType, int bound = DefaultBound);

    // Forgets a pending header, the part of its payload already read and
    // any oversize frame being skipped.
    void resetFrameState();

    // The listening side: hand on frames of every type.
    void setAcceptAllTypes(bool all) { m_acceptAll = all; }

protected:
    qint32 m_pendingLength = 0;
    quint8 m_pendingType = 0;

private:
    // A payload buffer of at least length bytes: the kept one when it is
    // large enough, else a fresh one.
    void takeBuffer(qint64 length);
    // Keeps a buffer whose frame has been handled, or lets it go.
    void keepBuffer(std::unique_ptr<char[]> buffer, qint64 capacity, qint64 length);
    // The descriptor a frame may be written to directly, or -1.
    int directDescriptor(QIODevice *device);
    void forgetDirectWrite();

    bool m_headerPending = false;
    bool m_acceptAll = false;
    // Bytes of an oversize, or long and skipped, frame still to be dropped.
    qint64 m_skipRemaining = 0;
    // The payload of the pending frame and how much of it has been read.
    std::unique_ptr<char[]> m_payload;
    qint64 m_payloadCapacity = 0;
    qint64 m_payloadFilled = 0;
    // The payload buffer kept between frames (see KeptBufferSize).
    std::unique_ptr<char[]> m_spare;
    qint64 m_spareSize = 0;
    int m_smallInRow = 0;
    // The socket whose descriptor was last checked for direct writes, its
    // descriptor when that leads straight to the peer (else -1), and the
    // watch that forgets the answer when the socket's state changes.
    QIODevice *m_writeDevice = nullptr;
    int m_writeDescriptor = -1;
    QMetaObject::Connection m_writeWatch[2];
};
