#pragma once

#include "abstractpluginfactory.h"
#include "agentcorelog.h"
#include "patchserviceplugininterface.h"
#include "patchserviceworker.h"
#include "pluginthread.h"

#include <QSharedPointer>
#include <QString>

namespace FENN {

// One patch plug-in instance: a worker W (derived from PatchServiceWorker)
// and the instance's own thread. The worker's replies are relayed
// unchanged, on the thread the instance lives in.
template <class W>
class PatchServicePlugin : public PatchServicePluginInterface
{
public:
    PatchServicePlugin(const QString &name, const QString &version, int type)
        : m_name(name), m_version(version), m_type(type), m_worker(new W())
    {
    }
    // A run still going is ended first (quit and wait), so destroying an
    // instance never destroys a running thread; then the worker goes.
    ~PatchServicePlugin() override
    {
        m_thread.stop(m_worker.data());
        m_worker.reset();
    }

    QString name() const override { return m_name; }
    QString version() const override { return m_version; }
    int type() const override { return m_type; }

    void connectWorker() override
    {
        m_thread.attach(m_worker.data(), m_worker.data());
        const bool reply = connect(m_worker.data(),
                                   SIGNAL(signalPluginWorkerReplyReady(FENNProtoMessage::MsgFENNReply*,bool)),
                                   this, SLOT(slotPluginWorkerReplyReady(FENNProtoMessage::MsgFENNReply*,bool)));
        const bool status = connect(m_worker.data(), SIGNAL(signalStatusUpdate(FENNProtoMessage::MsgFENNReply*)),
                                    this, SLOT(slotStatusUpdate(FENNProtoMessage::MsgFENNReply*)));
        if (!reply || !status)
            ACLOG_ERROR() << "Worker signals could not be connected.";
    }

    void start() override { m_thread.start(m_worker.data()); }
    int init() override { return m_worker->init(); }
    bool stop() override { return m_thread.stop(m_worker.data()); }
    QString property() const override { return m_property; }
    void setProperty(const QString &property) override { m_property = property; }
    void setServiceMessage(google::protobuf::Message *message) override
    {
        m_worker->setPatchServiceMessage(message);
    }

    W *worker() const { return m_worker.data(); }
    QThread *thread() { return m_thread.thread(); }

private:
    QString m_name;
    QString m_version;
    QString m_property;
    int m_type;
    AgentCore::PluginThread m_thread;
    QSharedPointer<W> m_worker;
};

// The instance registry of a patch plug-in's factory.
template <class P>
class PatchServiceFactory : public AgentCore::RegistryPluginFactory<P>
{
};

} // namespace FENN
