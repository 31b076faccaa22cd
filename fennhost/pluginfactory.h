#pragma once

#include "fennhostexport.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>

namespace AgentCore {
class PluginInterface;
}

namespace FENN {

class PluginLoader;

// Creates patch plug-in instances by type through the loaded factories and
// records each (not owning it) until it is released.
class FENNHOST_EXPORT PluginFactory
{
public:
    explicit PluginFactory(const QString &path);
    PluginFactory(const PluginFactory &other);
    PluginFactory &operator=(const PluginFactory &other);
    ~PluginFactory();

    // A new instance of the type, or null.
    AgentCore::PluginInterface *createPlugin(int type);
    // Hands the instance back to its factory: 0, or 9 when this factory did
    // not create it (or has released it already).
    int releasePlugin(AgentCore::PluginInterface *plugin);

    int registeredCount() const { return m_plugins.size(); }

private:
    QSharedPointer<PluginLoader> m_loader;
    QHash<QString, AgentCore::PluginInterface *> m_plugins;
};

} // namespace FENN
