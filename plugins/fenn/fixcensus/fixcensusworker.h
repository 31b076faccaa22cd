#pragma once

#include "fennospatchscancnt.h"
#include "patchserviceworker.h"

#include <QSharedPointer>

namespace FENNProtoMessage {
class MsgScheduledInventoryScan;
class MsgFENNReply;
} // namespace FENNProtoMessage

namespace FENN {

// The worker of the patch inventory collector: runs the missing-patch or
// the installed-patch search and answers with the patch records found.
class FixCensusWorker : public PatchServiceWorker
{
    Q_OBJECT
public:
    FixCensusWorker();
    ~FixCensusWorker() override;

    int init() override;
    void run() override;
    void finalize() override {}
    bool isRunnable() override { return runnable; }
    void setPatchServiceMessage(google::protobuf::Message *message) override;

    // The reply for a search's outcome (new heap message).
    static FENNProtoMessage::MsgFENNReply *constructReplyMessage(const OSPatchDataList &osPatchDataList,
                                                                 int scanType);
    // The reported category of a record's category code.
    static int reportedCategory(int code);

signals:
    void signalStartCntSearchInstalledOSPatches();
    void signalStartCntSearchMissingOSPatches();

public slots:
    void slotSearchOSPatchesCompleted(OSPatchDataList osPatchDataList, int scanType);

protected slots:
    void slotRun() override { run(); }
    void slotFinalize() override { finalize(); }

private:
    bool runnable = true;
    QSharedPointer<FENNProtoMessage::MsgScheduledInventoryScan> scheduledInventoryScan;
    FennOSPatchScanCnt cnt;
};

} // namespace FENN
