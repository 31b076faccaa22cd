#pragma once

namespace AgentCore {

// Kinds of agent-core plug-ins; a manager keys the loaded factories by it.
enum PluginType : int {
    PLUGIN_TYPE_UNKNOWN = 0,
    PATCH_INSTALLER = 200,        // fixdeploy
    PATCH_INVENTORY = 201,        // fixcensus
    PACKAGE_INVENTORY = 300,      // kelcensus
    PACKAGE_INSTALLER = 301,      // keldeploy
};

// Result codes of the agent-core plug-in calls.
enum AgentStatus : int {
    AGENT_SUCCESS = 0,
    // the plug-in object was not created by, or was already released
    // through, this factory
    AGENT_PLUGIN_NOT_REGISTERED = 9,
};

} // namespace AgentCore
