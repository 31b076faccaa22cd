/*
 * Creates the installer plug-ins through m_factory and opens the FixDeploy log file when the
 * library's root object is built.
 */
#include "fixdeployfactoryplugin.h"

#include "agentcoretypes.h"
#include "logger.h"

namespace FENN {

FixDeployFactoryPlugin::FixDeployFactoryPlugin()
    : m_name(QStringLiteral("FixDeploy")), m_version(QStringLiteral("1.0.0")),
      m_type(AgentCore::PATCH_INSTALLER)
{
    Logger::instance().setupLogFile(QStringLiteral("fennlogs"), QStringLiteral("FixDeploy.log"));
}

FixDeployFactoryPlugin::~FixDeployFactoryPlugin() = default;

AgentCore::PluginInterface *FixDeployFactoryPlugin::createPlugin()
{
    // The raw pointer comes from the object m_factory.create returns; releasePlugin later hands it
    // back to m_factory.
    return m_factory.create(name(), version(), type()).data();
}

void FixDeployFactoryPlugin::releasePlugin(AgentCore::PluginInterface *plugin)
{
    // Pointers of other factories (and null) change nothing.
    m_factory.release(dynamic_cast<PatchServicePlugin<FixDeployWorker> *>(plugin));
}

} // namespace FENN
