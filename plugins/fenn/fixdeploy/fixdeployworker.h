#pragma once

#include "fixdeploy.h"
#include "patchserviceworker.h"

#include <QSharedPointer>

namespace FENNProtoMessage {
class MsgScheduledPatchOperation;
}

namespace FENN {

// The worker of the patch installer: keeps the patch operation, selects the
// operating-system updates to install and turns each report of its engine
// into a reply.
class FixDeployWorker : public PatchServiceWorker
{
    Q_OBJECT
public:
    FixDeployWorker();
    ~FixDeployWorker() override;

    int init() override;
    void run() override;
    void finalize() override {}
    bool isRunnable() override { return runnable; }
    void setPatchServiceMessage(google::protobuf::Message *message) override;

    FixDeploy *engine() { return &fixDeploy; }

signals:
    void signalStartUInstall(PatchOperationAccessType accesstype);

protected slots:
    void slotRun() override { run(); }
    void slotFinalize() override { finalize(); }

public slots:
    void slotUInstallStatusUpdated(UpdateIDResult result, bool completed);

private:
    bool runnable = true;
    QSharedPointer<FENNProtoMessage::MsgScheduledPatchOperation> scheduledPatchOperation;
    FixDeploy fixDeploy;
};

} // namespace FENN
