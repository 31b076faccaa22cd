/*
 * Runs inventory scans: one five minutes after construction, one each day shortly after local
 * midnight, one scheduled by the portal, and one the operation handler asks for to learn the
 * installed software. A scan posts status 101, asks the discovery server for scan configurations
 * (102), and on a usable reply starts the inventory plug-in (103). The plug-in's reply is posted
 * to the sync endpoint together with a 105 or 106 log report. m_running lets only one scan run at
 * a time. m_postResult says whether the portal gets the result, and m_inventoryRequested says
 * whether the operation handler is waiting for the software list.
 */
#include "kelscanhandler.h"
#include "pluginfactory.h"

#include "agentcorelog.h"
#include "kelserviceplugininterface.h"
#include "osinfo.h"

#include <QRandomGenerator>
#include <QUuid>

namespace KEL {

using KELProtoMessage::MsgInventoryScanReply;

namespace {

// Delay before the first scan after construction, in milliseconds (five minutes).
constexpr qint64 kInitialScanDelay = 300000;
// The execution id the handler holds between scans; endScan() puts it in place of the id of the
// scan that ended.
const char kFinishedExecutionId[] = "9999";

// Ties a numeric status code to the proto status and the result text that sendLogMessage() writes
// into a report.
struct ScanStatusText
{
    int code;
    MsgInventoryScanReply::ScanStatus status;
    const char *text;
};

// Codes 101 to 106, in the order a scan goes through them; a code not listed here leaves the
// report's status and result unset.
const ScanStatusText kScanStatuses[] = {
    {101, MsgInventoryScanReply::SCAN_STARTED, "Inventory Scan is started."},
    {102, MsgInventoryScanReply::SCAN_CONF_RESOLVE_STARTED,
     "Inventory Scan Configurations requested from Discovery Server."},
    {103, MsgInventoryScanReply::SCAN_CONF_RESOLVE_SUCCESS,
     "Receiving Inventory Scan Configurations is completed succesfully."},
    {104, MsgInventoryScanReply::SCAN_CONF_RESOLVE_FAIL, "Receiving Inventory Scan Configurations is failed."},
    {105, MsgInventoryScanReply::SCAN_FINISHED_SUCCESS, "Inventory Scan is completed succesfully."},
    {106, MsgInventoryScanReply::SCAN_FINISHED_FAIL, "Inventory Scan is failed."},
};

QByteArray bytesOf(const google::protobuf::Message &message)
{
    return QByteArray::fromStdString(message.SerializeAsString());
}

} // namespace

// If a connection fails, an error is logged and construction goes on. The daily scan is armed
// first, then the initial scan after kInitialScanDelay.
KelScanHandler::KelScanHandler(PluginFactory *factory, const QString &token, const QString &subDomain,
                               const EndpointSet &endpoints, int windowsVersion, const QString &osVersion)
    : IKelHandler(token, subDomain, endpoints, windowsVersion, osVersion)
{
    m_factory = factory;
    bool ok = true;
    ok &= bool(connect(this, SIGNAL(signalStartDayScheduler(qint64)), &m_dailyScheduler, SLOT(slotStartTime(qint64))));
    ok &= bool(connect(&m_dailyScheduler, SIGNAL(signalTimeout()), this, SLOT(slotDailyScanSchedulerTimeout())));
    ok &= bool(connect(this, SIGNAL(signalStartInstantScanScheduler(qint64)), &m_initialScheduler,
                       SLOT(slotStartTime(qint64))));
    ok &= bool(connect(&m_initialScheduler, SIGNAL(signalTimeout()), this, SLOT(slotInstantScanSchedulerTimeout())));
    if (!ok)
        ACLOG_ERROR() << "Scan handler connections could not be made.";
    setupDailyScan();
    ACLOG_INFO() << "Initial Scan will start at the moment. Remainin Time(msecs): " << kInitialScanDelay;
    emit signalStartInstantScanScheduler(kInitialScanDelay);
}

KelScanHandler::~KelScanHandler() = default;

// Time to the next local midnight, plus 60000 ms, plus random modulo 540001, so the start falls
// between 00:01 and 00:10. Example: at 23:00:00 with random 1000000, the remainder is 459999,
// giving 3600000 + 459999 + 60000 = 4119999 ms, which is 00:08:39.999.
qint64 KelScanHandler::dailyScanDelay(const QDateTime &now, quint32 random)
{
    const QDateTime next(now.date().addDays(1), QTime(0, 0), Qt::LocalTime);
    return now.msecsTo(next) + qint64(random % 540001u) + 60000;
}

void KelScanHandler::setupDailyScan()
{
    const QDateTime now = QDateTime::currentDateTime();
    const qint64 delay = dailyScanDelay(now, QRandomGenerator::global()->generate());
    // Rebuilt only for the log line, which therefore shows midnight rather than the randomized
    // start.
    const QDateTime next(now.date().addDays(1), QTime(0, 0), Qt::LocalTime);
    ACLOG_INFO() << "Daily Scan will start at: " << next.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                 << "- Remainin Time(msecs): " << delay;
    emit signalStartDayScheduler(delay);
}

void KelScanHandler::slotDailyScanSchedulerTimeout()
{
    ACLOG_INFO() << "Starting daily inventory scan.";
    startScan();
    // Re-armed after every daily timeout, even when startScan() returned at once because a scan
    // was already running.
    setupDailyScan();
}

void KelScanHandler::slotInstantScanSchedulerTimeout()
{
    ACLOG_INFO() << "Starting initial Inventory Scan.";
    startScan();
}

// The launcher id is taken before the launch type is checked, so it changes even when the type is
// rejected; stampReply() puts it in later reports.
void KelScanHandler::setupScan(const KELProtoMessage::MsgKEL *message)
{
    if (!message)
        return;
    m_launcherIdText = QString::number(message->launcherid());
    qint64 delay = 0;
    switch (message->inventoryscan().launchtype()) {
    case KELProtoMessage::SCHEDULED: {
        const qint64 at = calculateTimeStamp(message->inventoryscan().schedule());
        delay = at - QDateTime::currentMSecsSinceEpoch();
        // A schedule that yields 0, or a time already past, starts the scan 3000 ms from now; for
        // example, a time 10 s ago gives a negative delay, so the delay becomes 3000.
        if (at == 0 || delay <= 0) {
            if (at == 0)
                ACLOG_WARN() << "Inventory Scan schedule gives no time; the scan starts shortly.";
            delay = 3000;
        }
        break;
    }
    case KELProtoMessage::RUNOVER:
        delay = 5000;
        break;
    default:
        ACLOG_ERROR() << "Inventory Scan LaunchType is not defined.";
        return;
    }
    emit signalStartScheduler(delay);
}

void KelScanHandler::slotSchedulerTimeout()
{
    ACLOG_INFO() << "Starting Inventory Scan requested from portal.";
    startScan();
}

void KelScanHandler::slotGetSoftwareInventory()
{
    // Set before startScanning(), so that a scan already running also hands its list to the
    // operation handler.
    m_inventoryRequested = true;
    startScanning(false);
}

void KelScanHandler::startScan()
{
    startScanning(true);
}

void KelScanHandler::startScanning(bool forPortal)
{
    // Returns without touching m_postResult: a portal request that comes during a scan run only
    // for the operation handler gets nothing posted.
    if (m_running) {
        // a running scan answers the operation handler as well
        ACLOG_INFO() << "Inventory Scan is already running.";
        return;
    }
    m_postResult = forPortal;
    m_running = true;
    // A fresh id for each scan; stampReply() writes it into every report of the scan.
    m_executionId = QUuid::createUuid().toString();
    ACLOG_INFO() << "Inventory Scan is started with executionId:" << m_executionId;
    sendLogMessage(101);
    getConfigurations();
}

// Every report is stamped with launch type RUNOVER, whatever started the scan. An empty launcher
// id text gives 0 through toUInt().
void KelScanHandler::stampReply(KELProtoMessage::MsgKELReply *reply) const
{
    reply->set_mdmtoken(m_token.toStdString());
    reply->set_subdomain(m_subDomain.toStdString());
    reply->set_executionid(m_executionId.toStdString());
    reply->set_launcherid(m_launcherIdText.toUInt());
    reply->set_launchtype(KELProtoMessage::RUNOVER);
    fillWinInfo(reply->mutable_wininfo());
}

void KelScanHandler::getConfigurations()
{
    KELProtoMessage::MsgDiscoveryRequest request;
    request.set_mdmtoken(m_token.toStdString());
    request.set_subdomain(m_subDomain.toStdString());
    request.set_requestid(QUuid::createUuid().toString().toStdString());
    request.set_osarch(KELProtoMessage::ArchType(Platform::OsInfo::arch()));
    request.set_requesttype(KELProtoMessage::SCAN_CONF_DISCOVERY);
    fillWinInfo(request.mutable_wininfo());
    const QByteArray body = bytesOf(request);
    // The answer comes back in slotGetConfigurations(), or slotGetConfigurationsTimeout() is
    // called instead.
    m_discoveryClient.postHttpRequest(body, m_endpoints.discoveryUrl, m_endpoints.discoveryHeaderName,
                                      m_endpoints.discoveryHeaderValue);
    ACLOG_INFO() << "Inventory Scan Configurations requested from Discovery Server.";
    sendLogMessage(102);
    emit signalEmulatorDiscovery(body);
}

void KelScanHandler::sendLogMessage(int status)
{
    KELProtoMessage::MsgKELReply reply;
    stampReply(&reply);
    MsgInventoryScanReply *scan = reply.mutable_inventoryscanreply();
    for (const ScanStatusText &entry : kScanStatuses) {
        if (entry.code == status) {
            scan->set_scanstatus(entry.status);
            scan->set_scanresult(entry.text);
        }
    }
    fillEventTime(scan->mutable_eventtime());
    const QByteArray body = bytesOf(reply);
    postReport(m_logClient, body, m_endpoints.logUrl, m_endpoints.logHeaderName, m_endpoints.logHeaderValue);
    emit signalEmulatorLog(body);
}

void KelScanHandler::slotGetConfigurations(QByteArray message)
{
    ACLOG_INFO() << "Discovery Server reply messages arrived.";
    auto reply = std::make_unique<KELProtoMessage::MsgDiscoveryReply>();
    const bool parsed = reply->ParseFromArray(message.constData(), message.size());
    // A reply is used only if it parses, passes checkDiscoveryReply(), is of scan-discovery type
    // and holds at least one configuration.
    const bool usable = parsed && checkDiscoveryReply(reply.get())
        && reply->replytype() == KELProtoMessage::SCAN_CONF_DISCOVERY;
    if (usable && reply->softwareconfiguration_size() > 0) {
        ACLOG_INFO() << "Receiving Inventory Scan Configurations is completed succesfully.";
        sendLogMessage(103);
        // A missing factory, or a plug-in that is not a KelServicePluginInterface, fails the scan;
        // a plug-in of the wrong kind is given back to the factory.
        AgentCore::PluginInterface *created = m_factory ? m_factory->createPlugin(AgentCore::PACKAGE_INVENTORY) : nullptr;
        auto *plugin = dynamic_cast<KelServicePluginInterface *>(created);
        if (!plugin) {
            ACLOG_ERROR() << "No inventory plug-in available; the scan cannot run.";
            if (created && m_factory)
                m_factory->releasePlugin(created);
            failScan(true);
        } else {
            // The plug-in receives a raw pointer to the reply, so the handler keeps owning it
            // until sendSyncMessage() resets it.
            m_discoveryReply = std::move(reply);
            m_plugin = plugin;
            plugin->connectWorker();
            plugin->init();
            if (!connect(plugin, SIGNAL(signalPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)), this,
                         SLOT(slotPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool))))
                ACLOG_ERROR() << "Inventory plug-in reply could not be connected.";
            plugin->setServiceMessage(m_discoveryReply.get());
            plugin->start();
        }
    } else {
        // Only the configuration count picks the log text, so a reply with configurations that was
        // refused for its type is logged as a parse error.
        if (reply->softwareconfiguration_size() > 0)
            ACLOG_INFO() << "Receiving Inventory Scan Configurations is failed due to parse error.";
        else
            ACLOG_INFO() << "Receiving Software Configurations is failed due to empty software configurations.";
        sendLogMessage(104);
        failScan(true);
    }
    emit signalEmulatorDiscoveryReply(message);
}

void KelScanHandler::failScan(bool postFailure)
{
    // The operation handler gets an empty list first, so it does not keep waiting. With
    // postFailure set, sendSyncMessage() posts 106 and ends the scan; otherwise the scan just
    // ends.
    if (m_inventoryRequested)
        answerInventoryRequest({});
    if (postFailure)
        sendSyncMessage(new KELProtoMessage::MsgKELReply, true);
    else
        endScan();
}

void KelScanHandler::answerInventoryRequest(const QList<KELProtoMessage::MsgSoftwareMetaData> &list)
{
    m_inventoryRequested = false;
    emit signalGetSoftwareInventoryCompleted(list);
}

void KelScanHandler::endScan()
{
    m_running = false;
    m_postResult = false;
    m_executionId = QLatin1String(kFinishedExecutionId);
}

void KelScanHandler::slotGetConfigurationsTimeout()
{
    ACLOG_INFO() << "Receiving Inventory Scan Configurations is timeout.";
    // A scan run only for the operation handler posts nothing at the timeout; failScan(false) only
    // answers and ends it.
    if (m_postResult)
        sendLogMessage(104);
    // a scan only for the operation handler posts nothing more
    failScan(m_postResult);
    emit signalEmulatorDiscoveryTimeout();
}

void KelScanHandler::slotPluginReplyReady(KELProtoMessage::MsgKELReply *message, bool anyFailed, bool allCompleted)
{
    Q_UNUSED(allCompleted);
    ACLOG_INFO() << "Inventory scan result is ready.";
    KelServicePluginInterface *plugin = m_plugin;
    // Cleared before the deferred release, so the next scan creates a plug-in of its own.
    m_plugin = nullptr;
    releasePluginLater(plugin);
    // The handler takes ownership of the reply; a null reply is replaced by an empty one, so the
    // code below can always read it.
    std::unique_ptr<KELProtoMessage::MsgKELReply> owned(message);
    if (!owned)
        owned = std::make_unique<KELProtoMessage::MsgKELReply>();
    if (m_inventoryRequested) {
        QList<KELProtoMessage::MsgSoftwareMetaData> supported;
        for (const auto &entry : owned->inventoryscanreply().softwaremetadata()) {
            // Entries without a software id are left out of the list given to the operation
            // handler.
            if (!entry.softwareid().empty())
                supported << entry;
        }
        answerInventoryRequest(supported);
        // A scan run only for the operation handler ends here, with no sync or log report.
        if (!m_postResult) {
            endScan();
            return;
        }
    }
    sendSyncMessage(owned.release(), anyFailed);
}

void KelScanHandler::sendSyncMessage(KELProtoMessage::MsgKELReply *reply, bool failed)
{
    std::unique_ptr<KELProtoMessage::MsgKELReply> owned(reply);
    KELProtoMessage::MsgKELReply copy;
    if (owned)
        copy = *owned;
    stampReply(&copy);
    int code = 105;
    if (failed) {
        copy.mutable_inventoryscanreply()->set_scanstatus(MsgInventoryScanReply::SCAN_FINISHED_FAIL);
        ACLOG_INFO() << "Inventory Scan is failed  with executionId:" << m_executionId;
        code = 106;
    } else {
        ACLOG_INFO() << "Inventory Scan is completed succesfully with executionId:" << m_executionId;
    }
    sendLogMessage(code);
    const QByteArray body = bytesOf(copy);
    postReport(m_syncClient, body, m_endpoints.syncUrl, m_endpoints.syncHeaderName, m_endpoints.syncHeaderValue);
    // endScan() comes after both posts, so the log report and the sync report carry the same
    // execution id.
    endScan();
    m_discoveryReply.reset();
    emit signalEmulatorSync(body);
}

void KelScanHandler::slotSendLogMessage(QByteArray message)
{
    emit signalEmulatorLogReply(message);
}

void KelScanHandler::slotSendLogMessageTimeout()
{
    // A timeout is only logged and passed on to the emulator signal; the report is not sent again.
    ACLOG_ERROR() << "Sending log message to server is timeout.";
    emit signalEmulatorLogTimeout();
}

void KelScanHandler::slotSendSyncMessage(QByteArray message)
{
    emit signalEmulatorSyncReply(message);
}

void KelScanHandler::slotSendSyncMessageTimeout()
{
    ACLOG_ERROR() << "Sending software inventory to server is timeout.";
    emit signalEmulatorSyncTimeout();
}

} // namespace KEL
