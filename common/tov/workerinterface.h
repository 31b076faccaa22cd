#pragma once

#include "tovcommonexport.h"
#include "tovinterface.h"
#include "tovstatus.h"

namespace TOV {

// A worker of a plug-in or a set: initialised once before it runs.
class TOVCOMMON_EXPORT WorkerInterface : public TovInterface
{
public:
    TOV_MODULE_LOCAL WorkerInterface() {}
    ~WorkerInterface() override;

    // TOV_SUCCESS (0) when the worker is ready; any other code keeps the
    // host from using it.
    virtual TovStatus init() = 0;
};

} // namespace TOV
