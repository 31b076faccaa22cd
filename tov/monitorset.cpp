#include "monitorset.h"

#include "allinterpreter.h"
#include "anyinterpreter.h"
#include "logger.h"
#include "monitoreventobject.h"
#include "monitorplugininterface.h"
#include "resourcelimits.h"
#include "tovmetatypes.h"

#include <QElapsedTimer>

namespace TOV {

MonitorSet::MonitorSet(const QString &monitorSetId, const QString &alertHandlerId,
                       int interpreterType)
    : SetInterface(monitorSetId, alertHandlerId), m_interpreterType(interpreterType)
{
}

MonitorSet::~MonitorSet()
{
    // No alert may be queued after the event object's thread has ended.
    m_interpreter.reset();
}

MonitorEventObject *MonitorSet::monitorEventObject() const
{
    return static_cast<MonitorEventObject *>(m_eventObject.data());
}

void MonitorSet::start()
{
    registerMetaTypes();
    auto *eventObject = new MonitorEventObject(m_setId, m_alertHandlerId);
    m_eventObject.reset(eventObject);
    eventObject->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::started, eventObject, &MonitorEventObject::slotStart);
    QObject::connect(&m_thread, &QThread::finished, eventObject, &MonitorEventObject::slotFinish);
    m_thread.start(QThread::InheritPriority);
    // Counted by the next check of the descriptors left only once it holds
    // its event loop's descriptor.
    QElapsedTimer clock;
    clock.start();
    while (m_thread.isRunning() && !m_thread.eventDispatcher() && clock.elapsed() < 2000)
        QThread::yieldCurrentThread();

    if (m_interpreterType == TovProtoMessage::TYPE_ALL)
        m_interpreter.reset(new AllInterpreter);
    else if (m_interpreterType == TovProtoMessage::TYPE_ANY)
        m_interpreter.reset(new AnyInterpreter);
    if (m_interpreter) {
        QObject::connect(m_interpreter.data(),
                         SIGNAL(signalAlert(TovProtoMessage::MsgMonitorSetAlert*)), eventObject,
                         SLOT(slotAlert(TovProtoMessage::MsgMonitorSetAlert*)));
    }
}

void MonitorSet::startPlugins()
{
    // Each monitor's thread takes descriptors (its event loop's wake-up,
    // its own files and sockets), a moment after it was started; an event
    // loop that gets none aborts the process. So the monitors are counted
    // against the limit, and one that would not have its share is not
    // started.
    using namespace Platform::ResourceLimits;
    const long limit = openFileLimit();
    const int open = openDescriptorCount();
    int started = 0;
    for (PluginInterface *plugin : qAsConst(m_plugins)) {
        auto *monitor = dynamic_cast<MonitorPluginInterface *>(plugin);
        if (!monitor)
            continue;
        if (limit >= 0 && open >= 0
            && open + qint64(started + 1) * kDescriptorsPerMonitor + kDescriptorReserve > limit) {
            LOG_ERROR() << "Monitor could not be started, no file descriptors left, id is "
                    + monitor->getMonitorId();
            continue;
        }
        monitor->start();
        ++started;
    }
    // The next count (the next set) sees the descriptors of these threads.
    if (open >= 0 && started > 0)
        waitForOpenDescriptors(open + started, 2000);
}

void MonitorSet::stopPlugins()
{
    for (PluginInterface *plugin : qAsConst(m_plugins)) {
        if (auto *monitor = dynamic_cast<MonitorPluginInterface *>(plugin))
            monitor->stop();
    }
}

bool MonitorSet::addMonitor(PluginInterface *plugin)
{
    auto *monitor = dynamic_cast<MonitorPluginInterface *>(plugin);
    if (!monitor)
        return false;
    // A second plug-in under the same id would hide the first one, which
    // would then run on without ever being stopped or released.
    if (m_plugins.contains(monitor->getMonitorId())) {
        LOG_ERROR() << "Monitor id is already used in the set, id is " + monitor->getMonitorId();
        return false;
    }
    if (monitor->init() != TOV_SUCCESS) {
        LOG_ERROR() << "Monitor could not initialized correctly, id is " + monitor->getMonitorId();
        return false;
    }
    if (!m_interpreter) {
        LOG_ERROR() << "Interpreter type is not defined for this monitor, id is "
                           + monitor->getMonitorId();
        return false;
    }
    const QString monitorId = monitor->getMonitorId();
    m_plugins.insert(monitorId, plugin);
    QObject::connect(monitor, SIGNAL(signalEvent(TovProtoMessage::MsgMonitorEvent*)),
                     m_interpreter.data(), SLOT(slotEvent(TovProtoMessage::MsgMonitorEvent*)));
    m_interpreter->registerMonitor(monitorId);
    QObject::connect(monitor, SIGNAL(signalMonitorData(QString)), monitorEventObject(),
                     SLOT(slotMonitorData(QString)));
    return true;
}

} // namespace TOV
