#include "fakeplugins.h"

namespace KEL {

void FakeDeployWorker::setServiceMessage(google::protobuf::Message *message)
{
    if (auto *configuration = dynamic_cast<KELProtoMessage::MsgSoftwareConfiguration *>(message))
        m_configuration = std::make_shared<KELProtoMessage::MsgSoftwareConfiguration>(*configuration);
}

void FakeDeployWorker::run()
{
    const std::string id = m_configuration ? m_configuration->softwareid() : std::string();
    if (id == "hang")
        return;
    const bool failed = id.rfind("fail", 0) == 0;
    auto *result = new KELProtoMessage::MsgKELReply;
    KELProtoMessage::MsgSoftwareOperationReply *operation = result->mutable_softwareoperationreply();
    operation->set_softwareid(id);
    if (m_configuration)
        operation->set_softwareoperationtype(m_configuration->softwareoperationtype());
    operation->set_operationstatus(failed ? KELProtoMessage::MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL
                                          : KELProtoMessage::MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS);
    operation->set_operationresult("installed=" + std::to_string(m_installed.size()));
    emit signalPluginWorkerReplyReady(result, failed, true);
}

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
