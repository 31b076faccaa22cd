#pragma once

#include "journalwatchworker.h"
#include "monitorfactoryplugin.h"

#include <QObject>

namespace TOV {

// Root object of the event-log monitor library.
class JournalWatchFactoryPlugin : public QObject, public MonitorFactoryPlugin<JournalWatchWorker>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TOV_PLUGIN_FACTORY_IID FILE "journalwatch.json")
    Q_INTERFACES(PluginFactoryInterface)
public:
    JournalWatchFactoryPlugin();
};

} // namespace TOV
