/*
 * Monitors processor load. init opens the load reader and reads the rule. Each tick takes one
 * sample. In real-time mode it only sends the usage text. Otherwise it compares the rounded usage
 * with the threshold and adds up matching time, reporting ON once the matches last for the rule's
 * duration and OFF as soon as one fails. Status events are emitted only when the status changes.
 */
#include "loadgaugeworker.h"

#include "logger.h"

#include <cmath>

namespace TOV {

namespace {

// The performance-counter status codes that the reader's failures stand
// for: no data could be collected, or no value could be formed from it.
constexpr qint32 kNoData = qint32(0x800007D5);
constexpr qint32 kInvalidData = qint32(0xC0000BC6);

void logFailure(const Platform::ProcStat &stat)
{
    // NotAdvanced is logged with the formatting code, and every other failure with the collection
    // code; the reader's own error follows at debug level.
    if (stat.lastFailure() == Platform::ProcStat::NotAdvanced)
        LOG_ERROR() << "PdhGetFormattedCounterValue failed. Error is " << kInvalidData;
    else
        LOG_ERROR() << "PdhCollectQueryData failed. Error is " << kNoData;
    LOG_DEBUG() << "Cpu load counter:" << stat.lastError();
}

} // namespace

bool LoadGaugeWorker::ProcessorLoad::open()
{
    if (!m_stat.open()) {
        logFailure(m_stat);
        return false;
    }
    return true;
}

double LoadGaugeWorker::ProcessorLoad::sample()
{
    const double load = m_stat.sample();
    // A negative load is the reader's failure value.
    if (load < 0.0)
        logFailure(m_stat);
    return load;
}

LoadGaugeWorker::LoadGaugeWorker() : MonitorWorker(kDefaultInterval) {}

TovStatus LoadGaugeWorker::init()
{
    // The reader is opened before the rule is checked, so a missing reader is reported even when
    // the rule is also missing.
    m_processorLoad.reset(new ProcessorLoad);
    if (!m_processorLoad->open()) {
        LOG_ERROR() << "Cpu load instance could not be initialized.";
        return TOV_MEASURE_INIT_FAILED;
    }
    if (!m_monitor || !m_monitor->has_msgmonitorrule()) {
        LOG_ERROR() << "Monitor rule could not found.";
        return TOV_NO_MONITOR_RULE;
    }
    const TovProtoMessage::MsgMonitorRule &rule = m_monitor->msgmonitorrule();
    if (!rule.has_msgloadgaugerule()) {
        LOG_ERROR() << "Cpu monitor rule could not found.";
        return TOV_NO_KIND_RULE;
    }
    m_rule = &rule.msgloadgaugerule();
    LOG_TRACE() << "Cpu rule information: " << m_rule->threshold() << " - " << m_rule->duration();

    takeInterval(rule);
    if (rule.has_runningtype()) {
        // Without a running type, m_realTime keeps its earlier value.
        m_realTime = rule.runningtype() == TovProtoMessage::RUN_REALTIME;
    } else {
        LOG_ERROR() << "Monitor rule does not have a running type variable, default type will be used.";
    }
    m_accumulatedTrueTime = 0;
    // m_ready is set only when every step has passed, so slotTimeOut does nothing after a failed
    // init.
    m_ready = true;
    return TOV_SUCCESS;
}

QString LoadGaugeWorker::operatorWords(int relationalOperator)
{
    switch (relationalOperator) {
    case TovProtoMessage::OP_EQUALS_TO: return QStringLiteral("EQUALS TO");
    case TovProtoMessage::OP_GREATER_THAN: return QStringLiteral("GREATER THAN");
    case TovProtoMessage::OP_LESS_THAN: return QStringLiteral("LESS THAN");
    case TovProtoMessage::OP_GREATER_THAN_OR_EQUAL_TO: return QStringLiteral("GREATER THAN OR EQUAL TO");
    case TovProtoMessage::OP_LESS_THAN_OR_EQUAL_TO: return QStringLiteral("LESS THAN OR EQUAL TO");
    default: return QString();
    }
}

bool LoadGaugeWorker::compare(quint32 usage, quint32 threshold, int relationalOperator)
{
    switch (relationalOperator) {
    case TovProtoMessage::OP_EQUALS_TO: return usage == threshold;
    case TovProtoMessage::OP_GREATER_THAN: return usage > threshold;
    case TovProtoMessage::OP_LESS_THAN: return usage < threshold;
    case TovProtoMessage::OP_GREATER_THAN_OR_EQUAL_TO: return usage >= threshold;
    case TovProtoMessage::OP_LESS_THAN_OR_EQUAL_TO: return usage <= threshold;
    // An unknown operator never matches, so the monitor stays OFF.
    default: return false;
    }
}

void LoadGaugeWorker::slotTimeOut()
{
    if (!m_ready) {
        LOG_ERROR() << "Monitor is not initialized correctly.";
        return;
    }
    const double load = m_processorLoad->sample();
    if (load < 0.0) {
        LOG_ERROR() << "Cpu load value failed.";
        return;
    }
    if (m_realTime) {
        // For example, a load of 37.25 is sent as "LoadGauge - Usage: 37.25", with up to six
        // significant digits.
        emit signalMonitorData(QStringLiteral("LoadGauge - Usage: %1").arg(load, 0, 'g', 6));
        return;
    }
    if (!m_rule->has_threshold() || !m_rule->has_duration()) {
        LOG_ERROR() << "Cpu monitor rule setting is missing.";
        return;
    }

    // Halves round away from zero.
    const qint32 usage = qint32(std::lround(load));
    const quint32 threshold = m_rule->threshold();
    const int relation = m_rule->relationalcondition();
    const QString text = QStringLiteral("Threshold is ") + operatorWords(relation)
        + QStringLiteral(" %1 % - Usage is %2 %").arg(threshold).arg(usage);

    TovProtoMessage::TovStatus newStatus = m_status;
    if (compare(quint32(usage), threshold, relation)) {
        // The configured interval counts, not the time that really passed.
        m_accumulatedTrueTime += m_interval;
        // Duration is multiplied by 1000 in 64 bits to compare with the summed interval. With
        // interval 1000 and duration 5, the fifth matching tick in a row reaches 5000 and switches
        // OFF to ON.
        if (m_accumulatedTrueTime >= quint64(m_rule->duration()) * 1000u
            && m_status == TovProtoMessage::STATUS_OFF)
            newStatus = TovProtoMessage::STATUS_ON;
    } else {
        // One non-matching tick resets the sum, so the next ON needs a full new run of matches.
        newStatus = TovProtoMessage::STATUS_OFF;
        m_accumulatedTrueTime = 0;
    }
    // Repeated ON or OFF results send nothing; only changes are emitted.
    if (newStatus == m_status)
        return;

    m_data.set_monitordata(text.toStdString());
    TovProtoMessage::MsgMonitorData data;
    *data.mutable_msgloadgaugedata() = m_data;
    emitStatusEvent(newStatus, data);
}

} // namespace TOV
