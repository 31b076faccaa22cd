#pragma once

#include "agentcoreexport.h"
#include "workerinterface.h"

#include <QRunnable>

namespace AgentCore {

// A worker whose job is run(). isRunnable() decides where it runs: true puts
// it on its instance's own thread (started() -> slotRun(), finished() ->
// slotFinalize()); false keeps it on the creating thread and start() calls
// run() directly. Concrete workers declare slotRun() and slotFinalize() as
// slots of their own meta-object, since the thread is connected to them by
// name.
class AGENTCORE_EXPORT RunnableInterface : public QRunnable, public WorkerInterface
{
public:
    AGENTCORE_MODULE_LOCAL RunnableInterface() { setAutoDelete(false); }
    ~RunnableInterface() override;

    // clean-up when the plug-in thread finishes
    virtual void finalize() = 0;
    virtual bool isRunnable() = 0;
    virtual void slotRun() = 0;
    virtual void slotFinalize() = 0;
};

} // namespace AgentCore
