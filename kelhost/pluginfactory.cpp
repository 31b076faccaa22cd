/*
 * Creates package plug-in instances through the loader's per-type factories and records each one
 * by the identifier it reports. Release then checks that a pointer was made here before handing it
 * back to the factory of its type. Copies share one loader through the shared pointer but each
 * gets its own record. An instance made through one copy therefore reads as not registered in
 * another.
 */
#include "pluginfactory.h"
#include "pluginloader.h"

#include "agentcorelog.h"
#include "agentcorepluginfactoryinterface.h"
#include "plugininterface.h"

namespace KEL {

PluginFactory::PluginFactory(const QString &path) : m_loader(new PluginLoader(path))
{
    // Construction goes on after a failed load; the loader then holds no factories, so every
    // createPlugin returns null.
    if (!m_loader->init())
        ACLOG_ERROR() << "Plugin loader could not initialized.";
}

PluginFactory::PluginFactory(const PluginFactory &other) = default;

PluginFactory &PluginFactory::operator=(const PluginFactory &other) = default;

PluginFactory::~PluginFactory()
{
    ACLOG_INFO() << "PluginFactory destroyed...";
}

AgentCore::PluginInterface *PluginFactory::createPlugin(AgentCore::PluginType type)
{
    PluginFactoryInterface *factory = m_loader->loadPlugin(type);
    if (!factory)
        return nullptr;
    AgentCore::PluginInterface *plugin = factory->createPlugin();
    if (!plugin)
        return nullptr;
    // An instance that reports an identifier already held replaces the earlier entry, and
    // releasing the earlier one then gives AGENT_PLUGIN_NOT_REGISTERED.
    m_plugins.insert(plugin->getId(), plugin);
    return plugin;
}

AgentCore::AgentStatus PluginFactory::releasePlugin(AgentCore::PluginInterface *plugin)
{
    if (!plugin)
        return AgentCore::AGENT_PLUGIN_NOT_REGISTERED;
    // Look the pointer up by value: a released instance is gone and must
    // not be asked for its identifier.
    const QString id = m_plugins.key(plugin);
    if (id.isEmpty())
        return AgentCore::AGENT_PLUGIN_NOT_REGISTERED;
    m_plugins.remove(id);
    // The type is read while the instance is still live, before its own factory releases it.
    if (PluginFactoryInterface *factory = m_loader->loadPlugin(AgentCore::PluginType(plugin->type())))
        factory->releasePlugin(plugin);
    return AgentCore::AGENT_SUCCESS;
}

} // namespace KEL
