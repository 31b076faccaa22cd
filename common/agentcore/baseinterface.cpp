/*
 * Holds BaseInterface's destructor, defined out of line in this library.
 */
#include "baseinterface.h"

namespace AgentCore {

BaseInterface::~BaseInterface() = default;

} // namespace AgentCore
