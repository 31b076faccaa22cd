/*
 * Defines the out-of-line destructor of the abstract plug-in instance interface.
 */
#include "plugininterface.h"

namespace AgentCore {

PluginInterface::~PluginInterface() = default;

} // namespace AgentCore
