#pragma once

// The event object of a procedure set; lives on the set's own thread, so
// every trigger runs the set's procedures there.
//
// What the manager uses, right after createSet and before connecting any
// trigger:
//   setLaunchKind(0 scheduled | 1 on demand | 2 automatic remediation)
//   setMonitorSetText("Scheduled" | "RunOver" | the monitor set's id)
//   slotProcedureSetTrigger(QString)          <- ScheduleEventObject::triggerProcedureSet
//   slotMonitorAlertTrigger(MsgMonitorSetAlert*) <- MonitorEventObject::signalRemediationAlert
//   signalProcedureSetReply(MsgProcedureReply*)  -> TovManager::slotProcedureSetResult
//   signalTriggerDone()   after every run that a trigger started has returned
//                         (all of its replies have been emitted before it)
// After close() (the set is being removed) triggers do nothing and replies
// are dropped.

#include "eventobjectinterface.h"

#include "msgtypes.pb.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

namespace TOV {

class TriggerContext
{
public:
    virtual ~TriggerContext() = default;
    virtual void trigger() = 0;
};

class ProcedureEventObject : public QObject, public EventObjectInterface
{
    Q_OBJECT
public:
    enum LaunchKind { Scheduled = 0, RunOver = 1, AutoRemediation = 2 };

    explicit ProcedureEventObject(TriggerContext *context);
    ~ProcedureEventObject() override;

    TovStatus init() override;

    void setAlertHandlerId(const QString &alertHandlerId);
    QString alertHandlerId() const;
    // A copy of the message the set was built from.
    void setProcedureSet(const TovProtoMessage::MsgProcedureSet &procedureSet);
    TovProtoMessage::MsgProcedureSet procedureSet() const;
    void setLaunchKind(int launchKind);
    int launchKind() const;
    void setMonitorSetText(const QString &text);
    QString monitorSetText() const;

    void close() { m_closing.store(true); }
    bool isClosing() const { return m_closing.load(); }

signals:
    void signalProcedureSetReply(TovProtoMessage::MsgProcedureReply *replyMessage);
    void signalTriggerDone();

public slots:
    // Stamps the launch on the reply and passes a copy on; takes the reply.
    void slotProcedureReply(TovProtoMessage::MsgProcedureReply *replyMessage);
    void slotProcedureSetTrigger(QString name);
    // Runs the set when the alert is ON; takes the alert.
    void slotMonitorAlertTrigger(TovProtoMessage::MsgMonitorSetAlert *message);
    void slotStart() override;
    // Frees the alerts and replies still queued for this object.
    void slotFinish() override;

private:
    void runTrigger();

    mutable QMutex m_mutex;
    QString m_alertHandlerId;
    TovProtoMessage::MsgProcedureSet m_procedureSet;
    int m_launchKind = Scheduled;
    QString m_monitorSetText;
    TriggerContext *m_context;
    std::atomic<bool> m_closing{false};
};

} // namespace TOV
