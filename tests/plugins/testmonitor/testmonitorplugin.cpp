/*
 * Runs one test monitor: connectWorker moves the worker onto the object's own thread, that
 * thread's started signal starts it, and statuses reach it through queued calls while its events
 * come back to this object. connectWorker must run before start, and setMonitor before init, since
 * init reads the worker's copy.
 */
#include "testmonitorplugin.h"

#include "testmonitorworker.h"

namespace TOV {

TestMonitorPlugin::TestMonitorPlugin(const QString &name, const QString &version, int type)
    : m_name(name), m_version(version), m_type(type), m_worker(new TestMonitorWorker)
{
}

TestMonitorPlugin::~TestMonitorPlugin()
{
    // Stopping the thread in the body, before any member is destroyed, keeps the worker from
    // running while it and the thread go away.
    m_thread.quit();
    m_thread.wait();
}

QString TestMonitorPlugin::name() const
{
    return m_name;
}

QString TestMonitorPlugin::version() const
{
    return m_version;
}

int TestMonitorPlugin::type() const
{
    return m_type;
}

void TestMonitorPlugin::connectWorker()
{
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, SIGNAL(started()), m_worker.data(), SLOT(slotStart()));
    connect(m_worker.data(), SIGNAL(signalEvent(TovProtoMessage::MsgMonitorEvent*)),
            this, SLOT(slotMonitorEvent(TovProtoMessage::MsgMonitorEvent*)));
}

void TestMonitorPlugin::report(int status)
{
    QMetaObject::invokeMethod(m_worker.data(), "report", Qt::QueuedConnection, Q_ARG(int, status));
}

void TestMonitorPlugin::start()
{
    m_thread.start(QThread::InheritPriority);
}

bool TestMonitorPlugin::stop()
{
    m_thread.quit();
    return m_thread.wait();
}

TovStatus TestMonitorPlugin::init()
{
    return m_worker->init();
}

QString TestMonitorPlugin::getMonitorId()
{
    QMutexLocker lock(&m_idMutex);
    return m_monitorId;
}

void TestMonitorPlugin::setMonitorId(QString monitorId)
{
    QMutexLocker lock(&m_idMutex);
    m_monitorId = monitorId;
}

void TestMonitorPlugin::setMonitor(google::protobuf::Message *monitor)
{
    m_worker->setMonitor(monitor);
}

} // namespace TOV
