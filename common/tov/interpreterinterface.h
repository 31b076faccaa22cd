#pragma once

// The interpreter of a monitor set: folds every monitor event into the
// set's one alert and decides whether the set as a whole is ON.
//
// It keeps, per monitor id, 1 when the last event of that monitor was
// STATUS_ON and 0 otherwise, and in the alert the latest event of every
// monitor that has reported, in the order of their first reports. Each event
// that reaches slotEvent yields exactly one signalAlert with a new heap copy
// of the alert, carrying the current status; the receiver owns the copy.
// Lives and runs on the thread that creates it (the manager's thread).

#include "tovcommonexport.h"

#include "msgtypes.pb.h"

#include <QHash>
#include <QObject>
#include <QString>

namespace TOV {

class TOVCOMMON_EXPORT InterpreterInterface : public QObject
{
    Q_OBJECT
public:
    // type: TovProtoMessage::TYPE_ALL (1) or TYPE_ANY (2)
    explicit InterpreterInterface(int type, QObject *parent = nullptr);
    ~InterpreterInterface() override;

    // Puts the monitor into the states with value 0 (replacing its value).
    virtual void registerMonitor(const QString &monitorId);
    // Folds one event into the alert and recomputes the status; takes the
    // event (it becomes the alert's entry or is freed). False for a null
    // event, true for every other.
    virtual bool evaluate(TovProtoMessage::MsgMonitorEvent *event) = 0;

    int type() const { return m_type; }
    // STATUS_OFF (1) or STATUS_ON (2)
    int status() const { return m_status; }
    const TovProtoMessage::MsgMonitorSetAlert &alert() const { return m_alert; }
    QHash<QString, int> monitorStates() const { return m_monitorStates; }

signals:
    void signalAlert(TovProtoMessage::MsgMonitorSetAlert *message);

protected slots:
    void slotEvent(TovProtoMessage::MsgMonitorEvent *message);

protected:
    // The folding steps both interpreters share: the monitor's state from
    // the event, then the event as the alert's entry for its monitor
    // (replacing the earlier entry in place, or appended). The event is
    // taken over: stored or freed.
    void updateState(const TovProtoMessage::MsgMonitorEvent &event);
    void storeEvent(TovProtoMessage::MsgMonitorEvent *event);
    void setStatus(bool on);

    QHash<QString, int> m_monitorStates;
    int m_type;
    int m_status;
    TovProtoMessage::MsgMonitorSetAlert m_alert;
};

} // namespace TOV
