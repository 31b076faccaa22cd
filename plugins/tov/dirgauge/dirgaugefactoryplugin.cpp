#include "dirgaugefactoryplugin.h"

namespace TOV {

DirGaugeFactoryPlugin::DirGaugeFactoryPlugin()
    : MonitorFactoryPlugin(QStringLiteral("DirGauge"), TovProtoMessage::FolderSize_Monitor,
                           QStringLiteral("DirGauge.log"))
{
}

} // namespace TOV
