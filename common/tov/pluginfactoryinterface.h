#pragma once

#include "tovcommonexport.h"

#include <QObject>
#include <QString>

namespace TOV {
class PluginInterface;
}

// The root object of a monitoring plug-in library: it makes and takes back
// the plug-in objects of one TovPluginType. The host finds it through the
// interface identifier below.
class TOVCOMMON_EXPORT PluginFactoryInterface
{
public:
    virtual ~PluginFactoryInterface();

    virtual QString name() const = 0;
    virtual QString version() const = 0;
    // the TovProtoMessage::TovPluginType number of every object it makes
    virtual int type() const = 0;
    // a new plug-in object that the factory keeps owning, or null
    virtual TOV::PluginInterface *createPlugin() = 0;
    // drops an object that createPlugin returned
    virtual void releasePlugin(TOV::PluginInterface *plugin) = 0;
};

// Used by the host and in Q_PLUGIN_METADATA(IID ...) of every plug-in.
#define TOV_PLUGIN_FACTORY_IID "org.agent.TOV.Plugin.PluginFactoryInterface"

Q_DECLARE_INTERFACE(PluginFactoryInterface, TOV_PLUGIN_FACTORY_IID)
