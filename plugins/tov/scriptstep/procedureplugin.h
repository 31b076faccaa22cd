#pragma once

#include "procedureplugininterface.h"
#include "procedureworker.h"
#include "tovmetatypes.h"

#include <QSharedPointer>
#include <QString>
#include <QThread>

namespace TOV {

// One procedure: a worker of class W (a ProcedureWorker). A worker that is
// not runnable (the script worker) runs on the thread that calls start, and
// start returns when the run is over.
template <class W>
class ProcedurePlugin : public ProcedurePluginInterface
{
public:
    ProcedurePlugin(const QString &name, const QString &version, int type)
        : m_name(name), m_version(version), m_type(type), m_worker(new W)
    {
        // Replies may cross threads as queued pointers.
        registerMetaTypes();
    }

    // A run still going on another thread is stopped, and waited for, before
    // the worker can go.
    ~ProcedurePlugin() override
    {
        m_worker->finalize();
        m_thread.quit();
        m_thread.wait();
    }

    QString name() const override { return m_name; }
    QString version() const override { return m_version; }
    int type() const override { return m_type; }

    void connectWorker() override
    {
        W *worker = m_worker.data();
        if (worker->isRunnable()) {
            worker->moveToThread(&m_thread);
            QObject::connect(&m_thread, SIGNAL(started()), worker, SLOT(slotRun()));
            QObject::connect(&m_thread, SIGNAL(finished()), worker, SLOT(slotFinalize()));
        }
        // Direct: the relay only re-emits, so each reply leaves on the running
        // thread, in order, before start returns. Queued through the thread
        // this object lives on, a finished reply could still be on its way
        // when the set is removed after its last run, and be lost.
        QObject::connect(worker, SIGNAL(signalReply(TovProtoMessage::MsgProcedureReply*)), this,
                         SLOT(slotReply(TovProtoMessage::MsgProcedureReply*)),
                         Qt::DirectConnection);
    }

    void start() override
    {
        // The worker stays alive until its run returns, even when the plug-in
        // is released meanwhile from a reply handler on this thread.
        const QSharedPointer<W> worker = m_worker;
        if (!worker->isRunnable()) {
            worker->run();
            return;
        }
        m_thread.quit();
        m_thread.wait();
        m_thread.start(QThread::InheritPriority);
    }

    TovStatus init() override { return m_worker->init(); }

    bool stop() override
    {
        m_worker->finalize();
        if (!m_worker->isRunnable())
            return false;
        m_thread.quit();
        return m_thread.wait();
    }

    QString getProcedureId() override { return m_procedureId; }
    void setProcedureId(QString procedureId) override { m_procedureId = procedureId; }
    void setProcedure(google::protobuf::Message *procedure) override
    {
        m_worker->setProcedure(procedure);
    }

    W *worker() const { return m_worker.data(); }

private:
    QString m_name;
    QString m_version;
    QString m_procedureId;
    int m_type;
    QThread m_thread;
    QSharedPointer<W> m_worker;
};

} // namespace TOV
