#pragma once

#include "tovexport.h"

#include "msgtypes.pb.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>

class PluginFactoryInterface;

namespace TOV {

// Finds the monitoring plug-ins in "plugindlls" under a path (the path
// itself when that folder is missing), loads each as a Qt plug-in and keeps
// its factory by plug-in type. Files whose names begin with "Patch" or "kel"
// (any case) belong to the patch and package managers and are left alone.
//
// Copies share the factories; a factory (the plug-in's root object) is
// deleted when the last loader holding it goes.
class TOV_EXPORT PluginLoader
{
public:
    explicit PluginLoader(const QString &path);
    PluginLoader(const PluginLoader &other);
    PluginLoader &operator=(const PluginLoader &other);
    ~PluginLoader();

    // Scans and loads; true when at least one factory is registered.
    bool init();

    // The registered factory of the type, or null. Loads nothing.
    PluginFactoryInterface *loadPlugin(TovProtoMessage::TovPluginType type);

private:
    QString m_path;
    QHash<int, QSharedPointer<PluginFactoryInterface>> m_factories;
};

} // namespace TOV
