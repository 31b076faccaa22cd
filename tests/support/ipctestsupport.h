/*
 * These helpers test a frame transport without a socket. RecordingDelegate records every callback,
 * and FeedDevice is an input the test fills step by step, for example one frame split into pieces.
 * frameBytes and frameOf build the wire form: a four-byte big-endian length, one type byte, then
 * the payload.
 */
#pragma once

#include "itransportlayerdelegate.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>

// Records what a transport hands its delegate.
struct RecordingDelegate : ITransportLayerDelegate
{
    void dataReceived(const char *data, int length, int type) override
    {
        frames.append({type, QByteArray(data, length)});
    }
    void reserved(void *, void *) override {}
    void connected() override { ++connects; }
    void disconnected() override { ++disconnects; }
    void error(const char *text, int code) override { errors.append({code, QString::fromUtf8(text)}); }

    QList<QPair<int, QByteArray>> frames;
    QList<QPair<int, QString>> errors;
    int connects = 0;
    int disconnects = 0;
};

// A sequential device fed by the test: bytes arrive with feed() and leave
// when read, like a socket's buffer.
class FeedDevice : public QIODevice
{
public:
    FeedDevice() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    void feed(const QByteArray &bytes)
    {
        // Once everything fed so far has been read, the buffer is emptied before appending, so it
        // does not grow over a long test. Unread bytes are kept.
        if (m_pos == m_data.size()) {
            m_data.clear();
            m_pos = 0;
        }
        m_data += bytes;
    }
    bool isSequential() const override { return true; }
    // The QIODevice count is added on top of the fed bytes; with an Unbuffered open it normally
    // stays zero.
    qint64 bytesAvailable() const override { return m_data.size() - m_pos + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        // When nothing is left this returns 0, not -1, so a reader sees no data yet rather than an
        // error.
        const qint64 n = qMin<qint64>(max, m_data.size() - m_pos);
        memcpy(out, m_data.constData() + m_pos, size_t(n));
        m_pos += int(n);
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    int m_pos = 0;
};

// The bytes of one frame.
inline QByteArray frameBytes(quint32 length, quint8 type, const QByteArray &payload)
{
    QByteArray bytes;
    // Length 5 and type 2 give the bytes 00 00 00 05 02. The length is taken separately so a test
    // can declare one that disagrees with the payload.
    bytes.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8))
        .append(char(length)).append(char(type));
    return bytes + payload;
}

inline QByteArray frameOf(quint8 type, const QByteArray &payload)
{
    return frameBytes(quint32(payload.size()), type, payload);
}
