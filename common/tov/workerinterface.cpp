/*
 * Defines the worker interface's virtual destructor out of line, in this library.
 */
#include "workerinterface.h"

namespace TOV {

WorkerInterface::~WorkerInterface() = default;

} // namespace TOV
