#pragma once

#include "busywatchworker.h"
#include "monitorfactoryplugin.h"

#include <QObject>

namespace TOV {

// Root object of the online-activity monitor library.
class BusyWatchFactoryPlugin : public QObject, public MonitorFactoryPlugin<BusyWatchWorker>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TOV_PLUGIN_FACTORY_IID FILE "busywatch.json")
    Q_INTERFACES(PluginFactoryInterface)
public:
    BusyWatchFactoryPlugin();
};

} // namespace TOV
