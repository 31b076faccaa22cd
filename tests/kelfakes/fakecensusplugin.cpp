/*
 * Qt plug-in factory whose plug-ins run FakeCensusWorker, registered under the name KelFakeCensus
 * with type 300 and logging to KelFakeCensus.log.
 */
#include "fakeplugins.h"

namespace KEL {

class FakeCensusFactoryPlugin : public FakeFactoryBase<FakeCensusWorker>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID AGENTCORE_PLUGIN_FACTORY_IID FILE "fakeplugin.json")
    Q_INTERFACES(PluginFactoryInterface)
public:
    FakeCensusFactoryPlugin() : FakeFactoryBase("KelFakeCensus", 300, "KelFakeCensus.log") {}
};

} // namespace KEL

#include "fakecensusplugin.moc"
