#pragma once

#include "monitorfactoryplugin.h"
#include "sitewatchworker.h"

#include <QObject>

namespace TOV {

// Root object of the web-page monitor library.
class SiteWatchFactoryPlugin : public QObject, public MonitorFactoryPlugin<SiteWatchWorker>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TOV_PLUGIN_FACTORY_IID FILE "sitewatch.json")
    Q_INTERFACES(PluginFactoryInterface)
public:
    SiteWatchFactoryPlugin();
};

} // namespace TOV
