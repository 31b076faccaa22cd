/*
 * Keeps the bookkeeping for a transfer speed floor. start() resets a monotonic clock and seeds a
 * (0, 0) sample. isBelow() adds each check and trims the samples to a sliding stretch. isBehind()
 * compares the total moved against the floor's pace since start, less one stretch. Both record the
 * span they judged for measuredMs() and measuredSeconds().
 */
#include "transferspeedfloor.h"

#include <QString>

namespace Platform {

namespace {

// Checks within one stretch.
constexpr int kChecksPerStretch = 4;

} // namespace

TransferSpeedFloor::TransferSpeedFloor(qint64 bytesPerSecond, int stretchMs)
    : m_bytesPerSecond(bytesPerSecond), m_stretchMs(stretchMs)
{
}

int TransferSpeedFloor::checkIntervalMs() const
{
    // qMax keeps the interval at least 1 ms when the stretch is under four ms (for example, 3 / 4
    // = 0).
    return qMax(1, m_stretchMs / kChecksPerStretch);
}

void TransferSpeedFloor::start()
{
    m_samples.clear();
    m_measuredMs = 0;
    m_clock.start();
    // The (0, 0) sample lets the first stretch be measured from start() itself.
    m_samples.emplace_back(0, 0);
}

bool TransferSpeedFloor::isBelow(qint64 moved)
{
    if (!m_clock.isValid())
        return false;
    const qint64 now = m_clock.elapsed();
    m_samples.emplace_back(now, moved);
    // the oldest sample kept is the newest one at least a stretch old
    while (m_samples.size() > 1 && now - m_samples[1].first >= m_stretchMs)
        m_samples.pop_front();
    m_measuredMs = now - m_samples.front().first;
    const qint64 bytes = moved - m_samples.front().second;
    // This is cross-multiplied to stay in integers. For example, a floor of 1000 B/s over 4000 ms
    // needs 4000 bytes, and 3999 * 1000 < 1000 * 4000 counts as below.
    return m_measuredMs >= m_stretchMs && bytes * 1000 < m_bytesPerSecond * m_measuredMs;
}

bool TransferSpeedFloor::isBehind(qint64 moved)
{
    if (!m_clock.isValid())
        return false;
    m_measuredMs = m_clock.elapsed();
    return m_measuredMs > m_stretchMs && moved * 1000 < m_bytesPerSecond * (m_measuredMs - m_stretchMs);
}

qint64 TransferSpeedFloor::dueMs(qint64 bytes) const
{
    // A zero or negative floor is treated as 1 byte per second, so there is no division by zero.
    return bytes * 1000 / qMax<qint64>(m_bytesPerSecond, 1);
}

qint64 TransferSpeedFloor::elapsedMs() const
{
    return m_clock.isValid() ? m_clock.elapsed() : 0;
}

QString TransferSpeedFloor::measuredSeconds() const
{
    return QString::number(m_measuredMs / 1000.0);
}

} // namespace Platform
