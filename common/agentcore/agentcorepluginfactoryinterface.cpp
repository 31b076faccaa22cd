#include "agentcorepluginfactoryinterface.h"

inline namespace AgentCoreContract {

PluginFactoryInterface::~PluginFactoryInterface() = default;

} // namespace AgentCoreContract
