#pragma once

#include "kelhostexport.h"

#include "agentcoretypes.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>

inline namespace AgentCoreContract {
class PluginFactoryInterface;
}

namespace KEL {

// Finds the package plug-ins ("kel*" libraries) in "plugindlls" under the
// registered path and keeps their factories by plug-in type.
class KELHOST_EXPORT PluginLoader
{
public:
    explicit PluginLoader(const QString &path);
    PluginLoader(const PluginLoader &other);
    PluginLoader &operator=(const PluginLoader &other);
    ~PluginLoader();

    // Scans and loads; true when at least one factory is registered.
    bool init();
    // The registered factory of the type, or null.
    PluginFactoryInterface *loadPlugin(AgentCore::PluginType type) const;

private:
    QString m_path;
    QHash<int, QSharedPointer<PluginFactoryInterface>> m_factories;
};

} // namespace KEL
