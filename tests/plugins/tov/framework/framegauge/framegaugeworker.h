#pragma once

#include "monitorworker.h"

namespace TOV {

// A test monitor that only counts its ticks: each tick reports "tick N" as
// monitor data and flips its status with an event carrying the same text.
class FrameGaugeWorker : public MonitorWorker
{
    Q_OBJECT
public:
    static constexpr quint32 kDefaultInterval = 200;

    FrameGaugeWorker();
    TovStatus init() override;
    int ticks() const { return m_ticks; }

public slots:
    void slotTimeOut() override;

private:
    int m_ticks = 0;
};

} // namespace TOV
