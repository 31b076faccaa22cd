/*
 * Creates plug-in objects through the factories that a PluginLoader found, and keeps each
 * handed-out object by its id until releasePlugin returns it to the factory of its type. The
 * loader is held by a shared pointer, so copies of a PluginFactory use the same loaded factories.
 * Each copy still keeps its own table of handed-out objects.
 */
#include "pluginfactory.h"

#include "logger.h"
#include "pluginfactoryinterface.h"
#include "plugininterface.h"
#include "pluginloader.h"

namespace TOV {

PluginFactory::PluginFactory(const QString &path) : m_loader(new PluginLoader(path))
{
    if (!m_loader->init())
        LOG_ERROR() << "[PluginFactory] Plugin loader could not initialized.";
}

PluginFactory::PluginFactory(const PluginFactory &other) = default;

PluginFactory &PluginFactory::operator=(const PluginFactory &other) = default;

PluginFactory::~PluginFactory() = default;

PluginInterface *PluginFactory::createPlugin(TovProtoMessage::TovPluginType type)
{
    PluginFactoryInterface *factory = m_loader->loadPlugin(type);
    if (!factory)
        return nullptr;
    PluginInterface *plugin = factory->createPlugin();
    if (!plugin)
        return nullptr;
    // An object is recorded only when both the factory and the object exist; a null from either
    // leaves the table unchanged.
    m_plugins.insert(plugin->getId(), plugin);
    return plugin;
}

TovStatus PluginFactory::releasePlugin(PluginInterface *plugin)
{
    // The entry is found by the pointer, not by asking the object for its
    // identifier: a second release gets a pointer whose object is gone.
    auto it = m_plugins.begin();
    while (it != m_plugins.end() && it.value() != plugin)
        ++it;
    if (!plugin || it == m_plugins.end())
        return TOV_PLUGIN_NOT_REGISTERED;
    m_plugins.erase(it);
    PluginFactoryInterface *factory =
        m_loader->loadPlugin(static_cast<TovProtoMessage::TovPluginType>(plugin->type()));
    if (factory)
        factory->releasePlugin(plugin);
    return TOV_SUCCESS;
}

} // namespace TOV
