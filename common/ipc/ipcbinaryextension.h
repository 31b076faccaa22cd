#pragma once

#include <QtGlobal>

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

    // Writes the frame in a single device write. Returns the bytes the
    // device accepted, or -1.
    static qint64 writeFrame(QIODevice *device, const char *data, int length, quint8 type);

    // Reads every whole frame the device holds, at most bound - 1 of them,
    // and hands frames of ownType and of 255 to the delegate; other types
    // are skipped. A header whose payload has not fully arrived stays
    // pending for the next call.
    ReadResult readFrames(QIODevice *device, ITransportLayerDelegate *delegate,
                          quint8 ownType, int bound = DefaultBound);

    // Forgets a pending header and any oversize frame being skipped.
    void resetFrameState();

    // The listening side: hand on frames of every type.
    void setAcceptAllTypes(bool all) { m_acceptAll = all; }

protected:
    qint32 m_pendingLength = 0;
    quint8 m_pendingType = 0;

private:
    bool m_headerPending = false;
    bool m_acceptAll = false;
    // Bytes of an oversize frame still to be dropped.
    qint64 m_skipRemaining = 0;
};
