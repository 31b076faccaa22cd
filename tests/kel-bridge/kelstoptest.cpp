// The package bridge kel as a program of its own, ended by SIGTERM, SIGINT
// or the service closing the connection at every moment relative to a
// package task's frame: the task is stored, or reported failed to the
// portal as one that came after the stop (the manager's log names it in an
// ERROR line), never lost in silence (tests/support/bridgestopcase.h).

#include "bridgestopcase.h"
#include "kel.pb.h"
#include "kel_msgtypes.pb.h"
#include "kelipcmessages.h"

namespace {

std::string procedureTask(const QString &id)
{
    KELProtoMessage::MsgKEL task;
    task.set_tasktype(KELProtoMessage::MsgKEL::TASK_DEPLOY);
    task.set_launcherid(5);
    KELProtoMessage::MsgSoftwareProcedure *procedure = task.add_softwareprocedure();
    procedure->set_procedureid(id.toStdString());
    procedure->set_alerthandlerid("alert-1");
    procedure->set_procedureexecutionoption(KELProtoMessage::ALL);
    // stored, it waits in the file for a day far ahead
    procedure->set_launchtype(KELProtoMessage::SCHEDULED);
    KELProtoMessage::MsgSchedule *schedule = procedure->mutable_schedule();
    schedule->set_repeat(KELProtoMessage::MsgSchedule::NEVER);
    schedule->set_start(4102444800u); // 2100-01-01
    schedule->set_time("10:00");
    return KelIpc::command(task.SerializeAsString(), KelIpc::KelCommand_Type_KEL_MESSAGE).SerializeAsString();
}

QStringList failuresOf(const QList<FakePortal::Request> &requests, const QString &id)
{
    QStringList failures;
    for (const FakePortal::Request &request : requests) {
        KELProtoMessage::MsgKELReply reply;
        if (!reply.ParseFromArray(request.body.constData(), request.body.size())
            || reply.softwareprocedurereply().procedureid() != id.toStdString())
            continue;
        const KELProtoMessage::MsgSoftwareProcedureReply &report = reply.softwareprocedurereply();
        QString said = QString::fromStdString(report.procedureresult());
        if (report.procedurestatus() == KELProtoMessage::MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL) {
            for (const QString &reason :
                 {QStringLiteral("database is locked"), QStringLiteral("it came after the manager stopped")}) {
                if (said.endsWith(reason))
                    said = reason.endsWith(QLatin1String("stopped")) ? QStringLiteral("came after") : reason;
            }
        }
        failures << said;
    }
    return failures;
}

const BridgeStop::Kind kKel{QStringLiteral("kel"),
                            111,
                            QStringLiteral("kellogs/KelHost.log"),
                            "/kels/log",
                            QStringLiteral("kel::moperation"),
                            QStringLiteral("procedureId"),
                            1,
                            "Received new message from portal.",
                            procedureTask,
                            failuresOf};

} // namespace

class KelStopTest : public QObject
{
    Q_OBJECT
private slots:
    void everyTaskThatReachedTheBridgeIsStoredOrReported_data() { BridgeStop::addRows(); }
    void everyTaskThatReachedTheBridgeIsStoredOrReported()
    {
        QFETCH(QString, end);
        QFETCH(QString, moment);
        QFETCH(QString, expected);
        BridgeStop::Case(kKel, end, moment).run(expected);
    }
};

QTEST_GUILESS_MAIN(KelStopTest)
#include "kelstoptest.moc"
