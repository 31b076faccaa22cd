#pragma once

#include "monitorworker.h"
#include "procstat.h"

#include <QSharedPointer>

namespace TOV {

// Watches the total processor load: ON once the load has met the rule's
// condition for the rule's duration, OFF at the first reading that does not.
// In real-time mode it only reports each reading as monitor data.
class LoadGaugeWorker : public MonitorWorker
{
    Q_OBJECT
public:
    static constexpr quint32 kDefaultInterval = 1000;

    // The machine's processor load between two samples, in percent.
    class ProcessorLoad
    {
    public:
        // Takes the first sample; false when the counters cannot be read.
        bool open();
        // The load since the previous sample, or -1.0 when there is none.
        double sample();

    private:
        Platform::ProcStat m_stat;
    };

    LoadGaugeWorker();

    TovStatus init() override;

    // The accumulated time in milliseconds over which the condition held.
    quint64 accumulatedTrueTime() const { return m_accumulatedTrueTime; }

    // "EQUALS TO", "GREATER THAN", ... for a relational operator; empty for
    // any other value.
    static QString operatorWords(int relationalOperator);
    // Whether usage relates to threshold as the operator says; false for an
    // unknown operator.
    static bool compare(quint32 usage, quint32 threshold, int relationalOperator);

public slots:
    void slotTimeOut() override;

private:
    QSharedPointer<ProcessorLoad> m_processorLoad;
    const TovProtoMessage::MsgLoadGaugeRule *m_rule = nullptr;
    // 64 bits: long durations (over 49 days) neither wrap nor overflow.
    quint64 m_accumulatedTrueTime = 0;
    TovProtoMessage::MsgLoadGaugeData m_data;
};

} // namespace TOV
