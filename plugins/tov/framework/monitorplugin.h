#pragma once

#include "monitorplugininterface.h"
#include "monitorworker.h"
#include "tovmetatypes.h"

#include <QSharedPointer>
#include <QString>
#include <QThread>

namespace TOV {

// One monitor: a worker of class W (a MonitorWorker) on a thread of its own.
// The thread runs from start() to stop(); the worker's events and readings
// come back to this object, which passes them on through its signals.
template <class W>
class MonitorPlugin : public MonitorPluginInterface
{
public:
    MonitorPlugin(const QString &name, const QString &version, int type)
        : m_name(name), m_version(version), m_type(type), m_worker(new W)
    {
        // Events cross from the worker's thread as queued pointers.
        registerMetaTypes();
    }

    ~MonitorPlugin() override
    {
        m_thread.quit();
        m_thread.wait();
        m_worker.reset();
    }

    QString name() const override { return m_name; }
    QString version() const override { return m_version; }
    int type() const override { return m_type; }

    void connectWorker() override
    {
        W *worker = m_worker.data();
        worker->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::started, worker, &MonitorWorker::slotStart);
        QObject::connect(&m_thread, &QThread::finished, worker, &MonitorWorker::slotFinish);
        QObject::connect(worker, &MonitorWorker::signalEvent, this,
                         &MonitorPluginInterface::slotMonitorEvent);
        QObject::connect(worker, &MonitorWorker::signalMonitorData, this,
                         &MonitorPluginInterface::slotMonitorData);
    }

    void start() override { m_thread.start(QThread::InheritPriority); }

    bool stop() override
    {
        m_thread.quit();
        return m_thread.wait();
    }

    TovStatus init() override { return m_worker->init(); }

    QString getMonitorId() override { return m_monitorId; }
    void setMonitorId(QString monitorId) override { m_monitorId = monitorId; }
    void setMonitor(google::protobuf::Message *monitor) override { m_worker->setMonitor(monitor); }

    W *worker() const { return m_worker.data(); }
    QThread *thread() { return &m_thread; }

private:
    QString m_name;
    QString m_version;
    QString m_monitorId;
    int m_type;
    QThread m_thread;
    QSharedPointer<W> m_worker;
};

} // namespace TOV
