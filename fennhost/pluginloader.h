#pragma once

#include "fennhostexport.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>

inline namespace AgentCoreContract {
class PluginFactoryInterface;
}

namespace FENN {

// Finds the patch plug-ins ("patch*.dll", "patch*.lib" and this platform's
// "patch*.so", any letter case) in "plugindlls" under a path, or in the
// path itself when that folder is missing, loads each as a Qt plug-in and
// keeps its factory by plug-in type; a later file in name order replaces an
// earlier one of the same type.
//
// Copies share the factories; a factory (the plug-in's root object) is
// deleted when the last loader holding it goes.
class FENNHOST_EXPORT PluginLoader
{
public:
    explicit PluginLoader(const QString &path);
    PluginLoader(const PluginLoader &other);
    PluginLoader &operator=(const PluginLoader &other);
    ~PluginLoader();

    // Scans and loads; true when at least one type is registered.
    bool init();
    // The registered factory of the type, or null. Loads nothing.
    PluginFactoryInterface *loadPlugin(int type);

private:
    QString m_path;
    QHash<int, QSharedPointer<PluginFactoryInterface>> m_factories;
};

} // namespace FENN
