#pragma once

#include "loadgaugeworker.h"
#include "monitorfactoryplugin.h"

#include <QObject>

namespace TOV {

// Root object of the processor-load monitor library.
class LoadGaugeFactoryPlugin : public QObject, public MonitorFactoryPlugin<LoadGaugeWorker>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TOV_PLUGIN_FACTORY_IID FILE "loadgauge.json")
    Q_INTERFACES(PluginFactoryInterface)
public:
    LoadGaugeFactoryPlugin();
};

} // namespace TOV
