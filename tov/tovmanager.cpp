/*
 * Receives serialized TOV messages from the host and deploys their monitor tasks and their
 * scheduled or on-demand tasks through the monitor manager, procedure manager and scheduler. It
 * sends alerts and procedure results back as serialized replies. slotReceiveFromPYLO bounds the
 * size, parses, refuses oversized identifiers, dumps the message to the log and dispatches it;
 * dispatch does nothing until init has created the managers. Deployed monitor sets are tracked by
 * id in m_deployMarks and by serialized form in m_deployedMonitorSets, so a redeploy rebuilds only
 * changed sets and removes sets no longer named. Replies are queued, given machine metrics, and
 * emitted with the last communication time when the reply timer ends or an LCT arrives.
 */
#include "tovmanager.h"

#include "crashhandler.h"
#include "logger.h"
#include "messagebounds.h"
#include "monitoreventobject.h"
#include "monitormanager.h"
#include "monitorset.h"
#include "pluginfactory.h"
#include "procedureeventobject.h"
#include "proceduremanager.h"
#include "procedureset.h"
#include "scheduler.h"
#include "ticketmetrics.h"
#include "tovlogging.h"
#include "tovmetatypes.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <memory>

using namespace TovProtoMessage;

namespace TOV {

namespace {

// The first reply of a burst starts this wait; replies queued meanwhile go out with it and share
// one metrics reading.
constexpr int kReplyDelayMs = 2000;

// Scheduled and on-demand tasks taken from one message. Each becomes a
// procedure set with its own thread and takes the manager's thread about a
// millisecond to set up: a list of 100 000 would hold it for minutes, with
// no reply and no shutdown meanwhile. The tasks past the bound are refused
// with one log line.
constexpr int kMaxScheduledTasksPerMessage = 1000;

// Also the test for equality of monitor sets: two sets count as the same when their serialized
// bytes match.
QByteArray serialized(const google::protobuf::Message &message)
{
    QByteArray bytes(int(message.ByteSizeLong()), Qt::Uninitialized);
    message.SerializeToArray(bytes.data(), bytes.size());
    return bytes;
}

QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

// Enumeration names as the message set spells them; empty for a number the
// enumeration lacks.
const char *pluginTypeName(int value)
{
    return TovPluginType_Name(TovPluginType(value)).c_str();
}

const char *statusName(int value)
{
    return TovStatus_Name(TovProtoMessage::TovStatus(value)).c_str();
}

// Why a procedure is refused for its identifiers: its own or its rule's
// name; empty when it is not.
std::string procedureRefusal(const MsgProcedure &procedure)
{
    // The rule is checked only when the procedure's own identifiers pass, so the log gives the
    // first reason found.
    std::string why = MessageBounds::identifierRefusal(procedure);
    if (why.empty() && procedure.has_msgprocedurerule())
        why = MessageBounds::identifierRefusal(procedure.msgprocedurerule());
    return why;
}

// ", <what> is <id>" for a log line, when the id is short enough to show.
std::string named(const char *what, const std::string &id)
{
    // Returns nothing for an empty id or one longer than the identifier bound, so an oversized id
    // is never copied into the log. Example: named("task id", "t1") gives ", task id is t1".
    if (id.empty() || id.size() > std::size_t(MessageBounds::kMaxIdentifierBytes))
        return std::string();
    return std::string(", ") + what + " is " + id;
}

// Refuses the procedures of a set whose identifiers are over the bound,
// each with a log line; the others stay.
void refuseOversizedProcedures(MsgProcedureSet *set)
{
    // The predicate returns true for each procedure to drop; set is captured only to name it in
    // the log line.
    MessageBounds::removeItems(set->mutable_msgprocedurelist(), [set](const MsgProcedure &procedure) {
        const std::string why = procedureRefusal(procedure);
        if (why.empty())
            return false;
        LOG_ERROR() << ("Procedure refused: " + why + named("procedure set id", set->proceduresetid())).c_str();
        return true;
    });
}

} // namespace

TovManager::TovManager(const QString &path, const QString &orskToken, const QString &subDomain,
                       const QString &serverAddress)
    : m_path(path), m_orskToken(orskToken), m_subDomain(subDomain), m_serverAddress(serverAddress)
{
    // Meta types are registered first so that queued connections can carry the message pointers;
    // setupLogging keeps the first file name it is given.
    registerMetaTypes();
    setupLogging(QStringLiteral("Tov_dll.log"));
    LOG_TRACE() << "TovManager created";
    // The device token is a credential: only a masked form reaches the log.
    if (!orskToken.isEmpty())
        LOG_TRACE() << "orskToken:" << maskedToken(orskToken);
    if (!subDomain.isEmpty())
        LOG_TRACE() << "subDomain:" << subDomain;
    if (!serverAddress.isEmpty())
        LOG_TRACE() << "server address:" << serverAddress;
}

TovManager::~TovManager()
{
    // Set removals below destroy schedule and event objects; nothing may
    // come back into the managers while they go.
    m_scheduledTaskIds.clear();
    // With m_runs empty, the destroyed handlers of schedule event objects return at once when the
    // scheduler below deletes them.
    m_runs.clear();
    m_pendingProcedureSetDeletions.clear();
    // Stops signalDeleteProcedureSet from reaching this object while the scheduler is torn down.
    if (m_scheduler)
        m_scheduler->disconnect(this);
    delete m_monitorManager;
    m_monitorManager = nullptr;
    delete m_procedureManager;
    m_procedureManager = nullptr;
    delete m_scheduler;
    m_scheduler = nullptr;
    // The plugin factory goes last because both managers were built on it.
    delete m_pluginFactory;
    m_pluginFactory = nullptr;
    // Alerts and replies the sets sent before their threads ended still
    // wait in this object's queue; they own their messages, so they are
    // handed over now, to be freed unsent.
    m_closing = true;
    // Posted events are delivered only from the object's own thread; on any other thread they stay
    // queued.
    if (thread() == QThread::currentThread())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    LOG_TRACE() << "TOVManager has been deleted.";
}

// Example: a 10-character token "abcdefghij" becomes "abcd*** (10 characters)". A token of 8
// characters or fewer shows none of its characters.
QString TovManager::maskedToken(const QString &token)
{
    if (token.size() <= 8)
        return QStringLiteral("*** (%1 characters)").arg(token.size());
    return token.left(4) + QStringLiteral("*** (%1 characters)").arg(token.size());
}

// Must run before messages arrive, because dispatch returns at once while the managers are
// missing. The crash handler is installed once per process, and the method always returns true.
bool TovManager::init()
{
    CrashHandler &crashHandler = CrashHandler::instance();
    if (!crashHandler.isInstalled())
        crashHandler.init(m_path);
    LOG_INFO() << "LCT query is signalled";
    emit signalQueryLCT();

    // Both managers share this factory, which is built from the program's path.
    m_pluginFactory = new PluginFactory(m_path);
    m_monitorManager = new MonitorManager(m_pluginFactory);
    m_procedureManager = new ProcedureManager(m_pluginFactory);
    m_scheduler = new Scheduler();
    m_scheduler->init();
    // The scheduler's timers and its firing must run on the manager's
    // thread, where every call into it is made.
    m_scheduler->moveToThread(thread());
    connect(m_scheduler, SIGNAL(signalDeleteProcedureSet(QString)), this, SLOT(slotDeleteProcedureSet(QString)));
    return true;
}

QString TovManager::getOrskToken() const
{
    // These four accessors take m_identityMutex; the deploy loop and the reply slots read the
    // token and subdomain only through them.
    QMutexLocker lock(&m_identityMutex);
    return m_orskToken;
}

void TovManager::setOrskToken(const QString &orskToken)
{
    QMutexLocker lock(&m_identityMutex);
    m_orskToken = orskToken;
}

QString TovManager::getSubDomain() const
{
    QMutexLocker lock(&m_identityMutex);
    return m_subDomain;
}

void TovManager::setSubDomain(const QString &subDomain)
{
    QMutexLocker lock(&m_identityMutex);
    m_subDomain = subDomain;
}

// ----------------------------------------------------------------- timer

void TovManager::slotInitializeTimer()
{
    // Repeated calls do nothing. Until the timer exists, queueReply only queues, and replies leave
    // only when an LCT arrives through slotReceiveLCT.
    if (m_closing || m_replyTimer)
        return;
    m_replyTimer = new QTimer(this);
    m_replyTimer->setSingleShot(true);
    connect(m_replyTimer, SIGNAL(timeout()), this, SLOT(slotSendQueuedReplies()));
}

void TovManager::slotKillMe()
{
    // A kill request made during teardown is ignored.
    if (m_closing)
        return;
    LOG_INFO() << "TovManager is about to be stopped";
    emit signalKillTov();
}

void TovManager::slotMonitorData(QString name)
{
    Q_UNUSED(name);
}

// -------------------------------------------------------------- dispatch

void TovManager::slotReceiveFromPYLO(QByteArray data)
{
    if (m_closing)
        return;
    // Every incoming message also asks the host for the last communication time, which comes back
    // through slotReceiveLCT.
    LOG_INFO() << "LCT query is signalled";
    emit signalQueryLCT();
    LOG_INFO() << "TovManager received message data";

    // Parsing a huge message would hold this thread and take many times its
    // size in memory before anything could be judged.
    if (data.size() > MessageBounds::kMaxMessageBytes) {
        LOG_ERROR() << "TovManager message of" << data.size() << "bytes is over the bound of"
                    << MessageBounds::kMaxMessageBytes << "bytes, it was dropped unread.";
        return;
    }

    // The unique_ptr frees the message on every return below.
    std::unique_ptr<MsgTOV> msg(new MsgTOV);
    // A message that does not parse completely is not applied in part: a
    // cut-off deploy message would otherwise remove the sets it no longer
    // seems to name.
    if (!msg->ParseFromArray(data.constData(), data.size())) {
        LOG_ERROR() << "TovManager message could not be parsed, it was dropped. Size:" << data.size();
        return;
    }
    // A missing type is only logged; processing goes on with the field's default value.
    if (!msg->has_operationtype())
        LOG_ERROR() << "TovManager operation type field is empty.";
    LOG_INFO() << "Proto message was parsed successfully";
    // Refusal runs before the dump and the dispatch, so neither of them sees a refused item; its
    // counts are taken from the message as it came.
    const Intake intake = refuseOversizedItems(msg.get());
    printTovMessage(msg.get());
    dispatch(msg.get(), intake);
}

// Every monitor task, scheduled task, monitor and procedure with an
// identifier or name over the bound is refused with a log line; the rest of
// the message is taken as usual. A task's set and remediation go with it.
TovManager::Intake TovManager::refuseOversizedItems(MsgTOV *msg)
{
    Intake intake;
    intake.monitorTasks = msg->msgmonitortasklist_size();
    intake.scheduledTasks = msg->msgscheduledtasklist_size();

    // Checks the task, then its monitor set, then its procedure set if present; the first reason
    // found is the one logged.
    MessageBounds::removeItems(msg->mutable_msgmonitortasklist(), [&intake](const MsgMonitorTask &task) {
        std::string why = MessageBounds::identifierRefusal(task);
        if (why.empty())
            why = MessageBounds::identifierRefusal(task.msgmonitorset());
        if (why.empty() && task.has_msgprocedureset())
            why = MessageBounds::identifierRefusal(task.msgprocedureset());
        if (why.empty())
            return false;
        const std::string &setId = task.msgmonitorset().monitorsetid();
        LOG_ERROR() << ("Monitor task refused: " + why + named("task id", task.monitortaskid())
                        + named("monitor set id", setId))
                           .c_str();
        // Only an id within the bound is recorded, so that dispatch can keep that running set
        // through keepSet.
        if (task.msgmonitorset().has_monitorsetid() && setId.size() <= std::size_t(MessageBounds::kMaxIdentifierBytes))
            intake.setsOfRefusedTasks << qs(setId);
        return true;
    });
    // This second pass works on the tasks that remain: it drops single monitors and procedures and
    // leaves the task itself in place.
    for (MsgMonitorTask &task : *msg->mutable_msgmonitortasklist()) {
        MsgMonitorSet *set = task.mutable_msgmonitorset();
        MessageBounds::removeItems(set->mutable_msgmonitorlist(), [set](const MsgMonitor &monitor) {
            const std::string why = MessageBounds::identifierRefusal(monitor);
            if (why.empty())
                return false;
            LOG_ERROR() << ("Monitor refused: " + why + named("monitor set id", set->monitorsetid())).c_str();
            return true;
        });
        if (task.has_msgprocedureset())
            refuseOversizedProcedures(task.mutable_msgprocedureset());
    }

    // A scheduled task is refused for its own identifiers or for its procedure set's identifiers.
    MessageBounds::removeItems(msg->mutable_msgscheduledtasklist(), [](const MsgScheduledTask &task) {
        std::string why = MessageBounds::identifierRefusal(task);
        if (why.empty())
            why = MessageBounds::identifierRefusal(task.msgprocedureset());
        if (why.empty())
            return false;
        LOG_ERROR() << ("Scheduled task refused: " + why + named("task id", task.scheduledtaskid())).c_str();
        return true;
    });
    for (MsgScheduledTask &task : *msg->mutable_msgscheduledtasklist()) {
        if (task.has_msgprocedureset())
            refuseOversizedProcedures(task.mutable_msgprocedureset());
    }
    return intake;
}

// Counts are taken from the message as it came: a list whose tasks were all
// refused still replaces the scheduled tasks and still syncs the sets, as a
// list whose first task fails its checks does.
void TovManager::dispatch(MsgTOV *msg, const Intake &intake)
{
    // Null until init has run.
    if (!m_monitorManager || !m_procedureManager || !m_scheduler)
        return;

    // A deploy that carries scheduled tasks replaces all earlier ones, even if every one of them
    // is refused. Example: three tasks, all refused, give intake.scheduledTasks of 3, so the old
    // schedules still go. A deploy with no scheduled tasks leaves the old ones running.
    if (msg->operationtype() == MsgTOV::OPERATION_DEPLOY && intake.scheduledTasks > 0) {
        m_procedureManager->removeScheduledSets();
        // Only the schedules of scheduled tasks go: an on-demand run that
        // has not fired yet keeps its schedule, as its set is kept.
        const QStringList scheduledTasks = m_scheduledTaskIds.values();
        for (const QString &taskId : scheduledTasks)
            m_scheduler->removeSchedule(taskId);
        m_scheduledTaskIds.clear();
        LOG_INFO() << "Previous procedure tasks were removed";
    }

    // The index of the task where the loop ended; it equals the list size when every task was
    // seen.
    const int stoppedAt = deployMonitorTasks(msg);

    // A message without monitor tasks, or a manager that has marked no set yet, leaves the running
    // monitor sets untouched.
    if (intake.monitorTasks > 0 && !m_deployMarks.isEmpty()) {
        if (stoppedAt < msg->msgmonitortasklist_size())
            keepSetsOfRemainingTasks(*msg, stoppedAt);
        // A refused task still names its set: a running one is kept as it is.
        for (const QString &setId : intake.setsOfRefusedTasks)
            keepSet(setId, " is kept, its task was refused.");
        syncMonitorSets();
    }

    deployScheduledTasks(msg);
}

// A task that lacks its id or its set id ends the loop at that index. That task and all later ones
// are not deployed, and keepSetsOfRemainingTasks keeps their sets.
int TovManager::deployMonitorTasks(MsgTOV *msg)
{
    const bool deploy = msg->operationtype() == MsgTOV::OPERATION_DEPLOY;
    const int count = msg->msgmonitortasklist_size();
    for (int i = 0; i < count; ++i) {
        MsgMonitorTask *task = msg->mutable_msgmonitortasklist(i);
        if (!task->has_monitortaskid()) {
            LOG_ERROR() << "MsgMonitorTask field is empty or wrong.";
            return i;
        }
        MsgMonitorSet *set = task->mutable_msgmonitorset();
        if (!set->has_monitorsetid()) {
            LOG_ERROR() << "MsgMonitorSet field is empty or wrong.";
            return i;
        }

        // The online-activity monitor reports to the server on its own and
        // needs the device's identity and the set's.
        for (int m = 0; m < set->msgmonitorlist_size(); ++m) {
            MsgMonitor *monitor = set->mutable_msgmonitorlist(m);
            if (!monitor->has_msgmonitorrule() || !monitor->msgmonitorrule().has_msgonlinemonitorrule())
                continue;
            MsgOnlineMonitorRule *online = monitor->mutable_msgmonitorrule()->mutable_msgonlinemonitorrule();
            online->set_mdmtoken(getOrskToken().toStdString());
            online->set_subdomain(getSubDomain().toStdString());
            online->set_alerthandlerid(set->alerthandlerid());
            online->set_monitorsetid(set->monitorsetid());
            online->set_serveraddress(m_serverAddress.toStdString());
            online->set_name(task->name());
        }

        // Any operation other than deploy stops here for each task; no set is marked, created or
        // removed.
        if (!deploy) {
            LOG_ERROR() << "Unknown operation type";
            continue;
        }

        const std::string &id = set->monitorsetid();
        const QString setId = qs(id);
        const QByteArray key = QByteArray::fromStdString(id);
        if (m_monitorManager->hasSet(setId)) {
            // Marked as named by this message, so syncMonitorSets keeps it.
            m_deployMarks[setId] = true;
            LOG_INFO() << "Monitor " << id.c_str() << " has been already deployed.";
            // The stored form was serialized after these online-rule fields were filled in. A
            // changed token, subdomain, server address or task name therefore also counts as an
            // update.
            if (!isMonitorsetUpdated(*set) && !isRemediationActionUpdated(*task))
                continue;
            // Update means removing the running set, storing the new form, dropping its linked
            // remediation, then creating the set afresh below.
            m_monitorManager->removeSet(setId);
            m_deployedMonitorSets.insert(key, serialized(*set));
            LOG_INFO() << "Monitor " << id.c_str() << " was updated.";
            m_procedureManager->removeLinkedSets(setId);
        } else {
            // For a set the manager does not hold, an already stored form is left as it is.
            if (!m_deployedMonitorSets.contains(key))
                m_deployedMonitorSets.insert(key, serialized(*set));
            m_deployMarks.insert(setId, true);
            LOG_INFO() << "Monitor " << id.c_str() << " was defined.";
        }

        // A null result skips this task; its mark stays true for this message.
        auto *monitorSet = static_cast<MonitorSet *>(m_monitorManager->createSet(set));
        if (!monitorSet)
            continue;
        MonitorEventObject *eventObject = monitorSet->monitorEventObject();
        eventObject->setName(qs(task->name()));
        // slotAlert takes ownership of each alert message it receives.
        connect(eventObject, SIGNAL(signalAlert(TovProtoMessage::MsgMonitorSetAlert*)), this,
                SLOT(slotAlert(TovProtoMessage::MsgMonitorSetAlert*)));

        if (task->has_autoremediationstate() && task->autoremediationstate()) {
            if (!task->has_msgprocedureset()) {
                LOG_ERROR() << "Auto-remediation is set but there is no valid ProcedureSet to link with";
            } else if (!task->msgprocedureset().has_proceduresetid()) {
                LOG_ERROR() << "MsgProcedureSet field is empty or wrong.";
                // The monitor set is registered: run it without remediation
                // rather than keep a set whose monitors never start.
                monitorSet->startPlugins();
                LOG_INFO() << "MonitorSet was deployed, set id is " << id.c_str();
                // Returning i + 1 ends the loop after this task, so dispatch keeps the sets of the
                // tasks that follow.
                return i + 1;
            } else {
                linkRemediation(task, eventObject);
            }
        }

        monitorSet->startPlugins();
        LOG_INFO() << "MonitorSet was deployed, set id is " << id.c_str();
    }
    return count;
}

// Returns true once the procedure set is created and connected; deployMonitorTasks does not read
// the result.
bool TovManager::linkRemediation(MsgMonitorTask *task, QObject *monitorEventObject)
{
    MsgProcedureSet *procedureSet = task->mutable_msgprocedureset();
    // The message's procedure-set id is replaced by a fresh UUID, so the manager holds the new set
    // under that id and not under the message's.
    procedureSet->set_proceduresetid(QUuid::createUuid().toString().toStdString());
    auto *set = static_cast<ProcedureSet *>(m_procedureManager->createSet(procedureSet));
    if (!set) {
        LOG_ERROR() << "ProcedureSet couldn't be created, task id is " << task->monitortaskid().c_str();
        return false;
    }
    ProcedureEventObject *eventObject = set->procedureEventObject();
    eventObject->setLaunchKind(ProcedureEventObject::AutoRemediation);
    eventObject->setMonitorSetText(qs(task->msgmonitorset().monitorsetid()));
    // The procedure set gets an alert object of its own, apart from the
    // manager's.
    connect(monitorEventObject, SIGNAL(signalRemediationAlert(TovProtoMessage::MsgMonitorSetAlert*)),
            eventObject, SLOT(slotMonitorAlertTrigger(TovProtoMessage::MsgMonitorSetAlert*)));
    connect(eventObject, SIGNAL(signalProcedureSetReply(TovProtoMessage::MsgProcedureReply*)), this,
            SLOT(slotProcedureSetResult(TovProtoMessage::MsgProcedureReply*)));
    LOG_INFO() << "ProcedureSet was connected to monitor set alert, MonitorTask was deployed, task id is "
               << task->monitortaskid().c_str();
    return true;
}

// A task that was not processed because an earlier one ended the loop still
// names its set: keep it.
void TovManager::keepSetsOfRemainingTasks(const MsgTOV &msg, int stoppedAt)
{
    // Starts at the task where the deploy loop stopped. A task without a set id names nothing to
    // keep.
    for (int i = stoppedAt; i < msg.msgmonitortasklist_size(); ++i) {
        const MsgMonitorTask &task = msg.msgmonitortasklist(i);
        if (!task.has_msgmonitorset() || !task.msgmonitorset().has_monitorsetid())
            continue;
        keepSet(qs(task.msgmonitorset().monitorsetid()), " is kept, its task was not processed.");
    }
}

// Only a false mark becomes true. An unknown id, or a set already kept in this round, is left
// alone and not logged.
void TovManager::keepSet(const QString &setId, const char *reason)
{
    auto it = m_deployMarks.find(setId);
    if (it != m_deployMarks.end() && !it.value()) {
        it.value() = true;
        LOG_INFO() << "Monitor set id " << setId << reason;
    }
}

// A true mark means the set was named by this message: it is reset to false for the next message.
// A false mark means a set no longer named: the set is removed with its stored form and its
// remediation. The loop runs on a copy because it removes entries. Example: marks {A: true, B:
// false} leave {A: false}, and B is removed.
void TovManager::syncMonitorSets()
{
    const QMap<QString, bool> marks = m_deployMarks;
    for (auto it = marks.constBegin(); it != marks.constEnd(); ++it) {
        if (it.value()) {
            m_deployMarks[it.key()] = false;
            continue;
        }
        m_monitorManager->removeSet(it.key());
        m_deployMarks.remove(it.key());
        m_deployedMonitorSets.remove(it.key().toUtf8());
        // Its remediation goes with it.
        m_procedureManager->removeLinkedSets(it.key());
        LOG_INFO() << "Monitor set id " << it.key() << " was deleted.";
    }
}

// Only deploy and on-demand operations create anything. A task missing its id, its procedure set
// id or its schedule stops the whole loop, whatever the operation.
void TovManager::deployScheduledTasks(MsgTOV *msg)
{
    const MsgTOV::TovOperationType operation = msg->operationtype();
    int count = msg->msgscheduledtasklist_size();
    // Example: 1500 tasks are cut to the first 1000, and the log names the task at index 1000 as
    // the first one refused.
    if (count > kMaxScheduledTasksPerMessage
        && (operation == MsgTOV::OPERATION_DEPLOY || operation == MsgTOV::OPERATION_ONDEMAND)) {
        LOG_ERROR() << count - kMaxScheduledTasksPerMessage << "of" << count
                    << "scheduled tasks were refused, at most" << kMaxScheduledTasksPerMessage
                    << "are taken from one message; the first refused task id is"
                    << msg->msgscheduledtasklist(kMaxScheduledTasksPerMessage).scheduledtaskid().c_str();
        count = kMaxScheduledTasksPerMessage;
    }
    for (int i = 0; i < count; ++i) {
        MsgScheduledTask *task = msg->mutable_msgscheduledtasklist(i);
        if (!task->has_scheduledtaskid()) {
            LOG_ERROR() << "MsgScheduledTask field is empty or wrong.";
            return;
        }
        MsgProcedureSet *procedureSet = task->mutable_msgprocedureset();
        if (!procedureSet->has_proceduresetid()) {
            LOG_ERROR() << "MsgProcedureSet field is empty or wrong.";
            return;
        }
        if (!task->has_msgschedule()) {
            LOG_ERROR() << "MsgSchedule field is empty or wrong.";
            return;
        }
        if (operation != MsgTOV::OPERATION_DEPLOY && operation != MsgTOV::OPERATION_ONDEMAND)
            continue;
        const bool deploy = operation == MsgTOV::OPERATION_DEPLOY;
        const QString taskId = qs(task->scheduledtaskid());

        // A null schedule creates no procedure set; for an on-demand task this is skipped without
        // a log line.
        ScheduleEventObject *schedule = m_scheduler->addSchedule(task);
        if (!schedule) {
            if (deploy)
                LOG_ERROR() << "Schedule was empty,  procedure set was not connected, task id is " << taskId;
            continue;
        }
        procedureSet->set_proceduresetid(QUuid::createUuid().toString().toStdString());
        auto *set = static_cast<ProcedureSet *>(m_procedureManager->createSet(procedureSet));
        if (!set) {
            LOG_ERROR() << "ProcedureSet couldn't be created, task id is " << taskId;
            // The schedule is removed so that it cannot fire with no set connected to it.
            m_scheduler->removeSchedule(taskId);
            continue;
        }
        ProcedureEventObject *eventObject = set->procedureEventObject();
        // A deploy makes a Scheduled run and an on-demand task makes a RunOver run; the same
        // choice sets the monitor-set text of the reply.
        eventObject->setLaunchKind(deploy ? ProcedureEventObject::Scheduled : ProcedureEventObject::RunOver);
        eventObject->setMonitorSetText(deploy ? QStringLiteral("Scheduled") : QStringLiteral("RunOver"));
        connect(schedule, SIGNAL(triggerProcedureSet(QString)), eventObject, SLOT(slotProcedureSetTrigger(QString)));
        connectProcedureReplies(qs(procedureSet->proceduresetid()), eventObject, schedule);
        // An on-demand id leaves m_scheduledTaskIds, so the next deploy's cleanup does not remove
        // its schedule.
        if (deploy)
            m_scheduledTaskIds.insert(taskId);
        else
            m_scheduledTaskIds.remove(taskId);
        if (deploy)
            LOG_INFO() << "ProcedureSet was connected to schedule, ScheduledTask was deployed, task id is " << taskId;
        else
            LOG_INFO() << "ONDEMAND Procedure was created, it'll be triggered within few seconds, task id is "
                       << taskId;
    }
}

// A set of a scheduled or on-demand task lives as long as its schedule can
// still trigger it and the runs already triggered have not returned. Its
// schedule's event object goes away when the last time has fired, when the
// schedule is removed or replaced, and when the scheduler is cleared; the
// set is removed once the runs it was given are done.
void TovManager::connectProcedureReplies(const QString &procedureSetId, QObject *procedureEventObject,
                                         ScheduleEventObject *schedule)
{
    connect(procedureEventObject, SIGNAL(signalProcedureSetReply(TovProtoMessage::MsgProcedureReply*)), this,
            SLOT(slotProcedureSetResult(TovProtoMessage::MsgProcedureReply*)));
    // Counts start at zero: triggered is raised on each firing of the schedule, done on each
    // finished run.
    m_runs.insert(procedureSetId, RunCount());
    connect(schedule, &ScheduleEventObject::triggerProcedureSet, this, [this, procedureSetId] {
        auto it = m_runs.find(procedureSetId);
        if (it != m_runs.end())
            ++it->triggered;
    });
    connect(static_cast<ProcedureEventObject *>(procedureEventObject), &ProcedureEventObject::signalTriggerDone, this,
            [this, procedureSetId] { procedureRunDone(procedureSetId); });
    // Once the schedule is gone no further runs can start. A set the manager no longer holds just
    // drops its counts. Otherwise the set is marked for deletion, and it is removed now if every
    // triggered run is done. Example: triggered 3 and done 2 leave it pending until
    // procedureRunDone counts the third.
    connect(schedule, &QObject::destroyed, this, [this, procedureSetId] {
        if (!m_procedureManager || !m_runs.contains(procedureSetId))
            return;
        if (!m_procedureManager->hasSet(procedureSetId)) {
            m_runs.remove(procedureSetId);
            return;
        }
        if (!m_pendingProcedureSetDeletions.contains(procedureSetId))
            m_pendingProcedureSetDeletions.append(procedureSetId);
        const RunCount runs = m_runs.value(procedureSetId);
        if (runs.done >= runs.triggered)
            removeProcedureSet(procedureSetId);
    });
}

// Ids without counts are ignored. A set whose schedule still exists only counts the run and is not
// removed.
void TovManager::procedureRunDone(const QString &procedureSetId)
{
    auto it = m_runs.find(procedureSetId);
    if (it == m_runs.end())
        return;
    ++it->done;
    if (m_pendingProcedureSetDeletions.contains(procedureSetId) && it->done >= it->triggered)
        removeProcedureSet(procedureSetId);
}

void TovManager::removeProcedureSet(const QString &procedureSetId)
{
    // Clears both records before the manager's removal, so later signals for this id find nothing
    // and return.
    m_pendingProcedureSetDeletions.removeAll(procedureSetId);
    m_runs.remove(procedureSetId);
    // The removal is logged only when removeSet returns 0.
    if (m_procedureManager && m_procedureManager->removeSet(procedureSetId) == 0)
        LOG_INFO() << "ProcedureSet was removed after its last run, set id is " << procedureSetId;
}

// Only logs: the scheduler names the set by the message's id, while the set runs under its UUID
// and is removed through the run counts.
void TovManager::slotDeleteProcedureSet(QString procedureSetId)
{
    // The scheduler names the set by the id its message carried; the set
    // itself runs under the id the manager gave it and is removed when its
    // last run has returned.
    LOG_INFO() << "Schedule of procedure set" << procedureSetId << "has ended";
}

// An id with no stored form returns false, because there is nothing to compare it with.
bool TovManager::isMonitorsetUpdated(const MsgMonitorSet &set) const
{
    auto it = m_deployedMonitorSets.constFind(QByteArray::fromStdString(set.monitorsetid()));
    if (it == m_deployedMonitorSets.constEnd())
        return false;
    return serialized(set) != it.value();
}

// Changed when a linked set exists but is no longer wanted, or is wanted but does not exist.
// Neither existing nor wanted means unchanged; when both hold, the procedure manager compares the
// stored set with the task's.
bool TovManager::isRemediationActionUpdated(const MsgMonitorTask &task) const
{
    const QString setId = qs(task.msgmonitorset().monitorsetid());
    const bool linked = m_procedureManager->hasLinkedSet(setId);
    const bool wanted = task.has_autoremediationstate() && task.autoremediationstate() && task.has_msgprocedureset();
    if (linked != wanted)
        return true;
    if (!linked)
        return false;
    return m_procedureManager->isLinkedSetUpdated(setId, task.msgprocedureset());
}

// ---------------------------------------------------------------- replies

void TovManager::fillWindowMetrics(MsgAdditionalInfo *info)
{
    // Metrics are sampled once per reply window: the reply that opens a window reads them, and
    // later replies in the same window reuse that reading. Before the timer exists, every reply
    // reads them afresh.
    const bool windowOpen = m_replyTimer && m_replyTimer->isActive();
    if (!windowOpen || !m_haveWindowMetrics) {
        // The sampler is created on first use and then kept, so later readings can take their
        // rates from its previous counters.
        if (!m_metricsSampler)
            m_metricsSampler.reset(new TicketMetricsSampler);
        // Cleared first, so that no field of an earlier reading survives a reading that leaves it
        // out.
        m_windowMetrics.Clear();
        m_metricsSampler->fillTicketMetrics(&m_windowMetrics);
        m_haveWindowMetrics = true;
    }
    *info = m_windowMetrics;
}

void TovManager::queueReply(const MsgTOVReply &reply)
{
    m_replyQueue.append(reply);
    // Only an idle timer is started, so later replies do not push the send back. Example: replies
    // queued at 0 s and at 1.5 s both go out at 2 s.
    if (m_replyTimer && !m_replyTimer->isActive())
        m_replyTimer->start(kReplyDelayMs);
}

void TovManager::slotAlert(MsgMonitorSetAlert *message)
{
    if (!message) {
        LOG_ERROR() << "MsgMonitorSetAlert message is null.";
        return;
    }
    // Ownership is taken before the closing test, so the alert is freed on every path that
    // follows.
    std::unique_ptr<MsgMonitorSetAlert> alert(message);
    if (m_closing)
        return;
    LOG_INFO() << "LCT qeury is signalled";
    emit signalQueryLCT();

    LOG_INFO() << "MsgMonitorSetAlert: alertHandlerId:" << alert->alerthandlerid().c_str() << " monitorSetId"
               << alert->monitorsetid().c_str();
    LOG_INFO() << "MsgMonitorSetAlert: status:" << statusName(alert->status());
    for (const MsgMonitorEvent &event : alert->monitorevent()) {
        if (event.has_monitorid())
            LOG_INFO() << "MsgMonitorEvent: monitorId:" << event.monitorid().c_str();
        if (event.has_plugintype())
            LOG_INFO() << "MsgMonitorEvent: pluginType:" << pluginTypeName(event.plugintype());
        if (event.has_status())
            LOG_INFO() << "MsgMonitorEvent: status:" << statusName(event.status());
        if (!event.has_monitordata())
            continue;
        const MsgMonitorData &data = event.monitordata();
        // One entry per monitor-data kind, null when that kind is absent; every present kind is
        // logged.
        const std::string *texts[] = {
            data.has_msgloadgaugedata() ? &data.msgloadgaugedata().monitordata() : nullptr,
            data.has_msgrammonitordata() ? &data.msgrammonitordata().monitordata() : nullptr,
            data.has_msgtaskwatchdata() ? &data.msgtaskwatchdata().monitordata() : nullptr,
            data.has_msgfilesizemonitordata() ? &data.msgfilesizemonitordata().monitordata() : nullptr,
            data.has_msgdirgaugedata() ? &data.msgdirgaugedata().monitordata() : nullptr,
            data.has_msgdiskspacemonitordata() ? &data.msgdiskspacemonitordata().monitordata() : nullptr,
            data.has_msgservicemonitordata() ? &data.msgservicemonitordata().monitordata() : nullptr,
            data.has_msgnetworkbandwidthmonitordata() ? &data.msgnetworkbandwidthmonitordata().monitordata() : nullptr,
            data.has_msgtcpmonitordata() ? &data.msgtcpmonitordata().monitordata() : nullptr,
            data.has_msgpingmonitordata() ? &data.msgpingmonitordata().monitordata() : nullptr,
            data.has_msgsitewatchdata() ? &data.msgsitewatchdata().monitordata() : nullptr,
            data.has_msgeventmonitordata() ? &data.msgeventmonitordata().monitordata() : nullptr,
        };
        for (const std::string *text : texts) {
            if (text)
                LOG_INFO() << "MsgMonitorEvent: monitorData:" << text->c_str();
        }
    }

    MsgTOVReply reply;
    fillWindowMetrics(reply.mutable_sdticketinfo());
    *reply.mutable_alert() = *alert;
    reply.set_mdmtoken(getOrskToken().toStdString());
    reply.set_subdomain(getSubDomain().toStdString());
    queueReply(reply);
}

void TovManager::slotProcedureSetResult(MsgProcedureReply *message)
{
    if (!message) {
        LOG_ERROR() << "MsgProcedureReply message is null.";
        return;
    }
    std::unique_ptr<MsgProcedureReply> reply(message);
    if (m_closing)
        return;
    LOG_INFO() << "LCT query is signalled";
    emit signalQueryLCT();
    LOG_INFO() << "ProcedureSetReply SLOT triggered";

    // pluginTypeName gives an empty name for a number the enumeration lacks.
    LOG_INFO() << "MsgProcedureReply: pluginType:" << pluginTypeName(reply->plugintype());
    LOG_INFO() << "MsgProcedureReply: procedureId:" << reply->procedureid().c_str();
    LOG_INFO() << "MsgProcedureReply: alertHandlerId:" << reply->alerthandlerid().c_str();
    LOG_INFO() << "MsgProcedureReply: status:"
               << MsgProcedureReply::TovProcedureStatus_Name(reply->status()).c_str();
    LOG_INFO() << "MsgProcedureReply: eventTime/timezone:" << reply->eventtime().timezone().c_str();
    LOG_INFO() << "MsgProcedureReply: eventTime/time:" << reply->eventtime().eventtime().c_str();
    LOG_INFO() << "MsgProcedureReply: executionId:" << reply->executionid().c_str();
    LOG_INFO() << "MsgProcedureReply: runnerUsername:" << reply->runnerusername().c_str();
    if (reply->has_autoremediation() && reply->autoremediation()) {
        LOG_INFO() << "MsgProcedureReply: autoRemediation: True";
        LOG_INFO() << "MsgProcedureReply: MonitorSetId:" << reply->monitorsetid().c_str();
    }
    LOG_INFO() << "MsgProcedureReply: launcherId:" << reply->launcherid();
    if (reply->has_profileid())
        LOG_INFO() << "MsgProcedureReply: profileId:" << reply->profileid();
    else
        LOG_INFO() << "MsgProcedureReply: profileId: Not Set";
    LOG_INFO() << "MsgProcedureReply: launchType:" << reply->launchtype().c_str();
    if (reply->has_procedureresult()) {
        const MsgProcedureResult &result = reply->procedureresult();
        if (result.has_proceduredata())
            LOG_INFO() << "MsgProcedureResult: procedureData:" << result.proceduredata().c_str();
        if (result.has_procedureerrorout())
            LOG_INFO() << "MsgProcedureResult: procedureerrorout:" << result.procedureerrorout().c_str();
    }

    MsgTOVReply tovReply;
    // Shares the reply window's metrics with any alert queued in the same window.
    fillWindowMetrics(tovReply.mutable_sdticketinfo());
    *tovReply.mutable_procedureresult() = *reply;
    tovReply.set_mdmtoken(getOrskToken().toStdString());
    tovReply.set_subdomain(getSubDomain().toStdString());
    queueReply(tovReply);
}

void TovManager::slotSendQueuedReplies()
{
    if (m_closing)
        return;
    // Replies leave in the order they were queued, each stamped with the LCT current at sending,
    // including replies queued before that LCT arrived.
    while (!m_replyQueue.isEmpty()) {
        MsgTOVReply reply = m_replyQueue.takeFirst();
        reply.mutable_sdticketinfo()->set_lastcommunicationtime(m_lastCommunicationTime.toStdString());
        emit signalSendToPYLO(serialized(reply));
    }
}

void TovManager::slotReceiveLCT(QByteArray lct)
{
    // An arriving LCT flushes the queue at once; a reply timer still running later finds the queue
    // empty.
    m_lastCommunicationTime = QString::fromUtf8(lct);
    LOG_INFO() << "LCT is received / LCT:" << m_lastCommunicationTime;
    slotSendQueuedReplies();
}

// ------------------------------------------------------------------ dump

void TovManager::printTovMessage(MsgTOV *msg)
{
    if (!msg)
        return;
    // Logs only; the message is not changed here.
    LOG_INFO() << "MsgTov/operationType:" << MsgTOV::TovOperationType_Name(msg->operationtype()).c_str();
    LOG_INFO() << "MsgTov/msgMonitorTaskList_SIZE:" << msg->msgmonitortasklist_size();
    LOG_INFO() << "MsgTov/msgScheduledTaskList_SIZE:" << msg->msgscheduledtasklist_size();

    // Used for the procedure sets of both monitor tasks and scheduled tasks.
    const auto printProcedureSet = [](const MsgProcedureSet &set) {
        if (set.has_proceduresetid())
            LOG_INFO() << "MsgProcedureSet/proceduresetid:" << set.proceduresetid().c_str();
        else
            LOG_INFO() << "MsgProcedureSet/proceduresetid:Empty";
        if (set.has_alerthandlerid())
            LOG_INFO() << "MsgProcedureSet/alerthandlerid:" << set.alerthandlerid().c_str();
        else
            LOG_INFO() << "MsgProcedureSet/alerthandlerid:Empty";
        for (const MsgProcedure &procedure : set.msgprocedurelist()) {
            if (procedure.has_procedureid())
                LOG_INFO() << "MsgProcedure/procedureid:" << procedure.procedureid().c_str();
            else
                LOG_INFO() << "MsgProcedure/procedureid:Empty";
            if (procedure.has_plugintype())
                LOG_INFO() << "MsgProcedure/plugintype:" << pluginTypeName(procedure.plugintype());
            else
                LOG_INFO() << "MsgProcedure/plugintype:Empty";
            if (!procedure.has_msgprocedurerule())
                continue;
            const MsgProcedureRule &rule = procedure.msgprocedurerule();
            if (rule.has_name())
                LOG_INFO() << "MsgProcedureRule/name:" << rule.name().c_str();
            if (rule.has_script())
                LOG_INFO() << "MsgProcedureRule/script:" << rule.script().c_str();
            if (rule.has_created_at())
                LOG_INFO() << "MsgProcedureRule/created_at:" << rule.created_at();
            if (rule.has_updated_at())
                LOG_INFO() << "MsgProcedureRule/updated_at:" << rule.updated_at();
            if (rule.parameter_size() > 0)
                LOG_INFO() << "MsgProcedureRule/parameter_size:" << rule.parameter_size();
            if (rule.has_launcherid())
                LOG_INFO() << "MsgProcedureRule/launcherid:" << rule.launcherid();
            else
                LOG_INFO() << "MsgProcedureRule/launcherid:Empty";
            if (rule.has_profileid())
                LOG_INFO() << "MsgProcedureRule/profileid:" << rule.profileid();
            else
                LOG_INFO() << "MsgProcedureRule/profileid:Empty";
            if (rule.has_runner()) {
                const MsgProcedureRule::MsgScriptPilot &runner = rule.runner();
                LOG_INFO() << "MsgProcedureRule_MsgScriptPilot/type:"
                           << MsgProcedureRule::MsgScriptPilot::Type_Name(runner.type()).c_str();
                if (runner.userlist_size() > 0)
                    LOG_INFO() << "MsgProcedureRule_MsgScriptPilot/userList_SIZE:" << runner.userlist_size();
                for (int u = 0; u < runner.userlist_size(); ++u)
                    LOG_INFO() << "MsgProcedureRule_MsgScriptPilot/userlist(" << u << "):"
                               << runner.userlist(u).c_str();
            }
        }
    };

    // The monitor tasks logged here are those left after refusal.
    if (msg->msgmonitortasklist_size() > 0) {
        LOG_INFO() << "MonitorTask Messages";
        for (const MsgMonitorTask &task : msg->msgmonitortasklist()) {
            LOG_INFO() << "MsgMonitorTask/monitorTaskId:" << task.monitortaskid().c_str();
            if (task.has_autoremediationstate() && task.autoremediationstate())
                LOG_INFO() << "MsgMonitorTask/autoRemediationState: ON";
            else
                LOG_INFO() << "MsgMonitorTask/autoRemediationState: OFF";
            if (task.has_msgmonitorset()) {
                const MsgMonitorSet &set = task.msgmonitorset();
                if (set.has_monitorsetid())
                    LOG_INFO() << "MsgMonitorSet/monitorSetId:" << set.monitorsetid().c_str();
                if (set.has_alerthandlerid())
                    LOG_INFO() << "MsgMonitorSet/alertHandlerId:" << set.alerthandlerid().c_str();
                if (set.has_interpretertype())
                    LOG_INFO() << "MsgMonitorSet/interpreterType:"
                               << TovInterpreterType_Name(set.interpretertype()).c_str();
                if (set.msgmonitorlist_size() == 0)
                    LOG_INFO() << "MsgMonitorSet/msgMonitorList:Empty";
                for (int i = 0; i < set.msgmonitorlist_size(); ++i) {
                    const MsgMonitor &monitor = set.msgmonitorlist(i);
                    LOG_INFO() << "MsgMonitorSet/msgMonitorList(" << i << ")/monitorId:" << monitor.monitorid().c_str();
                    LOG_INFO() << "MsgMonitorSet/msgMonitorList(" << i << ")/pluginType:"
                               << pluginTypeName(monitor.plugintype());
                    if (!monitor.has_msgmonitorrule()) {
                        LOG_INFO() << "MsgMonitorSet / msgMonitorList(" << i << ")/msgMonitorRule:Empty";
                        continue;
                    }
                    const MsgMonitorRule &rule = monitor.msgmonitorrule();
                    if (rule.has_interval())
                        LOG_INFO() << "MsgMonitorSet / msgMonitorList(" << i << ")/msgMonitorRule/Interval:"
                                   << rule.interval();
                    else
                        LOG_INFO() << "MsgMonitorSet / msgMonitorList(" << i << ")/msgMonitorRule/Interval:Empty";
                    // One log line per rule kind present in the monitor rule.
                    const std::pair<bool, const char *> kinds[] = {
                        {rule.has_msgloadgaugerule(), ")/msgMonitorRule:CPU Monitor"},
                        {rule.has_msgdiskspacemonitorrule(), ")/msgMonitorRule:Disk-Space Monitor"},
                        {rule.has_msgeventmonitorrule(), ")/msgMonitorRule:Event Monitor"},
                        {rule.has_msgfilesizemonitorrule(), ")/msgMonitorRule:File-Size Monitor"},
                        {rule.has_msgdirgaugerule(), ")/msgMonitorRule:Folder-Size Monitor"},
                        {rule.has_msgnetworkbandwidthmonitorrule(), ")/msgMonitorRule:Network Bandwidth Monitor"},
                        {rule.has_msgpingmonitorrule(), ")/msgMonitorRule:Ping Monitor"},
                        {rule.has_msgtaskwatchrule(), ")/msgMonitorRule:Process Monitor"},
                        {rule.has_msgrammonitorrule(), ")/msgMonitorRule:Ram Monitor"},
                        {rule.has_msgservicemonitorrule(), ")/msgMonitorRule:Service Monitor"},
                        {rule.has_msgtcpmonitorrule(), ")/msgMonitorRule:TCP Monitor"},
                        {rule.has_msgsitewatchrule(), ")/msgMonitorRule:Webpage Monitor"},
                    };
                    for (const auto &kind : kinds) {
                        if (kind.first)
                            LOG_INFO() << "MsgMonitorSet / msgMonitorList(" << i << kind.second;
                    }
                }
            } else {
                LOG_INFO() << "MsgMonitorTask/MonitorSet:Empty";
            }
            if (task.has_msgprocedureset())
                printProcedureSet(task.msgprocedureset());
            else
                LOG_INFO() << "MsgMonitorTask/ProcedureSet:Empty";
        }
    }

    if (msg->msgscheduledtasklist_size() > 0) {
        LOG_INFO() << "ScheduledTask Messages";
        // The tasks past the bound are refused unread: not dumped either.
        const int dumped = qMin(msg->msgscheduledtasklist_size(), kMaxScheduledTasksPerMessage);
        for (int t = 0; t < dumped; ++t) {
            const MsgScheduledTask &task = msg->msgscheduledtasklist(t);
            LOG_INFO() << "MsgScheduledTask/scheduledTaskId:" << task.scheduledtaskid().c_str();
            // A task without a schedule is still dumped; deployScheduledTasks later stops at such
            // a task.
            if (task.has_msgschedule()) {
                const MsgSchedule &schedule = task.msgschedule();
                if (schedule.has_repeat())
                    LOG_INFO() << "MsgSchedule/repeat:" << MsgSchedule::Repeat_Name(schedule.repeat()).c_str();
                if (schedule.has_start())
                    LOG_INFO() << "MsgSchedule/start:" << schedule.start();
                if (schedule.has_finish())
                    LOG_INFO() << "MsgSchedule/finish:" << schedule.finish();
                if (schedule.has_time())
                    LOG_INFO() << "MsgSchedule/time:" << schedule.time().c_str();
                for (int i = 0; i < schedule.day_size(); ++i)
                    LOG_INFO() << "MsgSchedule/day(" << i << ")" << MsgSchedule::Day_Name(schedule.day(i)).c_str();
                for (int i = 0; i < schedule.dayofmonth_size(); ++i)
                    LOG_INFO() << "MsgSchedule/dayofmonth(" << i << ")"
                               << MsgSchedule::DayOfMonth_Name(schedule.dayofmonth(i)).c_str();
            } else {
                LOG_INFO() << "MsgScheduledTask/msgSchedule:Empty";
            }
            if (task.has_msgprocedureset())
                printProcedureSet(task.msgprocedureset());
            else
                LOG_INFO() << "MsgScheduledTask/msgProcedureSet:Empty";
        }
    }
}

} // namespace TOV
