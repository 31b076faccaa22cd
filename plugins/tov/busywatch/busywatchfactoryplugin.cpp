/*
 * Gives the factory base this library's name, online monitor type and log file.
 */
#include "busywatchfactoryplugin.h"

namespace TOV {

BusyWatchFactoryPlugin::BusyWatchFactoryPlugin()
    : MonitorFactoryPlugin(QStringLiteral("BusyWatch"), TovProtoMessage::Online_Monitor,
                           QStringLiteral("BusyWatch.log"))
{
}

} // namespace TOV
