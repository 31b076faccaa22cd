#pragma once

#include "kelhostexport.h"

#include "ikelhandler.h"
#include "agentcoretypes.h"
#include "kelmessages.h"
#include "stepqueue.h"

#include <QList>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace KEL {

class DatabaseManager;
class MOperation;
struct MOperationDeleter;

// Keeps software operations and procedures as rows of "kel::moperation",
// keeps the soonest one scheduled, and runs one at a time: inventory,
// discovery, the installer plug-in configuration by configuration, the
// reports, re-arming and reboot requests.
class KELHOST_EXPORT KelOperationHandler : public IKelHandler
{
    Q_OBJECT
public:
    KelOperationHandler(PluginFactory *factory, const QString &token, const QString &subDomain,
                        const EndpointSet &endpoints, int windowsVersion, const QString &osVersion);
    ~KelOperationHandler() override;

    void queueSoftwareOperation(const KELProtoMessage::MsgKEL &message);
    void organizeProcedures(const KELProtoMessage::MsgKEL &message);
    void reorganizeScheduler();

    void getConfigurations() override;
    void sendLogMessage(int status) override;
    void sendSyncMessage(KELProtoMessage::MsgKELReply *reply, bool failed) override;

    // The delay of a row that is due already (3000 ms unless set).
    void setOverdueDelay(qint64 milliseconds) { m_overdueDelay = milliseconds; }
    // How long one configuration may run in the plug-in before it counts as
    // failed (two hours unless set).
    void setPluginTimeout(int milliseconds) { m_pluginTimer.setInterval(milliseconds); }
    // The pause before a step whose read or write of the queue failed runs
    // again (3000 ms unless set), and the longest it grows to when the
    // failure comes back for the same reason (a minute unless set).
    void setRetryDelay(int milliseconds, int longestMs = Platform::StepQueue::kLongestDelayMs)
    {
        m_steps.setRetryDelay(milliseconds, longestMs);
    }
    // A task that replaces the profile waits, parked in the step queue, for
    // the run of the profile it replaces to end.
    bool hasParkedMessage() const { return m_steps.hasParked(); }

    // The most a mark of a running manager holds (the failure reports it
    // keeps), written or read.
    static constexpr qint64 kMaxMarkBytes = 1024 * 1024;
    // How long a normal stop lets the installer of the run under way end.
    static constexpr int kInstallStopWaitMs = 1000;
    // A normal stop of the manager. First the installer of the run under
    // way, if any, is let end within kInstallStopWaitMs (endTheInstall());
    // no installer starts inside the stop (the configurations left run
    // after the start, without those that ran to their end).
    // Then the step queue's own stop (Platform::StepQueue::stop()): each
    // task still waiting in memory (parked behind a run of the profile it
    // replaces; or its intake not stored yet, the file held or failing) is
    // reported failed once, in the order the tasks came, with its ids and
    // the reason; nothing runs any more, and a task that comes later is
    // reported failed at once. Then a run that the portal has heard of and
    // whose end is not stored is reported once under its execution
    // (reportRunAtStop()). The mark of a running manager (markRunning())
    // is removed once the portal has answered each report of this handler
    // on its way then or posted since, and each failure report the mark
    // keeps (markRunning()), at once when none is: a process that ends
    // before, or a report refused, leaves it, and the next start reports
    // the run once more. It returns once the portal has answered every
    // report posted so far, or after waitMs (at once for 0: the manager
    // waits for both handlers' reports together). A row stored armed or
    // running stays in the file: the next start runs it (under an execution
    // of its own). The destructor stops the handler when it was not stopped
    // before.
    void stop(int waitMs = kStopWaitMs);
    // No step waits, no run goes on, no row is armed to start within ten
    // seconds, and the portal has answered every report posted: nothing
    // more comes until a task comes (or the row armed is due).
    bool isIdle() const;

signals:
    void signalGetSoftwareInventory();
    void signalHandlerRebootCommandReady(KELProtoMessage::RebootSettings rebootSettings);

public slots:
    void slotGetSoftwareInventoryCompleted(QList<KELProtoMessage::MsgSoftwareMetaData> supportedSoftwares);
    void slotPluginReplyReady(KELProtoMessage::MsgKELReply *msgReply, bool anyFailed, bool allCompleted) override;
    void slotSchedulerTimeout() override;
    void slotGetConfigurations(QByteArray message) override;
    void slotGetConfigurationsTimeout() override;
    void slotSendLogMessage(QByteArray message) override;
    void slotSendLogMessageTimeout() override;
    void slotSendSyncMessage(QByteArray message) override;
    void slotSendSyncMessageTimeout() override;

private slots:
    void slotPluginTimeout();

private:
    using Row = std::unique_ptr<MOperation, MOperationDeleter>;
    using Step = Platform::StepQueue::Step;
    using Outcome = Platform::StepQueue::Outcome;

    // Every step of the queue and of a run goes through m_steps: it reads
    // the queue, stores what it changes, and only then reports, arms, ends
    // the run or goes on; a read that failed or a write that was not
    // stored makes it wait and run again (Platform::StepQueue).
    void runStep(const QString &key, const QString &what, const Step &step);
    // A step of the run going on: should it still wait at the stop, the
    // failure it met is what the run's report at the stop gives as the
    // reason.
    void runStepOfTheRun(const Step &step);
    QString runRowName() const;

    // Stores the row armed or running, in the file it was last read or
    // stored in (m_runRowFile): when the connection is on another file by
    // then, it is not stored there, and the step runs again (its row then
    // read, or stored again, in the file now at the path). A new row
    // (without a number) goes to the file now at the path. The handler's
    // copy takes what was stored.
    bool saveRow(MOperation &row);
    // The row armed or running (the scheduled task id's) as the file now at
    // the path holds it. Null with *outcome ReadFailed (or WriteFailed) when
    // the read failed (or the row could not be stored again): nothing else
    // is done, and the caller's step runs again later. When it is not there
    // but the handler had it, and the connection has been opened on another
    // file since (it went with a file set aside), the handler's copy is
    // stored again and returned. Null with *outcome Done when the handler
    // never had it, or when it is gone from the file it was in.
    Row runRow(Outcome *outcome);
    // The same for a row the handler holds (*held, last read or stored in
    // the file *heldFile), by its task id; the copy and the file follow
    // what was read or stored. what names it in the log line.
    Row heldRow(const QString &taskId, const char *what, std::unique_ptr<MOperation> *held, quint64 *heldFile,
                Outcome *outcome);
    // The steps of the queue and of a run.
    Outcome cleanUpStep();
    Outcome reorganizeStep();
    Outcome startScheduledStep(const QString &taskId);
    Outcome requestConfigurationsStep();
    Outcome takeConfigurationsStep(const QByteArray &message);
    Outcome configurationsTimeoutStep();
    Outcome takePluginReplyStep(const KELProtoMessage::MsgKELReply *msgReply, bool anyFailed);
    Outcome finishWithoutPluginStep();
    Outcome removeFinishedStep();
    // The closing reports of an operation whose run had ended before the
    // process stopped, from its stored row.
    void postStoredEnd(const MOperation &row);
    // The failure report of a run that the process before this one left in
    // the middle, ending without its stop, under its execution (null when
    // the portal never heard of the run).
    std::unique_ptr<KELProtoMessage::MsgKELReply> runLeftOpenReport(const MOperation &row) const;
    // After the clean-up is stored: the failure reports the mark keeps and
    // those of the runs the clean-up found left open (one per execution),
    // each with a line.
    void postRunsLeftOpen(const std::vector<Row> &rows, const QList<KELProtoMessage::MsgKELReply> &fromRows);
    // The mark of a running manager (beside "fenn.db"): made as the manager
    // starts; one found there tells that the process before ended without
    // its stop, or before the portal had answered the stop's reports.
    // Removed (once) when the stop has begun and the portal has answered
    // every report of this handler since, none of them refused, and the
    // reports it keeps are answered: the runs this process knows of are
    // reported by then.
    // While the portal has not answered the failure reports of the runs
    // left open that the start-up clean-up owes, the mark keeps them (the
    // device token left out): written before the clean-up's transaction is
    // stored (which returns those runs to the queue), and emptied once the
    // portal has answered each of them. A mark found holding some has them
    // posted again by the clean-up (once for each execution, with those of
    // the runs still found open). What it holds is read only from the
    // manager's own plain file, up to kMaxMarkBytes; what does not read is
    // left out with a WARN line.
    void markRunning();
    void unmarkOnceReported();
    // The mark holds these reports from now on (none: it is emptied), the
    // newest within kMaxMarkBytes (an ERROR line names each left out); it is
    // written beside the mark, synced and put in its place. False, with a
    // line, when it could not be written: it holds what it held.
    bool keepInMark(const QList<KELProtoMessage::MsgKELReply> &owed);
    // An answer of the log client (the portal took the post, or not): the
    // reports the mark keeps are answered once each of their posts is.
    void logPostAnswered(bool taken);
    // What the end of a run posts: its closing reports in order, then the
    // reboot that its procedure asked for. When the run left its row
    // finished in the file (an operation), they wait in the step until the
    // finished rows are removed. When the process stops meanwhile, the row
    // left finished is removed at the next start and they go out from it
    // then (the run is not run again). Else (a procedure re-armed or
    // removed, an operation's row removed) the write they follow is stored
    // already: they are posted at once, and the removal follows.
    struct RunClose
    {
        QList<KELProtoMessage::MsgKELReply> reports;
        bool logReports = false; // their text goes into the log as they are posted
        bool rowLeftFinished = false;
        bool reboot = false;
        KELProtoMessage::RebootSettings rebootSettings;
    };
    Outcome closeRunStep(const RunClose &close);
    void postClosing(const RunClose &close);
    // At the stop, before anything is reported: an installer that has
    // answered, or answers within kInstallStopWaitMs, has its answer taken
    // as any answer is (stored, the run's end reported); one that has not
    // is ended then, with its instance, and its run reported as cut short
    // (reportRunAtStop()).
    void endTheInstall();
    // At the stop, a run that the portal has heard of (its resolve started)
    // and whose end was not stored: its closing report goes out under its
    // execution, with the result the installer gave and the reason it could
    // not be stored, or as failed because the manager stopped before the
    // run ended. Its row stays as stored, and the next start runs the task
    // again under an execution of its own.
    void reportRunAtStop();
    // A task's rows, as it came: taken in as one step, with the removal of
    // the stored profile when the task replaces it.
    struct Intake
    {
        std::vector<std::unique_ptr<MOperation>> rows;
        bool replacesProfile = false;
        KELProtoMessage::MsgKEL message; // parked while a profile row runs
    };
    void takeIn(const QString &what, const std::shared_ptr<const Intake> &intake);
    // Stores the task's rows (and removes the profile rows it replaces) in
    // one write; parks a task that replaces the profile while a profile row
    // runs (the step queue's park(): the end of the run takes it in again).
    // A file held by another process makes it wait; one that cannot be
    // written at all has each row reported failed.
    Outcome takeInStep(const std::shared_ptr<const Intake> &intake);
    // What a task still in memory is told at the stop (or when it comes
    // after it): each of its rows is reported failed, with the reason.
    Platform::StepQueue::AtStop reportAtStop(const std::shared_ptr<const Intake> &intake);
    // The step belongs to the run that is still going.
    Step forThisRun(const Step &step) const;
    void initDatabase();
    // The rows of the task's procedures (those with a due time).
    std::vector<std::unique_ptr<MOperation>> procedureRows(const KELProtoMessage::MsgKEL &message) const;
    bool isProcedureKind() const;
    // the due time of a new row, empty when it has none
    QString dueTime(KELProtoMessage::LaunchType launchType, const KELProtoMessage::MsgSchedule &schedule) const;
    bool hasDueTime(const MOperation &row, const KELProtoMessage::MsgKEL &message) const;
    // A task that cannot be stored: an error line, and the failure report
    // that closes a failed run of its kind goes to the portal.
    void reportNotStored(const MOperation &row);
    // That failure report, under an execution id of its own; why, when
    // given, follows its result text.
    void postFailedTask(const MOperation &row, const QString &why, const QString &executionId = QString());
    KELProtoMessage::MsgKELReply failedTaskReport(const MOperation &row, const QString &why,
                                                  const QString &executionId) const;
    // The rows of a task never stored, each reported failed with why: an
    // error line with its ids and the report.
    void reportNeverStored(const std::vector<std::unique_ptr<MOperation>> &rows, bool replacesProfile,
                           const QString &why);
    void stampReply(KELProtoMessage::MsgKELReply *reply, const MOperation &row) const;
    void stampReply(KELProtoMessage::MsgKELReply *reply, const MOperation &row, const QString &executionId) const;
    void fillLogReport(KELProtoMessage::MsgKELReply *reply, const MOperation &row, int status, bool procedureKind,
                       const QString &executionId) const;
    // The report of a run's status, for its row: posted, or made.
    void sendLogReport(const MOperation &row, int status);
    KELProtoMessage::MsgKELReply logReport(const MOperation &row, int status) const;
    // A report without its execution id is never sent.
    void post(const KELProtoMessage::MsgKELReply &reply);
    KELProtoMessage::MsgSoftwareProcedure storedProcedure(const MOperation &row) const;
    // A procedure's row after its run: due again at its next time (stored)
    // or removed; false when that could not be stored.
    bool rearmProcedure(MOperation &row, const char *neverText);
    void takeRebootSettings(const MOperation &row);
    // Ends the run in memory; the finished rows are removed (and then the
    // closing reports posted, and the reboot requested that the run took)
    // and the queue scheduled again as steps that follow.
    void endRun(bool removeFinished, RunClose close);
    void endRun(bool removeFinished);
    void requestReboot(const KELProtoMessage::RebootSettings &settings);
    // Ends a run whose discovery answer cannot be used: the row's state or
    // re-arming stored, then two closing reports.
    Outcome failResolve(MOperation &row, const char *procedureNeverText, bool deleteOnDemand);
    void startNextConfiguration();
    bool createPlugin();
    Outcome finishRunWithoutPlugin(MOperation &row);

    KELProtoMessage::RebootSettings m_rebootSettings;
    std::unique_ptr<DatabaseManager> m_database;
    QList<KELProtoMessage::MsgSoftwareMetaData> m_installedSoftware;
    QList<KELProtoMessage::MsgSoftwareConfiguration> m_configurations;
    bool m_failed = false;
    KELProtoMessage::MsgSoftwareConfiguration m_currentConfiguration;
    bool m_rebootRequested = false;
    AgentCore::PluginType m_pluginType = AgentCore::PACKAGE_INSTALLER;
    qint64 m_overdueDelay = 3000;
    QTimer m_pluginTimer;
    // The row armed, then running, as the handler last read or stored it
    // (from its arming until another row is armed, it is gone, or its run
    // ends): an object of the handler's own; and the file it was in then
    // (DatabaseManager::fileGeneration()). It is what the process holds of
    // its queue in memory, stored again in a file made afresh.
    std::unique_ptr<MOperation> m_runRow;
    quint64 m_runRowFile = 0;
    // The row being armed, as read for it, until its arming is stored, and
    // the file it was read in: when the file changes under the arming
    // write, the arming is not applied, and the row is stored again (queued)
    // in the file now at the path by the next round of the queue.
    std::unique_ptr<MOperation> m_arming;
    quint64 m_armingFile = 0;
    // When the row armed starts (ms since 1970), 0 when none is armed.
    qint64 m_startsAt = 0;
    // The run going on: the portal has heard of it (its resolve started);
    // the closing report the installer's last answer makes, until the end
    // of the run is stored; and the failure that a step of the run still
    // waiting at the stop met.
    bool m_runHeard = false;
    // The stop has begun: no installer starts any more.
    bool m_stopping = false;
    // A report failed (the portal refused it, or could not be reached)
    // since the stop began: the mark stays.
    bool m_stopReportFailed = false;
    // The mark of a running manager (none when it could not be made), and
    // whether the process before this one ended without its stop, its runs
    // left in the middle not reported yet (until the start-up clean-up has
    // reported them).
    QString m_runningMark;
    bool m_endedWithoutStop = false;
    // The failure reports the mark holds (as its file holds them); the posts
    // of the log client since the start, sent and answered, and those of the
    // clean-up's reports (after m_owedFrom, up to m_owedUntil); whether the
    // portal refused one of those.
    QList<KELProtoMessage::MsgKELReply> m_owedReports;
    quint64 m_logPosts = 0;
    quint64 m_logAnswers = 0;
    quint64 m_owedFrom = 0;
    quint64 m_owedUntil = 0;
    bool m_owedRefused = false;
    std::unique_ptr<KELProtoMessage::MsgKELReply> m_runEnd;
    Outcome m_runFailureAtStop;
    // The queue's steps; its stopped state is the handler's, and it holds
    // the parked task.
    Platform::StepQueue m_steps;
};

} // namespace KEL
