#include "monitorplugininterface.h"

namespace TOV {

void MonitorPluginInterface::slotMonitorEvent(TovProtoMessage::MsgMonitorEvent *message)
{
    emit signalEvent(message);
}

void MonitorPluginInterface::slotMonitorData(QString name)
{
    emit signalMonitorData(name);
}

} // namespace TOV
