#pragma once

#include "fennhostexport.h"
#include "ipatchhandler.h"
#include "patchop.h"
#include "simplescheduler.h"
#include "stepqueue.h"

#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <memory>

namespace FENN {

class DatabaseManager;

// The patch manager's job queue: files patch operations and procedures as
// rows of PATCH_MANAGEMENT, arms its scheduler for the earliest due job,
// runs one job at a time through the installer plug-in (procedures are
// first resolved into updates by the portal's discovery service) and hands
// every state change to the manager as a report.
//
// Everything runs on the thread that owns the handler; the manager reaches
// it by queued calls.
class FENNHOST_EXPORT PatchOperationHandler : public IPatchHandler
{
    Q_OBJECT
public:
    explicit PatchOperationHandler(PluginFactory *factory);
    ~PatchOperationHandler() override;

    void organizeSchedule(FENNProtoMessage::MsgFENN *message) override;
    void databaseInit() override;
    void discoveryServiceRequestReplyReceived(QByteArray messageData);

    // How long a procedure waits for its discovery reply before it ends as
    // a resolve failure (30 minutes unless changed).
    void setDiscoveryTimeout(int msecs) { m_discoveryTimer.setInterval(msecs); }
    // The delay armed for a job that is already due (3 s unless changed).
    void setDueJobDelay(qint64 msecs) { m_dueJobDelay = msecs; }
    // The pause before a step whose read or write of the queue failed runs
    // again (3 s unless changed); a fault that comes back for the same
    // reason (a read-only or full file) doubles it each time, up to
    // longestMs (a minute unless changed).
    void setRetryDelay(int msecs, int longestMs = Platform::StepQueue::kLongestDelayMs)
    {
        m_steps.setRetryDelay(msecs, longestMs);
    }
    // Plug-in instances not yet released, for tests.
    int livePluginCount() const { return m_pluginRuns.size(); }
    // What the handler keeps of runs by their execution (their ends it
    // stored or reported), for tests: none once no run is under way.
    int runEndsKept() const { return m_ownEnds.size() + m_leftEndsReported.size(); }
    // Nothing is under way or about to be (tests count what came once it
    // holds): no step waits for the database file, no job is due within
    // ten seconds, no discovery time-out falls within them, and no
    // installer runs for the current run (before a stop; without
    // withInstaller, for a caller that plays the installer's part).
    bool settled(bool withInstaller = true) const;
    // A normal stop of the manager (every way it ends, its destructor
    // too). The installer of the run under way ends its install first (its
    // stop waits for it), and its results are stored and reported as any
    // are. Then a profile task parked behind a run of the profile it
    // replaces, then every task that still waits to be stored (the file
    // held by another process, an I/O error), is reported failed once, with
    // its ids and the reason, in the order the tasks came (the step queue's
    // stop). A run whose end was not stored is then reported once, with the
    // reason: a procedure's end (the start-up forgets procedures), as its
    // installer ended it once its closing reply came, else failed; a patch
    // operation's updates without a stored result, as the installer gave
    // them, or (once the portal has heard of the run) failed. What a patch
    // operation left stays as stored: the start-up runs what has no stored
    // result again, under an execution of its own. The run's execution is
    // noted in a file beside the database ("fennruns.reported"), so that
    // the start-up reports it no more. No step runs after the stop (a job
    // due, an installer's late reply, a task that comes later: that one is
    // reported failed too; a run that ends inside the stop arms nothing and
    // takes no parked task in). The reports are emitted before this returns.
    void stop();

signals:
    void signalHandlerLogCollectorServiceMessageReady(FENNProtoMessage::MsgFENNReply *msgReply);
    void signalHandlerDiscoveryServiceRequestReady(FENNProtoMessage::MsgFENNDiscoveryRequest *msgFENNDiscoveryRequest);
    void signalHandlerRebootCommandReady(FENNProtoMessage::RebootSettings *rebootSettings);
    void signalStartTime(qint64);

public slots:
    void slotPluginReplyReady(FENNProtoMessage::MsgFENNReply *msgReply, bool completed);
    void slotSchedulerTimeout();
    void recvTask(QString scheduledTaskId, bool deleteAfter) override;

private:
    using Outcome = Platform::StepQueue::Outcome;
    using Step = Platform::StepQueue::Step;

    // The steps of the queue, of a run and of a task's intake go through
    // m_steps: each reads the rows it needs, stores what it changes, and
    // only then reports, starts the installer, ends the run or goes on. A
    // read that failed, or a write that was not stored (or that reached no
    // row), is never taken for an absent row or a stored one: the step
    // waits and runs again (Platform::StepQueue). Each step first follows
    // the armed or running job's rows (followRunRows()).
    void runStep(const QString &what, const Step &step, const QString &key = QString());
    // A run's step that comes or still waits at the stop: the run's end was
    // not stored; its failure is the reason the run is reported with, and
    // the installer's reply it takes (if any) is the result known then.
    void runStepOfTheRun(const QString &what, const Step &step,
                         const std::shared_ptr<const FENNProtoMessage::MsgFENNReply> &reply = nullptr,
                         bool completed = false);
    Step followingJobRows(const Step &step);
    DatabaseManager *db() const;
    // The failure may pass by itself (held by another process, an I/O
    // error, a statement refused because the file changed), where a
    // read-only or full file stays.
    static bool mayPass(const Outcome &outcome);
    // The step failed so: with the error of the file (SQLite's, or the
    // refusal of a statement whose file changed), which the queue's line
    // names and its pause goes by.
    Outcome failed(Platform::StepQueue::Kind kind) const;
    // The execution of the running job, else of the armed one.
    QString heldExecution() const;
    // What the process knows of its queue: each job it stored (or found at
    // its start) and has not seen end, by execution; named when its table is
    // dropped from the file (nameTasksLostWithTheTable()).
    void queued(const PatchOp &job);
    // At a step's start, once the table has been made again in place: the
    // queued jobs other than those whose rows are held (stored again) went
    // with it; an error line names each of them.
    void nameTasksLostWithTheTable();

    // Arms the earliest job unless one runs.
    Outcome scheduleNext();
    Outcome setupScheduler();
    // The filing of a task: stored whole, or not at all. While the file is
    // held (or an I/O error) the step waits and runs again; a task that
    // cannot be stored at all (a read-only or full file) is reported
    // failed to the portal, as one whose run failed.
    Outcome organizePatchOperation(FENNProtoMessage::MsgFENN *task);
    // Without profileRemoved (the stored profile they replace could not be
    // removed) they are reported failed, as ones that could not be stored.
    Outcome organizeProcedures(FENNProtoMessage::MsgFENN *task, bool profileRemoved = true);
    // The rows a task is filed as (the job first, then its updates; or its
    // procedures, none of a task of no type), new executions each; over the
    // connection given, or none for rows that are only reported.
    QList<PatchOp> patchOperationRows(const FENNProtoMessage::MsgFENN &task, core::DatabaseInterface *connection);
    QList<PatchOp> procedureRows(const FENNProtoMessage::MsgFENN &task, core::DatabaseInterface *connection);
    // A task that still waited to be stored when the manager stopped.
    void reportTaskNotTaken(const FENNProtoMessage::MsgFENN &task, const Outcome &lastFailure);
    Outcome taskNotStored(Outcome outcome, const std::function<void(const Outcome &)> &report);
    // A patch operation sent again under a stored taskID replaces the
    // earlier filing unless that one runs.
    enum class Resent { New, Replaces, Refused, ReadFailed };
    Resent resentTask(const QString &taskId);
    // The profile step of a task: wait as the pending profile task, replace
    // the stored profile rows, or nothing to replace.
    enum class ProfileStep { Nothing, Replace, Wait, ReadFailed };
    ProfileStep profileStep(const FENNProtoMessage::MsgFENN &task);
    // False (with the second line) when the removal was not stored.
    bool deleteProfileRows(const char *deleted, const char *notDeleted);
    // A task that clears the profile or brings a new one: the stored
    // profile procedures removed (the step waits while that is not stored),
    // then the task filed; or the task parked while a profile procedure
    // runs.
    Outcome replaceProfileStep(const FENNProtoMessage::MsgFENN &task);
    // A task's intake, as a step: the start-up clean-up first, then the
    // profile step or the filing.
    Outcome takeTaskStep(const FENNProtoMessage::MsgFENN &task);
    // Files the task's patch operation, else its procedures.
    Outcome fileTask(FENNProtoMessage::MsgFENN *task, bool profileRemoved = true);
    Outcome startTaskStep(const QString &scheduledTaskId);
    Outcome takeDiscoveryReply(const FENNProtoMessage::MsgFENNDiscoveryReply &reply, bool parsed);
    // The resolved updates of the run: stored with the job in progress,
    // then handed to the installer.
    Outcome applyResolvedUpdates(const FENNProtoMessage::MsgFENNDiscoveryReply &reply, const QString &executionId);
    Outcome discoveryTimeoutStep();
    Outcome takeInstallerReply(const FENNProtoMessage::MsgFENNReply &reply, PatchServicePluginInterface *plugin,
                               const QString &runExecutionId, bool completed);
    // Runs a group of writes as one transaction: all are stored or none.
    // False when the group could not be stored; a file found damaged (or
    // emptied) is then set aside for a fresh one, and the step runs again
    // there from its start (DatabaseManager::recoverAfterGroup()).
    bool storeTogether(const std::function<bool(PatchOp &gate)> &writes);
    // A task that cannot be stored: an error line with SQLite's reason,
    // and the failure reports of a failed run go to the portal (naming the
    // reason when the task waited until the manager stopped).
    void reportPatchOperationNotStored(PatchOp &job, const FENNProtoMessage::MsgScheduledPatchOperation &operation,
                                       const QString &reason, bool atStop = false);
    void reportProcedureNotStored(PatchOp &row, const FENNProtoMessage::MsgScheduledProcedure &procedure,
                                  const QString &reason, bool atStop = false);
    // At the stop, before the queue stops: the installer of the run under
    // way ends its install (its stop waits for it), and its replies are
    // taken in.
    void endTheInstall();
    // At the stop: the run under way, whose end was not stored, is reported
    // once, with the results the installer gave that were not stored (known)
    // and the reason.
    // True when the run under way was reported (or its end was), or left
    // unreported because the portal never heard of it.
    bool reportRunAtStop();
    // The runs whose end the stop reported: noted for the next start-up,
    // read by it (none without the file), forgotten once it is stored.
    QString stopRecordPath() const;
    void recordStopReported(const QString &executionId);
    QSet<QString> readStopRecord() const;
    void removeStopRecord();
    void reportPatchOperationRunAtStop(PatchOp &job, const QString &reason,
                                       const QHash<QString, FENNProtoMessage::MsgScheduledPatchOperationReply> &known);
    void reportProcedureRunAtStop(PatchOp &row, const QString &reason,
                                  const QHash<QString, FENNProtoMessage::MsgScheduledPatchOperationReply> &known,
                                  bool completed);
    // A report of a procedure's failure, with its result.
    void emitProcedureFailure(PatchOp &row, const FENNProtoMessage::MsgScheduledProcedure &procedure,
                              const std::string &result);
    FENNProtoMessage::MsgFENNReply *procedureFailure(PatchOp &row,
                                                     const FENNProtoMessage::MsgScheduledProcedure &procedure,
                                                     const std::string &result);
    // A procedure whose end is stored (its rows kept until it is reported).
    static bool isEndedProcedure(const PatchOp &row);
    // A procedure resolving or installing.
    static bool isOpenProcedure(const PatchOp &row);
    // A run the start-up found left open by a process that ended during it
    // (its job's row; a patch operation's rows as they were and the
    // execution its updates without a stored result run again under): its
    // failure reports, made once the start-up is stored and sent with the
    // left ends (reportLeftEndsStep), or at a stop that comes first.
    struct LeftOpen
    {
        PatchOp job;
        QList<PatchOp> run;
        QString again;
    };
    void reportLeftOpen(LeftOpen &open);
    void emitLeftOpen();
    // The runs the start-up found left open, reported failed; then the ends
    // of procedures' runs that a process stored and left before it reported
    // them: reported once, then their rows go.
    Outcome reportLeftEndsStep();
    // The report of a procedure's end after its installer (or without it):
    // failed when its state says so, naming the updates that failed.
    void fillProcedureEnd(FENNProtoMessage::MsgFENNReply *reply, PatchOp &row, const QStringList &failedUpdates);
    // The procedure's end (its row's state) stored, its report sent, the run
    // over; then, as a step of its own, its updates' rows go and the row
    // goes or is due again (planProcedureEnd).
    Outcome endProcedureRun(PatchOp &row, FENNProtoMessage::MsgFENNReply *report, bool afterRun);
    // A run the start-up found finished: its last update's end, once,
    // under the run's execution.
    void reportFinishedRun(PatchOp &job, const QList<PatchOp> &runRows);

    // With the rows of the job's run as read: the updates stored as
    // finished are not installed again; with none left, the job ends.
    Outcome startPatchOperation(PatchOp &row, const QList<PatchOp> &runRows);
    Outcome endFinishedPatchOperation(PatchOp &row, const QList<PatchOp> &runRows);
    // FINISHED_SUCCESS when every update of the run was installed.
    static QString patchOperationEnd(const QList<PatchOp> &runRows);
    Outcome startProcedureResolve(PatchOp &row, const QList<PatchOp> &runRows);
    void generateDiscoveryServiceMessage(PatchOp *row);
    // The report of a row's state (or of an update's reply), made and sent.
    // An update of a procedure is reported with the procedure's job row as
    // the step read it; without it nothing is sent (false).
    bool generateLogCollectorServiceMessage(FENNProtoMessage::MsgFENNReply *reply, PatchOp *row,
                                            const PatchOp *job = nullptr);
    bool fillReport(FENNProtoMessage::MsgFENNReply *reply, PatchOp *row, const PatchOp *job = nullptr);
    // A report without its execution id (rows not read) is never sent.
    void emitReport(FENNProtoMessage::MsgFENNReply *reply);
    void slotDiscoveryTimeout();

    // Installer instances: created, driven and disposed of per run.
    PatchServicePluginInterface *createInstaller(const QString &executionId);
    void disposePlugin(PatchServicePluginInterface *plugin);
    void stampEnvelope(FENNProtoMessage::MsgFENNReply *reply, PatchOp *row, const char *launchWarning);
    void takeReportTime();
    static bool installable(const FENNProtoMessage::MsgPatchOperationData &entry);

    // Endings that do not come from the installer's last reply: the job's
    // end is stored, then the queue goes on. The second form runs the
    // ending as a step of its own, after a step that has already reported.
    Outcome failPatchOperation(PatchOp &row, const QString &reason);
    Outcome failProcedureRun(PatchOp &row, const QString &reason);
    void failRunLater(const PatchOp &row, const QString &reason);
    // The procedure's end stored (its next time, or its removal, with its
    // updates' rows gone), then its report sent. The updates' rows as the
    // caller read them, or read here when none are given.
    Outcome finishProcedure(const FENNProtoMessage::MsgFENNReply &reply, PatchOp row, bool installerRan,
                            const QList<PatchOp> *details = nullptr);
    Outcome endProcedureResolveFailed(PatchOp &row);
    // What becomes of a procedure's row after its run or resolve: due again
    // at its next time (the row takes it, with a new execution) or removed.
    // The writes go into the caller's group (storeProcedureEnd).
    struct ProcedureEnd
    {
        bool keep = false;
        QString executionId; // the run's, whose updates' rows go
    };
    ProcedureEnd planProcedureEnd(PatchOp &row, bool afterRun);
    bool storeProcedureEnd(PatchOp &gate, PatchOp &row, const ProcedureEnd &end);
    // The run is over in memory: the next job may be armed.
    void clearRun();
    void organizeNext();
    // Before each step: the rows of the running job, else of the armed one
    // (the job and its updates, by execution) in the file now at the path
    // are held. When none of them is there but they were held, and the
    // connection has been opened on another file (or made the table again)
    // since (they went with a file set aside, by the other manager or found
    // damaged, or with their table), they are stored again as held, and the
    // job goes on with them. ReadFailed when the rows could not be read
    // (nothing is stored), WriteFailed when they could not be stored again.
    // The same for the rows of the job being armed.
    //
    // The rows held are the rows as stored: a step that stores one of them
    // updates the held copy from what it wrote (holdRows(), holdRow(),
    // forgetHeld()), never by reading the file back after the write (by
    // then the file may have been set aside, and a read refused). So a copy
    // stored again after a set-aside holds every write committed before.
    Outcome followRunRows();
    // The rows held for the running (else the armed) job: those the step
    // read in its file, with what it stored since.
    void holdRows(const QList<PatchOp> &rows);
    // A held row (by its number) as the step stored it.
    void holdRow(const PatchOp &row);
    // Held rows the step removed from the file.
    void forgetHeld(const std::function<bool(const PatchOp &)> &gone);
    static bool sameRow(const PatchOp &a, const PatchOp &b);
    // The rows of one execution, kept as last read and the file they were
    // in then; whose: what the job is, for the log line.
    Outcome followRows(const QString &execution, QList<PatchOp> &kept, quint64 &keptIn, const char *whose);

    FENNProtoMessage::MsgScheduledPatchOperation m_procedurePatchRequest;
    FENNProtoMessage::MsgEventTime m_reportTime;
    FENNProtoMessage::MsgScheduledProcedureReply m_procedureReply;
    QDateTime m_lastReportMoment;
    SimpleScheduler m_scheduler;
    // When the armed job is due (ms since the epoch), until its time-out.
    qint64 m_startsAt = 0;
    // Why the run's step that waited at the stop was not done, and the
    // installer's replies among those steps.
    Outcome m_runFailureAtStop;
    struct ReplyAtStop
    {
        QString executionId;
        std::shared_ptr<const FENNProtoMessage::MsgFENNReply> reply;
        bool completed = false;
    };
    QList<ReplyAtStop> m_repliesAtStop;
    // The executions whose left end this process has reported, until their
    // rows are gone, and those whose end it stored itself, until the run's
    // last step is done.
    QSet<QString> m_leftEndsReported;
    QSet<QString> m_ownEnds;
    QList<std::shared_ptr<FENNProtoMessage::MsgFENNReply>> m_leftOpenReports;
    // stop() has begun
    bool m_stopping = false;
    struct QueuedJob
    {
        QString taskId;
        QString what; // its ids, for the line that names it
        bool profile = false;
    };
    QHash<QString, QueuedJob> m_queued;
    quint64 m_tablesMadeAgain = 0;
    // What a stopped process left resolving or queued of procedures goes (a
    // procedure whose end it stored stays until reportLeftEndsStep() has
    // reported it; one that never ran is named in an error line), and what
    // it left armed or running goes back to the queue (a run cut before its
    // results were stored under a new execution): once, before the queue is
    // scheduled and before a task is filed. A run the process left open
    // (it ended during the run, and its last stop did not report it) is
    // reported failed under its execution (m_leftOpenReports).
    Step m_startUpCleanUp;
    bool m_cleanedUp = false;

    // The armed or running job by its execution, so that a job filed again
    // under the same task identifier, or a late reply of an ended run, never
    // touches another run's rows. A job is armed when its execution is set
    // (its task id may be empty, as the portal sent it).
    QString m_scheduledExecutionId;
    QString m_runExecutionId;
    // A report of the running job's execution has been sent.
    bool m_runHeard = false;
    QHash<PatchServicePluginInterface *, QString> m_pluginRuns;
    // The running (else the armed) job's rows as stored (followRunRows()),
    // and the file they were in then (DatabaseManager::fileGeneration()).
    QList<PatchOp> m_runRows;
    quint64 m_runRowsFile = 0;
    // The job being armed, from the read that chose it until its arming is
    // stored (it is armed then), and the file its rows were in.
    QList<PatchOp> m_arming;
    quint64 m_armingFile = 0;
    QTimer m_discoveryTimer;
    qint64 m_dueJobDelay = 3000;
    Platform::StepQueue m_steps;
};

} // namespace FENN
