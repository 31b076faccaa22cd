#pragma once

// The procedure sets of the manager, by procedure-set id.
//
// What the manager calls, all on the manager's thread:
//   ProcedureManager procedures(&pluginFactory);
//   auto *set = static_cast<ProcedureSet *>(procedures.createSet(&msgProcedureSet));
//   set->procedureEventObject()->setLaunchKind(...); ->setMonitorSetText(...);
//   connect(set->procedureEventObject(),
//           SIGNAL(signalProcedureSetReply(TovProtoMessage::MsgProcedureReply*)), manager,
//           SLOT(slotProcedureSetResult(TovProtoMessage::MsgProcedureReply*)));
//   procedures.removeSet(id); removeLinkedSets(monitorSetId); removeScheduledSets();
//   procedures.hasLinkedSet(monitorSetId); isLinkedSetUpdated(monitorSetId, msgProcedureSet);
//
// Removing a set (also by group and on destruction) never frees a plug-in
// under a running procedure: the set stops taking triggers, its plug-ins are
// told to stop, the set's thread is waited for until the running procedure
// has returned, and only then are the plug-ins released. Replies of the
// stopped run are dropped.

#include "managerinterface.h"

#include <functional>

namespace TovProtoMessage {
class MsgProcedureSet;
}

namespace TOV {

class ProcedureSet;

class ProcedureManager : public ManagerInterface
{
public:
    explicit ProcedureManager(PluginFactory *pluginFactory);
    ~ProcedureManager() override;

    // The message is a MsgProcedureSet. Null when procedureSetId or
    // alertHandlerId is missing or msgProcedureList is empty; otherwise the
    // started set, also when none of its procedures could be added. A set
    // already stored under the id is removed first.
    SetInterface *createSet(google::protobuf::Message *message) override;
    int removeSet(const QString &setId) override;

    // The automatic-remediation sets of the monitor set.
    void removeLinkedSets(const QString &monitorSetId);
    // Every set of a scheduled task (launch kind 0).
    void removeScheduledSets();
    bool hasLinkedSet(const QString &monitorSetId) const;
    // Whether the remediation set now linked to the monitor set differs
    // from the given one (the procedure-set id takes no part); true when
    // none is linked.
    bool isLinkedSetUpdated(const QString &monitorSetId,
                            const TovProtoMessage::MsgProcedureSet &procedureSet) const;

    ProcedureSet *set(const QString &setId) const;

private:
    bool isLinkedTo(const ProcedureSet *set, const QString &monitorSetId) const;
    void tearDown(ProcedureSet *set, bool stop);
    void removeMatching(const std::function<bool(const ProcedureSet *)> &match);
};

} // namespace TOV
