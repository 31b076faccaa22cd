#pragma once

// The worker of the inventory collector: keeps a copy of the server's
// discovery reply, has the scan run on the caller's thread and turns its
// result into one inventory reply.

#include "kelinventoryscan.h"
#include "kelmessages.h"
#include "kelserviceworker.h"

#include <QPointer>
#include <QSharedPointer>

namespace KEL {

class KelCensusWorker : public KelServiceWorker
{
    Q_OBJECT
public:
    KelCensusWorker();
    ~KelCensusWorker() override;

    int init() override;
    void setServiceMessage(google::protobuf::Message *message) override;
    void setInstalledSoftwareList(QList<KELProtoMessage::MsgSoftwareMetaData> list) override;
    void run() override;
    void finalize() override {}
    bool isRunnable() override { return true; }

    // The reply for a scan result (a new heap message).
    static KELProtoMessage::MsgKELReply *buildReply(const SoftwareDatas &entries, bool failed);

signals:
    void signalInstalledSoftwares();

protected slots:
    void slotInstalledSoftwaresReady(SoftwareDatas entries, bool failed);
    void slotRun() override { run(); }
    void slotFinalize() override { finalize(); }

private:
    QSharedPointer<KELProtoMessage::MsgDiscoveryReply> m_discoveryReply;
    QPointer<KelInventoryScan> m_scan;
};

} // namespace KEL
