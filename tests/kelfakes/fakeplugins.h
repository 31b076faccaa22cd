#pragma once

// Package plug-ins for tests, built on the shared shell. Their behaviour is
// scripted by the configurations they get:
//  - the inventory collector (300) reports one installed program per
//    configuration of the discovery reply (with its softwareId) and one
//    program no configuration matched; a configuration with softwareId
//    "fail-scan" makes the scan report a failure;
//  - the installer (301) answers per configuration: softwareId starting
//    with "fail" fails, "hang" never answers, anything else succeeds; its
//    operationResult names how many installed programs it was given.

#include "agentcorepluginfactoryinterface.h"
#include "kelserviceplugin.h"

#include <QObject>

#include <memory>

namespace KEL {

class FakeCensusWorker : public KelServiceWorker
{
    Q_OBJECT
public:
    int init() override { return 0; }
    void run() override;
    void finalize() override {}
    bool isRunnable() override { return true; }
    void setServiceMessage(google::protobuf::Message *message) override;
    void setInstalledSoftwareList(QList<KELProtoMessage::MsgSoftwareMetaData>) override {}

protected slots:
    void slotRun() override { run(); }
    void slotFinalize() override { finalize(); }

private:
    std::shared_ptr<KELProtoMessage::MsgDiscoveryReply> m_reply;
};

class FakeDeployWorker : public KelServiceWorker
{
    Q_OBJECT
public:
    int init() override { return 0; }
    void run() override;
    void finalize() override {}
    bool isRunnable() override { return true; }
    void setServiceMessage(google::protobuf::Message *message) override;
    void setInstalledSoftwareList(QList<KELProtoMessage::MsgSoftwareMetaData> list) override { m_installed = list; }

protected slots:
    void slotRun() override { run(); }
    void slotFinalize() override { finalize(); }

private:
    std::shared_ptr<KELProtoMessage::MsgSoftwareConfiguration> m_configuration;
    QList<KELProtoMessage::MsgSoftwareMetaData> m_installed;
};

template <class W>
class FakeFactoryBase : public QObject, public PluginFactoryInterface
{
public:
    FakeFactoryBase(const char *name, int type, const char *logFile) : m_name(QLatin1String(name)), m_type(type)
    {
        Logger::instance().setupLogFile(QStringLiteral("kellogs"), QLatin1String(logFile));
    }
    QString name() const override { return m_name; }
    QString version() const override { return QStringLiteral("1.0.0"); }
    int type() const override { return m_type; }
    AgentCore::PluginInterface *createPlugin() override
    {
        return m_registry.create(name(), version(), type()).data();
    }
    void releasePlugin(AgentCore::PluginInterface *plugin) override
    {
        m_registry.release(dynamic_cast<KelServicePlugin<W> *>(plugin));
    }

private:
    QString m_name;
    int m_type;
    KelServiceFactory<KelServicePlugin<W>> m_registry;
};
} // namespace KEL
