#pragma once

#include "agentcoreexport.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace AgentCore {
class PluginInterface;
}

// The root object of an agent-core plug-in library (package and patch
// plug-ins): it makes and takes back the plug-in instances of one
// AgentCore::PluginType. Managers find it through the interface identifier
// below. The monitoring side has a different class of the same name; the
// inline namespace keeps the two apart at link level.
inline namespace AgentCoreContract {

class AGENTCORE_EXPORT PluginFactoryInterface
{
public:
    virtual ~PluginFactoryInterface();

    virtual QString name() const = 0;
    virtual QString version() const = 0;
    // the AgentCore::PluginType number of every instance it makes
    virtual int type() const = 0;
    // a new instance that the factory keeps owning, or null
    virtual AgentCore::PluginInterface *createPlugin() = 0;
    // drops an instance that createPlugin returned; others are ignored
    virtual void releasePlugin(AgentCore::PluginInterface *plugin) = 0;
};

// Qt hands out one root object per plug-in library, whichever loader asks.
// Loaders that are not copies of each other (a manager made anew after a
// reconnect) must still share that object's ownership, or each would delete
// it: this gives every loader the one owner of `root`, made on first use.
AGENTCORE_EXPORT QSharedPointer<PluginFactoryInterface> sharedPluginFactory(QObject *root,
                                                                            PluginFactoryInterface *factory);

} // namespace AgentCoreContract

// Used by the managers and in Q_PLUGIN_METADATA(IID ...) of every plug-in.
#define AGENTCORE_PLUGIN_FACTORY_IID "org.agent.AgentCore.Plugin.PluginFactoryInterface"

Q_DECLARE_INTERFACE(PluginFactoryInterface, AGENTCORE_PLUGIN_FACTORY_IID)
