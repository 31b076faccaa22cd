#include "kelcensusworker.h"

#include "agentcorelog.h"

namespace KEL {

KelCensusWorker::KelCensusWorker()
{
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
    const auto *discoveryReply = dynamic_cast<const KELProtoMessage::MsgDiscoveryReply *>(message);
    if (!discoveryReply) {
        ACLOG_INFO() << "Failed to cast discoveryReplyMsg.";
        return;
    }
    // A second request replaces the first: its scan must not answer too.
    if (m_scan) {
        m_scan->disconnect();
        disconnect(m_scan);
        m_scan->deleteLater();
        m_scan.clear();
    }
    m_discoveryReply = QSharedPointer<KELProtoMessage::MsgDiscoveryReply>::create(*discoveryReply);

    for (KELProtoMessage::MsgSoftwareConfiguration &configuration :
         *m_discoveryReply->mutable_softwareconfiguration()) {
        switch (configuration.status()) {
        case KELProtoMessage::MsgSoftwareConfiguration::NOT_FOUND:
            ACLOG_ERROR() << QStringLiteral("Software configuration NOT FOUND, reason: %1")
                                 .arg(QString::fromStdString(configuration.statusreason()));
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
    emit signalInstalledSoftwares();
}

KELProtoMessage::MsgKELReply *KelCensusWorker::buildReply(const SoftwareDatas &entries, bool failed)
{
    KELProtoMessage::MsgInventoryScanReply scanReply;
    scanReply.set_scanstatus(failed ? KELProtoMessage::MsgInventoryScanReply::SCAN_FINISHED_FAIL
                                    : KELProtoMessage::MsgInventoryScanReply::SCAN_FINISHED_SUCCESS);
    scanReply.set_scanresult(failed ? "Inventory Scan is completed with failure."
                                    : "Inventory Scan is completed succesfully.");
    fillEventTime(scanReply.mutable_eventtime());
    for (const SoftwareData &entry : entries) {
        KELProtoMessage::MsgSoftwareMetaData *data = scanReply.add_softwaremetadata();
        data->set_displayname(entry.displayName.toStdString());
        data->set_publisher(entry.publisher.toStdString());
        data->set_installationpath(entry.installationPath.toStdString());
        data->set_installdate(entry.installDate.toStdString());
        data->set_displayversion(entry.displayVersion.toStdString());
        data->set_uninstallstring(entry.uninstallString.toStdString());
        data->set_quietuninstallstring(entry.quietUninstallString.toStdString());
        data->set_estimatedsize(entry.estimatedSize.toStdString());
        data->set_softwarearch(KELProtoMessage::ArchType_IsValid(entry.arch)
                                   ? KELProtoMessage::ArchType(entry.arch)
                                   : KELProtoMessage::ARCH_UNKNOWN);
        data->set_softwareid(entry.softwareId.toStdString());
        data->set_availableupdate(entry.availableUpdate);
    }
    auto *reply = new KELProtoMessage::MsgKELReply;
    *reply->mutable_inventoryscanreply() = scanReply;
    return reply;
}

void KelCensusWorker::slotInstalledSoftwaresReady(SoftwareDatas entries, bool failed)
{
    emit signalPluginWorkerReplyReady(buildReply(entries, failed), failed, failed);
}

} // namespace KEL
