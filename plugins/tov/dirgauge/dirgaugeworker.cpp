/*
 * Measures the folder named by the rule on each tick and turns its byte total into kilobytes with
 * two decimals. It compares that value with the rule's threshold and emits an ON or OFF event only
 * when the result differs from the last recorded status.
 */
#include "dirgaugeworker.h"

#include "folderwalk.h"
#include "logger.h"

#include <QFile>
#include <QFileInfo>

namespace TOV {

quint64 DirGaugeWorker::FolderSize::bytes(const QString &path) const
{
    // The path is converted to the file system's 8-bit encoding before the walk.
    return FolderWalk().bytes(QFile::encodeName(path).constData());
}

DirGaugeWorker::DirGaugeWorker() : MonitorWorker(kDefaultInterval) {}

TovStatus DirGaugeWorker::init()
{
    // Made before the checks, so the walker exists even when init() fails; m_ready is set only
    // when every check passes.
    m_folderSize.reset(new FolderSize);
    if (!m_monitor || !m_monitor->has_msgmonitorrule()) {
        LOG_ERROR() << "Monitor rule could not found.";
        return TOV_NO_MONITOR_RULE;
    }
    const TovProtoMessage::MsgMonitorRule &rule = m_monitor->msgmonitorrule();
    if (!rule.has_msgdirgaugerule()) {
        LOG_ERROR() << "Folder size monitor rule could not found.";
        return TOV_NO_KIND_RULE;
    }
    m_rule = &rule.msgdirgaugerule();
    takeInterval(rule);
    if (rule.has_runningtype()) {
        // Any running type other than RUN_REALTIME clears the flag.
        m_realTime = rule.runningtype() == TovProtoMessage::RUN_REALTIME;
    } else {
        LOG_ERROR() << "Monitor rule does not have a running type variable, default type will be used.";
    }
    m_ready = true;
    return TOV_SUCCESS;
}

// For 1000 bytes: 1000/256 = 3 gives 75, and the remainder 232 gives 232*25/256 = 22, so the
// result is 97, that is 0.97 kb (exactly 0.9765...).
qint64 DirGaugeWorker::usageHundredths(quint64 bytes)
{
    // bytes * 100 / 1024 = bytes * 25 / 256, exact and without overflow.
    return qint64(bytes / 256 * 25 + (bytes % 256) * 25 / 256);
}

bool DirGaugeWorker::compare(const TovProtoMessage::MsgDirGaugeRule &rule, QString *text) const
{
    const QString path = QString::fromStdString(rule.folderpath());
    if (!QFileInfo::exists(path)) {
        *text = QStringLiteral("Folder can not be found!");
        return false;
    }
    const double usage = double(usageHundredths(m_folderSize->bytes(path))) / 100.0;
    const double threshold = double(rule.foldersizethreshold());

    QString words;
    bool result = false;
    switch (rule.relationaloperator()) {
    case TovProtoMessage::OP_EQUALS_TO:
        words = QStringLiteral("equals to");
        result = usage == threshold;
        break;
    case TovProtoMessage::OP_GREATER_THAN:
        words = QStringLiteral("greater than");
        result = usage > threshold;
        break;
    case TovProtoMessage::OP_LESS_THAN:
        words = QStringLiteral("less than");
        result = usage < threshold;
        break;
    case TovProtoMessage::OP_GREATER_THAN_OR_EQUAL_TO:
        words = QStringLiteral("greater than or equal to");
        result = usage >= threshold;
        break;
    case TovProtoMessage::OP_LESS_THAN_OR_EQUAL_TO:
        words = QStringLiteral("less than or equal to");
        result = usage <= threshold;
        break;
    default:
        // An unknown operator returns before text is written, so the caller's string stays as it
        // was.
        return false;
    }
    *text = QStringLiteral("Threshold is %1 %2 kb - Usage is %3 kb")
                .arg(words)
                .arg(threshold, 0, 'f', 2)
                .arg(usage, 0, 'f', 2);
    return result;
}

void DirGaugeWorker::slotTimeOut()
{
    if (!m_ready) {
        LOG_ERROR() << "Monitor is not initialized correctly.";
        return;
    }
    QString text;
    const bool met = compare(*m_rule, &text);
    const TovProtoMessage::TovStatus newStatus = met ? TovProtoMessage::STATUS_ON
                                                     : TovProtoMessage::STATUS_OFF;
    // m_status starts as OFF, so an unmet condition or a missing folder at the first tick emits
    // nothing; only changes are reported.
    if (newStatus == m_status)
        return;
    // The text is stored in m_data, so every event carries the latest comparison wording.
    m_data.set_monitordata(text.toStdString());
    TovProtoMessage::MsgMonitorData data;
    *data.mutable_msgdirgaugedata() = m_data;
    emitStatusEvent(newStatus, data);
}

} // namespace TOV
