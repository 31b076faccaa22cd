#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>

#include <deque>
#include <utility>

namespace Platform {

// Whether a transfer keeps above a speed floor: it falls below when, over
// the last stretch, less than the floor moved on average (isBelow()). Its
// owner starts it with the transfer, and a few times a stretch
// (checkIntervalMs()) tells it how many bytes have moved so far. The
// stretch measured is the time since the newest of those checks at least a
// stretch old, so it slides with the transfer (a transfer that starts fast
// and then trickles is judged on its trickle), and it is as long as the
// stretch or up to one check interval longer (longer still when the checks
// come late). A transfer whose count the system's buffers hold back is
// judged against the floor's pace from its start instead (isBehind()).
class TransferSpeedFloor
{
public:
    TransferSpeedFloor(qint64 bytesPerSecond, int stretchMs);

    qint64 bytesPerSecond() const { return m_bytesPerSecond; }
    int stretchMs() const { return m_stretchMs; }
    // How often the owner checks: four times a stretch.
    int checkIntervalMs() const;

    // Starts measuring, with nothing moved.
    void start();
    // moved: the bytes moved since start(). True when a stretch has been
    // measured and less than the floor moved over it on average.
    bool isBelow(qint64 moved);
    // moved: the bytes moved since start(). True when they are behind the
    // floor's pace by more than a stretch: fewer than the floor over the
    // time since start() less one stretch. Judged from the start, not over
    // a sliding stretch, for a transfer whose count may stand still while
    // it goes on: a body the system has taken in is counted as moved while
    // the peer may still be reading it, so the count moves in steps as
    // large as what the system holds. A peer that takes at least the floor
    // over every stretch is never behind, whatever the system holds; one
    // that takes nothing is behind a stretch and moved/floor after start().
    bool isBehind(qint64 moved);
    // The time from start() by which bytes have moved at the floor's pace.
    qint64 dueMs(qint64 bytes) const;
    qint64 elapsedMs() const;
    // The stretch the last isBelow() measured, or the time since start()
    // that the last isBehind() judged, in milliseconds.
    qint64 measuredMs() const { return m_measuredMs; }
    // The measured stretch in seconds, for a log line ("0.8", "150.012").
    QString measuredSeconds() const;

private:
    qint64 m_bytesPerSecond;
    int m_stretchMs;
    QElapsedTimer m_clock;
    // (time, bytes moved) at each check within the last stretch
    std::deque<std::pair<qint64, qint64>> m_samples;
    qint64 m_measuredMs = 0;
};

} // namespace Platform
