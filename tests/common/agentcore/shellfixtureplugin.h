#pragma once

// A package plug-in built on the shared shell: type 301, a worker whose
// runnable flag comes from the environment (SHELL_FIXTURE_RUNNABLE=0 keeps
// it on the caller's thread). Each run counts itself and sends one reply.

#include "agentcorepluginfactoryinterface.h"
#include "kelserviceplugin.h"

#include <QAtomicInt>
#include <QObject>
#include <QThread>

namespace KEL {

class ShellFixtureWorker : public KelServiceWorker
{
    Q_OBJECT
public:
    ShellFixtureWorker();

    int init() override { return 7; }
    void run() override;
    void finalize() override {}
    bool isRunnable() override { return m_runnable; }
    void setServiceMessage(google::protobuf::Message *) override {}
    void setInstalledSoftwareList(QList<KELProtoMessage::MsgSoftwareMetaData>) override {}

    static QAtomicInt runs;
    static QThread *lastRunThread;

protected slots:
    void slotRun() override { run(); }
    void slotFinalize() override { finalize(); }

private:
    bool m_runnable;
};

class ShellFixtureFactoryPlugin : public QObject, public PluginFactoryInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID AGENTCORE_PLUGIN_FACTORY_IID FILE "shellfixtureplugin.json")
    Q_INTERFACES(PluginFactoryInterface)
public:
    QString name() const override { return QStringLiteral("ShellFixture"); }
    QString version() const override { return QStringLiteral("1.0.0"); }
    int type() const override { return 301; }
    AgentCore::PluginInterface *createPlugin() override;
    void releasePlugin(AgentCore::PluginInterface *plugin) override;

private:
    KelServiceFactory<KelServicePlugin<ShellFixtureWorker>> m_registry;
};

} // namespace KEL
