/*
 * Makes and releases patch-inventory plugins built on FixCensusWorker under the name FixCensus;
 * constructing the factory also sends logging to FixCensus.log in fennlogs.
 */
#include "fixcensusfactoryplugin.h"

#include "agentcoretypes.h"
#include "logger.h"

namespace FENN {

FixCensusFactoryPlugin::FixCensusFactoryPlugin()
    : m_name(QStringLiteral("FixCensus")), m_version(QStringLiteral("1.0.0")),
      m_type(AgentCore::PATCH_INVENTORY)
{
    Logger::instance().setupLogFile(QStringLiteral("fennlogs"), QStringLiteral("FixCensus.log"));
}

FixCensusFactoryPlugin::~FixCensusFactoryPlugin() = default;

AgentCore::PluginInterface *FixCensusFactoryPlugin::createPlugin()
{
    // Only the raw pointer of what create returns leaves here; releasePlugin takes it back.
    return m_factory.create(name(), version(), type()).data();
}

void FixCensusFactoryPlugin::releasePlugin(AgentCore::PluginInterface *plugin)
{
    // Pointers of other factories (and null) change nothing.
    m_factory.release(dynamic_cast<PatchServicePlugin<FixCensusWorker> *>(plugin));
}

} // namespace FENN
