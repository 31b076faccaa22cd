/*
 * Holds the monitor sets by id and builds each from a MsgMonitorSet. createSet starts the set,
 * then creates one plug-in per monitor from the plug-in factory, configures it and adds it to the
 * set; a plug-in that cannot be used goes back to the factory. removeSet stops a set's plug-ins,
 * releases them and drops the set. Ids of sets that hold an online-activity monitor are tracked in
 * m_onlineSetIds, so those monitors get their extra init before removal.
 */
#include "monitormanager.h"

#include "logger.h"
#include "monitorplugininterface.h"
#include "monitorset.h"
#include "resourcelimits.h"
#include "pluginfactory.h"

#include "msgtypes.pb.h"

namespace TOV {

MonitorManager::MonitorManager(PluginFactory *pluginFactory) : ManagerInterface(pluginFactory) {}

MonitorManager::~MonitorManager()
{
    // The plug-ins go back to the factory before clearing m_sets drops the sets.
    for (const auto &set : qAsConst(m_sets))
        releasePlugins(static_cast<MonitorSet *>(set.data()));
    m_sets.clear();
}

MonitorSet *MonitorManager::set(const QString &setId) const
{
    return static_cast<MonitorSet *>(m_sets.value(setId).data());
}

SetInterface *MonitorManager::createSet(google::protobuf::Message *message)
{
    auto *msg = dynamic_cast<TovProtoMessage::MsgMonitorSet *>(message);
    if (!msg || !msg->has_monitorsetid())
        return nullptr;

    const QString setId = QString::fromStdString(msg->monitorsetid());
    // An existing set under the same id goes through the whole removeSet path before it is
    // replaced.
    if (m_sets.contains(setId))
        removeSet(setId);
    // The set's own thread needs descriptors like each monitor's.
    if (!Platform::ResourceLimits::descriptorsLeft(MonitorSet::kDescriptorReserve)) {
        LOG_ERROR() << "Monitor set could not be started, no file descriptors left, set id is " + setId;
        return nullptr;
    }
    QSharedPointer<MonitorSet> set(new MonitorSet(
        setId, QString::fromStdString(msg->alerthandlerid()), msg->interpretertype()));
    m_sets.insert(setId, set);
    set->start();

    for (TovProtoMessage::MsgMonitor &monitor : *msg->mutable_msgmonitorlist()) {
        // Without a factory every monitor is skipped with an error, and the started set stays
        // empty.
        PluginInterface *plugin = m_pluginFactory
            ? m_pluginFactory->createPlugin(monitor.plugintype())
            : nullptr;
        auto *monitorPlugin = dynamic_cast<MonitorPluginInterface *>(plugin);
        if (!monitorPlugin) {
            LOG_ERROR() << "Monitor plugin couldn't be initialized. With type:"
                        << QString::fromStdString(
                               TovProtoMessage::TovPluginType_Name(monitor.plugintype()));
            // A plug-in of the wrong kind is still returned to the factory.
            if (plugin)
                m_pluginFactory->releasePlugin(plugin);
            continue;
        }
        monitorPlugin->setMonitorId(QString::fromStdString(monitor.monitorid()));
        monitorPlugin->connectWorker();
        // The default is filled in before setMonitor, so the plug-in sees RUN_MONITOR. This writes
        // into the caller's message.
        if (monitor.has_msgmonitorrule() && !monitor.msgmonitorrule().has_runningtype())
            monitor.mutable_msgmonitorrule()->set_runningtype(TovProtoMessage::RUN_MONITOR);
        monitorPlugin->setMonitor(&monitor);
        if (set->addMonitor(plugin)) {
            // A set with two online monitors is listed twice; removeAll in removeSet clears both
            // entries.
            if (monitor.plugintype() == TovProtoMessage::Online_Monitor)
                m_onlineSetIds.append(setId);
            LOG_INFO() << "Monitor was added to the set successfully, set id is " + setId
                              + ", monitor id is " + monitorPlugin->getMonitorId();
        } else {
            LOG_ERROR() << "Monitor could not added to the set, set id is " + setId;
            m_pluginFactory->releasePlugin(plugin);
        }
    }
    return set.data();
}

int MonitorManager::removeSet(const QString &setId)
{
    QSharedPointer<SetInterface> set = m_sets.value(setId);
    // Returns 1 for an unknown id and 0 after a removal.
    if (!set)
        return 1;
    auto *monitorSet = static_cast<MonitorSet *>(set.data());
    if (m_onlineSetIds.contains(setId)) {
        // The second init tells an online-activity monitor that its set is
        // going away.
        for (PluginInterface *plugin : monitorSet->plugins()) {
            if (plugin->type() != TovProtoMessage::Online_Monitor)
                continue;
            if (auto *monitor = dynamic_cast<MonitorPluginInterface *>(plugin))
                monitor->init();
        }
        m_onlineSetIds.removeAll(setId);
    }
    // The plug-ins are stopped here before release; the destructor only releases them.
    monitorSet->stopPlugins();
    releasePlugins(monitorSet);
    m_sets.remove(setId);
    return 0;
}

void MonitorManager::releasePlugins(MonitorSet *set)
{
    // Without a factory the plug-ins are not released here.
    if (!m_pluginFactory)
        return;
    for (PluginInterface *plugin : set->plugins())
        m_pluginFactory->releasePlugin(plugin);
}

} // namespace TOV
