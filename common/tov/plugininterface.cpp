/*
 * Defines the plug-in interface's virtual destructor out of line, in this library.
 */
#include "plugininterface.h"

namespace TOV {

PluginInterface::~PluginInterface() = default;

} // namespace TOV
