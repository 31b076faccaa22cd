#pragma once

#include "kelhostexport.h"

#include "ikelhandler.h"
#include "kelmessages.h"

#include <QList>

#include <memory>

namespace KEL {

// Runs the software inventory scans (daily, once after start, requested by
// the portal, and for the operation handler) through the inventory plug-in
// and reports them to the portal.
class KELHOST_EXPORT KelScanHandler : public IKelHandler
{
    Q_OBJECT
public:
    KelScanHandler(PluginFactory *factory, const QString &token, const QString &subDomain,
                   const EndpointSet &endpoints, int windowsVersion, const QString &osVersion);
    ~KelScanHandler() override;

    void setupScan(const KELProtoMessage::MsgKEL *message);

    void getConfigurations() override;
    void sendLogMessage(int status) override;
    void sendSyncMessage(KELProtoMessage::MsgKELReply *reply, bool failed) override;

    // Milliseconds from now to the next daily scan: tomorrow 00:00 local
    // time plus 60 s plus (random mod 540001) ms.
    static qint64 dailyScanDelay(const QDateTime &now, quint32 random);

signals:
    void signalStartDayScheduler(qint64);
    void signalStartInstantScanScheduler(qint64);
    void signalGetSoftwareInventoryCompleted(QList<KELProtoMessage::MsgSoftwareMetaData> supportedSoftwares);
    void signalEmulatorSync(QByteArray message);
    void signalEmulatorLog(QByteArray message);
    void signalEmulatorDiscovery(QByteArray message);
    void signalEmulatorSyncReply(QByteArray message);
    void signalEmulatorLogReply(QByteArray message);
    void signalEmulatorDiscoveryReply(QByteArray message);
    void signalEmulatorSyncTimeout();
    void signalEmulatorLogTimeout();
    void signalEmulatorDiscoveryTimeout();

public slots:
    void startScan();
    void slotPluginReplyReady(KELProtoMessage::MsgKELReply *message, bool anyFailed, bool allCompleted) override;
    void slotGetSoftwareInventory();
    void slotDailyScanSchedulerTimeout();
    void slotInstantScanSchedulerTimeout();
    void slotSchedulerTimeout() override;
    void slotGetConfigurations(QByteArray message) override;
    void slotGetConfigurationsTimeout() override;
    void slotSendLogMessage(QByteArray message) override;
    void slotSendLogMessageTimeout() override;
    void slotSendSyncMessage(QByteArray message) override;
    void slotSendSyncMessageTimeout() override;

private:
    void setupDailyScan();
    void startScanning(bool forPortal);
    void stampReply(KELProtoMessage::MsgKELReply *reply) const;
    // Ends a scan that produced nothing: the failure goes to the portal when
    // the scan was its own, the operation handler gets an empty list.
    void failScan(bool postFailure);
    void answerInventoryRequest(const QList<KELProtoMessage::MsgSoftwareMetaData> &list);
    void endScan();

    Scheduler m_dailyScheduler;
    Scheduler m_initialScheduler;
    bool m_inventoryRequested = false;
    QString m_launcherIdText;
    // the scan was started for the portal (daily, initial, requested), so
    // its result is posted even when the operation handler joins it
    bool m_postResult = false;
    // the discovery reply the inventory plug-in works on
    std::unique_ptr<KELProtoMessage::MsgDiscoveryReply> m_discoveryReply;
};

} // namespace KEL
