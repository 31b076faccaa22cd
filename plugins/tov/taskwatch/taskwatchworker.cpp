/*
 * Reports ON while a named process is in the state the rule asks for, and OFF otherwise, sending
 * one event per change. Each tick asks ProcessStatus, which looks the name up in the process-wide
 * SharedProcessSnapshot. The Interval that init registers decides how long a snapshot is reused.
 */
#include "taskwatchworker.h"

#include "logger.h"
#include "processsnapshot.h"

namespace TOV {

TaskWatchWorker::ProcessStatus::Result
TaskWatchWorker::ProcessStatus::lookup(const QString &processName) const
{
    QString error;
    switch (SharedProcessSnapshot::instance().lookup(processName, &error)) {
    case SharedProcessSnapshot::Running:
        return Running;
    case SharedProcessSnapshot::NotRunning:
        return NotRunning;
    case SharedProcessSnapshot::Unreadable:
        break;
    }
    // error holds the reason that SharedProcessSnapshot filled in.
    LOG_ERROR() << "Process list could not be read:" << error;
    return Unreadable;
}

TaskWatchWorker::TaskWatchWorker() : MonitorWorker(kDefaultInterval) {}

TovStatus TaskWatchWorker::init()
{
    m_processStatus.reset(new ProcessStatus);
    if (!m_monitor || !m_monitor->has_msgmonitorrule()) {
        LOG_ERROR() << "Monitor rule could not found.";
        return TOV_NO_MONITOR_RULE;
    }
    const TovProtoMessage::MsgMonitorRule &rule = m_monitor->msgmonitorrule();
    if (!rule.has_msgtaskwatchrule()) {
        LOG_ERROR() << "Process monitor rule could not found.";
        return TOV_NO_KIND_RULE;
    }
    m_rule = &rule.msgtaskwatchrule();
    if (!rule.has_runningtype())
        LOG_ERROR() << "Monitor rule does not have a running type variable.";
    takeInterval(rule);
    takeRunningType(rule);
    // Monitors of this process share one process list per shortest
    // interval.
    m_sharedInterval.reset();
    m_sharedInterval.reset(new SharedProcessSnapshot::Interval(m_interval));
    m_ready = true;
    return TOV_SUCCESS;
}

void TaskWatchWorker::slotTimeOut()
{
    if (!m_ready) {
        LOG_ERROR() << "Monitor is not initialized correctly.";
        return;
    }
    const QString name = QString::fromStdString(m_rule->processname());
    const ProcessStatus::Result found = m_processStatus->lookup(name);
    // A list that cannot be read says nothing about the process: no change.
    if (found == ProcessStatus::Unreadable)
        return;

    const bool running = found == ProcessStatus::Running;
    const auto observed = running ? TovProtoMessage::MsgTaskWatchRule::PROCESS_UP
                                  : TovProtoMessage::MsgTaskWatchRule::PROCESS_DOWN;
    const QString state = running ? QStringLiteral("running") : QStringLiteral("not running");
    const QString opposite = running ? QStringLiteral("not running") : QStringLiteral("running");

    TovProtoMessage::TovStatus newStatus;
    QString waitedFor;
    // A rule without a process status always yields OFF. For example, a rule waiting for
    // PROCESS_UP while the process is not running gives OFF with the text "Condition: x is running
    // - Status is not running".
    if (m_rule->has_processstatus() && m_rule->processstatus() == observed) {
        newStatus = TovProtoMessage::STATUS_ON;
        waitedFor = state;
    } else {
        newStatus = TovProtoMessage::STATUS_OFF;
        waitedFor = opposite;
    }
    // Only a change of status is reported.
    if (newStatus == m_status)
        return;
    const QString text = QStringLiteral("Condition: ") + name + QStringLiteral(" is ") + waitedFor
        + QStringLiteral(" - Status is ") + state;
    TovProtoMessage::MsgMonitorData data;
    data.mutable_msgtaskwatchdata()->set_monitordata(text.toStdString());
    emitStatusEvent(newStatus, data);
}

} // namespace TOV
