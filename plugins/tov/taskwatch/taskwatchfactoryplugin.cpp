/*
 * Gives the process monitor library its name, its monitor type and its log file.
 */
#include "taskwatchfactoryplugin.h"

namespace TOV {

TaskWatchFactoryPlugin::TaskWatchFactoryPlugin()
    : MonitorFactoryPlugin(QStringLiteral("TaskWatch"), TovProtoMessage::Process_Monitor,
                           QStringLiteral("TaskWatch.log"))
{
}

} // namespace TOV
