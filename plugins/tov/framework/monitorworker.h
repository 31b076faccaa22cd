#pragma once

#include "eventobjectinterface.h"

#include "msgtypes.pb.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

class QTimer;

namespace google {
namespace protobuf {
class Message;
}
} // namespace google

namespace TOV {

// Base of every monitor's measuring class. The worker lives on its plug-in's
// thread: when the thread starts it arms a timer with its interval and runs
// one measurement at once, then one per interval; an interval of 0 never
// measures. Events leave through signalEvent as heap messages that the
// receiver owns; real-time readings leave through signalMonitorData.
//
// init() and setMonitor() run on the host's thread before the plug-in's
// thread starts; the slots run on the plug-in's thread.
class MonitorWorker : public QObject, public EventObjectInterface
{
    Q_OBJECT
public:
    // defaultInterval: the deliverable's interval in milliseconds, used
    // until init() reads one from the rule.
    explicit MonitorWorker(quint32 defaultInterval);
    ~MonitorWorker() override;

    // Keeps a copy of the message, which must be a TovProtoMessage::MsgMonitor;
    // anything else (or null) leaves the worker without a monitor.
    virtual void setMonitor(google::protobuf::Message *monitor);

    bool isReady() const { return m_ready; }
    bool isRealTime() const { return m_realTime; }
    quint32 interval() const { return m_interval; }
    TovProtoMessage::TovStatus status() const { return m_status; }
    const TovProtoMessage::MsgMonitor *monitor() const { return m_monitor.data(); }

public slots:
    // Run when the plug-in's thread starts: with a non-zero interval, a new
    // timer and one measurement at once.
    void slotStart() override;
    // Run when the plug-in's thread finishes: stops and deletes the timer.
    void slotFinish() override;
    // One measurement.
    virtual void slotTimeOut() = 0;

signals:
    void signalEvent(TovProtoMessage::MsgMonitorEvent *message);
    void signalMonitorData(QString data);
    // Connected to slotTimeOut: emitting it measures once, at once.
    void signalTriggerOnce();

protected:
    // The rule's interval replaces the current one whenever it is present,
    // 0 included.
    void takeInterval(const TovProtoMessage::MsgMonitorRule &rule);
    // RUN_MONITOR clears the real-time flag, RUN_REALTIME sets it; any other
    // running type, or none, leaves it as it is.
    void takeRunningType(const TovProtoMessage::MsgMonitorRule &rule);

    // Builds the event of a change to newStatus: plug-in type and monitor id
    // of the kept monitor, the status, the monitor data and the time of now;
    // emits a heap copy through signalEvent and records newStatus.
    void emitStatusEvent(TovProtoMessage::TovStatus newStatus,
                         const TovProtoMessage::MsgMonitorData &data);

    bool m_ready = false;
    QSharedPointer<TovProtoMessage::MsgMonitor> m_monitor;
    bool m_realTime = false;
    QTimer *m_timer = nullptr;
    quint32 m_interval;
    TovProtoMessage::TovStatus m_status = TovProtoMessage::STATUS_OFF;
};

} // namespace TOV
