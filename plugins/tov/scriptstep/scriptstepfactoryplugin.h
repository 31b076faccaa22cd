#pragma once

#include "pluginfactoryinterface.h"
#include "procedurefactory.h"
#include "procedureplugin.h"
#include "scriptstepworker.h"

#include <QObject>

namespace TOV {

// Root object of the procedure library: makes the plug-in objects that run
// Python procedures through the script runner.
class ScriptStepFactoryPlugin : public QObject, public PluginFactoryInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TOV_PLUGIN_FACTORY_IID FILE "scriptstep.json")
    Q_INTERFACES(PluginFactoryInterface)
public:
    using Plugin = ProcedurePlugin<ScriptStepWorker>;

    ScriptStepFactoryPlugin();

    QString name() const override { return m_name; }
    QString version() const override { return m_version; }
    int type() const override { return m_type; }
    PluginInterface *createPlugin() override;
    void releasePlugin(PluginInterface *plugin) override;

private:
    QString m_name;
    QString m_version;
    int m_type;
    ProcedureFactory<Plugin> m_factory;
};

} // namespace TOV
