#include "fakeplugins.h"

namespace KEL {

void FakeCensusWorker::setServiceMessage(google::protobuf::Message *message)
{
    if (auto *reply = dynamic_cast<KELProtoMessage::MsgDiscoveryReply *>(message))
        m_reply = std::make_shared<KELProtoMessage::MsgDiscoveryReply>(*reply);
}

void FakeCensusWorker::run()
{
    auto *result = new KELProtoMessage::MsgKELReply;
    KELProtoMessage::MsgInventoryScanReply *scan = result->mutable_inventoryscanreply();
    scan->set_scanstatus(KELProtoMessage::MsgInventoryScanReply::SCAN_FINISHED_SUCCESS);
    bool failed = false;
    if (m_reply) {
        for (const auto &configuration : m_reply->softwareconfiguration()) {
            if (configuration.softwareid() == "fail-scan")
                failed = true;
            KELProtoMessage::MsgSoftwareMetaData *entry = scan->add_softwaremetadata();
            entry->set_displayname(configuration.softwarename());
            entry->set_softwareid(configuration.softwareid());
            entry->set_displayversion("1.0");
        }
    }
    scan->add_softwaremetadata()->set_displayname("Unmatched program");
    ACLOG_INFO() << "fake inventory with" << scan->softwaremetadata_size() << "programs";
    emit signalPluginWorkerReplyReady(result, failed, true);
}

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
