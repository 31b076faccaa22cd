#pragma once

#include "monitorfactoryplugin.h"
#include "taskwatchworker.h"

#include <QObject>

namespace TOV {

// Root object of the process monitor library.
class TaskWatchFactoryPlugin : public QObject, public MonitorFactoryPlugin<TaskWatchWorker>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TOV_PLUGIN_FACTORY_IID FILE "taskwatch.json")
    Q_INTERFACES(PluginFactoryInterface)
public:
    TaskWatchFactoryPlugin();
};

} // namespace TOV
