#pragma once

#include "workerinterface.h"

#include <QRunnable>

namespace TOV {

// A procedure worker. A runnable one runs on its plug-in's own thread
// (started() -> slotRun, finished() -> slotFinalize); any other is run by
// the plug-in on the caller's thread, and start returns when it is done.
class RunnableInterface : public QRunnable, public WorkerInterface
{
public:
    RunnableInterface() { setAutoDelete(false); }
    ~RunnableInterface() override = default;

    // Stops the work and cleans up after it.
    virtual void finalize() = 0;
    virtual bool isRunnable() = 0;
    virtual void slotRun() = 0;
    virtual void slotFinalize() = 0;
};

} // namespace TOV

Q_DECLARE_INTERFACE(TOV::RunnableInterface, "RunnableInterface")
