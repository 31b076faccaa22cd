#pragma once

// A running procedure set: its procedure plug-ins, started together on
// every trigger, and its event object on the set's own thread. Built and
// driven by TOV::ProcedureManager; the manager uses procedureEventObject()
// of the set that createSet returns.

#include "procedureeventobject.h"
#include "setinterface.h"

namespace TOV {

class ProcedureSet : public SetInterface, public TriggerContext
{
public:
    ProcedureSet(const QString &procedureSetId, const QString &alertHandlerId);
    ~ProcedureSet() override;

    void start() override;
    // Starts every procedure; runs on the set's thread when a trigger
    // arrives, and each procedure may run there until it is done.
    void startPlugins() override;
    void stopPlugins() override;
    bool addPlugin(PluginInterface *plugin) override { return addProcedure(plugin); }
    // Initialises the procedure plug-in and connects its replies. Refuses a
    // second procedure with the same id.
    bool addProcedure(PluginInterface *plugin);
    void trigger() override;

    ProcedureEventObject *procedureEventObject() const;
};

} // namespace TOV
