#include "ipcbinaryextension.h"

#include "itransportlayerdelegate.h"

#include <QBuffer>
#include <QDataStream>
#include <QDebug>
#include <QIODevice>

#include <vector>

qint64 IpcBinaryExtension::writeFrame(QIODevice *device, const char *data, int length,
                                      quint8 type)
{
    if (!device || length < 0)
        return -1;
    QByteArray frame;
    frame.reserve(5 + length);
    QBuffer buffer(&frame);
    buffer.open(QIODevice::WriteOnly);
    QDataStream stream(&buffer);
    stream.setVersion(QDataStream::Qt_5_2);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << quint32(0) << quint8(0);
    if (length > 0)
        stream.writeRawData(data, length);
    buffer.seek(0);
    stream << quint32(frame.size() - 5) << type;
    return device->write(frame);
}

void IpcBinaryExtension::resetFrameState()
{
    m_pendingLength = 0;
    m_pendingType = 0;
    m_headerPending = false;
    m_skipRemaining = 0;
}

IpcBinaryExtension::ReadResult IpcBinaryExtension::readFrames(QIODevice *device,
                                                               ITransportLayerDelegate *delegate,
                                                               quint8 ownType, int bound)
{
    if (!device)
        return ReadResult::Drained;
    QDataStream stream(device);
    stream.setVersion(QDataStream::Qt_5_2);
    stream.setByteOrder(QDataStream::BigEndian);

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
            qint32 length = 0;
            quint8 type = 0;
            stream >> length >> type;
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
            m_pendingLength = length;
            m_pendingType = type;
            m_headerPending = true;
        }

        if (device->bytesAvailable() < m_pendingLength)
            return ReadResult::Drained;

        const qint32 length = m_pendingLength;
        const quint8 type = m_pendingType;
        m_pendingLength = 0;
        m_pendingType = 0;
        m_headerPending = false;

        if (m_acceptAll || type == ownType || type == AnyType) {
            std::vector<char> payload(static_cast<size_t>(length) + 1);
            const qint64 got = length > 0 ? device->read(payload.data(), length) : 0;
            if (got != length) {
                qWarning() << "Ipc frame payload could not be read";
                resetFrameState();
                return ReadResult::BadFrame;
            }
            if (delegate)
                delegate->dataReceived(payload.data(), length, type);
        } else if (length > 0) {
            device->skip(length);
        }
    }
    return device->bytesAvailable() > 0 ? ReadResult::BoundReached : ReadResult::Drained;
}
