#pragma once

#include "abstractpluginfactory.h"
#include "kelmessages.h"
#include "kelserviceplugininterface.h"
#include "kelserviceworker.h"
#include "pluginthread.h"

#include <QSharedPointer>
#include <QString>

namespace KEL {

// One package plug-in instance: a worker W (derived from KelServiceWorker)
// and the instance's own thread. Built only by KelServiceFactory. Modules
// that use it link kelproto as well.
template <class W>
class KelServicePlugin : public KelServicePluginInterface
{
public:
    KelServicePlugin(const QString &name, const QString &version, int type)
        : m_name(name), m_version(version), m_type(type), m_worker(new W())
    {
    }
    // The worker goes first, then the thread (stopped by PluginThread if a
    // run is still going).
    ~KelServicePlugin() override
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
                                   SIGNAL(signalPluginWorkerReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)), this,
                                   SLOT(slotPluginWorkerReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)));
        const bool status = connect(m_worker.data(), SIGNAL(signalStatusUpdate(KELProtoMessage::MsgKELReply*)), this,
                                    SLOT(slotStatusUpdate(KELProtoMessage::MsgKELReply*)));
        if (!reply || !status)
            ACLOG_ERROR() << "Worker signals could not be connected.";
    }

    void start() override { m_thread.start(m_worker.data()); }
    int init() override { return m_worker->init(); }
    bool stop() override { return m_thread.stop(m_worker.data()); }
    QString property() const override { return m_property; }
    void setProperty(const QString &property) override { m_property = property; }
    void setServiceMessage(google::protobuf::Message *message) override { m_worker->setServiceMessage(message); }
    void setInstalledSoftwareList(QList<KELProtoMessage::MsgSoftwareMetaData> list) override
    {
        m_worker->setInstalledSoftwareList(list);
    }

    W *worker() const { return m_worker.data(); }

private:
    QString m_name;
    QString m_version;
    QString m_property;
    int m_type;
    AgentCore::PluginThread m_thread;
    QSharedPointer<W> m_worker;
};

// The instance registry of a package plug-in's factory.
template <class P>
class KelServiceFactory : public AgentCore::RegistryPluginFactory<P>
{
};

} // namespace KEL
