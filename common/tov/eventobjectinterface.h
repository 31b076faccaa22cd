#pragma once

#include "tovcommonexport.h"
#include "workerinterface.h"

namespace TOV {

// The worker of a set or a plug-in that lives on a thread of its own: the
// owner connects the thread's started() to slotStart() and finished() to
// slotFinish(); the QObject subclasses declare both as slots.
class TOVCOMMON_EXPORT EventObjectInterface : public WorkerInterface
{
public:
    TOV_MODULE_LOCAL EventObjectInterface() {}
    ~EventObjectInterface() override;

    virtual void slotStart() = 0;
    virtual void slotFinish() = 0;
};

} // namespace TOV
