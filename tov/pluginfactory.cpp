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
    m_plugins.insert(plugin->getId(), plugin);
    return plugin;
}

TovStatus PluginFactory::releasePlugin(PluginInterface *plugin)
{
    if (!plugin)
        return TOV_PLUGIN_NOT_REGISTERED;
    const QString id = plugin->getId();
    if (!m_plugins.contains(id))
        return TOV_PLUGIN_NOT_REGISTERED;
    PluginFactoryInterface *factory =
        m_loader->loadPlugin(static_cast<TovProtoMessage::TovPluginType>(plugin->type()));
    if (factory)
        factory->releasePlugin(plugin);
    m_plugins.remove(id);
    return TOV_SUCCESS;
}

} // namespace TOV
