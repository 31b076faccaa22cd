// Both test workers; each test plug-in carries both (one header, one moc).
#include "fakeplugins.h"

#include <string>

namespace KEL {

void FakeCensusWorker::setServiceMessage(google::protobuf::Message *message)
{
    // A message that is not a discovery reply is ignored, and the earlier copy is kept; a matching
    // reply is copied into the worker.
    if (auto *reply = dynamic_cast<KELProtoMessage::MsgDiscoveryReply *>(message))
        m_reply = std::make_shared<KELProtoMessage::MsgDiscoveryReply>(*reply);
}

void FakeCensusWorker::run()
{
    auto *result = new KELProtoMessage::MsgKELReply;
    KELProtoMessage::MsgInventoryScanReply *scan = result->mutable_inventoryscanreply();
    scan->set_scanstatus(KELProtoMessage::MsgInventoryScanReply::SCAN_FINISHED_SUCCESS);
    // A fail-scan configuration is still listed, and the status stays SCAN_FINISHED_SUCCESS; only
    // the signal's second argument carries the failure.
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
    // An extra entry with no softwareId is added on every run, so two configurations give three
    // programs and no reply gives one.
    scan->add_softwaremetadata()->set_displayname("Unmatched program");
    ACLOG_INFO() << "fake inventory with" << scan->softwaremetadata_size() << "programs";
    emit signalPluginWorkerReplyReady(result, failed, true);
}

void FakeDeployWorker::setServiceMessage(google::protobuf::Message *message)
{
    if (auto *configuration = dynamic_cast<KELProtoMessage::MsgSoftwareConfiguration *>(message))
        m_configuration = std::make_shared<KELProtoMessage::MsgSoftwareConfiguration>(*configuration);
}

void FakeDeployWorker::run()
{
    // With no configuration received, the id is empty, so the run neither hangs nor fails and
    // reports success.
    const std::string id = m_configuration ? m_configuration->softwareid() : std::string();
    // A hang id emits no reply at all, so the task never gets an answer.
    if (id == "hang")
        return;
    // rfind from position 0 is a prefix test: fail-scan and failed fail, while nofail succeeds.
    const bool failed = id.rfind("fail", 0) == 0;
    auto *result = new KELProtoMessage::MsgKELReply;
    KELProtoMessage::MsgSoftwareOperationReply *operation = result->mutable_softwareoperationreply();
    operation->set_softwareid(id);
    if (m_configuration)
        operation->set_softwareoperationtype(m_configuration->softwareoperationtype());
    operation->set_operationstatus(failed ? KELProtoMessage::MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL
                                          : KELProtoMessage::MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS);
    // Counts the list given to setInstalledSoftwareList; for example, three programs give
    // installed=3.
    operation->set_operationresult("installed=" + std::to_string(m_installed.size()));
    emit signalPluginWorkerReplyReady(result, failed, true);
}

} // namespace KEL
