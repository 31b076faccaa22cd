#pragma once

#include "kelhostexport.h"

#include "agentcoretypes.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>

namespace AgentCore {
class PluginInterface;
}

namespace KEL {

class PluginLoader;

// The one place through which the handlers create and release package
// plug-in instances. It keeps the live instances by identifier; the
// plug-ins' own factories own them.
class KELHOST_EXPORT PluginFactory
{
public:
    // Creates the loader on the path and loads at once.
    explicit PluginFactory(const QString &path);
    PluginFactory(const PluginFactory &other);
    PluginFactory &operator=(const PluginFactory &other);
    ~PluginFactory();

    // A new instance of the type, or null.
    AgentCore::PluginInterface *createPlugin(AgentCore::PluginType type);
    // AGENT_SUCCESS, or AGENT_PLUGIN_NOT_REGISTERED for an instance that is
    // not (or no longer) held here.
    AgentCore::AgentStatus releasePlugin(AgentCore::PluginInterface *plugin);

private:
    QSharedPointer<PluginLoader> m_loader;
    QHash<QString, AgentCore::PluginInterface *> m_plugins;
};

} // namespace KEL
