#pragma once

// Posts whose bodies the portal stand-in reads slowly, for the tests of a
// body held to the speed floor while it is sent and of the reply deadline
// that starts once it has been sent. Both are short here: a floor of
// 64 KiB/s over 1 s, a deadline of 1 s and a silence allowed of 0.3 s.
// - Through small buffers: the body is larger than what the sockets of this
//   machine hold between the two sides, which the stand-in reads at once at
//   the end, so that the client's upload goes at the stand-in's pace before
//   it. A body read below the floor meets a floor of 8 MiB/s: it is judged
//   from the start, and a floor that high makes up within a second or two
//   for the megabytes the client's system took in at once.
// - Held: the systems of both sides take in the whole body at once (a large
//   receive buffer), which the client's system then tells sent while the
//   stand-in reads it for longer than the deadline and the silence. What
//   they hold depends on the kernel (a receive buffer asked for is capped
//   at net.core.rmem_max, 212992 on a stock kernel), so these cases take
//   their sizes from the buffers that a connection to the stand-in gets.

#include "fakeportal.h"

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpSocket>
#include <QTest>

#include <sys/socket.h>

Q_DECLARE_METATYPE(FakePortal::BodyReading)

namespace SlowUpload {

constexpr qint64 kFloorBytesPerSecond = 64 * 1024;
constexpr qint64 kHighFloorBytesPerSecond = 8 * 1024 * 1024;
constexpr int kStretchMs = 1000;
constexpr int kDeadlineMs = 1000;
constexpr int kSilenceMs = 300;
// The most a body of these cases takes in memory. A host whose socket
// buffers are tuned so large that a case needs a larger body to outgrow
// them skips that case, with the reason (skipIfTooLarge()).
constexpr qint64 kLargestBody = 32 * 1024 * 1024;

// 192 KiB every 50 ms, about 3.8 MB/s: far above the floor, even though
// the client's system lets its upload go on in steps of a third of its
// send buffer (about 1.4 MB at most).
constexpr qint64 kAbovePieceBytes = 192 * 1024;
constexpr int kAbovePieceMs = 50;
// 4 KiB every 100 ms, 40 KiB/s: below the floor.
constexpr qint64 kBelowPieceBytes = 4 * 1024;
constexpr int kBelowPieceMs = 100;
// How long the body takes above the floor before its last part: twice the
// deadline and the stretch.
constexpr int kAboveMs = 2000;

inline FakePortal::BodyReading reading(bool aboveTheFloor)
{
    FakePortal::BodyReading reading;
    reading.pieceMs = aboveTheFloor ? kAbovePieceMs : kBelowPieceMs;
    reading.pieceBytes = aboveTheFloor ? kAbovePieceBytes : kBelowPieceBytes;
    reading.fastTailBytes = FakePortal::transitBound() + reading.pieceBytes;
    return reading;
}

// The floor a row of reading(aboveTheFloor) is held to.
inline qint64 floorFor(bool aboveTheFloor)
{
    return aboveTheFloor ? kFloorBytesPerSecond : kHighFloorBytesPerSecond;
}

inline FakePortal::BodyReading heldReading(qint64 pieceBytes = 32 * 1024)
{
    FakePortal::BodyReading reading;
    reading.pieceMs = 100;
    reading.pieceBytes = pieceBytes;
    reading.smallBuffers = false;
    return reading;
}

// The buffers of a connection to the stand-in reading a body without small
// buffers, as the system reports them once it is made: the stand-in's
// receive buffer (SO_RCVBUF: twice what was granted of the request, half
// of it or more for data), the client's send buffer (SO_SNDBUF, which the
// system grows as the connection goes on) and the most it grows to (the
// last figure of tcp_wmem).
struct Buffers
{
    qint64 receive = 0;
    qint64 send = 0;
    qint64 sendMost = 0;

    bool measured() const { return receive > 0 && send > 0; }

    // What the systems take in at once at the least: half of each buffer
    // (the rest may go to the system's own accounting).
    qint64 heldAtLeast() const { return receive / 2 + send / 2; }
    // What they and the two programs hold at the most: the whole of both
    // buffers, the stand-in's read buffer and room to spare.
    qint64 heldAtMost() const { return receive + sendMost + 1024 * 1024; }
};

inline qint64 socketBuffer(qintptr descriptor, int option)
{
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(int(descriptor), SOL_SOCKET, option, &size, &length) != 0)
        return 0;
    return size;
}

// Measured on a connection made for it to a stand-in set up as the cases'.
inline Buffers measureBuffers()
{
    Buffers buffers;
    FakePortal portal;
    portal.setBodyReading(heldReading());
    QTcpSocket client;
    if (!portal.start())
        return buffers;
    client.connectToHost(QHostAddress::LocalHost, portal.serverPort());
    if (!client.waitForConnected(5000) || !portal.waitForNewConnection(5000))
        return buffers;
    const QList<QTcpSocket *> accepted = portal.findChildren<QTcpSocket *>();
    if (accepted.size() != 1)
        return buffers;
    buffers.receive = socketBuffer(accepted.first()->socketDescriptor(), SO_RCVBUF);
    buffers.send = socketBuffer(client.socketDescriptor(), SO_SNDBUF);
    buffers.sendMost = buffers.send;
    QFile limits(QStringLiteral("/proc/sys/net/ipv4/tcp_wmem"));
    if (limits.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> figures = limits.readAll().simplified().split(' ');
        if (figures.size() == 3)
            buffers.sendMost = qMax(buffers.sendMost, figures.at(2).toLongLong());
    }
    return buffers;
}

inline const Buffers &buffers()
{
    static const Buffers measured = measureBuffers();
    return measured;
}

// A body the systems hold whole, read at a steady pace: the size wanted, or
// what they hold at the least where that is less, with the pace and the
// floor made smaller alike, so that each time of the case stays the same.
struct HeldBody
{
    qint64 size = 0;
    FakePortal::BodyReading reading;
    qint64 floor = 0;
};

inline HeldBody heldBody(qint64 size, qint64 pieceBytes, qint64 floor)
{
    const qint64 held = qMax<qint64>(buffers().heldAtLeast(), 1024);
    HeldBody body;
    body.size = qMin(size, held);
    body.reading = heldReading(qMax<qint64>(1, pieceBytes * body.size / size));
    body.floor = qMax<qint64>(1, floor * body.size / size);
    return body;
}

// 600 KiB held by the systems and read at 320 KiB/s: about 1.9 s, five
// times the floor of 64 KiB/s (whose pace gives such a body 9.4 s).
inline HeldBody heldAboveTheFloor()
{
    return heldBody(600 * 1024, 32 * 1024, kFloorBytesPerSecond);
}

// Starts the stand-in over HTTPS with the test authority, which clients
// then trust (AGENT_CA_FILE), or over plain HTTP.
inline bool startPortal(FakePortal &portal, bool tls)
{
    if (!tls)
        return portal.start();
    QFile certificate(QStringLiteral(AGENT_SOURCE_DIR "/tests/support/testportal.crt"));
    QFile key(QStringLiteral(AGENT_SOURCE_DIR "/tests/support/testportal.key"));
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return false;
    qputenv("AGENT_CA_FILE", AGENT_SOURCE_DIR "/tests/support/testportal.crt");
    return portal.startTls(QSslCertificate(certificate.readAll()), QSslKey(key.readAll(), QSsl::Rsa));
}

inline qint64 bodySize()
{
    return FakePortal::transitBound() + kAbovePieceBytes + qint64(kAboveMs / kAbovePieceMs) * kAbovePieceBytes;
}

inline QByteArray body()
{
    return FakePortal::generatedBody(bodySize());
}

// The rows of a client's test of slow posts: the stand-in's reading, the
// body's size, the floor, TLS, and whether the post goes through. Through
// small buffers above and below the floor; held by the systems, above the
// floor for longer than the deadline and the silence, over HTTP and HTTPS.
inline void addClientRows()
{
    QTest::addColumn<FakePortal::BodyReading>("reading");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("floor");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("posted");
    for (const bool above : {true, false}) {
        QTest::newRow(above ? "above the floor, past the deadline" : "below the floor")
            << reading(above) << bodySize() << floorFor(above) << false << above;
    }
    QVERIFY2(buffers().measured(), "no buffers measured on a connection to the stand-in");
    const HeldBody held = heldAboveTheFloor();
    for (const bool tls : {false, true}) {
        QTest::addRow("held by the system, above the floor, past the deadline and the time-out, %s",
                      tls ? "HTTPS" : "HTTP")
            << held.reading << held.size << held.floor << tls << true;
    }
}

// The reason a case of this size is skipped here, or none.
inline QString tooLarge(qint64 size)
{
    if (size <= kLargestBody)
        return QString();
    return QStringLiteral("the socket buffers of this host (tcp_wmem, rmem_max) would need a body of %1 MiB, "
                          "more than the %2 MiB a test body may take")
        .arg(size / (1024 * 1024))
        .arg(kLargestBody / (1024 * 1024));
}
#define SLOWUPLOAD_SKIP_IF_TOO_LARGE(size)                                                                     \
    do {                                                                                                       \
        const QString reason = SlowUpload::tooLarge(size);                                                     \
        if (!reason.isEmpty())                                                                                 \
            QSKIP(qPrintable(reason));                                                                         \
    } while (false)

// The stretch a floor line names, in seconds ("... over 1.25 s").
inline double measuredSeconds(const QString &line)
{
    const int over = line.lastIndexOf(QLatin1String(" over "));
    return over < 0 ? 0.0 : line.mid(over + 6).section(QLatin1Char(' '), 0, 0).toDouble();
}

} // namespace SlowUpload
