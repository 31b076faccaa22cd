/*
 * Creates plug-in instances through the loader's factory for a type and records each by its id.
 * Releasing looks the instance up by address, hands it to the factory of its own type and drops
 * the record. Copies share one loader but each keeps its own record map.
 */
#include "pluginfactory.h"

#include "agentcorelog.h"
#include "agentcorepluginfactoryinterface.h"
#include "agentcoretypes.h"
#include "pluginloader.h"
#include "plugininterface.h"

namespace FENN {

PluginFactory::PluginFactory(const QString &path)
    : m_loader(new PluginLoader(path))
{
    // A failed init is only logged; createPlugin then returns null for every type.
    if (!m_loader->init())
        ACLOG_ERROR() << "Plugin loader could not initialized.";
}

PluginFactory::PluginFactory(const PluginFactory &other) = default;
PluginFactory &PluginFactory::operator=(const PluginFactory &other) = default;

PluginFactory::~PluginFactory()
{
    ACLOG_INFO() << "PluginFactory destroyed...";
}

AgentCore::PluginInterface *PluginFactory::createPlugin(int type)
{
    PluginFactoryInterface *factory = m_loader->loadPlugin(type);
    if (!factory)
        return nullptr;
    AgentCore::PluginInterface *plugin = factory->createPlugin();
    if (!plugin)
        return nullptr;
    m_plugins.insert(plugin->getId(), plugin);
    return plugin;
}

int PluginFactory::releasePlugin(AgentCore::PluginInterface *plugin)
{
    // Looked up by address: an instance released before is gone and must
    // not be touched.
    const QString id = m_plugins.key(plugin);
    if (!plugin || id.isNull())
        return AgentCore::AGENT_PLUGIN_NOT_REGISTERED;
    if (PluginFactoryInterface *factory = m_loader->loadPlugin(plugin->type()))
        factory->releasePlugin(plugin);
    m_plugins.remove(id);
    return AgentCore::AGENT_SUCCESS;
}

} // namespace FENN
