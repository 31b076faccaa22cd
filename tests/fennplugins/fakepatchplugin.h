#pragma once

// A stand-in patch plug-in for the manager's tests: type FAKE_TYPE (200
// installer, 201 inventory collector), its worker on a thread of its own
// replaying a script of replies.
//
// The script is "fakepatch-<type>.json" beside the running program, read
// when a run starts:
//   {"silent": true}                     no reply at all
//   {"replies": [{"updateId": "u1", "status": 4, "completed": false,
//                 "scanType": 1, "noScanReply": false}, ...]}
// Without a script the installer reports every installable entry of its
// request installed (status 4) and repeats the last report with
// "completed", or stays silent when nothing is installable; the inventory
// collector sends one result of the requested scan type with "completed".

#include "abstractpluginfactory.h"
#include "agentcorepluginfactoryinterface.h"
#include "patchserviceplugininterface.h"

#include <QByteArray>
#include <QObject>
#include <QThread>

namespace FENNProtoMessage {
class MsgFENNReply;
}

namespace FakePatch {

class FakeWorker : public QObject
{
    Q_OBJECT
public:
    FakeWorker(int type, const QByteArray &request, const QByteArray &script)
        : m_type(type), m_request(request), m_script(script)
    {
    }

signals:
    void signalReply(FENNProtoMessage::MsgFENNReply *, bool);

public slots:
    void run();

private:
    int m_type;
    QByteArray m_request;
    QByteArray m_script;
};

class FakePlugin : public FENN::PatchServicePluginInterface
{
    Q_OBJECT
public:
    FakePlugin(const QString &name, const QString &version, int type);
    ~FakePlugin() override;

    QString name() const override { return m_name; }
    QString version() const override { return m_version; }
    int type() const override { return m_type; }
    void connectWorker() override {}
    void start() override;
    int init() override { return 0; }
    bool stop() override;
    QString property() const override { return m_property; }
    void setProperty(const QString &property) override { m_property = property; }
    void setServiceMessage(google::protobuf::Message *message) override;

private:
    QString m_name;
    QString m_version;
    QString m_property;
    int m_type;
    QByteArray m_request;
    QThread m_thread;
    FakeWorker *m_worker = nullptr;
};

class FakePatchFactory : public QObject, public PluginFactoryInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID AGENTCORE_PLUGIN_FACTORY_IID FILE "fakepatchplugin.json")
    Q_INTERFACES(PluginFactoryInterface)
public:
    FakePatchFactory();
    QString name() const override;
    QString version() const override { return QStringLiteral("1.0.0"); }
    int type() const override;
    AgentCore::PluginInterface *createPlugin() override;
    void releasePlugin(AgentCore::PluginInterface *plugin) override;

private:
    AgentCore::RegistryPluginFactory<FakePlugin> m_registry;
};

} // namespace FakePatch
