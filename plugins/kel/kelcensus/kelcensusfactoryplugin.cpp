#include "kelcensusfactoryplugin.h"

#include "kellogsetup.h"
#include "registrylog.h"

namespace KEL {

KelCensusFactoryPlugin::KelCensusFactoryPlugin()
    : QObject(nullptr), m_name(QStringLiteral("KelCensus")), m_version(QStringLiteral("1.0.0")), m_type(300)
{
    kelLogSetup(QStringLiteral("kellogs"), QStringLiteral("KelCensus.log"));
    // What the registry reports while this module reads it goes to its file.
    Platform::routeRegistryLogToThisModule();
}

AgentCore::PluginInterface *KelCensusFactoryPlugin::createPlugin()
{
    return m_registry.create(m_name, m_version, m_type).data();
}

void KelCensusFactoryPlugin::releasePlugin(AgentCore::PluginInterface *plugin)
{
    // Only instances of this module are released; anything else is ignored.
    m_registry.release(dynamic_cast<KelServicePlugin<KelCensusWorker> *>(plugin));
}

} // namespace KEL
