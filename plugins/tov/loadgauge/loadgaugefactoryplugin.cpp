/*
 * Registers the processor-load worker with its name, monitor kind and log file.
 */
#include "loadgaugefactoryplugin.h"

namespace TOV {

LoadGaugeFactoryPlugin::LoadGaugeFactoryPlugin()
    : MonitorFactoryPlugin(QStringLiteral("LoadGauge"), TovProtoMessage::CPU_Monitor,
                           QStringLiteral("LoadGauge.log"))
{
}

} // namespace TOV
