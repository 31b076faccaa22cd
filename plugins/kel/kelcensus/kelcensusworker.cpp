/*
 * Copies each discovery reply, empties its NOT_FOUND configurations, and builds an inventory scan
 * over the copy. run() emits signalInstalledSoftwares to the scan; its result returns through
 * slotInstalledSoftwaresReady and leaves as a new heap MsgKELReply through
 * signalPluginWorkerReplyReady. setServiceMessage must come first, since until then the signal
 * reaches no scan. The scan holds a pointer into m_discoveryReply, so that copy must outlive its
 * use.
 */
#include "kelcensusworker.h"

#include "agentcorelog.h"

namespace KEL {

KelCensusWorker::KelCensusWorker()
{
    // Registered by name so the scan's signal carrying SoftwareDatas can travel over a queued
    // connection between threads.
    qRegisterMetaType<SoftwareDatas>("SoftwareDatas");
}

KelCensusWorker::~KelCensusWorker()
{
    // The scan lives on the caller's thread; it goes with the worker.
    if (m_scan)
        m_scan->deleteLater();
}

int KelCensusWorker::init()
{
    ACLOG_INFO() << "Initializing...";
    return 0;
}

void KelCensusWorker::setServiceMessage(google::protobuf::Message *message)
{
    ACLOG_INFO() << "called ";
    // Only a discovery reply is taken; any other message is logged and leaves the current copy and
    // scan as they are.
    const auto *discoveryReply = dynamic_cast<const KELProtoMessage::MsgDiscoveryReply *>(message);
    if (!discoveryReply) {
        ACLOG_INFO() << "Failed to cast discoveryReplyMsg.";
        return;
    }
    // A second request replaces the first: its scan must not answer too.
    if (m_scan) {
        // Cut in both directions so the old scan neither starts on run() nor delivers a second
        // reply, then deleted later and the pointer emptied at once.
        m_scan->disconnect();
        disconnect(m_scan);
        m_scan->deleteLater();
        m_scan.clear();
    }
    // The caller keeps its message; the scan reads the configurations from this copy.
    m_discoveryReply = QSharedPointer<KELProtoMessage::MsgDiscoveryReply>::create(*discoveryReply);

    for (KELProtoMessage::MsgSoftwareConfiguration &configuration :
         *m_discoveryReply->mutable_softwareconfiguration()) {
        switch (configuration.status()) {
        case KELProtoMessage::MsgSoftwareConfiguration::NOT_FOUND:
            ACLOG_ERROR() << QStringLiteral("Software configuration NOT FOUND, reason: %1")
                                 .arg(QString::fromStdString(configuration.statusreason()));
            // The entry stays in the list but emptied: with no regexes, compileRules gives it no
            // patterns, so it never identifies software.
            configuration.Clear();
            break;
        case KELProtoMessage::MsgSoftwareConfiguration::INFO:
            ACLOG_INFO() << QStringLiteral("Software configuration INFO for softwareName: %1-%2, reason: %3")
                                .arg(QString::fromStdString(configuration.softwareid()),
                                     QString::fromStdString(configuration.softwarename()),
                                     QString::fromStdString(configuration.statusreason()));
            break;
        default:
            break;
        }
    }

    // No parent: the scan lives on the thread calling setServiceMessage and is deleted here or in
    // the destructor.
    m_scan = new KelInventoryScan(&m_discoveryReply->softwareconfiguration());
    connect(this, SIGNAL(signalInstalledSoftwares()), m_scan, SLOT(slotInstalledSoftwares()));
    connect(m_scan, SIGNAL(signalInstalledSoftwaresReady(SoftwareDatas,bool)), this,
            SLOT(slotInstalledSoftwaresReady(SoftwareDatas,bool)));
}

void KelCensusWorker::setInstalledSoftwareList(QList<KELProtoMessage::MsgSoftwareMetaData> list)
{
    Q_UNUSED(list);
}

void KelCensusWorker::run()
{
    ACLOG_INFO() << "Ready to run plugin.";
    // With no discovery reply set yet, nothing is connected to this signal and no reply ever
    // comes.
    emit signalInstalledSoftwares();
}

namespace {

// The UTF-8 text of a string, as QString::toStdString gives it; ASCII text
// (most of an inventory) without the QByteArray in between.
std::string utf8(const QString &text)
{
    const int size = text.size();
    // Preset to one byte per UTF-16 unit, filled only while every unit is ASCII.
    std::string out(size_t(size), '\0');
    const QChar *in = text.constData();
    for (int i = 0; i < size; ++i) {
        const ushort c = in[i].unicode();
        // The first non-ASCII unit drops the bytes so far and converts the whole string: "Café"
        // stops at é (0xE9) and goes through toStdString.
        if (c >= 0x80)
            return text.toStdString();
        out[size_t(i)] = char(c);
    }
    return out;
}

} // namespace

KELProtoMessage::MsgKELReply *KelCensusWorker::buildReply(const SoftwareDatas &entries, bool failed)
{
    // Written in place in the reply (a copy of a large inventory costs as
    // much as building it).
    auto *reply = new KELProtoMessage::MsgKELReply;
    KELProtoMessage::MsgInventoryScanReply &scanReply = *reply->mutable_inventoryscanreply();
    scanReply.set_scanstatus(failed ? KELProtoMessage::MsgInventoryScanReply::SCAN_FINISHED_FAIL
                                    : KELProtoMessage::MsgInventoryScanReply::SCAN_FINISHED_SUCCESS);
    scanReply.set_scanresult(failed ? "Inventory Scan is completed with failure."
                                    : "Inventory Scan is completed succesfully.");
    fillEventTime(scanReply.mutable_eventtime());
    // One metadata entry per software, so room for all is taken up front.
    scanReply.mutable_softwaremetadata()->Reserve(entries.size());
    for (const SoftwareData &entry : entries) {
        KELProtoMessage::MsgSoftwareMetaData *data = scanReply.add_softwaremetadata();
        data->set_displayname(utf8(entry.displayName));
        data->set_publisher(utf8(entry.publisher));
        data->set_installationpath(utf8(entry.installationPath));
        data->set_installdate(utf8(entry.installDate));
        data->set_displayversion(utf8(entry.displayVersion));
        data->set_uninstallstring(utf8(entry.uninstallString));
        data->set_quietuninstallstring(utf8(entry.quietUninstallString));
        data->set_estimatedsize(utf8(entry.estimatedSize));
        // An arch number that is not an ArchType value is sent as ARCH_UNKNOWN.
        data->set_softwarearch(KELProtoMessage::ArchType_IsValid(entry.arch)
                                   ? KELProtoMessage::ArchType(entry.arch)
                                   : KELProtoMessage::ARCH_UNKNOWN);
        data->set_softwareid(utf8(entry.softwareId));
        data->set_availableupdate(entry.availableUpdate);
    }
    return reply;
}

void KelCensusWorker::slotInstalledSoftwaresReady(SoftwareDatas entries, bool failed)
{
    // The failed flag fills both trailing arguments; the reply is not kept here.
    emit signalPluginWorkerReplyReady(buildReply(entries, failed), failed, failed);
}

} // namespace KEL
