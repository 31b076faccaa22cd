// The patch bridge fenn as a program of its own, ended by SIGTERM, SIGINT or
// the service closing the connection at every moment relative to a patch
// task's frame: the task is stored, or reported failed to the portal as one
// that came after the stop (the manager's log names it in an ERROR line),
// never lost in silence (tests/support/bridgestopcase.h).

#include "bridgestopcase.h"
#include "fenn.pb.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennipcmessages.h"

namespace {

std::string patchTask(const QString &id)
{
    FENNProtoMessage::MsgFENN task;
    task.set_taskid(id.toStdString());
    task.set_tasktype(FENNProtoMessage::MsgFENN::TASK_DEPLOY);
    task.set_launcherid(21);
    FENNProtoMessage::MsgScheduledPatchOperation *operation = task.mutable_patchoperation();
    // stored, it waits in the file for a day far ahead
    operation->set_launchtype(FENNProtoMessage::SCHEDULED);
    FENNProtoMessage::MsgSchedule *schedule = operation->mutable_patchoperationschedule();
    schedule->set_repeat(FENNProtoMessage::MsgSchedule::NEVER);
    schedule->set_start(4102444800u); // 2100-01-01
    schedule->set_time("10:00");
    FENNProtoMessage::MsgPatchOperationData *update = operation->add_patchoperationdatalist();
    update->set_updateid("u1");
    update->set_patchtype(FENNProtoMessage::OS_PATCH);
    update->set_patchoperationtype(FENNProtoMessage::MsgPatchOperationData::PATCH_INSTALL);
    return FennIpc::command(task.SerializeAsString()).SerializeAsString();
}

QStringList failuresOf(const QList<FakePortal::Request> &requests, const QString &id)
{
    QStringList failures;
    for (const FakePortal::Request &request : requests) {
        FENNProtoMessage::MsgFENNReply reply;
        if (!reply.ParseFromArray(request.body.constData(), request.body.size())
            || reply.taskid() != id.toStdString())
            continue;
        const auto &operation = reply.patchoperationreply();
        QString said = QString::fromStdString(operation.patchoperationresult());
        if (operation.patchoperationstatus()
            == FENNProtoMessage::MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL) {
            for (const QString &reason : {QStringLiteral("database is locked"), QStringLiteral("came after")}) {
                if (said.contains(reason))
                    said = reason;
            }
        }
        failures << said;
    }
    return failures;
}

const BridgeStop::Kind kFenn{QStringLiteral("fenn"),
                             110,
                             QStringLiteral("fennlogs/FennHost.log"),
                             "/patches/log",
                             QStringLiteral("PATCH_MANAGEMENT"),
                             QStringLiteral("TASK_ID"),
                             2, // the operation's row and its update's
                             "Received new message.",
                             patchTask,
                             failuresOf};

} // namespace

class FennStopTest : public QObject
{
    Q_OBJECT
private slots:
    void everyTaskThatReachedTheBridgeIsStoredOrReported_data() { BridgeStop::addRows(); }
    void everyTaskThatReachedTheBridgeIsStoredOrReported()
    {
        QFETCH(QString, end);
        QFETCH(QString, moment);
        QFETCH(QString, expected);
        BridgeStop::Case(kFenn, end, moment).run(expected);
    }
};

QTEST_GUILESS_MAIN(FennStopTest)
#include "fennstoptest.moc"
