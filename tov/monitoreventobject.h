#pragma once

// The event object of a monitor set; lives on the set's own thread.
//
// What the manager uses:
//   setName(task name)                       right after createSet
//   signalAlert(MsgMonitorSetAlert*)         -> TovManager::slotAlert
//   signalRemediationAlert(MsgMonitorSetAlert*)
//                                            -> the linked procedure set's
//                                               slotMonitorAlertTrigger
// Each of the two signals hands over an alert object of its own, which its
// receiver owns and frees, so connect one receiver to each signal. An alert
// for a signal that nobody listens to is freed here.

#include "eventobjectinterface.h"

#include "msgtypes.pb.h"

#include <QMutex>
#include <QObject>
#include <QString>

namespace TOV {

class MonitorEventObject : public QObject, public EventObjectInterface
{
    Q_OBJECT
public:
    MonitorEventObject(const QString &monitorSetId, const QString &alertHandlerId);
    ~MonitorEventObject() override;

    TovStatus init() override;

    QString monitorSetId() const { return m_monitorSetId; }
    QString alertHandlerId() const { return m_alertHandlerId; }
    // The monitor task's name; it becomes the name of every alert.
    void setName(const QString &name);
    QString name() const;

signals:
    void signalAlert(TovProtoMessage::MsgMonitorSetAlert *message);
    void signalMonitorData(QString name);
    void signalRemediationAlert(TovProtoMessage::MsgMonitorSetAlert *message);

public slots:
    // Stamps the set's identity on the alert (and the current time when it
    // has none) and passes it on; takes the alert.
    void slotAlert(TovProtoMessage::MsgMonitorSetAlert *message);
    void slotMonitorData(QString name);
    void slotStart() override;
    // Frees the alerts still queued for this object when the thread ends.
    void slotFinish() override;

private:
    QString m_monitorSetId;
    QString m_alertHandlerId;
    mutable QMutex m_nameMutex;
    QString m_name;
    bool m_finished = false;
};

} // namespace TOV
