#include "keldeployfactoryplugin.h"

#include "kellogsetup.h"

namespace KEL {

KelDeployFactoryPlugin::KelDeployFactoryPlugin()
    : QObject(nullptr), m_name(QStringLiteral("KelDeploy")), m_version(QStringLiteral("1.0.0")), m_type(301)
{
    kelLogSetup(QStringLiteral("kellogs"), QStringLiteral("KelDeploy.log"));
}

AgentCore::PluginInterface *KelDeployFactoryPlugin::createPlugin()
{
    return m_registry.create(m_name, m_version, m_type).data();
}

void KelDeployFactoryPlugin::releasePlugin(AgentCore::PluginInterface *plugin)
{
    // Only instances of this module are released; anything else is ignored.
    m_registry.release(dynamic_cast<KelServicePlugin<KelDeployWorker> *>(plugin));
}

} // namespace KEL
