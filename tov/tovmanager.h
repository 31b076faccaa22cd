#pragma once

// The monitoring manager: turns each serialized MsgTOV from the host into
// running monitor sets, procedure sets and schedules, and every alert and
// procedure result that comes back into a serialized MsgTOVReply with the
// machine's metrics.
//
// The host talks to it only through signals and slots (queued: the manager
// lives on the runner's thread):
//   slotReceiveFromPYLO(QByteArray)  <- a serialized MsgTOV
//   signalQueryLCT()                 -> answer with slotReceiveLCT(QByteArray)
//   signalSendToPYLO(QByteArray)     -> a serialized MsgTOVReply
// Replies are queued and leave 2000 ms after the first one was queued, or at
// once when the last communication time arrives. The replies queued while
// the send timer runs share one reading of the machine's metrics, taken for
// the first of them, so a burst of alerts costs one half-second sample.

#include "tovexport.h"

#include "msgtypes.pb.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class QTimer;

namespace TOV {

class MonitorManager;
class PluginFactory;
class ProcedureManager;
class Scheduler;
class ScheduleEventObject;
class TicketMetricsSampler;

class TOV_EXPORT TovManager : public QObject
{
    Q_OBJECT
public:
    TovManager(const QString &path, const QString &orskToken, const QString &subDomain,
               const QString &serverAddress);
    ~TovManager() override;

    // Runs on the host's thread after the manager was moved to its own:
    // installs the crash handler, loads the plug-ins, creates the set
    // managers and the scheduler. Returns true.
    bool init();

    // A dump of the message into the log.
    void printTovMessage(TovProtoMessage::MsgTOV *msg);

    // The device token and the portal sub-domain that go into every reply;
    // safe to call from any thread.
    QString getOrskToken() const;
    void setOrskToken(const QString &orskToken);
    QString getSubDomain() const;
    void setSubDomain(const QString &subDomain);

    // The token as it may appear in a log: its first four characters and
    // its length, never the whole text.
    static QString maskedToken(const QString &token);

signals:
    int signalSendToPYLO(QByteArray messageData);
    void signalQueryLCT();
    void signalKillTov();

public slots:
    void slotReceiveFromPYLO(QByteArray data);
    void slotKillMe();
    void slotReceiveLCT(QByteArray lct);
    void slotInitializeTimer();

private slots:
    void slotAlert(TovProtoMessage::MsgMonitorSetAlert *message);
    void slotMonitorData(QString name);
    void slotProcedureSetResult(TovProtoMessage::MsgProcedureReply *reply);
    void slotDeleteProcedureSet(QString procedureSetId);
    void slotSendQueuedReplies();

private:
    bool isMonitorsetUpdated(const TovProtoMessage::MsgMonitorSet &set) const;
    bool isRemediationActionUpdated(const TovProtoMessage::MsgMonitorTask &task) const;

    // What a message held before its items with an identifier or name
    // over the bound were refused.
    struct Intake
    {
        int monitorTasks = 0;
        int scheduledTasks = 0;
        QStringList setsOfRefusedTasks;  // the monitor sets that refused tasks name
    };
    Intake refuseOversizedItems(TovProtoMessage::MsgTOV *msg);
    void dispatch(TovProtoMessage::MsgTOV *msg, const Intake &intake);
    // The monitor-task loop; returns the index of the task that ended it,
    // or the list's size.
    int deployMonitorTasks(TovProtoMessage::MsgTOV *msg);
    void keepSetsOfRemainingTasks(const TovProtoMessage::MsgTOV &msg, int stoppedAt);
    void keepSet(const QString &setId, const char *reason);
    void syncMonitorSets();
    void deployScheduledTasks(TovProtoMessage::MsgTOV *msg);
    bool linkRemediation(TovProtoMessage::MsgMonitorTask *task, QObject *monitorEventObject);
    void connectProcedureReplies(const QString &procedureSetId, QObject *procedureEventObject,
                                 ScheduleEventObject *schedule);
    void procedureRunDone(const QString &procedureSetId);
    void removeProcedureSet(const QString &procedureSetId);
    void queueReply(const TovProtoMessage::MsgTOVReply &reply);
    // The metrics of the reply being built: the send window's reading, taken
    // now when no window is open.
    void fillWindowMetrics(TovProtoMessage::MsgAdditionalInfo *info);

    QString m_path;
    Scheduler *m_scheduler = nullptr;
    ProcedureManager *m_procedureManager = nullptr;
    MonitorManager *m_monitorManager = nullptr;
    PluginFactory *m_pluginFactory = nullptr;
    mutable QMutex m_identityMutex;  // guards the token and the sub-domain
    QString m_orskToken;
    QString m_subDomain;
    QString m_serverAddress;
    QString m_lastCommunicationTime;
    // Procedure sets of scheduled and on-demand tasks whose schedule has
    // ended: removed once the runs their triggers started have returned.
    QVector<QString> m_pendingProcedureSetDeletions;
    QList<TovProtoMessage::MsgTOVReply> m_replyQueue;
    QTimer *m_replyTimer = nullptr;
    std::unique_ptr<TicketMetricsSampler> m_metricsSampler;
    TovProtoMessage::MsgAdditionalInfo m_windowMetrics;
    bool m_haveWindowMetrics = false;
    bool m_closing = false;
    QHash<QByteArray, QByteArray> m_deployedMonitorSets;
    QMap<QString, bool> m_deployMarks;

    // The ids of the scheduled tasks (not the on-demand ones) now in the
    // scheduler.
    QSet<QString> m_scheduledTaskIds;
    // The runs of each procedure set of a scheduled or on-demand task:
    // triggers sent to it and runs it reported done.
    struct RunCount
    {
        int triggered = 0;
        int done = 0;
    };
    QHash<QString, RunCount> m_runs;
};

} // namespace TOV
