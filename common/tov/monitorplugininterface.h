#pragma once

#include "plugininterface.h"
#include "tovcommonexport.h"
#include "tovstatus.h"

#include <QObject>
#include <QString>

namespace google {
namespace protobuf {
class Message;
}
} // namespace google

namespace TovProtoMessage {
class MsgMonitorEvent;
}

namespace TOV {

// A monitor plug-in object as a monitor set drives it:
//   setMonitorId, connectWorker, setMonitor(MsgMonitor), init() == 0,
//   getMonitorId, connection of the two signals, start ... stop, release.
// Its worker measures on a thread of its own and reports through the two
// relay slots, which pass everything on through the plug-in's signals.
class TOVCOMMON_EXPORT MonitorPluginInterface : public QObject, public PluginInterface
{
    Q_OBJECT
public:
    TOV_MODULE_LOCAL explicit MonitorPluginInterface(QObject *parent = nullptr) : QObject(parent) {}
    // The worker's thread has ended in the plug-in's own destructor: events
    // it sent that still wait in the queue are freed, not dropped.
    TOV_MODULE_LOCAL ~MonitorPluginInterface() override { releaseQueuedEvents(); }

protected:
    void releaseQueuedEvents();

public slots:
    virtual void start() = 0;
    virtual bool stop() = 0;
    virtual TOV::TovStatus init() = 0;
    virtual QString getMonitorId() = 0;
    virtual void setMonitorId(QString monitorId) = 0;
    // the message is a TovProtoMessage::MsgMonitor; the plug-in keeps a copy
    virtual void setMonitor(google::protobuf::Message *monitor) = 0;

signals:
    // the receiver owns the event
    void signalEvent(TovProtoMessage::MsgMonitorEvent *message);
    void signalMonitorData(QString name);

public slots:
    // emits signalEvent with the same pointer
    void slotMonitorEvent(TovProtoMessage::MsgMonitorEvent *message);
    // emits signalMonitorData with a copy of the text
    void slotMonitorData(QString name);
};

} // namespace TOV
