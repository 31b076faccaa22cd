#pragma once

#include "monitorplugininterface.h"

#include <QMutex>
#include <QSharedPointer>
#include <QThread>

namespace TOV {

class TestMonitorWorker;

// One test monitor: its worker runs on the object's own thread between start
// and stop.
class TestMonitorPlugin : public MonitorPluginInterface
{
    Q_OBJECT
public:
    TestMonitorPlugin(const QString &name, const QString &version, int type);
    ~TestMonitorPlugin() override;

    QString name() const override;
    QString version() const override;
    int type() const override;
    void connectWorker() override;

    // Asks the worker, from any thread, to report the status.
    void report(int status);

public slots:
    void start() override;
    bool stop() override;
    TOV::TovStatus init() override;
    QString getMonitorId() override;
    void setMonitorId(QString monitorId) override;
    void setMonitor(google::protobuf::Message *monitor) override;

private:
    QString m_name;
    QString m_version;
    mutable QMutex m_idMutex;
    QString m_monitorId;
    int m_type;
    QThread m_thread;
    QSharedPointer<TestMonitorWorker> m_worker;
};

} // namespace TOV
