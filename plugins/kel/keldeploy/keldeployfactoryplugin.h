/*
 * Declares the factory plug-in that the agent core loads for the package installer. It reports a
 * fixed name, version and type, which the constructor sets, and creates and releases instances
 * through m_registry. Each instance is a KelServicePlugin that wraps a KelDeployWorker.
 */
#pragma once

// The package installer plug-in (type 301): makes the instances that run a
// KelDeployWorker.

#include "agentcorepluginfactoryinterface.h"
#include "keldeployworker.h"
#include "kelserviceplugin.h"

#include <QObject>

namespace KEL {

class KelDeployFactoryPlugin : public QObject, public PluginFactoryInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID AGENTCORE_PLUGIN_FACTORY_IID)
    Q_INTERFACES(PluginFactoryInterface)
public:
    KelDeployFactoryPlugin();

    QString name() const override { return m_name; }
    QString version() const override { return m_version; }
    int type() const override { return m_type; }
    AgentCore::PluginInterface *createPlugin() override;
    void releasePlugin(AgentCore::PluginInterface *plugin) override;

private:
    QString m_name;
    QString m_version;
    int m_type;
    // createPlugin passes on the raw pointer of what m_registry.create returns, and releasePlugin
    // hands only KelServicePlugin<KelDeployWorker> instances back to it.
    KelServiceFactory<KelServicePlugin<KelDeployWorker>> m_registry;
};

} // namespace KEL
