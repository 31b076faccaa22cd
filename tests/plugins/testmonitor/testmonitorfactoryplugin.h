#pragma once

// testmonitor.so: a monitor plug-in of type 1 (CPU_Monitor) that measures
// nothing and reports what a test tells it to. It keeps the contract of the
// real monitors: one object per monitor, a worker on a thread of its own,
// events relayed worker -> plug-in object -> signalEvent by queued calls.
//
// Driving it from a test:
//  - The root object of the library is the one the manager loaded: a test
//    gets it with QPluginLoader(<folder>/testmonitor.so).instance(). Its
//    invokable emitEvent(monitorId, status) makes every live monitor with
//    that id report an event (status 1 STATUS_OFF, 2 STATUS_ON) and returns
//    how many monitors it reached:
//      int reached = 0;
//      QMetaObject::invokeMethod(root, "emitEvent", Q_RETURN_ARG(int, reached),
//                                Q_ARG(QString, "m1"), Q_ARG(int, 2));
//    A monitor that is not started reports once its thread starts.
//  - Through the rule, for tests that only send messages: when the rule
//    carries msgLoadGaugeRule.threshold 1 or 2, each start of the monitor
//    reports that status at once.
//  - init returns 11 when the MsgMonitor has no msgMonitorRule, else 0.
//  - Root properties for checks: createCount, releaseCount, liveCount.
// Log file: "TestMonitor.log" in "tovlogs" beside the running program.

#include "pluginfactoryinterface.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>

namespace TOV {

class TestMonitorPlugin;

class TestMonitorFactoryPlugin : public QObject, public PluginFactoryInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TOV_PLUGIN_FACTORY_IID FILE "testmonitor.json")
    Q_INTERFACES(PluginFactoryInterface)
    Q_PROPERTY(int createCount READ createCount)
    Q_PROPERTY(int releaseCount READ releaseCount)
    Q_PROPERTY(int liveCount READ liveCount)

public:
    TestMonitorFactoryPlugin();
    ~TestMonitorFactoryPlugin() override;

    QString name() const override;
    QString version() const override;
    int type() const override;
    PluginInterface *createPlugin() override;
    void releasePlugin(PluginInterface *plugin) override;

    Q_INVOKABLE int emitEvent(const QString &monitorId, int status);

    int createCount() const;
    int releaseCount() const;
    int liveCount() const;

private:
    mutable QMutex m_mutex;
    QHash<QString, QSharedPointer<TestMonitorPlugin>> m_plugins;
    int m_createCount = 0;
    int m_releaseCount = 0;
};

} // namespace TOV
