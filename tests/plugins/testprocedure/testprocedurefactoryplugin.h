#pragma once

// testprocedure.so: a procedure plug-in of type 100 (Python_Procedure) that
// runs nothing and answers every start at once.
//
// Driving it from a test:
//  - init returns 14 when the MsgProcedure has no msgProcedureRule, else 0.
//  - start(), on the caller's thread, emits signalReply twice with the same
//    fresh execution id: PROCEDURE_STARTED (1), then
//    PROCEDURE_FINISHED_SUCCESS (3) whose procedureResult carries the rule's
//    script text as procedureData and an empty procedureErrorOut. Both carry
//    pluginType and procedureId of the MsgProcedure, launcherId, profileId
//    and name of its rule, runnerUsername "LocalSystem User" and the event
//    time; the receiver owns each reply.
//  - stop() returns false, as for a procedure that runs on the caller's
//    thread.
//  - Root properties for checks (root object: QPluginLoader(<folder>/
//    testprocedure.so).instance()): createCount, releaseCount, liveCount,
//    startCount (starts of all its objects).
// Log file: "TestProcedure.log" in "tovlogs" beside the running program.

#include "pluginfactoryinterface.h"

#include <QAtomicInt>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>

namespace TOV {

class TestProcedurePlugin;

class TestProcedureFactoryPlugin : public QObject, public PluginFactoryInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TOV_PLUGIN_FACTORY_IID FILE "testprocedure.json")
    Q_INTERFACES(PluginFactoryInterface)
    Q_PROPERTY(int createCount READ createCount)
    Q_PROPERTY(int releaseCount READ releaseCount)
    Q_PROPERTY(int liveCount READ liveCount)
    Q_PROPERTY(int startCount READ startCount)

public:
    TestProcedureFactoryPlugin();
    ~TestProcedureFactoryPlugin() override;

    QString name() const override;
    QString version() const override;
    int type() const override;
    PluginInterface *createPlugin() override;
    void releasePlugin(PluginInterface *plugin) override;

    int createCount() const;
    int releaseCount() const;
    int liveCount() const;
    int startCount() const;

private:
    mutable QMutex m_mutex;
    QHash<QString, QSharedPointer<TestProcedurePlugin>> m_plugins;
    int m_createCount = 0;
    int m_releaseCount = 0;
    QAtomicInt m_startCount;
};

} // namespace TOV
