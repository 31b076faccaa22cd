#pragma once

#include "agentcoreexport.h"
#include "baseinterface.h"

namespace AgentCore {

// The worker of a plug-in instance.
class AGENTCORE_EXPORT WorkerInterface : public BaseInterface
{
public:
    AGENTCORE_MODULE_LOCAL WorkerInterface() {}
    ~WorkerInterface() override;

    // the worker's preparation; 0 is success
    virtual int init() = 0;
};

} // namespace AgentCore
