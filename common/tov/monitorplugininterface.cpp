#include "monitorplugininterface.h"

#include "msgtypes.pb.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QThread>

namespace TOV {

void MonitorPluginInterface::slotMonitorEvent(TovProtoMessage::MsgMonitorEvent *message)
{
    // The receiver owns the event; with none (the set is going away) it
    // goes here.
    static const QMetaMethod event = QMetaMethod::fromSignal(&MonitorPluginInterface::signalEvent);
    if (!isSignalConnected(event)) {
        delete message;
        return;
    }
    emit signalEvent(message);
}

void MonitorPluginInterface::releaseQueuedEvents()
{
    disconnect(this, &MonitorPluginInterface::signalEvent, nullptr, nullptr);
    if (thread() == QThread::currentThread())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void MonitorPluginInterface::slotMonitorData(QString name)
{
    emit signalMonitorData(name);
}

} // namespace TOV
