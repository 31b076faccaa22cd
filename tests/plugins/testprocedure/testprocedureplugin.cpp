/*
 * A procedure object that runs nothing: start answers at once by building two MsgProcedureReply
 * messages from its copy of the MsgProcedure and passing each to slotReply. The copy starts empty,
 * so until setProcedure is called, init reports no rule and replies carry default fields.
 */
#include "testprocedureplugin.h"

#include "eventtime.h"

#include <QDateTime>
#include <QUuid>

namespace TOV {

TestProcedurePlugin::TestProcedurePlugin(const QString &name, const QString &version, int type,
                                         QAtomicInt *startCount)
    : m_name(name), m_version(version), m_type(type), m_startCount(startCount),
      m_procedure(new TovProtoMessage::MsgProcedure)
{
}

TestProcedurePlugin::~TestProcedurePlugin() = default;

QString TestProcedurePlugin::name() const
{
    return m_name;
}

QString TestProcedurePlugin::version() const
{
    return m_version;
}

int TestProcedurePlugin::type() const
{
    return m_type;
}

void TestProcedurePlugin::connectWorker() {}

void TestProcedurePlugin::start()
{
    m_startCount->ref();
    // One fresh id per start ties the two replies of that start together; two starts give
    // different ids.
    const QString executionId = QUuid::createUuid().toString();
    sendReply(executionId, TovProtoMessage::MsgProcedureReply::PROCEDURE_STARTED);
    sendReply(executionId, TovProtoMessage::MsgProcedureReply::PROCEDURE_FINISHED_SUCCESS);
}

TovStatus TestProcedurePlugin::init()
{
    return m_procedure->has_msgprocedurerule() ? TOV_SUCCESS : TOV_NO_PROCEDURE_RULE;
}

bool TestProcedurePlugin::stop()
{
    return false;
}

QString TestProcedurePlugin::getProcedureId()
{
    return m_procedureId;
}

void TestProcedurePlugin::setProcedureId(QString procedureId)
{
    m_procedureId = procedureId;
}

void TestProcedurePlugin::setProcedure(google::protobuf::Message *procedure)
{
    // The cast assumes a MsgProcedure; because it is copied, the caller may free its message
    // afterwards.
    m_procedure.reset(new TovProtoMessage::MsgProcedure(*static_cast<TovProtoMessage::MsgProcedure *>(procedure)));
}

void TestProcedurePlugin::sendReply(const QString &executionId,
                                    TovProtoMessage::MsgProcedureReply::TovProcedureStatus status)
{
    // Without a rule this is protobuf's default instance, so script, name and ids come out empty
    // or zero.
    const auto &rule = m_procedure->msgprocedurerule();
    auto *reply = new TovProtoMessage::MsgProcedureReply;
    reply->set_plugintype(m_procedure->plugintype());
    reply->set_procedureid(m_procedure->procedureid());
    fillEventTime(reply->mutable_eventtime(), QDateTime::currentDateTime());
    reply->set_status(status);
    // Only the final reply carries a procedureResult; the started reply leaves it unset.
    if (status != TovProtoMessage::MsgProcedureReply::PROCEDURE_STARTED) {
        reply->mutable_procedureresult()->set_proceduredata(rule.script());
        reply->mutable_procedureresult()->set_procedureerrorout(std::string());
    }
    reply->set_executionid(executionId.toStdString());
    reply->set_runnerusername("LocalSystem User");
    reply->set_launcherid(static_cast<google::protobuf::int32>(rule.launcherid()));
    reply->set_profileid(static_cast<google::protobuf::int32>(rule.profileid()));
    reply->set_name(rule.name());
    // The reply is allocated here and not freed, so whatever slotReply passes it to must take it
    // over.
    slotReply(reply);
}

} // namespace TOV
