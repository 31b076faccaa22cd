/*
 * Turns a scheduled patch operation into an install run, and turns each engine status report back
 * into a reply message. setPatchServiceMessage keeps a copy of the operation, and init moves the
 * engine onto the worker's thread. run picks the operating-system install entries, hands their
 * identifiers to the engine and starts it with a signal, and each report comes back through
 * slotUInstallStatusUpdated.
 */
#include "fixdeployworker.h"

#include "agentcorelog.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fenneventtime.h"

#include <QThread>

namespace FENN {

using namespace FENNProtoMessage;

FixDeployWorker::FixDeployWorker() = default;

FixDeployWorker::~FixDeployWorker() = default;

int FixDeployWorker::init()
{
    ACLOG_INFO() << "called ";
    ACLOG_INFO() << "Thread number" << thread();
    // The engine is a member, so it starts on the thread that built the worker; moving it puts its
    // slot calls on the worker's current thread.
    fixDeploy.moveToThread(thread());
    return 0;
}

void FixDeployWorker::setPatchServiceMessage(google::protobuf::Message *message)
{
    ACLOG_INFO() << "called ";
    // Any other message type is ignored and leaves a stored operation in place; the copy keeps the
    // data after the caller's message is gone.
    auto *operation = dynamic_cast<MsgScheduledPatchOperation *>(message);
    if (!operation)
        return;
    scheduledPatchOperation.reset(new MsgScheduledPatchOperation(*operation));
}

void FixDeployWorker::run()
{
    ACLOG_INFO() << " called ";
    QStringList ids;
    if (scheduledPatchOperation) {
        // Only entries that install an operating-system patch are taken. With no stored operation
        // the list stays empty and nothing starts.
        for (const MsgPatchOperationData &data : scheduledPatchOperation->patchoperationdatalist()) {
            if (data.patchtype() == OS_PATCH && data.patchoperationtype() == MsgPatchOperationData::PATCH_INSTALL)
                ids.append(QString::fromStdString(data.updateid()));
        }
    }
    if (ids.isEmpty()) {
        ACLOG_INFO() << "UpdateIDlist is  empty, worker will not do anthing!\n";
        return;
    }
    ACLOG_INFO() << "UpdateIDlist is not empty, with size: " << ids.size();
    fixDeploy.setUpdateIdList(ids);
    // Both connections are made before the emit, so the start signal and the engine's reports
    // reach their slots.
    connect(this, SIGNAL(signalStartUInstall(PatchOperationAccessType)), &fixDeploy,
            SLOT(startUInstaller(PatchOperationAccessType)));
    connect(&fixDeploy, SIGNAL(signalUInstallStatusUpdated(UpdateIDResult,bool)), this,
            SLOT(slotUInstallStatusUpdated(UpdateIDResult,bool)));
    emit signalStartUInstall(PATCH_OPERATION_ACCESS_DEFAULT);
    ACLOG_INFO() << "UInstaller is started and start signal is emitted!\n";
}

void FixDeployWorker::slotUInstallStatusUpdated(UpdateIDResult result, bool completed)
{
    ACLOG_INFO() << "called.";
    MsgScheduledPatchOperationReply reply;
    reply.set_updateid(result.updateId.toStdString());
    fillEventTime(reply.mutable_patchoperationeventtime());
    struct Outcome
    {
        int code;
        MsgScheduledPatchOperationReply::PatchOperationStatus status;
        const char *text;
    };
    // Each engine status code maps to one reply status and text; every code except in-progress and
    // succeeded, including succeeded-with-errors, maps to a failed outcome.
    static const Outcome outcomes[] = {
        {FIXDEPLOY_IN_PROGRESS, MsgScheduledPatchOperationReply::PATCHOPERATION_INPROGRESS,
         "Patch Operation is in progress."},
        {FIXDEPLOY_SUCCEEDED, MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS,
         "Patch Operation completed succesfully."},
        {FIXDEPLOY_NOT_FOUND, MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL,
         "Update cannot found in Windows Update Server."},
        {FIXDEPLOY_FAILED, MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL,
         "Patch operation is failed due to unknown reason."},
        {FIXDEPLOY_DOWNLOAD_FAILED, MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL,
         "Patch operation is failed due to download error."},
        {FIXDEPLOY_SEARCH_FAILED, MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL,
         "Patch operation is failed due to search error."},
        {FIXDEPLOY_SUCCEEDED_WITH_ERRORS, MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL,
         "Patch operation is complete,but one or more errors occured during the operation.The results are "
         "incomplete."},
    };
    // A status missing from the table, such as 0, leaves the reply's status and result fields
    // unset.
    for (const Outcome &outcome : outcomes) {
        if (outcome.code == result.status) {
            reply.set_patchoperationstatus(outcome.status);
            reply.set_patchoperationresult(outcome.text);
            break;
        }
    }
    MsgFENNReply envelope;
    *envelope.mutable_patchoperationreply() = reply;
    ACLOG_INFO() << "Procedure Reply message was generated";
    // The reply is wrapped in an envelope and emitted as a new heap object with the engine's
    // completed flag; this worker keeps no pointer to it.
    emit signalPluginWorkerReplyReady(new MsgFENNReply(envelope), completed);
}

} // namespace FENN
