#pragma once

#include "agentcoreexport.h"
#include "baseinterface.h"

#include <QString>

namespace AgentCore {

// A plug-in instance made by a plug-in's factory. The host reads its
// identifier through getId() and hands it back to the factory of its type()
// when it is done with it.
class AGENTCORE_EXPORT PluginInterface : public BaseInterface
{
public:
    AGENTCORE_MODULE_LOCAL PluginInterface() {}
    ~PluginInterface() override;

    virtual QString name() const = 0;
    virtual QString version() const = 0;
    // an AgentCore::PluginType value
    virtual int type() const = 0;
    // wires the instance's worker to its thread and to the instance's relays
    virtual void connectWorker() = 0;
};

} // namespace AgentCore
