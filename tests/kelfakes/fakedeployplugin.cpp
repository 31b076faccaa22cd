/*
 * Qt plug-in factory whose plug-ins run FakeDeployWorker, registered under the name KelFakeDeploy
 * with type 301 and logging to KelFakeDeploy.log.
 */
#include "fakeplugins.h"

namespace KEL {

class FakeDeployFactoryPlugin : public FakeFactoryBase<FakeDeployWorker>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID AGENTCORE_PLUGIN_FACTORY_IID FILE "fakeplugin.json")
    Q_INTERFACES(PluginFactoryInterface)
public:
    FakeDeployFactoryPlugin() : FakeFactoryBase("KelFakeDeploy", 301, "KelFakeDeploy.log") {}
};

} // namespace KEL

#include "fakedeployplugin.moc"
