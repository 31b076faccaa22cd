#pragma once

#include "dirgaugeworker.h"
#include "monitorfactoryplugin.h"

#include <QObject>

namespace TOV {

// Root object of the folder-size monitor library.
class DirGaugeFactoryPlugin : public QObject, public MonitorFactoryPlugin<DirGaugeWorker>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TOV_PLUGIN_FACTORY_IID FILE "dirgauge.json")
    Q_INTERFACES(PluginFactoryInterface)
public:
    DirGaugeFactoryPlugin();
};

} // namespace TOV
