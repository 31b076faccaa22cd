/*
 * Declares the Qt plug-in root for the tick-counting test monitor. MonitorFactoryPlugin is given
 * the name FrameGauge, RAM_Monitor as its type and FrameGauge.log.
 */
#pragma once

#include "framegaugeworker.h"
#include "monitorfactoryplugin.h"

#include <QObject>

namespace TOV {

// Root object of the tick-counting test monitor.
class FrameGaugeFactoryPlugin : public QObject, public MonitorFactoryPlugin<FrameGaugeWorker>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TOV_PLUGIN_FACTORY_IID FILE "framegauge.json")
    Q_INTERFACES(PluginFactoryInterface)
public:
    FrameGaugeFactoryPlugin()
        : MonitorFactoryPlugin(QStringLiteral("FrameGauge"), TovProtoMessage::RAM_Monitor,
                               QStringLiteral("FrameGauge.log"))
    {
    }
};

} // namespace TOV
