/*
 * Builds, looks up and tears down procedure sets stored by id in m_sets, creating their plug-ins
 * through the shared PluginFactory. createSet validates the message, checks that file descriptors
 * are left, starts the set's thread, and then adds one plug-in per procedure, handing back any
 * plug-in it cannot add. Every removal goes through tearDown, which releases plug-ins only after
 * the set's thread has stopped. Group removals use removeMatching, so all matching sets are told
 * to stop before any of them is waited for. A set's link to a monitor set is read from its event
 * object.
 */
#include "proceduremanager.h"

#include "logger.h"
#include "pluginfactory.h"
#include "procedureplugininterface.h"
#include "procedureset.h"
#include "monitorset.h"
#include "resourcelimits.h"

#include "msgtypes.pb.h"

namespace TOV {

ProcedureManager::ProcedureManager(PluginFactory *pluginFactory) : ManagerInterface(pluginFactory)
{
}

ProcedureManager::~ProcedureManager()
{
    // Matching every set tears all of them down, so no set thread is left running with its
    // plug-ins unreleased.
    removeMatching([](const ProcedureSet *) { return true; });
}

ProcedureSet *ProcedureManager::set(const QString &setId) const
{
    return static_cast<ProcedureSet *>(m_sets.value(setId).data());
}

SetInterface *ProcedureManager::createSet(google::protobuf::Message *message)
{
    auto *msg = dynamic_cast<TovProtoMessage::MsgProcedureSet *>(message);
    if (!msg)
        return nullptr;
    if (!msg->has_proceduresetid())
        LOG_ERROR() << "ProcedureSet: required field procedureSetId is empty.";
    if (!msg->has_alerthandlerid())
        LOG_ERROR() << "ProcedureSet: required field alertHandlerId is empty.";
    if (msg->msgprocedurelist_size() == 0)
        LOG_ERROR() << "ProcedureSet: msgProcedureList is empty.";
    // Each missing field is logged separately above, so one rejected message reports all of its
    // problems at once.
    if (!msg->has_proceduresetid() || !msg->has_alerthandlerid()
        || msg->msgprocedurelist_size() == 0)
        return nullptr;

    const QString setId = QString::fromStdString(msg->proceduresetid());
    // The older set is fully torn down, with its running procedure stopped and its plug-ins
    // released, before the new set takes the id.
    if (m_sets.contains(setId))
        removeSet(setId);
    // Each set has a thread of its own, whose event loop needs a descriptor:
    // a message with more sets than descriptors left gets the others
    // refused, never an abort.
    if (!Platform::ResourceLimits::descriptorsLeft(MonitorSet::kDescriptorReserve)) {
        LOG_ERROR() << "ProcedureSet could not be started, no file descriptors left, set id is " + setId;
        return nullptr;
    }
    QSharedPointer<ProcedureSet> set(
        new ProcedureSet(setId, QString::fromStdString(msg->alerthandlerid())));
    m_sets.insert(setId, set);
    set->start();
    // The event object keeps a copy of the message, which isLinkedSetUpdated later compares
    // against.
    set->procedureEventObject()->setProcedureSet(*msg);

    for (TovProtoMessage::MsgProcedure &procedure : *msg->mutable_msgprocedurelist()) {
        if (procedure.plugintype() == TovProtoMessage::Python_Procedure2) {
            LOG_ERROR() << "Plugin type Python_Procedure2 is obsolete. Make sure to use "
                           "Python_Procedure(work as independent process)";
            // break, not continue: this procedure and every later one in the message are skipped,
            // while those added before stay in the set.
            break;
        }
        PluginInterface *plugin = m_pluginFactory
            ? m_pluginFactory->createPlugin(procedure.plugintype())
            : nullptr;
        auto *procedurePlugin = dynamic_cast<ProcedurePluginInterface *>(plugin);
        if (!procedurePlugin) {
            LOG_ERROR() << "Procedure plugin couldn't be created. With type:"
                        << QString::fromStdString(
                               TovProtoMessage::TovPluginType_Name(procedure.plugintype()));
            // A plug-in that was created but is not a procedure plug-in is handed straight back,
            // so the factory does not keep it.
            if (plugin)
                m_pluginFactory->releasePlugin(plugin);
            continue;
        }
        procedurePlugin->setProcedureId(QString::fromStdString(procedure.procedureid()));
        procedurePlugin->connectWorker();
        procedurePlugin->setProcedure(&procedure);
        // A refused add (duplicate id or failed init) is released here, because the set never took
        // the plug-in.
        if (!set->addProcedure(plugin))
            m_pluginFactory->releasePlugin(plugin);
    }
    return set.data();
}

int ProcedureManager::removeSet(const QString &setId)
{
    QSharedPointer<SetInterface> set = m_sets.value(setId);
    // Returns 1 for an unknown id and 0 once the set is removed.
    if (!set)
        return 1;
    tearDown(static_cast<ProcedureSet *>(set.data()), true);
    // The entry is dropped only after tearDown, so the set object still exists while its plug-ins
    // are released.
    m_sets.remove(setId);
    return 0;
}

void ProcedureManager::removeLinkedSets(const QString &monitorSetId)
{
    removeMatching([this, &monitorSetId](const ProcedureSet *set) {
        return isLinkedTo(set, monitorSetId);
    });
}

void ProcedureManager::removeScheduledSets()
{
    removeMatching([](const ProcedureSet *set) {
        return set->procedureEventObject()->launchKind() == ProcedureEventObject::Scheduled;
    });
}

bool ProcedureManager::hasLinkedSet(const QString &monitorSetId) const
{
    for (const auto &set : m_sets) {
        if (isLinkedTo(static_cast<const ProcedureSet *>(set.data()), monitorSetId))
            return true;
    }
    return false;
}

bool ProcedureManager::isLinkedSetUpdated(const QString &monitorSetId,
                                          const TovProtoMessage::MsgProcedureSet &procedureSet) const
{
    for (const auto &set : m_sets) {
        const auto *procedures = static_cast<const ProcedureSet *>(set.data());
        if (!isLinkedTo(procedures, monitorSetId))
            continue;
        const TovProtoMessage::MsgProcedureSet stored =
            procedures->procedureEventObject()->procedureSet();
        TovProtoMessage::MsgProcedureSet candidate(procedureSet);
        // The stored id is copied into the candidate, so messages that differ only in
        // procedure-set id compare equal. For example, stored id A and new id B with the same
        // procedures gives false.
        if (stored.has_proceduresetid())
            candidate.set_proceduresetid(stored.proceduresetid());
        else
            candidate.clear_proceduresetid();
        if (stored.SerializeAsString() != candidate.SerializeAsString()) {
            LOG_INFO() << "Remediation action update ON / New set message is different than "
                          "previously deployed one";
            return true;
        }
        LOG_INFO() << "Remediation action update OFF / Current set message and new one are "
                      "identical.";
        // Only the first linked set found is compared.
        return false;
    }
    return true;
}

bool ProcedureManager::isLinkedTo(const ProcedureSet *set, const QString &monitorSetId) const
{
    // Only remediation sets are linked: the texts "Scheduled" and "RunOver"
    // of the other launch kinds never match a monitor set's id.
    const ProcedureEventObject *eventObject = set->procedureEventObject();
    return eventObject->launchKind() == ProcedureEventObject::AutoRemediation
        && eventObject->monitorSetText() == monitorSetId;
}

void ProcedureManager::tearDown(ProcedureSet *set, bool stop)
{
    // No new run, stop the running one, wait until it has returned, and only
    // then hand the plug-ins back.
    if (stop) {
        set->procedureEventObject()->close();
        set->stopPlugins();
    }
    set->stopThread();
    // Without a factory the thread is still stopped, but the plug-ins are not released.
    if (!m_pluginFactory)
        return;
    for (PluginInterface *plugin : set->plugins())
        m_pluginFactory->releasePlugin(plugin);
}

void ProcedureManager::removeMatching(const std::function<bool(const ProcedureSet *)> &match)
{
    QList<ProcedureSet *> matching;
    // Matches are collected first, so m_sets is not changed while it is being iterated.
    for (const auto &set : qAsConst(m_sets)) {
        auto *procedures = static_cast<ProcedureSet *>(set.data());
        if (match(procedures))
            matching.append(procedures);
    }
    // Every matching set stops first, then all of them are waited for.
    for (ProcedureSet *set : qAsConst(matching)) {
        set->procedureEventObject()->close();
        set->stopPlugins();
    }
    // Every set was already closed and told to stop, so the waits in tearDown overlap instead of
    // each set starting to stop only after the previous one has ended.
    for (ProcedureSet *set : qAsConst(matching)) {
        tearDown(set, false);
        m_sets.remove(set->setId());
    }
}

} // namespace TOV
