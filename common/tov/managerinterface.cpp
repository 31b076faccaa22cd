/*
 * Defines the manager base: the constructor keeps the factory pointer without owning it, and init
 * does nothing.
 */
#include "managerinterface.h"

#include "setinterface.h"

namespace TOV {

ManagerInterface::ManagerInterface(PluginFactory *pluginFactory) : m_pluginFactory(pluginFactory) {}

ManagerInterface::~ManagerInterface() = default;

TovStatus ManagerInterface::init()
{
    return TOV_SUCCESS;
}

} // namespace TOV
