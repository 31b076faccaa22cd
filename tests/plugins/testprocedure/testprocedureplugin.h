/*
 * Declares one test procedure object, its copy of the MsgProcedure and its link to the factory's
 * start counter.
 */
#pragma once

#include "procedureplugininterface.h"

#include "msgtypes.pb.h"

#include <QAtomicInt>
#include <memory>

namespace TOV {

// One test procedure; see testprocedurefactoryplugin.h for what it answers.
class TestProcedurePlugin : public ProcedurePluginInterface
{
    Q_OBJECT
public:
    TestProcedurePlugin(const QString &name, const QString &version, int type, QAtomicInt *startCount);
    ~TestProcedurePlugin() override;

    QString name() const override;
    QString version() const override;
    int type() const override;
    void connectWorker() override;

public slots:
    void start() override;
    TOV::TovStatus init() override;
    bool stop() override;
    QString getProcedureId() override;
    void setProcedureId(QString procedureId) override;
    void setProcedure(google::protobuf::Message *procedure) override;

private:
    // Builds one reply of the given status for an execution id.
    void sendReply(const QString &executionId, TovProtoMessage::MsgProcedureReply::TovProcedureStatus status);

    QString m_name;
    QString m_version;
    QString m_procedureId;
    int m_type;
    // Not owned: points at the factory's counter, which start increments.
    QAtomicInt *m_startCount;
    // Never null: created empty in the constructor and replaced by setProcedure.
    std::unique_ptr<TovProtoMessage::MsgProcedure> m_procedure;
};

} // namespace TOV
