/*
 * Defines the defaulted destructor of the worker interface outside its header.
 */
#include "workerinterface.h"

namespace AgentCore {

WorkerInterface::~WorkerInterface() = default;

} // namespace AgentCore
