/*
 * Gives the runnable worker interface its out-of-line, defaulted destructor.
 */
#include "runnableinterface.h"

namespace AgentCore {

RunnableInterface::~RunnableInterface() = default;

} // namespace AgentCore
