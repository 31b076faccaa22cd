#pragma once

// Posts whose bodies the portal stand-in reads slowly, for the tests of a
// body held to the speed floor while it is sent and of the reply deadline
// that starts once it has been sent. Both are short here: a floor of
// 64 KiB/s over 1 s and a deadline of 1 s. The body is larger than what the
// sockets of this machine hold between the two sides, which the stand-in
// reads at once at the end, so that the client's upload goes at the
// stand-in's pace before it.

#include "fakeportal.h"

#include <QByteArray>
#include <QString>

namespace SlowUpload {

constexpr qint64 kFloorBytesPerSecond = 64 * 1024;
constexpr int kStretchMs = 1000;
constexpr int kDeadlineMs = 1000;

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

inline qint64 bodySize()
{
    return FakePortal::transitBound() + kAbovePieceBytes + qint64(kAboveMs / kAbovePieceMs) * kAbovePieceBytes;
}

inline QByteArray body()
{
    return FakePortal::generatedBody(bodySize());
}

// The stretch a floor line names, in seconds ("... over 1.25 s").
inline double measuredSeconds(const QString &line)
{
    const int over = line.lastIndexOf(QLatin1String(" over "));
    return over < 0 ? 0.0 : line.mid(over + 6).section(QLatin1Char(' '), 0, 0).toDouble();
}

} // namespace SlowUpload
