#pragma once

#include "tovexport.h"
#include "tovstatus.h"

#include "msgtypes.pb.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>

namespace TOV {

class PluginInterface;
class PluginLoader;

// The one place where the monitor and procedure sets create and release
// plug-in objects. It loads the plug-ins when it is built and remembers
// every object it handed out until that object is released; the objects
// themselves belong to their plug-in's factory.
//
// Used from one thread at a time: built on the host thread, then called
// from the manager thread.
class TOV_EXPORT PluginFactory
{
public:
    explicit PluginFactory(const QString &path);
    PluginFactory(const PluginFactory &other);
    PluginFactory &operator=(const PluginFactory &other);
    ~PluginFactory();

    // A new plug-in object of the type, or null when no plug-in serves it.
    PluginInterface *createPlugin(TovProtoMessage::TovPluginType type);

    // Hands the object back to the factory of its type: TOV_SUCCESS, or
    // TOV_PLUGIN_NOT_REGISTERED when this factory does not hold it.
    TovStatus releasePlugin(PluginInterface *plugin);

private:
    QSharedPointer<PluginLoader> m_loader;
    QHash<QString, PluginInterface *> m_plugins;
};

} // namespace TOV
