#pragma once

#include "tovcommonexport.h"
#include "tovinterface.h"

#include <QString>

namespace TOV {

// A plug-in object made by a plug-in's factory: one monitor or one procedure.
// The host reads its identifier through getId() and hands it back to the
// factory of its type() when it is done with it.
class TOVCOMMON_EXPORT PluginInterface : public TovInterface
{
public:
    TOV_MODULE_LOCAL PluginInterface() {}
    ~PluginInterface() override;

    virtual QString name() const = 0;
    virtual QString version() const = 0;
    // the TovProtoMessage::TovPluginType number
    virtual int type() const = 0;
    // wires the plug-in's worker to its thread and to the plug-in's relays
    virtual void connectWorker() = 0;
};

} // namespace TOV
