#include "patchoperationhandler.h"

#include "agentcorelog.h"
#include "agentcoretypes.h"
#include "databasemanager.h"
#include "fenneventtime.h"
#include "messagebounds.h"
#include "patchop.h"
#include "patchserviceplugininterface.h"
#include "pluginfactory.h"
#include "sqliteguard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace FENN {

using namespace FENNProtoMessage;
using Hash = QHash<QString, QVariant>;

namespace {

const QString kTaskId = QStringLiteral("TASK_ID");
const QString kOperationType = QStringLiteral("OPERATION_TYPE");
const QString kOperationState = QStringLiteral("OPERATION_STATE");
const QString kExecutionId = QStringLiteral("EXECUTION_ID");
const QString kUpdateId = QStringLiteral("UPDATE_ID");
const QString kEntryId = QStringLiteral("entry_ID");

const QString kPatchOperation = QStringLiteral("PATCH_OPERATION");
const QString kPatchUpdate = QStringLiteral("PATCH_UPDATE");
const QString kProcedure = QStringLiteral("PROCEDURE");
const QString kProcedureUpdate = QStringLiteral("PATCH_PROCEDURE_UPDATE");

const QString kInQueue = QStringLiteral("IN_QUEUE");
const QString kScheduled = QStringLiteral("SCHEDULED");
const QString kStarted = QStringLiteral("STARTED");
const QString kFinishedSuccess = QStringLiteral("FINISHED_SUCCESS");
const QString kFinishedFail = QStringLiteral("FINISHED_FAIL");
const QString kResolveStarted = QStringLiteral("PROCEDURE_RESOLVE_STARTED");
const QString kResolveSuccess = QStringLiteral("PROCEDURE_RESOLVE_SUCCESS");
const QString kResolveFail = QStringLiteral("PROCEDURE_RESOLVE_FAIL");
const QString kOpInProgress = QStringLiteral("PROCEDURE_OP_IN_PROGRESS");
const QString kOpSuccess = QStringLiteral("PROCEDURE_OP_SUCCESS");
const QString kOpFail = QStringLiteral("PROCEDURE_OP_FAIL");

QString newUuid()
{
    return QUuid::createUuid().toString();
}

QString nowStamp()
{
    return QString::number(QDateTime::currentMSecsSinceEpoch(), 10);
}

MsgScheduledProcedure procedureOf(const PatchOp &row)
{
    MsgScheduledProcedure procedure;
    const QByteArray data = row.getOperationData();
    procedure.ParseFromArray(data.constData(), data.size());
    return procedure;
}

bool isJobType(const QString &type)
{
    return type == kPatchOperation || type == kProcedure;
}

// A task that clears the stored profile or brings procedures of a new one.
bool isProfileTask(const MsgFENN &task)
{
    return task.tasktype() == MsgFENN::TASK_CLEAR_PROFILE
        || (!task.has_patchoperation() && task.procedures_size() > 0 && task.procedures(0).has_profileid()
            && task.procedures(0).profileid() > 0);
}

} // namespace

PatchOperationHandler::PatchOperationHandler(PluginFactory *factory)
    : m_steps(this, [](const QString &line) { ACLOG_WARN() << line; })
{
    m_pluginFactory = factory;
    connect(this, &PatchOperationHandler::signalStartTime, &m_scheduler, &SimpleScheduler::slotStartTime);
    connect(&m_scheduler, &SimpleScheduler::signalTimeout, this, &PatchOperationHandler::slotSchedulerTimeout);
    m_discoveryTimer.setSingleShot(true);
    m_discoveryTimer.setTimerType(Qt::PreciseTimer);
    m_discoveryTimer.setInterval(30 * 60 * 1000);
    connect(&m_discoveryTimer, &QTimer::timeout, this, &PatchOperationHandler::slotDiscoveryTimeout);
    databaseInit();
    MsgFENN empty;
    organizeSchedule(&empty);
}

PatchOperationHandler::~PatchOperationHandler()
{
    // however the handler ends, what still waits is reported
    stop();
    if (m_activePlugin || !m_pluginRuns.isEmpty()) {
        ACLOG_INFO() << "Trying to destroy patchServicePluginInstance.";
        const auto plugins = m_pluginRuns.keys();
        for (PatchServicePluginInterface *plugin : plugins) {
            plugin->stop();
            m_pluginFactory->releasePlugin(plugin);
        }
        m_pluginRuns.clear();
        m_activePlugin = nullptr;
    }
    if (m_database) {
        delete m_database;
        m_database = nullptr;
    }
    ACLOG_INFO() << "PatchOperationHandler destroyed...";
}

void PatchOperationHandler::databaseInit()
{
    m_database = new DatabaseManager();
    m_database->openDb(QStringLiteral("PATCH_OPERATIONS"));
    // What a stopped process left resolving goes, and what it left armed or
    // running goes back to the queue: all of it or none, before the queue
    // is scheduled. It is run ahead of a task's filing too (takeTaskStep),
    // and once. A procedure whose end was stored stays until its end is
    // reported, once the owner has connected (reportLeftEndsStep).
    m_startUpCleanUp = [this]() -> Outcome {
        if (m_cleanedUp)
            return Platform::StepQueue::Done;
        // The runs whose end the last stop reported (or that it cut before
        // the portal heard of them): nothing of them is reported again.
        const QSet<QString> reportedAtStop = readStopRecord();
        QStringList again;
        QList<PatchOp> jobs;
        QList<LeftOpen> leftOpen;
        QList<PatchOp> forgotten;
        const bool stored = storeTogether([&](PatchOp &gate) {
            const int ok = core::DatabaseStatus::DB_OK;
            // A patch operation's run that the process left before an update's
            // result was stored runs again: under an execution of its own, so
            // that each gets one final report of each update. Its own
            // execution gets its final reports now: at the stop, or here, as
            // failed, where the process ended during the run. One whose every
            // result was stored keeps its execution: the queue ends it
            // (endFinished...), unless the stop reported it.
            again.clear();
            leftOpen.clear();
            forgotten.clear();
            QList<PatchOp> cut;
            if (gate.getOperations(Hash{{kOperationType, kPatchOperation}, {kOperationState, kStarted}}, cut) != ok)
                return false;
            for (const PatchOp &job : qAsConst(cut)) {
                QList<PatchOp> run;
                if (gate.getOperations(Hash{{kExecutionId, job.getExecutionId()}}, run) != ok)
                    return false;
                const bool unfinished = std::any_of(run.cbegin(), run.cend(), [](const PatchOp &row) {
                    return row.getOperationType() == kPatchUpdate && row.getOperationState() != kFinishedSuccess
                        && row.getOperationState() != kFinishedFail;
                });
                const bool reported = reportedAtStop.contains(job.getExecutionId());
                if (!unfinished) {
                    // ended by the stop's report: its end is stored here
                    if (reported
                        && gate.updateOperations(Hash{{kEntryId, job.getColumnValue(kEntryId).toInt()}},
                                                 Hash{{kOperationState, patchOperationEnd(run)}})
                            != ok)
                        return false;
                    continue;
                }
                const QString execution = newUuid();
                if (gate.updateOperations(Hash{{kExecutionId, job.getExecutionId()}}, Hash{{kExecutionId, execution}})
                    != ok)
                    return false;
                if (reported)
                    again << QStringLiteral("taskID %1 (execution %2, now %3)")
                                 .arg(job.getTaskId(), job.getExecutionId(), execution);
                else
                    leftOpen << LeftOpen{job, run, execution};
            }
            // What was resolving or installing goes, and what waited in the
            // queue; a procedure whose end was stored stays, with its
            // updates, until its end is reported (reportLeftEndsStep), unless
            // the stop reported it. One whose run the process left open is
            // reported failed; one that never ran is named.
            QList<PatchOp> procedures;
            QList<PatchOp> details;
            if (gate.getOperations(Hash{{kOperationType, kProcedure}}, procedures) != ok
                || gate.getOperations(Hash{{kOperationType, kProcedureUpdate}}, details) != ok)
                return false;
            QSet<QString> ended;
            for (const PatchOp &row : qAsConst(procedures)) {
                const QString execution = row.getExecutionId();
                if (isEndedProcedure(row) && !reportedAtStop.contains(execution))
                    ended.insert(execution);
                else if (isOpenProcedure(row) && !reportedAtStop.contains(execution))
                    leftOpen << LeftOpen{row, QList<PatchOp>(), QString()};
                else if (!isEndedProcedure(row) && !isOpenProcedure(row))
                    forgotten << row;
            }
            for (const PatchOp &row : procedures + details) {
                if (!ended.contains(row.getExecutionId())
                    && gate.deleteOperations(Hash{{kEntryId, row.getColumnValue(kEntryId).toInt()}}) != ok)
                    return false;
            }
            // the jobs queued, as the process starts: named should they be lost
            if (gate.getOperations(Hash{{kOperationType, kPatchOperation}}, jobs) != ok)
                return false;
            return gate.updateOperations(Hash{{kOperationType, kPatchOperation}, {kOperationState, kStarted}},
                                         Hash{{kOperationState, kInQueue}}) == ok
                && gate.updateOperations(Hash{{kOperationType, kPatchOperation}, {kOperationState, kScheduled}},
                                         Hash{{kOperationState, kInQueue}}) == ok
                && gate.updateOperations(Hash{{kOperationType, kPatchUpdate}, {kOperationState, kStarted}},
                                         Hash{{kOperationState, kInQueue}}) == ok;
        });
        if (!stored)
            return failed(Platform::StepQueue::WriteFailed);
        m_cleanedUp = true;
        removeStopRecord();
        for (const PatchOp &job : qAsConst(jobs)) {
            if (!job.getOperationState().startsWith(QLatin1String("FINISHED_")))
                queued(job);
        }
        for (const QString &run : qAsConst(again))
            ACLOG_WARN() << "A patch operation's run left before its results were stored runs again under an "
                            "execution of its own:"
                         << run;
        for (LeftOpen &open : leftOpen)
            reportLeftOpen(open);
        if (!forgotten.isEmpty()) {
            QStringList named;
            for (const PatchOp &row : qAsConst(forgotten))
                named << QStringLiteral("taskID %1 (execution %2), procedureId %3")
                             .arg(row.getTaskId(), row.getExecutionId(), row.getProcedureId());
            ACLOG_ERROR() << "Procedures queued when the patch manager last ended are not kept across its start (the "
                             "portal sends its procedures again); they will not run:"
                          << named.join(QStringLiteral("; "));
        }
        ACLOG_INFO() << "completed";
        return Platform::StepQueue::Done;
    };
    runStep(QStringLiteral("The start-up clean-up"), m_startUpCleanUp);
    // once the owner has connected to the reports
    QMetaObject::invokeMethod(
        this,
        [this] {
            runStep(QStringLiteral("The ends of procedures' runs that the process left"),
                    [this] { return reportLeftEndsStep(); });
        },
        Qt::QueuedConnection);
}

bool PatchOperationHandler::isEndedProcedure(const PatchOp &row)
{
    const QString state = row.getOperationState();
    return row.getOperationType() == kProcedure && (state == kOpSuccess || state == kOpFail || state == kResolveFail);
}

bool PatchOperationHandler::isOpenProcedure(const PatchOp &row)
{
    const QString state = row.getOperationState();
    return row.getOperationType() == kProcedure
        && (state == kResolveStarted || state == kResolveSuccess || state == kOpInProgress);
}

void PatchOperationHandler::reportLeftOpen(LeftOpen &open)
{
    // The process ended during the run, before its end was stored or
    // reported: the run's execution is reported failed now, once, before
    // the task runs again.
    takeReportTime();
    if (open.job.getOperationType() == kProcedure) {
        ACLOG_ERROR() << "The procedure's run was left open by a process that ended during it; it is reported "
                         "failed, taskID:"
                      << open.job.getTaskId() << "executionID:" << open.job.getExecutionId()
                      << "procedureId:" << open.job.getProcedureId() << "state:" << open.job.getOperationState();
        m_leftOpenReports.append(std::shared_ptr<MsgFENNReply>(procedureFailure(
            open.job, procedureOf(open.job), "Procedure operation failed: the patch manager's process ended during its "
                                             "run.")));
        return;
    }
    // Each update whose result was stored was reported as it was stored;
    // each other one is reported failed.
    QStringList named;
    for (const PatchOp &row : qAsConst(open.run)) {
        if (row.getOperationType() != kPatchUpdate || row.getOperationState() == kFinishedSuccess
            || row.getOperationState() == kFinishedFail)
            continue;
        auto *reply = new MsgFENNReply;
        stampEnvelope(reply, &open.job, "LaunchType is incorrect");
        MsgScheduledPatchOperationReply *update = reply->mutable_patchoperationreply();
        update->set_updateid(row.getUpdateId().toStdString());
        update->set_patchoperationstatus(MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL);
        *update->mutable_patchoperationeventtime() = m_reportTime;
        update->set_patchoperationresult(QStringLiteral("Patch operation is failed: the patch manager's process ended "
                                                        "during the run, before the update's result was stored; the "
                                                        "update runs again under the execution %1.")
                                             .arg(open.again)
                                             .toStdString());
        m_leftOpenReports.append(std::shared_ptr<MsgFENNReply>(reply));
        named << row.getUpdateId();
    }
    ACLOG_ERROR() << "The patch operation's run was left open by a process that ended during it; its updates "
                     "without a stored result are reported failed under its execution, and run again under an "
                     "execution of its own, taskID:"
                  << open.job.getTaskId() << "executionID:" << open.job.getExecutionId() << "now:" << open.again
                  << "updates:" << named.join(QLatin1Char(','));
}

PatchOperationHandler::Outcome PatchOperationHandler::reportLeftEndsStep()
{
    // The runs the start-up found left open by a process that ended during
    // them are reported failed first, once.
    emitLeftOpen();
    // A procedure's end is stored before it is reported, and its rows go
    // once it has been: a process that ended in between left it so. Its end
    // is reported now, once, under its execution; then its rows go.
    const int ok = core::DatabaseStatus::DB_OK;
    PatchOp gate(m_database);
    QList<PatchOp> procedures;
    if (gate.getOperations(Hash{{kOperationType, kProcedure}}, procedures) != ok)
        return failed(Platform::StepQueue::ReadFailed);
    QList<PatchOp> ended;
    for (const PatchOp &row : qAsConst(procedures)) {
        // one this process ended goes in its run's last step
        if (isEndedProcedure(row) && !m_ownEnds.contains(row.getExecutionId()))
            ended << row;
    }
    for (PatchOp &row : ended) {
        const QString execution = row.getExecutionId();
        if (m_leftEndsReported.contains(execution))
            continue;
        QList<PatchOp> details;
        if (gate.getOperations(Hash{{kOperationType, kProcedureUpdate}, {kExecutionId, execution}}, details) != ok)
            return failed(Platform::StepQueue::ReadFailed);
        ACLOG_WARN() << "The end of a procedure's run was stored, and the process ended before its report went on; "
                        "it is reported now, taskID:"
                     << row.getTaskId() << "executionID:" << execution << "state:" << row.getOperationState();
        auto *report = new MsgFENNReply;
        if (row.getOperationState() == kResolveFail || (row.getOperationState() == kOpSuccess && details.isEmpty())) {
            fillReport(report, &row);
        } else {
            QStringList failedUpdates;
            for (const PatchOp &d : qAsConst(details)) {
                if (d.getOperationState() != kFinishedSuccess)
                    failedUpdates << d.getUpdateId();
            }
            fillProcedureEnd(report, row, failedUpdates);
        }
        emitReport(report);
        m_leftEndsReported.insert(execution);
    }
    if (ended.isEmpty())
        return Platform::StepQueue::Done;
    // the start-up forgets procedures: reported, their rows go
    const bool stored = storeTogether([&ended](PatchOp &writer) {
        for (const PatchOp &row : qAsConst(ended)) {
            if (writer.deleteOperations(Hash{{kOperationType, kProcedureUpdate}, {kExecutionId, row.getExecutionId()}})
                    != core::DatabaseStatus::DB_OK
                || writer.deleteOperations(Hash{{kEntryId, row.getColumnValue(kEntryId).toInt()}})
                    != core::DatabaseStatus::DB_OK)
                return false;
        }
        return true;
    });
    if (!stored)
        return failed(Platform::StepQueue::WriteFailed);
    // their rows are gone: what the step kept of them goes too
    for (const PatchOp &row : qAsConst(ended))
        m_leftEndsReported.remove(row.getExecutionId());
    return Platform::StepQueue::Done;
}

// --- intake ---------------------------------------------------------------

void PatchOperationHandler::runStep(const QString &what, const Step &step, const QString &key)
{
    m_steps.run(what, followingJobRows(step), key); // nothing runs after the stop
}

void PatchOperationHandler::runStepOfTheRun(const QString &what, const Step &step,
                                            const std::shared_ptr<const MsgFENNReply> &reply, bool completed)
{
    const QString execution = m_runExecutionId;
    m_steps.run(what, followingJobRows(step), QString(),
                [this, reply, completed, execution](const Outcome &lastFailure) {
                    if (m_runFailureAtStop == Platform::StepQueue::Done)
                        m_runFailureAtStop = lastFailure;
                    if (reply)
                        m_repliesAtStop.append(ReplyAtStop{execution, reply, completed});
                });
}

Platform::StepQueue::Step PatchOperationHandler::followingJobRows(const Step &step)
{
    // The rows of the armed or running job (and of the one being armed) are
    // in the file before any step reads or writes there (stored again when
    // they went with a file set aside): no step takes them for rows that are
    // gone. Then the step works in that file only: when the connection
    // reaches another one in the middle of the step, what the step read
    // there is not used and what it would write is not stored there
    // (DatabaseManager::setStepFile()); the step runs again from here.
    return [this, step] {
        DatabaseManager *database = db();
        const quint64 outer = database->stepFile(); // of a step that runs this one
        database->setStepFile(DatabaseManager::kAnyFile);
        // A file set aside or replaced before the step began is followed
        // now, even when no rows are held: the step's first statement would
        // find it and be refused.
        database->followFile();
        Outcome outcome = followRunRows();
        if (outcome == Platform::StepQueue::Done)
            nameTasksLostWithTheTable();
        if (outcome == Platform::StepQueue::Done) {
            database->setStepFile(database->fileGeneration());
            outcome = step();
        }
        database->setStepFile(outer);
        return outcome;
    };
}

void PatchOperationHandler::queued(const PatchOp &job)
{
    QString what = QStringLiteral("taskID %1 (execution %2)").arg(job.getTaskId(), job.getExecutionId());
    if (job.getOperationType() == kProcedure)
        what += QStringLiteral(", procedureId %1").arg(job.getProcedureId());
    m_queued.insert(job.getExecutionId(),
                    QueuedJob{job.getTaskId(), what, !job.getColumnValue(QStringLiteral("PROFILE_ID")).isNull()});
}

void PatchOperationHandler::nameTasksLostWithTheTable()
{
    const quint64 made = db()->tablesMadeAgain();
    if (made == m_tablesMadeAgain)
        return;
    m_tablesMadeAgain = made;
    // the rows of the running (or armed) job and of the one being armed are
    // stored again (followRunRows()); the others went with the table
    QStringList lost;
    for (auto it = m_queued.begin(); it != m_queued.end();) {
        const bool held = it.key() == heldExecution()
            || (!m_arming.isEmpty() && it.key() == m_arming.first().getExecutionId());
        if (held) {
            ++it;
            continue;
        }
        lost << it.value().what;
        it = m_queued.erase(it);
    }
    if (!lost.isEmpty())
        ACLOG_ERROR() << "The table" << PatchOp::TABLE_NAME << "was dropped from" << db()->databasePath()
                      << "with tasks queued in it: they are lost with the table and will not run:"
                      << lost.join(QStringLiteral("; "));
}

QString PatchOperationHandler::heldExecution() const
{
    return m_runExecutionId.isEmpty() ? m_scheduledExecutionId : m_runExecutionId;
}

DatabaseManager *PatchOperationHandler::db() const
{
    return static_cast<DatabaseManager *>(m_database);
}

bool PatchOperationHandler::mayPass(const Outcome &outcome)
{
    // a statement refused because the file changed passes too: the step
    // runs again on the file now at the path
    return Platform::SqliteGuard::mayPass(outcome.error());
}

PatchOperationHandler::Outcome PatchOperationHandler::failed(Platform::StepQueue::Kind kind) const
{
    const QSqlError error = db()->lastFailure();
    if (error.isValid())
        return Outcome(kind, error);
    // a write that reached no row met no error of SQLite's
    return Outcome(kind, QSqlError(QString(), QStringLiteral("the row to store is not in the database file"),
                                   QSqlError::StatementError));
}

void PatchOperationHandler::organizeSchedule(MsgFENN *task)
{
    ACLOG_INFO() << "Organizing jobs according to schedule date/time.";
    if (task->has_patchoperation() || task->procedures_size() > 0 || task->tasktype() == MsgFENN::TASK_CLEAR_PROFILE) {
        // Taking a task in is a step like the others: while the file is
        // held it waits, and it is stored once the file frees, in the order
        // the tasks came. It goes ahead of the steps of the queue and of a
        // run that wait (none of them relies on what it stores; a fault of
        // the file that stays is found, and reported, at once), never ahead
        // of another task. At a normal stop, a task that still waits (or
        // comes after it) is reported failed.
        const auto copy = std::make_shared<const MsgFENN>(*task);
        const QString what = isProfileTask(*task)
            ? QStringLiteral("The removal of the profile procedures")
            : QStringLiteral("The filing of the task %1").arg(QString::fromStdString(task->taskid()));
        m_steps.runAhead(what, followingJobRows([this, copy] { return takeTaskStep(*copy); }), QStringLiteral("task"),
                         [this, copy](const Outcome &lastFailure) { reportTaskNotTaken(*copy, lastFailure); });
    }
    // after the steps that wait, if any
    runStep(QStringLiteral("The queue"), [this] { return scheduleNext(); }, QStringLiteral("schedule"));
}

PatchOperationHandler::Outcome PatchOperationHandler::takeTaskStep(const MsgFENN &task)
{
    // The start-up clean-up removes the procedures a stopped process left:
    // it is done before a task is filed, never after it. While it waits for
    // the file, the task waits behind it. A fault that stays (a read-only or
    // full file) leaves it to the filing, which reports the task failed.
    if (!m_cleanedUp) {
        const Outcome cleaned = m_startUpCleanUp();
        if (!m_cleanedUp && mayPass(cleaned))
            return cleaned;
    }
    // The stored profile procedures go before the task that replaces them
    // is filed: one of the old profile never runs once the portal has
    // replaced it.
    if (isProfileTask(task))
        return replaceProfileStep(task);
    MsgFENN filed(task);
    return fileTask(&filed);
}

PatchOperationHandler::Outcome PatchOperationHandler::fileTask(MsgFENN *task, bool profileRemoved)
{
    if (task->has_patchoperation())
        return organizePatchOperation(task);
    if (task->procedures_size() > 0)
        return organizeProcedures(task, profileRemoved);
    return Platform::StepQueue::Done;
}

PatchOperationHandler::Outcome PatchOperationHandler::taskNotStored(Outcome outcome,
                                                                    const std::function<void(const Outcome &)> &report)
{
    // Held by another process (or an I/O error, or refused because the file
    // changed): the task waits and is tried again. A fault that stays (a
    // read-only or full file): it is reported failed to the portal.
    if (mayPass(outcome))
        return outcome;
    report(outcome);
    return Platform::StepQueue::Done;
}

PatchOperationHandler::Outcome PatchOperationHandler::replaceProfileStep(const MsgFENN &task)
{
    const bool clear = task.tasktype() == MsgFENN::TASK_CLEAR_PROFILE;
    switch (profileStep(task)) {
    case ProfileStep::Wait:
        return Platform::StepQueue::Done;
    case ProfileStep::ReadFailed:
        return failed(Platform::StepQueue::ReadFailed);
    case ProfileStep::Replace:
        if (!deleteProfileRows(clear ? "Clear profiles request received, old profiles deleted."
                                     : "We have an update for profile procedures, old profiles deleted.",
                               clear ? "Clear profiles request received, Problem with deleting old profile procedures!"
                                     : "Problem with deleting old profile procedures.")) {
            // Held by another process (or an I/O error): tried again. A
            // fault that stays (a read-only or full file) leaves the old
            // profile as it is: the procedures that would replace it are
            // reported failed, as ones that could not be stored.
            const Outcome notRemoved = failed(Platform::StepQueue::WriteFailed);
            if (mayPass(notRemoved))
                return notRemoved;
            MsgFENN filed(task);
            return fileTask(&filed, false);
        }
        // the profile procedure armed (or being armed) went with them: the
        // rows held are as stored
        forgetHeld([](const PatchOp &row) { return !row.getColumnValue(QStringLiteral("PROFILE_ID")).isNull(); });
        for (auto it = m_queued.begin(); it != m_queued.end();)
            it = it.value().profile ? m_queued.erase(it) : std::next(it);
        break;
    case ProfileStep::Nothing:
        break;
    }
    MsgFENN filed(task);
    return fileTask(&filed);
}

PatchOperationHandler::Outcome PatchOperationHandler::scheduleNext()
{
    PatchOp gate(m_database);
    struct Running
    {
        const QString &state;
        const QString &type;
        const char *text;
    };
    const Running running[] = {
        {kStarted, kPatchOperation, "There is ongoing patch operation with TASKID: "},
        {kResolveSuccess, kProcedure, "There is ongoing procedure which resolving patches with TASKID: "},
        {kResolveStarted, kProcedure, "There is ongoing procedure which resolving patches with TASKID: "},
        {kOpInProgress, kProcedure, "There is ongoing procedure which applying patches with TASKID: "},
    };
    for (const Running &r : running) {
        PatchOp found(m_database);
        const int status = gate.getOperation(Hash{{kOperationState, r.state}, {kOperationType, r.type}}, found);
        if (status == core::DatabaseStatus::DB_RECORD_FOUND) {
            ACLOG_INFO() << r.text << found.getTaskId();
            return Platform::StepQueue::Done;
        }
        if (status != core::DatabaseStatus::DB_RECORD_NOT_FOUND)
            return failed(Platform::StepQueue::ReadFailed);
    }
    return setupScheduler();
}

PatchOperationHandler::ProfileStep PatchOperationHandler::profileStep(const MsgFENN &task)
{
    PatchOp gate(m_database);
    const int stored = gate.checkProfileOperations();
    if (stored == core::DatabaseStatus::DB_RECORD_NOT_FOUND)
        return ProfileStep::Nothing;
    if (stored != core::DatabaseStatus::DB_RECORD_FOUND)
        return ProfileStep::ReadFailed;
    const int active = gate.checkActiveProfileOperations();
    if (active != core::DatabaseStatus::DB_RECORD_FOUND && active != core::DatabaseStatus::DB_RECORD_NOT_FOUND)
        return ProfileStep::ReadFailed;
    if (active == core::DatabaseStatus::DB_RECORD_FOUND) {
        // A profile procedure is resolving or installing: the task waits,
        // parked, for its end (a later one replaces it); at a stop it is
        // reported failed.
        const auto parked = std::make_shared<const MsgFENN>(task);
        m_steps.park(
            [this, parked] {
                ACLOG_INFO() << "Applying PENDING profile to existing profile procedures.";
                MsgFENN resumed(*parked);
                organizeSchedule(&resumed);
            },
            [this, parked](const Outcome &why) { reportTaskNotTaken(*parked, why); },
            QStringLiteral("the patch manager stopped while a run of the profile it replaces went on"));
        ACLOG_INFO() << "We have PENDING update for profile procedures.";
        return ProfileStep::Wait;
    }
    return ProfileStep::Replace;
}

bool PatchOperationHandler::deleteProfileRows(const char *deleted, const char *notDeleted)
{
    PatchOp gate(m_database);
    if (gate.deleteProfileOperations() == core::DatabaseStatus::DB_OK) {
        ACLOG_INFO() << deleted;
        return true;
    }
    ACLOG_ERROR() << notDeleted << "The reason:" << failed(Platform::StepQueue::WriteFailed).reason();
    return false;
}

PatchOperationHandler::Resent PatchOperationHandler::resentTask(const QString &taskId)
{
    PatchOp gate(m_database);
    QList<PatchOp> stored;
    if (gate.getOperations(Hash{{kTaskId, taskId}, {kOperationType, kPatchOperation}}, stored)
        != core::DatabaseStatus::DB_OK)
        return Resent::ReadFailed;
    for (const PatchOp &job : stored) {
        if (job.getOperationState() == kStarted) {
            ACLOG_WARN() << "A patch operation with this taskID is running; the task sent again is refused:"
                         << taskId;
            return Resent::Refused;
        }
    }
    return stored.isEmpty() ? Resent::New : Resent::Replaces;
}

bool PatchOperationHandler::storeTogether(const std::function<bool(PatchOp &gate)> &writes)
{
    DatabaseManager *db = this->db();
    PatchOp gate(m_database);
    if (db->transaction()) {
        if (writes(gate) && db->commit())
            return true;
        // Stored in the file the connection has open, whose rows are carried
        // over with the others: not run again (it would be stored twice).
        const bool stored = db->storedBeforeItFailed();
        db->rollback();
        if (stored) {
            ACLOG_WARN() << "The writes reached the database file before its commit failed: they are stored there, "
                            "and not run again.";
            return true;
        }
    }
    // Never run a second time here: on a fresh file its rows were read in
    // the file left. The step runs again from its start on the file now at
    // the path.
    db->recoverAfterGroup();
    return false;
}

QList<PatchOp> PatchOperationHandler::patchOperationRows(const MsgFENN &task, core::DatabaseInterface *connection)
{
    const QString taskId = QString::fromStdString(task.taskid());
    PatchOp row(connection);
    row.setTaskId(taskId);
    if (task.tasktype() == MsgFENN::TASK_DEPLOY)
        row.setTaskType(QStringLiteral("TASK_DEPLOY"));
    else if (task.tasktype() == MsgFENN::TASK_CANCEL)
        row.setTaskType(QStringLiteral("TASK_CANCEL"));
    else
        ACLOG_ERROR() << "TaskType is not defined well.";
    row.setColumnValue(QStringLiteral("LAUNCHER_ID"), qlonglong(task.launcherid()));
    row.setOperationState(kInQueue);
    row.setExecutionId(newUuid());

    const MsgScheduledPatchOperation &operation = task.patchoperation();
    const MsgSchedule schedule =
        operation.has_patchoperationschedule() ? operation.patchoperationschedule() : MsgSchedule();
    if (operation.launchtype() == SCHEDULED && operation.has_launchtype()) {
        row.setLaunchType(QStringLiteral("SCHEDULED"));
        row.setTimeStamp(QString::number(calculateTimeStampFromSchedule(schedule), 10));
    } else if (operation.launchtype() == RUNOVER) {
        row.setLaunchType(QStringLiteral("RUNOVER"));
        row.setTimeStamp(nowStamp());
    } else {
        // Filed without a launch type; it is due at once rather than never.
        ACLOG_ERROR() << "LaunchType is not defined well.";
        row.setTimeStamp(nowStamp());
    }
    row.setOperationType(kPatchOperation);
    row.setOperationData(QByteArray::fromStdString(operation.SerializeAsString()));
    QList<PatchOp> rows{row};
    for (const MsgPatchOperationData &entry : operation.patchoperationdatalist()) {
        row.setColumnValue(kUpdateId, QString::fromStdString(entry.updateid()));
        row.setOperationType(kPatchUpdate);
        row.setOperationData(QByteArray());
        rows.append(row);
    }
    return rows;
}

PatchOperationHandler::Outcome PatchOperationHandler::organizePatchOperation(MsgFENN *task)
{
    const QString taskId = QString::fromStdString(task->taskid());
    const Resent resent = resentTask(taskId);
    if (resent == Resent::Refused)
        return Platform::StepQueue::Done;
    const Outcome readFailed = resent == Resent::ReadFailed ? failed(Platform::StepQueue::ReadFailed) : Outcome();
    const bool filedBefore = resent == Resent::Replaces;
    QList<PatchOp> rows = patchOperationRows(*task, m_database);
    const MsgScheduledPatchOperation &operation = task->patchoperation();

    // The job, its updates and the filing they replace go in together or
    // not at all. Whether it replaces one is not known when the stored
    // filings could not be read: it is not stored.
    if (resent == Resent::ReadFailed)
        return taskNotStored(readFailed,
                             [this, &rows, &operation](const Outcome &failure) {
                                 reportPatchOperationNotStored(rows.first(), operation, failure.reason());
                             });
    const bool stored = storeTogether([&rows, &taskId, filedBefore](PatchOp &gate) {
        if (filedBefore && gate.deleteOperations(Hash{{kTaskId, taskId}}) != core::DatabaseStatus::DB_OK)
            return false;
        for (PatchOp &r : rows) {
            if (r.insertOperation() != core::DatabaseStatus::DB_OK)
                return false;
        }
        return true;
    });
    if (!stored)
        return taskNotStored(failed(Platform::StepQueue::WriteFailed),
                             [this, &rows, &operation](const Outcome &failure) {
                                 reportPatchOperationNotStored(rows.first(), operation, failure.reason());
                             });
    if (filedBefore) {
        ACLOG_INFO() << "A patch operation with this taskID was filed before; it is replaced:" << taskId;
        // its rows are gone: none of them is held (nor stored again)
        forgetHeld([&taskId](const PatchOp &row) { return row.getTaskId() == taskId; });
        for (auto it = m_queued.begin(); it != m_queued.end();)
            it = it.value().taskId == taskId ? m_queued.erase(it) : std::next(it);
        if (m_scheduledTaskId == taskId && !m_scheduledExecutionId.isEmpty() && m_runExecutionId.isEmpty()) {
            m_scheduledTaskId.clear();
            m_scheduledExecutionId.clear();
        }
    }
    queued(rows.first());
    ACLOG_TRACE() << "Patch Operation is organized with taskId: " << taskId;
    for (int i = 1; i < rows.size(); ++i)
        ACLOG_TRACE() << "Patch Update is organized with taskId: " << taskId
                      << " and updateID: " << rows.at(i).getUpdateId();
    return Platform::StepQueue::Done;
}

QList<PatchOp> PatchOperationHandler::procedureRows(const MsgFENN &task, core::DatabaseInterface *connection)
{
    PatchOp row(connection);
    const MsgScheduledProcedure &first = task.procedures(0);
    if (first.has_profileid() && first.profileid() > 0)
        row.setColumnValue(QStringLiteral("PROFILE_ID"), qlonglong(first.profileid()));
    if (task.tasktype() == MsgFENN::TASK_DEPLOY) {
        row.setTaskType(QStringLiteral("TASK_DEPLOY"));
    } else if (task.tasktype() == MsgFENN::TASK_CANCEL) {
        row.setTaskType(QStringLiteral("TASK_CANCEL"));
    } else {
        ACLOG_ERROR() << "TaskType is not defined well.";
        return QList<PatchOp>();
    }
    row.setColumnValue(QStringLiteral("LAUNCHER_ID"), qlonglong(task.launcherid()));
    row.setOperationState(kInQueue);
    row.setOperationType(kProcedure);

    QList<PatchOp> rows;
    for (const MsgScheduledProcedure &procedure : task.procedures()) {
        if (procedure.has_profileid() && procedure.profileid() != 0)
            row.setColumnValue(QStringLiteral("PROFILE_ID"), qlonglong(procedure.profileid()));
        row.setTaskId(newUuid());
        row.setExecutionId(newUuid());
        row.setColumnValue(QStringLiteral("PROCEDURE_ID"), QString::fromStdString(procedure.procedureid()));
        const MsgSchedule schedule = procedure.has_procedureschedule() ? procedure.procedureschedule() : MsgSchedule();
        if (procedure.has_launchtype() && procedure.launchtype() == SCHEDULED) {
            row.setLaunchType(QStringLiteral("SCHEDULED"));
            row.setTimeStamp(QString::number(calculateTimeStampFromSchedule(schedule), 10));
        } else if (procedure.launchtype() == RUNOVER) {
            row.setLaunchType(QStringLiteral("RUNOVER"));
            row.setTimeStamp(nowStamp());
        } else {
            ACLOG_INFO() << "LaunchType is not defined well.";
        }
        row.setOperationData(QByteArray::fromStdString(procedure.SerializeAsString()));
        rows.append(row);
    }
    return rows;
}

PatchOperationHandler::Outcome PatchOperationHandler::organizeProcedures(MsgFENN *task, bool profileRemoved)
{
    // the profile rows it replaces are gone by now (replaceProfileStep)
    QList<PatchOp> rows = procedureRows(*task, m_database);
    if (rows.isEmpty())
        return Platform::StepQueue::Done; // of no task type: not filed

    // The task's procedures go in together or not at all.
    auto report = [this, &rows, task](const Outcome &failure) {
        for (int i = 0; i < rows.size(); ++i)
            reportProcedureNotStored(rows[i], task->procedures(i), failure.reason());
    };
    if (!profileRemoved) {
        // the removal of the profile they replace failed so
        report(failed(Platform::StepQueue::WriteFailed));
        return Platform::StepQueue::Done;
    }
    const bool stored = storeTogether([&rows](PatchOp &) {
        for (PatchOp &r : rows) {
            if (r.insertOperation() != core::DatabaseStatus::DB_OK)
                return false;
        }
        return true;
    });
    if (!stored)
        return taskNotStored(failed(Platform::StepQueue::WriteFailed), report);
    for (const PatchOp &r : rows) {
        queued(r);
        ACLOG_TRACE() << "Procedure is organized with taskId: " << r.getTaskId();
    }
    return Platform::StepQueue::Done;
}

void PatchOperationHandler::reportTaskNotTaken(const MsgFENN &task, const Outcome &lastFailure)
{
    // Never stored: nothing of it runs after a restart. Its sender hears of
    // it as of a run that failed, with the reason.
    if (task.has_patchoperation()) {
        QList<PatchOp> rows = patchOperationRows(task, nullptr);
        reportPatchOperationNotStored(rows.first(), task.patchoperation(), lastFailure.reason(), true);
        return;
    }
    if (task.procedures_size() > 0) {
        QList<PatchOp> rows = procedureRows(task, nullptr);
        for (int i = 0; i < rows.size(); ++i)
            reportProcedureNotStored(rows[i], task.procedures(i), lastFailure.reason(), true);
        return;
    }
    ACLOG_ERROR() << "The profile procedures were not cleared: the request"
                  << QString::fromStdString(task.taskid()) << "could not be carried out before the patch manager "
                  << "stopped. The reason:" << lastFailure.reason();
}

void PatchOperationHandler::reportPatchOperationNotStored(PatchOp &job, const MsgScheduledPatchOperation &operation,
                                                          const QString &reason, bool atStop)
{
    // The portal hears of it as of a failed run: every update of the task
    // reported failed.
    if (atStop)
        ACLOG_ERROR() << "The patch operation could not be stored before the patch manager stopped and is reported "
                         "failed, taskID:"
                      << job.getTaskId() << "The reason:" << reason;
    else
        ACLOG_ERROR() << "The patch operation could not be stored and is reported failed, taskID:" << job.getTaskId()
                      << "The reason:" << reason;
    const std::string result = atStop
        ? QStringLiteral("Patch operation is failed because it could not be stored before the patch manager stopped: %1.")
              .arg(reason)
              .toStdString()
        : std::string("Patch operation is failed because it could not be stored.");
    takeReportTime();
    auto report = [this, &job, &result](const std::string &updateId) {
        auto *reply = new MsgFENNReply;
        stampEnvelope(reply, &job, "LaunchType is incorrect");
        MsgScheduledPatchOperationReply *update = reply->mutable_patchoperationreply();
        update->set_updateid(updateId);
        update->set_patchoperationstatus(MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL);
        *update->mutable_patchoperationeventtime() = m_reportTime;
        update->set_patchoperationresult(result);
        emitReport(reply);
    };
    if (operation.patchoperationdatalist_size() == 0)
        report(std::string());
    for (const MsgPatchOperationData &entry : operation.patchoperationdatalist())
        report(entry.updateid());
}

void PatchOperationHandler::reportProcedureNotStored(PatchOp &row, const MsgScheduledProcedure &procedure,
                                                     const QString &reason, bool atStop)
{
    if (atStop)
        ACLOG_ERROR() << "The procedure could not be stored before the patch manager stopped and is reported failed, "
                         "procedureId:"
                      << QString::fromStdString(procedure.procedureid()) << "The reason:" << reason;
    else
        ACLOG_ERROR() << "The procedure could not be stored and is reported failed, procedureId:"
                      << QString::fromStdString(procedure.procedureid()) << "The reason:" << reason;
    emitProcedureFailure(
        row, procedure,
        atStop ? QStringLiteral("Procedure operation failed: it could not be stored before the patch manager stopped: %1.")
                     .arg(reason)
                     .toStdString()
               : std::string("Procedure operation failed."));
}

void PatchOperationHandler::emitProcedureFailure(PatchOp &row, const MsgScheduledProcedure &procedure,
                                                 const std::string &result)
{
    emitReport(procedureFailure(row, procedure, result));
}

MsgFENNReply *PatchOperationHandler::procedureFailure(PatchOp &row, const MsgScheduledProcedure &procedure,
                                                      const std::string &result)
{
    auto *reply = new MsgFENNReply;
    stampEnvelope(reply, &row, "LaunchType is incorrect.");
    takeReportTime();
    MsgScheduledProcedureReply *failure = reply->mutable_procedurereply();
    failure->set_procedureid(procedure.procedureid());
    *failure->mutable_procedureeventtime() = m_reportTime;
    failure->set_alerthandlerid(procedure.alerthandlerid());
    failure->set_procedurestatus(MsgScheduledProcedureReply::PROCEDURE_OP_FAIL);
    failure->set_procedureresult(result);
    return reply;
}

void PatchOperationHandler::emitLeftOpen()
{
    const auto reports = std::move(m_leftOpenReports);
    m_leftOpenReports.clear();
    for (const std::shared_ptr<MsgFENNReply> &report : reports)
        emitReport(new MsgFENNReply(*report));
}

bool PatchOperationHandler::reportRunAtStop()
{
    // none under way, or its end was reported (its last step waits)
    if (m_runExecutionId.isEmpty())
        return false;
    if (m_ownEnds.contains(m_runExecutionId))
        return true;
    const PatchOp *held = nullptr;
    for (const PatchOp &row : qAsConst(m_runRows)) {
        if (isJobType(row.getOperationType()) && row.getExecutionId() == m_runExecutionId)
            held = &row;
    }
    if (!held)
        return false;
    PatchOp job = *held;
    const QString reason = m_runFailureAtStop == Platform::StepQueue::Done
        ? QStringLiteral("the patch manager stopped before the run ended")
        : m_runFailureAtStop.reason();
    // What the installer replied of the run and could not be stored: the
    // last result of each update, and whether its closing reply came.
    QHash<QString, MsgScheduledPatchOperationReply> known;
    bool completed = false;
    for (const ReplyAtStop &at : qAsConst(m_repliesAtStop)) {
        if (at.executionId != m_runExecutionId || !at.reply->has_patchoperationreply())
            continue;
        const MsgScheduledPatchOperationReply &update = at.reply->patchoperationreply();
        if (update.patchoperationstatus() == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS
            || update.patchoperationstatus() == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL)
            known.insert(QString::fromStdString(update.updateid()), update);
        completed = completed || at.completed;
    }
    if (job.getOperationType() == kProcedure)
        reportProcedureRunAtStop(job, reason, known, completed);
    else
        reportPatchOperationRunAtStop(job, reason, known);
    return true;
}

QString PatchOperationHandler::stopRecordPath() const
{
    return QFileInfo(db()->databasePath()).dir().filePath(QStringLiteral("fennruns.reported"));
}

void PatchOperationHandler::recordStopReported(const QString &executionId)
{
    // One line per execution, kept through the end of the process (and a
    // file held by another process): read by the next start-up. Owner-only
    // from its making, never through a link.
    const QByteArray path = QFile::encodeName(stopRecordPath());
    const QByteArray line = executionId.toUtf8() + '\n';
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, line.constData(), size_t(line.size())) == line.size()
        && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!written)
        ACLOG_WARN() << "The run reported at the stop could not be noted in" << stopRecordPath()
                     << "; the start-up may report it once more, executionID:" << executionId
                     << "The reason:" << std::strerror(error);
}

QSet<QString> PatchOperationHandler::readStopRecord() const
{
    QSet<QString> executions;
    QFile record;
    const int fd = ::open(QFile::encodeName(stopRecordPath()).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !record.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        return executions;
    }
    // a record is a few lines; a larger file is not one of ours
    for (const QByteArray &line : record.read(64 * 1024).split('\n')) {
        if (!line.trimmed().isEmpty())
            executions.insert(QString::fromUtf8(line.trimmed()));
    }
    return executions;
}

void PatchOperationHandler::removeStopRecord()
{
    QFile record(stopRecordPath());
    if (record.exists() && !record.remove())
        ACLOG_WARN() << "The runs reported at the last stop could not be forgotten:" << record.fileName()
                     << record.errorString();
}

void PatchOperationHandler::reportPatchOperationRunAtStop(
    PatchOp &job, const QString &reason, const QHash<QString, MsgScheduledPatchOperationReply> &known)
{
    // Each update whose result was stored has been reported as it was
    // stored. Each other one is reported now, once: as the installer gave
    // it, or, where the portal has heard of the run, failed as one whose
    // install ended without its result. Its row stays as stored: the
    // start-up runs it again under an execution of its own (this one has
    // had its final reports).
    const bool heard = m_runHeard || !known.isEmpty();
    QStringList named;
    takeReportTime();
    for (const PatchOp &row : qAsConst(m_runRows)) {
        if (row.getOperationType() != kPatchUpdate || row.getExecutionId() != m_runExecutionId
            || row.getOperationState() == kFinishedSuccess || row.getOperationState() == kFinishedFail)
            continue;
        const QString updateId = row.getUpdateId();
        const auto result = known.constFind(updateId);
        if (result == known.cend() && !heard)
            continue;
        auto *reply = new MsgFENNReply;
        stampEnvelope(reply, &job, "LaunchType is incorrect");
        MsgScheduledPatchOperationReply *update = reply->mutable_patchoperationreply();
        if (result != known.cend()) {
            *update = result.value();
            update->set_patchoperationresult(QStringLiteral("%1 The result could not be stored before the patch "
                                                            "manager stopped (%2); the update runs again after the "
                                                            "start, under an execution of its own.")
                                                 .arg(QString::fromStdString(result.value().patchoperationresult()),
                                                      reason)
                                                 .toStdString());
        } else {
            update->set_updateid(updateId.toStdString());
            update->set_patchoperationstatus(MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL);
            *update->mutable_patchoperationeventtime() = m_reportTime;
            update->set_patchoperationresult(QStringLiteral("Patch operation is failed: the patch manager stopped "
                                                            "before the update's result was stored (%1); the update "
                                                            "runs again after the start, under an execution of its "
                                                            "own.")
                                                 .arg(reason)
                                                 .toStdString());
        }
        named << updateId;
        emitReport(reply);
    }
    if (!named.isEmpty())
        ACLOG_ERROR() << "The patch operation's run could not be stored to its end before the patch manager stopped; "
                         "its updates without a stored result are reported as the installer gave them (or failed), "
                         "taskID:"
                      << job.getTaskId() << "executionID:" << job.getExecutionId()
                      << "updates:" << named.join(QLatin1Char(',')) << "The reason:" << reason;
}

void PatchOperationHandler::reportProcedureRunAtStop(PatchOp &row, const QString &reason,
                                                     const QHash<QString, MsgScheduledPatchOperationReply> &known,
                                                     bool completed)
{
    // The start-up forgets procedures: the portal, which heard of the run in
    // progress, hears of its end now. Once the installer's closing reply
    // came, as its results give it; else failed.
    QStringList failedUpdates;
    bool installed = completed;
    for (const PatchOp &detail : qAsConst(m_runRows)) {
        if (detail.getOperationType() != kProcedureUpdate || detail.getExecutionId() != m_runExecutionId)
            continue;
        const auto result = known.constFind(detail.getUpdateId());
        const bool success = result != known.cend()
            ? result.value().patchoperationstatus() == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS
            : detail.getOperationState() == kFinishedSuccess;
        if (!success)
            failedUpdates << detail.getUpdateId();
    }
    installed = installed && failedUpdates.isEmpty();
    ACLOG_ERROR() << "The procedure's run could not be stored to its end before the patch manager stopped and is "
                     "reported"
                  << (installed ? "as its installer ended it" : "failed") << ", taskID:" << row.getTaskId()
                  << "The reason:" << reason;
    QString result;
    if (installed)
        result = QStringLiteral("Patches that belong to Procedure are installed succesfully. Its end could not be "
                                "stored before the patch manager stopped: %1.")
                     .arg(reason);
    else if (completed)
        result = QStringLiteral("There are some patch(s) which failed: %1. Its end could not be stored before the "
                                "patch manager stopped: %2.")
                     .arg(failedUpdates.join(QLatin1Char(',')), reason);
    else
        result = QStringLiteral("Procedure operation failed: its run could not be stored to its end before the patch "
                                "manager stopped: %1.")
                     .arg(reason);
    auto *reply = new MsgFENNReply;
    stampEnvelope(reply, &row, "LaunchType is incorrect.");
    takeReportTime();
    const MsgScheduledProcedure procedure = procedureOf(row);
    MsgScheduledProcedureReply *end = reply->mutable_procedurereply();
    end->set_procedureid(procedure.procedureid());
    *end->mutable_procedureeventtime() = m_reportTime;
    end->set_alerthandlerid(procedure.alerthandlerid());
    end->set_procedurestatus(installed ? MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS
                                       : MsgScheduledProcedureReply::PROCEDURE_OP_FAIL);
    end->set_procedureresult(result.toStdString());
    emitReport(reply);
}

void PatchOperationHandler::reportFinishedRun(PatchOp &job, const QList<PatchOp> &runRows)
{
    // The updates are installed in the order of the list, each reported as
    // its result is stored, and the job's end is the next write: what a
    // process that died in between may have cut is the report of the last
    // one. It goes once more, under the run's execution, so the portal can
    // tell it from a new run's.
    MsgScheduledPatchOperation request;
    const QByteArray data = job.getOperationData();
    request.ParseFromArray(data.constData(), data.size());
    const PatchOp *last = nullptr;
    for (int i = request.patchoperationdatalist_size() - 1; i >= 0 && !last; --i) {
        const QString updateId = QString::fromStdString(request.patchoperationdatalist(i).updateid());
        for (const PatchOp &row : runRows) {
            if (row.getOperationType() == kPatchUpdate && row.getUpdateId() == updateId)
                last = &row;
        }
    }
    if (!last)
        return;
    const bool installed = last->getOperationState() == kFinishedSuccess;
    auto *reply = new MsgFENNReply;
    stampEnvelope(reply, &job, "LaunchType is incorrect");
    takeReportTime();
    MsgScheduledPatchOperationReply *end = reply->mutable_patchoperationreply();
    end->set_updateid(last->getUpdateId().toStdString());
    end->set_patchoperationstatus(installed ? MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS
                                            : MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL);
    *end->mutable_patchoperationeventtime() = m_reportTime;
    end->set_patchoperationresult(installed ? "Patch Operation completed succesfully." : "Patch operation is failed.");
    emitReport(reply);
}

// --- choosing and starting the next job ----------------------------------

PatchOperationHandler::Outcome PatchOperationHandler::setupScheduler()
{
    PatchOp gate(m_database);
    PatchOp next(m_database);
    const int status = gate.getNextScheduledOperation(next);
    if (status != core::DatabaseStatus::DB_RECORD_FOUND && status != core::DatabaseStatus::DB_RECORD_NOT_FOUND)
        return failed(Platform::StepQueue::ReadFailed);
    // A job whose arming was not stored is in this file (stored again at the
    // step's start when it went with the file left), or gone: the next one
    // is chosen from here.
    m_arming.clear();
    if (status == core::DatabaseStatus::DB_RECORD_NOT_FOUND) {
        ACLOG_TRACE() << "Neither running job nor scheduled job exist, IDDLE state.";
        if (m_runExecutionId.isEmpty()) {
            // what was armed has gone (a profile removed, a filing replaced)
            m_scheduledTaskId.clear();
            m_scheduledExecutionId.clear();
        }
        return Platform::StepQueue::Done;
    }
    // Armed is told by the execution: a task id may be empty.
    if (next.getOperationState() == kScheduled && !m_scheduledExecutionId.isEmpty()) {
        ACLOG_TRACE() << "Schedule already setted up for taskID: " << m_scheduledTaskId;
        return Platform::StepQueue::Done;
    }
    // the one armed before goes back to the queue as the next one is armed
    Hash armed;
    if (!m_scheduledExecutionId.isEmpty()) {
        armed.insert(kTaskId, m_scheduledTaskId);
        armed.insert(kExecutionId, m_scheduledExecutionId);
    }
    // The job being armed is held until its arming is stored, as the armed
    // one is: its rows go with a file set aside no more than those do.
    if (gate.getOperations(Hash{{kExecutionId, next.getExecutionId()}}, m_arming) != core::DatabaseStatus::DB_OK) {
        const Outcome readFailed = failed(Platform::StepQueue::ReadFailed);
        m_arming.clear();
        return readFailed;
    }
    m_armingFile = db()->fileGeneration();
    next.setOperationState(kScheduled);
    const bool stored = storeTogether([&armed, &next](PatchOp &writer) {
        const int ok = core::DatabaseStatus::DB_OK;
        return (armed.isEmpty() || writer.updateOperations(armed, Hash{{kOperationState, kInQueue}}) == ok)
            && next.updateOperation() == ok;
    });
    if (!stored)
        return failed(Platform::StepQueue::WriteFailed);
    // Armed: its rows are held as the step read them, with its arming.
    QList<PatchOp> armedRows = m_arming;
    m_arming.clear();
    for (PatchOp &held : armedRows) {
        if (sameRow(held, next))
            held.setOperationState(kScheduled);
    }
    holdRows(armedRows);
    ACLOG_TRACE() << "Job state changed to SCHEDULED for taskID: " << next.getTaskId();

    bool ok = false;
    qint64 stamp = next.getTimeStamp().toLongLong(&ok, 10);
    if (!ok) {
        // A job without a readable due time would hold the queue for good;
        // it is due at once instead.
        ACLOG_TRACE() << "Schedule time cannot parsed. ";
        stamp = 0;
    }
    m_scheduledTaskId = next.getTaskId();
    m_scheduledExecutionId = next.getExecutionId();
    const qint64 delay = stamp - QDateTime::currentMSecsSinceEpoch();
    m_startsAt = QDateTime::currentMSecsSinceEpoch() + (delay > 0 ? delay : m_dueJobDelay);
    emit signalStartTime(delay > 0 ? delay : m_dueJobDelay);
    ACLOG_TRACE() << "Schedule is completed successfully for taskID: " << m_scheduledTaskId
                  << "with time in ms : " << delay;
    return Platform::StepQueue::Done;
}

void PatchOperationHandler::slotSchedulerTimeout()
{
    m_startsAt = 0;
    if (m_scheduledExecutionId.isEmpty())
        return;
    recvTask(m_scheduledTaskId, false);
}

void PatchOperationHandler::recvTask(QString scheduledTaskId, bool)
{
    ACLOG_INFO() << "called for taskId: " << scheduledTaskId;
    runStep(QStringLiteral("The job to start (taskID %1)").arg(scheduledTaskId),
            [this, scheduledTaskId] { return startTaskStep(scheduledTaskId); });
}

PatchOperationHandler::Outcome PatchOperationHandler::startTaskStep(const QString &scheduledTaskId)
{
    // a run the start-up found left open is reported before anything runs
    emitLeftOpen();
    PatchOp gate(m_database);
    Hash conditions{{kTaskId, scheduledTaskId}};
    if (scheduledTaskId == m_scheduledTaskId && !m_scheduledExecutionId.isEmpty())
        conditions.insert(kExecutionId, m_scheduledExecutionId);
    QList<PatchOp> rows;
    if (gate.getOperations(conditions, rows) != core::DatabaseStatus::DB_OK)
        return failed(Platform::StepQueue::ReadFailed);
    for (const PatchOp &found : qAsConst(rows)) {
        if (!isJobType(found.getOperationType()))
            continue;
        if (found.getOperationState() != kScheduled) {
            ACLOG_WARN() << "The job is not armed; not started again:" << scheduledTaskId;
            return Platform::StepQueue::Done;
        }
        PatchOp row(m_database);
        row.copyValues(found);
        // the rows of the job's run, as the step read them
        QList<PatchOp> own;
        for (const PatchOp &r : qAsConst(rows)) {
            if (r.getExecutionId() == row.getExecutionId())
                own.append(r);
        }
        return row.getOperationType() == kPatchOperation ? startPatchOperation(row, own)
                                                         : startProcedureResolve(row, own);
    }
    return Platform::StepQueue::Done;
}

bool PatchOperationHandler::installable(const MsgPatchOperationData &entry)
{
    return entry.patchtype() == OS_PATCH && entry.patchoperationtype() == MsgPatchOperationData::PATCH_INSTALL;
}

PatchServicePluginInterface *PatchOperationHandler::createInstaller(const QString &executionId)
{
    AgentCore::PluginInterface *created =
        m_pluginFactory ? m_pluginFactory->createPlugin(AgentCore::PATCH_INSTALLER) : nullptr;
    auto *plugin = dynamic_cast<PatchServicePluginInterface *>(created);
    if (!plugin) {
        if (created)
            m_pluginFactory->releasePlugin(created);
        ACLOG_ERROR() << "No installer plug-in (type 200) could be created.";
        return nullptr;
    }
    m_activePlugin = plugin;
    m_pluginRuns.insert(plugin, executionId);
    static_cast<AgentCore::PluginInterface *>(plugin)->connectWorker();
    plugin->init();
    connect(plugin, &PatchServicePluginInterface::signalPluginReplyReady, this,
            &PatchOperationHandler::slotPluginReplyReady);
    return plugin;
}

void PatchOperationHandler::disposePlugin(PatchServicePluginInterface *plugin)
{
    // After the replies already on their way: stop the instance, take what
    // it still queued as late replies, then hand it back to its factory.
    QTimer::singleShot(0, this, [this, plugin] {
        if (!m_pluginRuns.contains(plugin))
            return;
        plugin->stop();
        QCoreApplication::sendPostedEvents(plugin, QEvent::MetaCall);
        m_pluginRuns.remove(plugin);
        if (m_activePlugin == plugin)
            m_activePlugin = nullptr;
        m_pluginFactory->releasePlugin(plugin);
    });
}

PatchOperationHandler::Outcome PatchOperationHandler::startPatchOperation(PatchOp &row, const QList<PatchOp> &runRows)
{
    MsgScheduledPatchOperation request;
    const QByteArray data = row.getOperationData();
    const bool parsed = request.ParseFromArray(data.constData(), data.size());
    // nothing to run: the job ends failed at once
    if (!parsed || request.patchoperationdatalist_size() == 0) {
        ACLOG_TRACE() << "FixDeploy plugin will not be run because patch list is empty ";
        return failPatchOperation(row, QStringLiteral("The stored patch list is empty or unreadable."));
    }
    // An update stored as finished has been installed (or failed) and
    // reported: a job put back in the queue (the process stopped before
    // the job's end was stored) hands the installer only what is left.
    QSet<QString> finished;
    for (const PatchOp &r : runRows) {
        if (r.getOperationType() == kPatchUpdate
            && (r.getOperationState() == kFinishedSuccess || r.getOperationState() == kFinishedFail))
            finished.insert(r.getUpdateId());
    }
    MsgScheduledPatchOperation left = request;
    left.clear_patchoperationdatalist();
    int count = 0;
    for (const MsgPatchOperationData &entry : request.patchoperationdatalist()) {
        if (finished.contains(QString::fromStdString(entry.updateid())))
            continue;
        *left.add_patchoperationdatalist() = entry;
        count += installable(entry) ? 1 : 0;
    }
    if (left.patchoperationdatalist_size() == 0)
        return endFinishedPatchOperation(row, runRows);
    if (count == 0)
        return failPatchOperation(row, QStringLiteral("No update of the patch list can be installed."));
    if (!finished.isEmpty())
        ACLOG_INFO() << "Updates of the patch operation that finished are not installed again:"
                     << QStringList(finished.values()).join(QLatin1Char(',')) << "taskID:" << row.getTaskId();

    // stored before the installer runs
    row.setOperationState(kStarted);
    if (row.updateOperation() != core::DatabaseStatus::DB_OK)
        return failed(Platform::StepQueue::WriteFailed);
    ACLOG_TRACE() << "PATCH_OPERATION state changed to STARTED for taskID: " << row.getTaskId();
    m_runExecutionId = row.getExecutionId();
    holdRows(runRows);
    holdRow(row);
    PatchServicePluginInterface *plugin = createInstaller(m_runExecutionId);
    if (!plugin) {
        failRunLater(row, QStringLiteral("The patch operation cannot run without its installer."));
        return Platform::StepQueue::Done;
    }
    plugin->setServiceMessage(&left);
    ACLOG_TRACE() << "FixDeploy plugin will be run with patch list: " << left.patchoperationdatalist_size();
    plugin->start();
    return Platform::StepQueue::Done;
}

QString PatchOperationHandler::patchOperationEnd(const QList<PatchOp> &runRows)
{
    // Success only when every update of the run was installed.
    for (const PatchOp &r : runRows) {
        if (r.getOperationType() == kPatchUpdate && r.getOperationState() != kFinishedSuccess)
            return kFinishedFail;
    }
    return kFinishedSuccess;
}

PatchOperationHandler::Outcome PatchOperationHandler::endFinishedPatchOperation(PatchOp &row,
                                                                                const QList<PatchOp> &runRows)
{
    // Each update's final report went out as its result was stored: the
    // job's end is stored, and nothing is installed or reported again.
    row.setOperationState(patchOperationEnd(runRows));
    if (row.updateOperation() != core::DatabaseStatus::DB_OK)
        return failed(Platform::StepQueue::WriteFailed);
    m_queued.remove(row.getExecutionId());
    ACLOG_INFO() << "Every update of the patch operation has finished; it ends as" << row.getOperationState()
                 << "without installing again, taskID:" << row.getTaskId();
    // the process may have stopped before the last of them was reported
    reportFinishedRun(row, runRows);
    clearRun();
    organizeNext();
    return Platform::StepQueue::Done;
}

PatchOperationHandler::Outcome PatchOperationHandler::failPatchOperation(PatchOp &row, const QString &reason)
{
    row.setOperationState(kFinishedFail);
    if (row.updateOperation() != core::DatabaseStatus::DB_OK)
        return failed(Platform::StepQueue::WriteFailed);
    m_queued.remove(row.getExecutionId());
    ACLOG_ERROR() << reason << "Patch operation failed for taskID:" << row.getTaskId();
    clearRun();
    organizeNext();
    return Platform::StepQueue::Done;
}

void PatchOperationHandler::failRunLater(const PatchOp &job, const QString &reason)
{
    const QString executionId = job.getExecutionId();
    runStepOfTheRun(QStringLiteral("The rows of the run %1").arg(executionId), [this, job, reason, executionId]() -> Outcome {
        if (executionId != m_runExecutionId)
            return Platform::StepQueue::Done; // that run has ended
        // the job's row as the run keeps it (stored again with a file set aside)
        PatchOp row = job;
        for (const PatchOp &kept : qAsConst(m_runRows)) {
            if (isJobType(kept.getOperationType()))
                row.copyValues(kept);
        }
        return row.getOperationType() == kProcedure ? failProcedureRun(row, reason) : failPatchOperation(row, reason);
    });
}

void PatchOperationHandler::clearRun()
{
    m_runHeard = false;
    m_scheduledTaskId.clear();
    m_scheduledExecutionId.clear();
    m_runExecutionId.clear();
}

bool PatchOperationHandler::sameRow(const PatchOp &a, const PatchOp &b)
{
    bool numbered = false;
    const qlonglong number = a.getColumnValue(QStringLiteral("entry_ID")).toLongLong(&numbered);
    return numbered && number == b.getColumnValue(QStringLiteral("entry_ID")).toLongLong();
}

void PatchOperationHandler::holdRows(const QList<PatchOp> &rows)
{
    m_runRows = rows;
    m_runRowsFile = db()->fileGeneration();
}

void PatchOperationHandler::holdRow(const PatchOp &row)
{
    for (PatchOp &held : m_runRows) {
        if (sameRow(held, row))
            held = row;
    }
}

void PatchOperationHandler::forgetHeld(const std::function<bool(const PatchOp &)> &gone)
{
    for (QList<PatchOp> *held : {&m_runRows, &m_arming}) {
        for (int i = held->size() - 1; i >= 0; --i) {
            if (gone(held->at(i)))
                held->removeAt(i);
        }
    }
}

void PatchOperationHandler::stop()
{
    if (m_steps.isStopped())
        return;
    m_stopping = true;
    endTheInstall();
    // The parked task, then each task still waiting, is reported failed
    // (reportTaskNotTaken), in the order the tasks came; nothing is tried
    // again.
    const bool waited = m_steps.isWaiting();
    m_discoveryTimer.stop();
    m_steps.stop(QStringLiteral("the task came after the patch manager stopped"));
    // what the start-up found left open, should its step not have run
    emitLeftOpen();
    // The run under way, reported here (or cut before the portal heard of
    // it), is not reported again by the start-up.
    if (reportRunAtStop())
        recordStopReported(m_runExecutionId);
    if (waited)
        ACLOG_WARN() << "The patch manager stops with steps that waited for the database file: each task and run "
                        "among them that was not stored is reported above; what was stored stays for the start-up.";
}

void PatchOperationHandler::endTheInstall()
{
    PatchServicePluginInterface *installer = nullptr;
    for (auto run = m_pluginRuns.cbegin(); run != m_pluginRuns.cend(); ++run) {
        if (!m_runExecutionId.isEmpty() && run.value() == m_runExecutionId)
            installer = run.key();
    }
    if (!installer)
        return;
    // The installer's stop waits for the install under way to end; its
    // replies, queued to the instance on this thread, are then taken as
    // any are: stored (or waiting for the file) and reported.
    ACLOG_INFO() << "The patch manager stops: the installer of the run under way ends its install first, taskID:"
                 << m_scheduledTaskId;
    installer->stop();
    QCoreApplication::sendPostedEvents(installer, QEvent::MetaCall);
}

bool PatchOperationHandler::settled(bool withInstaller) const
{
    const qint64 horizon = QDateTime::currentMSecsSinceEpoch() + 10000;
    const bool dueSoon = !m_scheduledExecutionId.isEmpty() && m_startsAt != 0 && m_startsAt < horizon;
    const bool resolveEndsSoon =
        m_discoveryTimer.isActive() && m_discoveryTimer.remainingTime() < 10000;
    bool installerRuns = false;
    for (auto run = m_pluginRuns.cbegin(); withInstaller && run != m_pluginRuns.cend() && !m_steps.isStopped();
         ++run)
        installerRuns = installerRuns || run.value() == m_runExecutionId;
    return !m_steps.isWaiting() && !dueSoon && !resolveEndsSoon && !installerRuns;
}

PatchOperationHandler::Outcome PatchOperationHandler::followRunRows()
{
    const Outcome held = followRows(heldExecution(), m_runRows, m_runRowsFile,
                                    m_runExecutionId.isEmpty() ? "armed job" : "running job");
    if (held != Platform::StepQueue::Done || m_arming.isEmpty())
        return held;
    return followRows(m_arming.first().getExecutionId(), m_arming, m_armingFile, "job being armed");
}

PatchOperationHandler::Outcome PatchOperationHandler::followRows(const QString &execution, QList<PatchOp> &kept,
                                                                 quint64 &keptIn, const char *whose)
{
    if (execution.isEmpty())
        return Platform::StepQueue::Done;
    const DatabaseManager *db = this->db();
    PatchOp gate(m_database);
    const Hash run{{kExecutionId, execution}};
    QList<PatchOp> rows;
    if (gate.getOperations(run, rows) != core::DatabaseStatus::DB_OK)
        return failed(Platform::StepQueue::ReadFailed);
    const bool had = !kept.isEmpty() && kept.first().getExecutionId() == execution;
    // Found; or never had; or gone from the file the job had them in.
    if (!rows.isEmpty() || !had || keptIn == db->fileGeneration()) {
        kept = rows;
        keptIn = db->fileGeneration();
        return Platform::StepQueue::Done;
    }
    ACLOG_WARN() << "The rows of the" << whose
                 << "went with a file set aside (or with their table, dropped); they are stored again, taskID:"
                 << kept.first().getTaskId();
    QList<PatchOp> again;
    for (const PatchOp &copy : qAsConst(kept)) {
        PatchOp row(m_database);
        row.copyValues(copy);
        // numbered anew: the number may be another row's there
        row.setColumnValue(QStringLiteral("entry_ID"), QString(QLatin1String("")));
        again.append(row);
    }
    const bool stored = storeTogether([&again](PatchOp &) {
        for (PatchOp &row : again) {
            if (row.insertOperation() != core::DatabaseStatus::DB_OK)
                return false;
        }
        return true;
    });
    if (!stored) {
        const Outcome notStored = failed(Platform::StepQueue::WriteFailed);
        ACLOG_ERROR() << "The job's rows could not be stored again, taskID:" << kept.first().getTaskId()
                      << "The reason:" << notStored.reason();
        return notStored;
    }
    // Held as stored, with the numbers the file now at the path gave them.
    kept = again;
    keptIn = db->fileGeneration();
    return Platform::StepQueue::Done;
}

void PatchOperationHandler::organizeNext()
{
    // A stop takes nothing more in: the profile task parked behind this run
    // is reported at the stop (the start-up would not keep it), and no job
    // is armed.
    if (m_stopping)
        return;
    // the profile task parked behind this run is taken in first
    if (m_steps.unpark())
        return;
    MsgFENN empty;
    organizeSchedule(&empty);
}

// --- plug-in replies and reports -----------------------------------------

void PatchOperationHandler::slotPluginReplyReady(MsgFENNReply *msgReply, bool completed)
{
    ACLOG_INFO() << "called";
    if (!msgReply)
        return;
    const std::shared_ptr<const MsgFENNReply> reply(msgReply);
    // whose run it is, as it comes in
    auto *plugin = qobject_cast<PatchServicePluginInterface *>(sender());
    const QString runExecutionId = plugin ? m_pluginRuns.value(plugin) : m_runExecutionId;
    runStepOfTheRun(QStringLiteral("The rows of the run %1").arg(runExecutionId),
                    [this, reply, plugin, runExecutionId, completed] {
                        return takeInstallerReply(*reply, plugin, runExecutionId, completed);
                    },
                    runExecutionId == m_runExecutionId ? reply : nullptr, completed);
}

PatchOperationHandler::Outcome PatchOperationHandler::takeInstallerReply(const MsgFENNReply &reply,
                                                                         PatchServicePluginInterface *plugin,
                                                                         const QString &runExecutionId, bool completed)
{
    const QString updateId = reply.has_patchoperationreply()
        ? QString::fromStdString(reply.patchoperationreply().updateid())
        : QString(QLatin1String(""));
    // a run whose end is stored (its last step under way) takes no reply
    const bool current =
        !runExecutionId.isEmpty() && runExecutionId == m_runExecutionId && !m_ownEnds.contains(runExecutionId);

    // Every row of the run: the update the reply names, and for the last
    // reply the job and the result of each update.
    PatchOp gate(m_database);
    PatchOp row(m_database);
    QList<PatchOp> runRows;
    if (!runExecutionId.isEmpty()
        && gate.getOperations(Hash{{kExecutionId, runExecutionId}}, runRows) != core::DatabaseStatus::DB_OK)
        return failed(Platform::StepQueue::ReadFailed);
    int updateAt = -1;
    PatchOp job(m_database);
    for (int i = 0; i < runRows.size(); ++i) {
        const PatchOp &r = runRows.at(i);
        if ((r.getOperationType() == kPatchUpdate || r.getOperationType() == kProcedureUpdate)
            && r.getUpdateId() == updateId && updateAt < 0) {
            row.copyValues(r);
            updateAt = i;
        }
        if (isJobType(r.getOperationType()) && job.getOperationType().isEmpty())
            job.copyValues(r);
    }
    if (reply.has_patchoperationreply() && updateAt >= 0) {
        const QString stored = row.getOperationState();
        switch (reply.patchoperationreply().patchoperationstatus()) {
        case MsgScheduledPatchOperationReply::PATCHOPERATION_STARTED:
            row.setOperationState(kStarted);
            break;
        case MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS:
            row.setOperationState(kFinishedSuccess);
            break;
        case MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL:
            row.setOperationState(kFinishedFail);
            break;
        default:
            break;
        }
        // A reply that changes nothing (the installer's closing repeat of
        // its last result) writes nothing: the job's end is the next write
        // after the last result's report.
        if (row.getOperationState() != stored && row.updateOperation() != core::DatabaseStatus::DB_OK)
            return failed(Platform::StepQueue::WriteFailed);
        runRows[updateAt].setOperationState(row.getOperationState());
        // the running job's rows are held as stored, this result with them
        if (current)
            holdRows(runRows);
    }

    if (!current) {
        // A reply of a run that has ended (the installer repeats "completed"
        // after a time-out): its own row is recorded, nothing else is touched.
        ACLOG_WARN() << "Reply of an ended run is not reported; updateID:" << updateId;
        return Platform::StepQueue::Done;
    }
    if (!completed) {
        if (updateAt < 0) {
            // An update the run does not list: reported as the run's, under
            // its job's task and execution.
            row.copyValues(job);
            row.setOperationType(job.getOperationType() == kProcedure ? kProcedureUpdate : kPatchUpdate);
            row.setColumnValue(kUpdateId, updateId);
        }
        // a procedure's update is reported with its procedure, as the
        // job's row read above holds it
        if (!generateLogCollectorServiceMessage(new MsgFENNReply(reply), &row, &job))
            ACLOG_ERROR() << "The job of the run is not in the database; the update's report is not sent, updateID:"
                          << updateId;
        return Platform::StepQueue::Done;
    }

    // The job's end is stored before it is reported and the queue goes on.
    if (job.getOperationType() == kProcedure) {
        QList<PatchOp> details;
        for (const PatchOp &r : qAsConst(runRows)) {
            if (r.getOperationType() == kProcedureUpdate)
                details.append(r);
        }
        const Outcome finished = finishProcedure(reply, job, true, &details);
        if (finished != Platform::StepQueue::Done)
            return finished;
        // the run ends with its last step (endProcedureRun)
        if (plugin)
            disposePlugin(plugin);
        return Platform::StepQueue::Done;
    }
    if (job.getOperationType() == kPatchOperation) {
        job.setOperationState(patchOperationEnd(runRows));
        if (job.updateOperation() != core::DatabaseStatus::DB_OK)
            return failed(Platform::StepQueue::WriteFailed);
        m_queued.remove(job.getExecutionId());
    }
    clearRun();
    if (plugin)
        disposePlugin(plugin);
    organizeNext();
    return Platform::StepQueue::Done;
}

void PatchOperationHandler::stampEnvelope(MsgFENNReply *reply, PatchOp *row, const char *launchWarning)
{
    reply->set_taskid(row->getTaskId().toStdString());
    reply->set_executionid(row->getExecutionId().toStdString());
    reply->set_launcherid(row->getColumnValue(QStringLiteral("LAUNCHER_ID")).toUInt());
    reply->set_profileid(row->getColumnValue(QStringLiteral("PROFILE_ID")).toUInt());
    const QString launch = row->getLaunchType();
    if (launch == QLatin1String("RUNOVER"))
        reply->set_launchtype(RUNOVER);
    else if (launch == QLatin1String("SCHEDULED"))
        reply->set_launchtype(SCHEDULED);
    else
        ACLOG_WARN() << launchWarning;
}

void PatchOperationHandler::takeReportTime()
{
    m_lastReportMoment = QDateTime::currentDateTime();
    fillEventTime(&m_reportTime, m_lastReportMoment);
}

bool PatchOperationHandler::generateLogCollectorServiceMessage(MsgFENNReply *reply, PatchOp *row, const PatchOp *job)
{
    if (!fillReport(reply, row, job)) {
        delete reply;
        return false;
    }
    emitReport(reply);
    return true;
}

void PatchOperationHandler::emitReport(MsgFENNReply *reply)
{
    // Every report is built from rows read: the execution is the agent's
    // own, never empty. The task id goes as the portal sent it, empty too.
    if (reply->executionid().empty()) {
        ACLOG_ERROR() << "A report without its execution id is not sent.";
        delete reply;
        return;
    }
    if (!m_runExecutionId.isEmpty() && reply->executionid() == m_runExecutionId.toStdString())
        m_runHeard = true;
    emit signalHandlerLogCollectorServiceMessageReady(reply);
}

bool PatchOperationHandler::fillReport(MsgFENNReply *reply, PatchOp *row, const PatchOp *job)
{
    const QString type = row->getOperationType();
    // a procedure's update is reported with its procedure, from the job's
    // row the step read
    if (type == kProcedureUpdate && (!job || job->getOperationType() != kProcedure))
        return false;
    stampEnvelope(reply, row, "LaunchType is incorrect");
    takeReportTime();
    if (type == kProcedureUpdate) {
        const MsgScheduledProcedure procedure = procedureOf(*job);
        m_procedureReply.Clear();
        m_procedureReply.set_procedureid(job->getProcedureId().toStdString());
        *m_procedureReply.mutable_procedureeventtime() = m_reportTime;
        m_procedureReply.set_alerthandlerid(procedure.alerthandlerid());
        *m_procedureReply.mutable_patchoperationreply() = reply->patchoperationreply();
        m_procedureReply.set_procedurestatus(MsgScheduledProcedureReply::PROCEDURE_OP_IN_PROGRESS);
        m_procedureReply.set_procedureresult("Patches that belong to Procedure are installing.");
        reply->clear_patchoperationreply();
        *reply->mutable_procedurereply() = m_procedureReply;
        ACLOG_TRACE() << "Procedure Patch Update log is generated for updateId: " << row->getUpdateId();
    } else if (type == kPatchUpdate) {
        ACLOG_TRACE() << "Patch Update log is generated for updateId: " << row->getUpdateId();
    } else if (type == kProcedure) {
        struct StateText
        {
            const QString &state;
            MsgScheduledProcedureReply::ProcedureStatus status;
            const char *text;
        };
        const StateText table[] = {
            {kResolveStarted, MsgScheduledProcedureReply::PROCEDURE_RESOLVE_STARTED, "Resolving Procedure is started."},
            {kResolveFail, MsgScheduledProcedureReply::PROCEDURE_RESOLVE_FAIL, "Resolving Procedure is failed."},
            {kResolveSuccess, MsgScheduledProcedureReply::PROCEDURE_RESOLVE_SUCCESS,
             "Resolving Procedure is completed succesfully."},
            {kOpInProgress, MsgScheduledProcedureReply::PROCEDURE_OP_IN_PROGRESS, "Procedure operation in progress."},
            {kOpSuccess, MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS, "Procedure operation successed."},
            {kOpFail, MsgScheduledProcedureReply::PROCEDURE_OP_FAIL, "Procedure operation failed."},
            {kInQueue, MsgScheduledProcedureReply::PROCEDURE_WAITING, "Procedure operation waiting to be executed."},
        };
        m_procedureReply.Clear();
        for (const StateText &s : table) {
            if (row->getOperationState() == s.state) {
                m_procedureReply.set_procedurestatus(s.status);
                m_procedureReply.set_procedureresult(s.text);
                break;
            }
        }
        m_procedureReply.set_procedureid(row->getProcedureId().toStdString());
        *m_procedureReply.mutable_procedureeventtime() = m_reportTime;
        m_procedureReply.set_alerthandlerid(procedureOf(*row).alerthandlerid());
        *reply->mutable_procedurereply() = m_procedureReply;
        ACLOG_TRACE() << "PROCEDURE log is generated for taskID: " << row->getTaskId();
    }
    return true;
}

// --- procedures -------------------------------------------------------------

PatchOperationHandler::Outcome PatchOperationHandler::startProcedureResolve(PatchOp &row, const QList<PatchOp> &runRows)
{
    // stored before the request goes: the answer finds the procedure waiting
    row.setOperationState(kResolveStarted);
    if (row.updateOperation() != core::DatabaseStatus::DB_OK)
        return failed(Platform::StepQueue::WriteFailed);
    ACLOG_TRACE() << "PROCEDURE state changed to PROCEDURE_RESOLVE_STARTED for taskID: " << row.getTaskId();
    m_runExecutionId = row.getExecutionId();
    holdRows(runRows);
    holdRow(row);
    generateLogCollectorServiceMessage(new MsgFENNReply, &row);
    generateDiscoveryServiceMessage(&row);
    m_discoveryTimer.start();
    return Platform::StepQueue::Done;
}

void PatchOperationHandler::generateDiscoveryServiceMessage(PatchOp *row)
{
    MsgFENNDiscoveryRequest request;
    *request.mutable_proceduretoresolve() = procedureOf(*row);
    ACLOG_TRACE() << "Procedure Resolve Request generated for taskID: " << row->getTaskId();
    emit signalHandlerDiscoveryServiceRequestReady(new MsgFENNDiscoveryRequest(request));
}

void PatchOperationHandler::discoveryServiceRequestReplyReceived(QByteArray messageData)
{
    ACLOG_INFO() << "called for taskId: " << m_scheduledTaskId;
    const auto reply = std::make_shared<MsgFENNDiscoveryReply>();
    // A reply over the bounds counts as one that cannot be read.
    bool parsed = messageData.size() <= MessageBounds::kMaxMessageBytes
        && reply->ParseFromArray(messageData.constData(), messageData.size());
    std::string why = parsed ? MessageBounds::identifierRefusal(*reply) : std::string();
    for (int i = 0; parsed && why.empty() && i < reply->patchoperationdatalist_size(); ++i)
        why = MessageBounds::identifierRefusal(reply->patchoperationdatalist(i));
    if (!why.empty()) {
        ACLOG_ERROR() << ("Discovery reply refused: " + why).c_str();
        parsed = false;
    }
    runStepOfTheRun(QStringLiteral("The procedure that waits for its discovery reply"),
                    [this, reply, parsed] { return takeDiscoveryReply(*reply, parsed); });
}

PatchOperationHandler::Outcome PatchOperationHandler::takeDiscoveryReply(const MsgFENNDiscoveryReply &reply,
                                                                         bool parsed)
{
    PatchOp gate(m_database);
    PatchOp row(m_database);
    bool waiting = false;
    if (!m_runExecutionId.isEmpty()) {
        const int status = gate.getOperation(
            Hash{{kOperationType, kProcedure}, {kTaskId, m_scheduledTaskId}, {kExecutionId, m_runExecutionId}}, row);
        if (status != core::DatabaseStatus::DB_RECORD_FOUND && status != core::DatabaseStatus::DB_RECORD_NOT_FOUND)
            return failed(Platform::StepQueue::ReadFailed);
        waiting = status == core::DatabaseStatus::DB_RECORD_FOUND && row.getOperationState() == kResolveStarted;
    }
    if (!waiting) {
        ACLOG_WARN() << "No procedure waits for a discovery reply; the reply is dropped.";
        return Platform::StepQueue::Done;
    }
    if (!parsed) {
        ACLOG_ERROR() << "The discovery reply cannot be read; resolving failed for taskID:" << row.getTaskId();
        return endProcedureResolveFailed(row);
    }

    row.setOperationState(kResolveSuccess);
    if (row.updateOperation() != core::DatabaseStatus::DB_OK)
        return failed(Platform::StepQueue::WriteFailed);
    holdRow(row);
    m_discoveryTimer.stop();
    ACLOG_TRACE() << "PROCEDURE state changed to PROCEDURE_RESOLVE_SUCCESS for taskID: " << row.getTaskId();
    generateLogCollectorServiceMessage(new MsgFENNReply, &row);
    // the updates are a step of their own: the report above is not sent again
    const auto resolved = std::make_shared<MsgFENNDiscoveryReply>(reply);
    const QString executionId = m_runExecutionId;
    runStepOfTheRun(QStringLiteral("The resolved updates of the run %1").arg(executionId),
                    [this, resolved, executionId] { return applyResolvedUpdates(*resolved, executionId); });
    return Platform::StepQueue::Done;
}

PatchOperationHandler::Outcome PatchOperationHandler::applyResolvedUpdates(const MsgFENNDiscoveryReply &reply,
                                                                           const QString &executionId)
{
    if (executionId != m_runExecutionId)
        return Platform::StepQueue::Done; // that run has ended
    PatchOp gate(m_database);
    PatchOp row(m_database);
    const int status = gate.getOperation(Hash{{kOperationType, kProcedure}, {kExecutionId, executionId}}, row);
    if (status == core::DatabaseStatus::DB_RECORD_NOT_FOUND)
        return Platform::StepQueue::Done;
    if (status != core::DatabaseStatus::DB_RECORD_FOUND)
        return failed(Platform::StepQueue::ReadFailed);

    if (reply.patchoperationdatalist_size() == 0) {
        ACLOG_TRACE() << "PROCEDURE resolved but no patchlist found for taskID:" << row.getTaskId();
        row.setOperationState(kOpSuccess);
        auto *report = new MsgFENNReply;
        fillReport(report, &row);
        return endProcedureRun(row, report, false);
    }

    ACLOG_TRACE() << "PROCEDURE resolved , total found patches: " << reply.patchoperationdatalist_size()
                  << " for taskID:" << row.getTaskId();
    // The resolved updates go in together, with the procedure in progress,
    // or not at all; the installer starts only on updates that have rows.
    PatchOp detail = row;
    detail.setOperationType(kProcedureUpdate);
    detail.setOperationState(kInQueue);
    detail.setColumnValue(QStringLiteral("entry_ID"), QString(QLatin1String("")));
    detail.setOperationData(QByteArray());
    detail.setColumnValue(QStringLiteral("PROCEDURE_ID"), QString::fromStdString(reply.procedureid()));
    row.setOperationState(kOpInProgress);
    int updated = core::DatabaseStatus::DB_OK;
    QList<PatchOp> details;
    const bool stored = storeTogether([&reply, &detail, &details, &row, &updated](PatchOp &) {
        details.clear();
        for (const MsgPatchOperationData &entry : reply.patchoperationdatalist()) {
            detail.setColumnValue(QStringLiteral("entry_ID"), QString(QLatin1String("")));
            detail.setColumnValue(kUpdateId, QString::fromStdString(entry.updateid()));
            if (detail.insertOperation() != core::DatabaseStatus::DB_OK)
                return false;
            details.append(detail);
        }
        updated = row.updateOperation();
        return updated == core::DatabaseStatus::DB_OK;
    });
    if (!stored) {
        // held by another process (or an I/O error), or the procedure's row
        // not in the file now at the path (stored again first): tried
        // again; any other fault (a full disk) fails the procedure
        const Outcome notStored = failed(Platform::StepQueue::WriteFailed);
        if (updated == core::DatabaseStatus::DB_RECORD_NOT_FOUND || mayPass(notStored))
            return notStored;
        const QString reason = notStored.reason();
        row.setOperationState(kResolveSuccess);
        return failProcedureRun(row, QStringLiteral("The resolved updates could not be stored (%1).").arg(reason));
    }
    // the procedure in progress and its updates, held as stored
    holdRow(row);
    m_runRows.append(details);
    int count = 0;
    for (const MsgPatchOperationData &entry : reply.patchoperationdatalist()) {
        ACLOG_TRACE() << "Resolved Patch Update is organized with taskId: " << row.getTaskId()
                      << " and updateID: " << QString::fromStdString(entry.updateid());
        count += installable(entry) ? 1 : 0;
    }
    ACLOG_TRACE() << "PROCEDURE state changed to PROCEDURE_OP_IN_PROGRESS for taskID: " << row.getTaskId();
    generateLogCollectorServiceMessage(new MsgFENNReply, &row);

    if (count == 0) {
        failRunLater(row, QStringLiteral("No update of the resolved list can be installed."));
        return Platform::StepQueue::Done;
    }
    PatchServicePluginInterface *plugin = createInstaller(m_runExecutionId);
    if (!plugin) {
        failRunLater(row, QStringLiteral("The procedure cannot run without its installer."));
        return Platform::StepQueue::Done;
    }
    m_procedurePatchRequest.clear_patchoperationdatalist();
    for (const MsgPatchOperationData &entry : reply.patchoperationdatalist())
        *m_procedurePatchRequest.add_patchoperationdatalist() = entry;
    plugin->setServiceMessage(&m_procedurePatchRequest);
    plugin->start();
    return Platform::StepQueue::Done;
}

void PatchOperationHandler::slotDiscoveryTimeout()
{
    runStepOfTheRun(QStringLiteral("The procedure that waits for its discovery reply"),
                    [this] { return discoveryTimeoutStep(); });
}

PatchOperationHandler::Outcome PatchOperationHandler::discoveryTimeoutStep()
{
    if (m_runExecutionId.isEmpty())
        return Platform::StepQueue::Done;
    PatchOp gate(m_database);
    PatchOp row(m_database);
    const int status = gate.getOperation(Hash{{kOperationType, kProcedure}, {kExecutionId, m_runExecutionId}}, row);
    if (status != core::DatabaseStatus::DB_RECORD_FOUND && status != core::DatabaseStatus::DB_RECORD_NOT_FOUND)
        return failed(Platform::StepQueue::ReadFailed);
    if (status != core::DatabaseStatus::DB_RECORD_FOUND || row.getOperationState() != kResolveStarted)
        return Platform::StepQueue::Done;
    ACLOG_ERROR() << "No discovery reply came in time; resolving failed for taskID:" << row.getTaskId();
    return endProcedureResolveFailed(row);
}

PatchOperationHandler::Outcome PatchOperationHandler::endProcedureResolveFailed(PatchOp &row)
{
    row.setOperationState(kResolveFail);
    auto *report = new MsgFENNReply;
    fillReport(report, &row);
    return endProcedureRun(row, report, true);
}

PatchOperationHandler::Outcome PatchOperationHandler::failProcedureRun(PatchOp &row, const QString &reason)
{
    const Outcome finished = finishProcedure(MsgFENNReply(), row, false);
    if (finished != Platform::StepQueue::Done)
        return finished;
    ACLOG_ERROR() << reason << "Procedure failed for taskID:" << row.getTaskId();
    return Platform::StepQueue::Done;
}

PatchOperationHandler::Outcome PatchOperationHandler::finishProcedure(const MsgFENNReply &base, PatchOp row,
                                                                      bool installerRan, const QList<PatchOp> *details)
{
    // Every update that did not end installed counts as failed.
    QList<PatchOp> read;
    if (!details) {
        PatchOp gate(m_database);
        if (gate.getOperations(Hash{{kOperationType, kProcedureUpdate}, {kExecutionId, row.getExecutionId()}}, read)
            != core::DatabaseStatus::DB_OK)
            return failed(Platform::StepQueue::ReadFailed);
    }
    QStringList failedUpdates;
    for (const PatchOp &d : details ? *details : read) {
        if (d.getOperationState() != kFinishedSuccess)
            failedUpdates << d.getUpdateId();
    }
    // Without the installer the run failed even when no update row is left
    // to name (none could be stored).
    row.setOperationState(!failedUpdates.isEmpty() || !installerRan ? kOpFail : kOpSuccess);
    auto reply = std::make_unique<MsgFENNReply>(base);
    fillProcedureEnd(reply.get(), row, failedUpdates);
    const MsgScheduledProcedure procedure = procedureOf(row);
    const Outcome ended = endProcedureRun(row, reply.release(), true);
    if (ended != Platform::StepQueue::Done)
        return ended;
    if (row.getOperationState() == kOpFail) {
        ACLOG_TRACE() << "PROCEDURE is failed due to one or more patch is failed for taskId: " << row.getTaskId();
        ACLOG_TRACE() << "PROCEDURE state changed to PROCEDURE_OP_FAIL for taskID: " << row.getTaskId();
    } else {
        ACLOG_TRACE() << "PROCEDURE is completed successfully for taskId: " << row.getTaskId();
        ACLOG_TRACE() << "PROCEDURE state changed to PROCEDURE_OP_SUCCESS for taskID: " << row.getTaskId();
    }
    if (installerRan && procedure.has_rebootsettings()) {
        auto *settings = new RebootSettings;
        settings->set_timeout(procedure.rebootsettings().timeout());
        settings->set_reason(procedure.rebootsettings().reason());
        settings->set_action(procedure.rebootsettings().action());
        emit signalHandlerRebootCommandReady(settings);
    }
    return Platform::StepQueue::Done;
}

void PatchOperationHandler::fillProcedureEnd(MsgFENNReply *reply, PatchOp &row, const QStringList &failedUpdates)
{
    stampEnvelope(reply, &row, "LaunchType is incorrect.");
    takeReportTime();
    MsgScheduledProcedureReply end;
    end.set_procedureid(row.getProcedureId().toStdString());
    *end.mutable_procedureeventtime() = m_reportTime;
    end.set_alerthandlerid(procedureOf(row).alerthandlerid());
    if (row.getOperationState() == kOpFail) {
        end.set_procedurestatus(MsgScheduledProcedureReply::PROCEDURE_OP_FAIL);
        end.set_procedureresult(failedUpdates.isEmpty()
                                    ? std::string("Procedure operation failed.")
                                    : QStringLiteral("There are some patch(s) which failed: %1")
                                          .arg(failedUpdates.join(QLatin1Char(',')))
                                          .toStdString());
    } else {
        end.set_procedurestatus(MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS);
        end.set_procedureresult("Patches that belong to Procedure are installed succesfully.");
    }
    reply->clear_patchoperationreply();
    *reply->mutable_procedurereply() = end;
}

PatchOperationHandler::Outcome PatchOperationHandler::endProcedureRun(PatchOp &row, MsgFENNReply *report, bool afterRun)
{
    std::unique_ptr<MsgFENNReply> owned(report);
    // The end is stored on the procedure's row, its rows kept: a process
    // that ends before the report has gone on finds it so at its start, and
    // reports it then (reportLeftEndsStep).
    if (row.updateOperation() != core::DatabaseStatus::DB_OK)
        return failed(Platform::StepQueue::WriteFailed);
    m_ownEnds.insert(row.getExecutionId());
    holdRow(row);
    m_discoveryTimer.stop();
    emitReport(owned.release());
    // Reported: the rows go, or the procedure is due again at its next
    // time, as the run's last step (the report is not sent again); its rows
    // are held until then. Then the queue goes on.
    const QString executionId = row.getExecutionId();
    runStepOfTheRun(QStringLiteral("The end of the procedure's run %1").arg(executionId),
                    [this, executionId, afterRun]() -> Outcome {
                        if (executionId != m_runExecutionId) {
                            m_ownEnds.remove(executionId);
                            return Platform::StepQueue::Done; // that run has ended
                        }
                        PatchOp gate(m_database);
                        PatchOp ended(m_database);
                        const int status =
                            gate.getOperation(Hash{{kOperationType, kProcedure}, {kExecutionId, executionId}}, ended);
                        if (status != core::DatabaseStatus::DB_RECORD_FOUND
                            && status != core::DatabaseStatus::DB_RECORD_NOT_FOUND)
                            return failed(Platform::StepQueue::ReadFailed);
                        // not found: gone meanwhile (a profile replaced)
                        ProcedureEnd end;
                        if (status == core::DatabaseStatus::DB_RECORD_FOUND) {
                            end = planProcedureEnd(ended, afterRun);
                            const bool stored = storeTogether([this, &ended, &end](PatchOp &writer) {
                                return storeProcedureEnd(writer, ended, end);
                            });
                            if (!stored)
                                return failed(Platform::StepQueue::WriteFailed);
                        }
                        m_queued.remove(executionId);
                        if (end.keep)
                            queued(ended); // due again, under its new execution
                        // its rows are gone (or due again under a new
                        // execution): the run is over
                        m_ownEnds.remove(executionId);
                        clearRun();
                        organizeNext();
                        return Platform::StepQueue::Done;
                    });
    return Platform::StepQueue::Done;
}

PatchOperationHandler::ProcedureEnd PatchOperationHandler::planProcedureEnd(PatchOp &row, bool afterRun)
{
    ProcedureEnd end;
    end.executionId = row.getExecutionId();
    const MsgScheduledProcedure procedure = procedureOf(row);
    bool again = procedure.has_procedureschedule() && procedure.procedureschedule().repeat() != MsgSchedule::NEVER;
    if (afterRun)
        again = again && row.getLaunchType() == QLatin1String("SCHEDULED");
    if (again && afterRun)
        ACLOG_TRACE() << "All patches that belongs procedure deleted,waiting for next schedule time for for taskID: "
                      << row.getTaskId();
    if (again) {
        const qint64 next = calculateTimeStampFromSchedule(procedure.procedureschedule());
        if (next > QDateTime::currentMSecsSinceEpoch()) {
            row.setTimeStamp(QString::number(next, 10));
            row.setOperationState(kInQueue);
            row.setExecutionId(newUuid());
            if (afterRun)
                ACLOG_TRACE() << "Execution id changed for taskID: " << row.getTaskId();
            end.keep = true;
            return end;
        }
        // A schedule without a later time would run the procedure every
        // few seconds for ever.
        ACLOG_ERROR() << "The procedure's schedule gives no later time; the procedure is removed, taskID:"
                      << row.getTaskId();
    } else if (!afterRun) {
        ACLOG_TRACE() << "No more schedule for PROCEDURE, then deleting for taskID:" << row.getTaskId();
    }
    return end;
}

bool PatchOperationHandler::storeProcedureEnd(PatchOp &gate, PatchOp &row, const ProcedureEnd &end)
{
    const int ok = core::DatabaseStatus::DB_OK;
    if (gate.deleteOperations(Hash{{kOperationType, kProcedureUpdate}, {kExecutionId, end.executionId}}) != ok)
        return false;
    if (end.keep)
        return row.updateOperation() == ok;
    return gate.deleteOperations(Hash{{QStringLiteral("entry_ID"), row.getColumnValue(QStringLiteral("entry_ID")).toInt()}})
        == ok;
}

} // namespace FENN
