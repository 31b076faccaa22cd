/*
 * Declares the root object that the host loads by the plug-in factory id. It reports a name,
 * version and type fixed in its constructor, and it creates and releases plug-ins that wrap a
 * FixDeployWorker.
 */
#pragma once

#include "agentcorepluginfactoryinterface.h"
#include "fixdeployworker.h"
#include "patchserviceplugin.h"

#include <QObject>

namespace FENN {

// Root object of the patch installer library (type 200).
class FixDeployFactoryPlugin : public QObject, public PluginFactoryInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID AGENTCORE_PLUGIN_FACTORY_IID)
    Q_INTERFACES(PluginFactoryInterface)
public:
    FixDeployFactoryPlugin();
    ~FixDeployFactoryPlugin() override;

    QString name() const override { return m_name; }
    QString version() const override { return m_version; }
    int type() const override { return m_type; }
    AgentCore::PluginInterface *createPlugin() override;
    void releasePlugin(AgentCore::PluginInterface *plugin) override;

private:
    QString m_name;
    QString m_version;
    int m_type;
    // Creates each plug-in and takes it back when releasePlugin is called.
    PatchServiceFactory<PatchServicePlugin<FixDeployWorker>> m_factory;
};

} // namespace FENN
