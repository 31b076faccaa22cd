#pragma once

// The monitor sets of the manager, by monitor-set id.
//
// What the manager calls, all on the manager's thread:
//   MonitorManager monitors(&pluginFactory);
//   monitors.hasSet(id);
//   auto *set = static_cast<MonitorSet *>(monitors.createSet(&msgMonitorSet));
//   set->monitorEventObject()->setName(taskName);
//   connect(set->monitorEventObject(), SIGNAL(signalAlert(TovProtoMessage::MsgMonitorSetAlert*)),
//           manager, SLOT(slotAlert(TovProtoMessage::MsgMonitorSetAlert*)));
//   // with remediation, the second signal to the procedure set:
//   connect(set->monitorEventObject(),
//           SIGNAL(signalRemediationAlert(TovProtoMessage::MsgMonitorSetAlert*)),
//           procedureEventObject, SLOT(slotMonitorAlertTrigger(TovProtoMessage::MsgMonitorSetAlert*)));
//   set->startPlugins();
//   monitors.removeSet(id);
// createSet may change the message: a monitor rule without runningType gets
// RUN_MONITOR. Destruction releases every plug-in (without stop) and drops
// every set.

#include "managerinterface.h"

#include <QStringList>

namespace TOV {

class MonitorSet;

class MonitorManager : public ManagerInterface
{
public:
    explicit MonitorManager(PluginFactory *pluginFactory);
    ~MonitorManager() override;

    // The message is a MsgMonitorSet. Null without monitorSetId; otherwise
    // the started set, also when none of its monitors could be added. A set
    // already stored under the id is removed first.
    SetInterface *createSet(google::protobuf::Message *message) override;
    int removeSet(const QString &setId) override;

    MonitorSet *set(const QString &setId) const;
    // Ids of the sets that hold an online-activity monitor.
    QStringList onlineSetIds() const { return m_onlineSetIds; }

private:
    void releasePlugins(MonitorSet *set);

    QStringList m_onlineSetIds;
};

} // namespace TOV
