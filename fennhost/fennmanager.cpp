/*
 * FennManager takes serialized task messages, checks them and hands a copy of each valid one to
 * the operation handler on that handler's own thread. It turns the handlers' outgoing messages
 * into bytes for the other services. A message in goes through this order: size bound, parse,
 * required-field check, platform version gate, identifier bounds, then a queued hand-off. Messages
 * going out are stamped with the device token and subdomain. Those two values are shared across
 * threads, so they are read and written under m_mutex, because the log collector report arrives on
 * the handler's thread. init() must run before any slot, since it creates the factory, both
 * handlers and the stored version.
 */
#include "fennmanager.h"

#include "agentcorelog.h"
#include "agentcorecrashhandler.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennmetatypes.h"
#include "messagebounds.h"
#include "patchoperationhandler.h"
#include "patchscanhandler.h"
#include "pluginfactory.h"
#include "winversion.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QTimer>
#include <QUuid>

#include <memory>

namespace FENN {

using namespace FENNProtoMessage;

// A discovery reply whose procedureId equals this value is dropped without reaching the handler.
const char FennManager::RESERVED_PROCEDURE_ID[] = "noprocedure";

FennManager::FennManager(const QString &path, const QString &token, const QString &subDomain)
    : m_path(path), m_token(token), m_subDomain(subDomain)
{
    // The log file is set up before the first log line, so the start line goes into FennHost.log.
    Logger::instance().setupLogFile(QStringLiteral("fennlogs"), QStringLiteral("FennHost.log"));
    // The device token is a credential: only a masked form reaches the log.
    ACLOG_INFO() << "Started to work with MDM Token:" << maskedToken(token) << "and Subdomain:" << subDomain;
}

FennManager::~FennManager() = default;

// A token of up to 8 characters shows only its length. A longer one also shows its first 4
// characters: a 12-character token starting "abcd" logs as "abcd*** (12 characters)".
QString FennManager::maskedToken(const QString &token)
{
    if (token.size() <= 8)
        return QStringLiteral("*** (%1 characters)").arg(token.size());
    return token.left(4) + QStringLiteral("*** (%1 characters)").arg(token.size());
}

// Always returns true. The crash handler is installed only when it is not installed already. The
// connections are made before the version is read and the scan is scheduled.
bool FennManager::init()
{
    AgentCore::CrashHandler::instance();
    if (!AgentCore::CrashHandler::isInstalled())
        AgentCore::CrashHandler::init(m_path);

    registerMetaTypes();
    m_factory = new PluginFactory(m_path);
    m_operationHandler = new PatchOperationHandler(m_factory);
    m_scanHandler = new PatchScanHandler(m_factory);

    // These connections use the default connection type, unlike the log collector one below, which
    // runs the slot on the sending thread.
    connect(m_scanHandler, &PatchScanHandler::signalHandlerSyncServiceMessageReady, this,
            &FennManager::slotHandlerSyncServiceMessageReady);
    // A report is handed on as the handler sends it, on the handler's
    // thread: before the handler's next write (the end of a run stored
    // after its last result's report), not after a hop through this thread,
    // which a process killed meanwhile would never make.
    connect(m_operationHandler, &PatchOperationHandler::signalHandlerLogCollectorServiceMessageReady, this,
            &FennManager::slotHandlerLogCollectorServiceMessageReady, Qt::DirectConnection);
    connect(m_operationHandler, &PatchOperationHandler::signalHandlerDiscoveryServiceRequestReady, this,
            &FennManager::slotHandlerDiscoveryServiceRequestReady);
    connect(m_operationHandler, &PatchOperationHandler::signalHandlerRebootCommandReady, this,
            &FennManager::slotRebootCommandReady);

    // The version is read once here; slotReceiveFromPYLO compares each incoming message against
    // this stored value.
    m_windowsVersion = Platform::WinVersion::current();
    // 3600000 ms is one hour. With m_scanHandler as the context, the scan runs in that object's
    // thread once the hour has passed.
    QTimer::singleShot(3600000, m_scanHandler, &PatchScanHandler::startMissingOSPatchScan);
    ACLOG_INFO() << "STARTED to work.";
    return true;
}

// Locked because the log collector slot can read the token from the handler's thread while a
// setter runs on another thread.
QString FennManager::getOrskToken() const
{
    QMutexLocker lock(&m_mutex);
    return m_token;
}

void FennManager::setOrskToken(const QString &token)
{
    QMutexLocker lock(&m_mutex);
    m_token = token;
}

QString FennManager::getSubDomain() const
{
    QMutexLocker lock(&m_mutex);
    return m_subDomain;
}

void FennManager::setSubDomain(const QString &subDomain)
{
    QMutexLocker lock(&m_mutex);
    m_subDomain = subDomain;
}

// Logs the message, then returns false at the first missing field, with a fatal log line naming
// it. A patch operation, when present, needs a non-empty list, and each entry needs its three
// fields. Each procedure needs five fields. A schedule is required only when its launch type is
// SCHEDULED: an unscheduled procedure without a schedule passes.
bool FennManager::checkProtoMessage(MsgFENN *message)
{
    // Texts longer than an identifier show by their length only.
    ACLOG_INFO() << "Incoming proto message : STARTS\n" << MessageBounds::loggableText(*message).c_str();
    ACLOG_INFO() << "Incoming proto message : ENDS";

    // Logs the reason and yields false, so each check reads as a single return.
    auto fail = [](const char *text) {
        ACLOG_FATAL() << text;
        return false;
    };
    // A field counts as present by its presence: an empty taskID is taken,
    // and its reports carry it as it came.
    if (!message->has_taskid())
        return fail("Proto message has missing field: taskID.");
    if (!message->has_tasktype())
        return fail("Proto message has missing field: taskType.");
    if (!message->has_launcherid())
        return fail("Proto message has missing field: launcherId.");
    if (message->has_patchoperation()) {
        const MsgScheduledPatchOperation &op = message->patchoperation();
        if (op.patchoperationdatalist_size() == 0)
            return fail("Proto message has Patch Operation, but no patch list is setted.");
        for (const MsgPatchOperationData &entry : op.patchoperationdatalist()) {
            if (!entry.has_updateid())
                return fail("Patch Operation has patch list, but one of the patches has missing field: updateID.");
            if (!entry.has_patchtype())
                return fail("Patch Operation has patch list, but one of the patches has missing field: patchType.");
            if (!entry.has_patchoperationtype())
                return fail("Patch Operation has patch list, but one of the patches has missing field: "
                            "patchOperationType.");
        }
    }
    for (const MsgScheduledProcedure &p : message->procedures()) {
        if (!p.has_procedureid())
            return fail("One of the procedures has missing field: procedureId.");
        if (!p.has_approvestatus())
            return fail("One of the procedures has missing field: approveStatus.");
        if (!p.has_launchtype())
            return fail("One of the procedures has missing field: launchType.");
        if (p.launchtype() == SCHEDULED && !p.has_procedureschedule())
            return fail("One of the procedures scheduled but no schedule configuration.");
        if (!p.has_alerthandlerid())
            return fail("One of the procedures has missing field: alertHandlerId.");
    }
    return true;
}

// Each early return logs why and drops the message. Nothing is passed on until every gate has
// passed.
void FennManager::slotReceiveFromPYLO(QByteArray messageData)
{
    ACLOG_INFO() << "Received new message.";
    // Parsing a huge message would hold this thread and take many times its
    // size in memory before anything could be judged.
    if (messageData.size() > MessageBounds::kMaxMessageBytes) {
        ACLOG_ERROR() << "Message of" << messageData.size() << "bytes is over the bound of"
                      << MessageBounds::kMaxMessageBytes << "bytes, it was dropped unread.";
        return;
    }
    // The unique_ptr frees the parsed message on every early return; the handler only ever
    // receives a copy.
    auto message = std::make_unique<MsgFENN>();
    if (!message->ParseFromArray(messageData.constData(), messageData.size())) {
        ACLOG_ERROR() << "Message parse FAIL, going IDDLE state.";
        return;
    }
    ACLOG_INFO() << "Message parse SUCCESS.";
    if (!checkProtoMessage(message.get()))
        return;

    // Values below 0x30 and the two exact values below are turned away; any other value from 0x30
    // up goes on.
    if (m_windowsVersion < 0x30) {
        ACLOG_INFO() << "Message will not be processed because Patch Operations are not supported for your system.";
        return;
    }
    if (m_windowsVersion == 0x30) {
        ACLOG_INFO() << "Message will not be processed because Patch Operations are not supported for Windows XP.";
        return;
    }
    if (m_windowsVersion == 0x40) {
        ACLOG_INFO() << "Message will not be processed because Patch Operations are not supported for Windows 2003.";
        return;
    }
    if (!refuseOversizedItems(message.get()))
        return;
    // The handler and its database belong to their own thread: it gets a
    // copy there, in arrival order.
    PatchOperationHandler *handler = m_operationHandler;
    // The lambda owns its copy of the task. It is mutable because organizeSchedule takes a
    // non-const pointer to it.
    QMetaObject::invokeMethod(
        handler, [handler, task = *message]() mutable { handler->organizeSchedule(&task); }, Qt::QueuedConnection);
}

// Returns true when the task may go on. The first identifier refusal from the message or any patch
// entry refuses the whole task, and the loop stops at the first reason found. The taskID is
// appended to the log line only when it is within the bound, so an oversized identifier is never
// written out.
bool FennManager::refuseOversizedItems(MsgFENN *message)
{
    std::string why = MessageBounds::identifierRefusal(*message);
    // When no patch operation is set, the protobuf accessor returns an empty default instance, so
    // the loop runs zero times.
    const MsgScheduledPatchOperation &operation = message->patchoperation();
    for (int i = 0; why.empty() && i < operation.patchoperationdatalist_size(); ++i)
        why = MessageBounds::identifierRefusal(operation.patchoperationdatalist(i));
    if (!why.empty()) {
        std::string line = "Task refused: " + why;
        if (message->taskid().size() <= std::size_t(MessageBounds::kMaxIdentifierBytes))
            line += ", taskID is " + message->taskid();
        ACLOG_ERROR() << line.c_str();
        return false;
    }
    const bool hadProcedures = message->procedures_size() > 0;
    // position is 1-based and counts every procedure the predicate is called on, refused or not,
    // so the log names its place in the list.
    int position = 0;
    MessageBounds::removeItems(message->mutable_procedures(), [&position](const MsgScheduledProcedure &procedure) {
        ++position;
        const std::string reason = MessageBounds::identifierRefusal(procedure);
        if (reason.empty())
            return false;
        std::string line = "Procedure " + std::to_string(position) + " refused: " + reason;
        if (procedure.procedureid().size() <= std::size_t(MessageBounds::kMaxIdentifierBytes))
            line += ", procedureId is " + procedure.procedureid();
        ACLOG_ERROR() << line.c_str();
        return true;
    });
    // A task that had procedures and lost all of them stops here, unless it is TASK_CLEAR_PROFILE.
    // Example: three procedures with the second refused logs "Procedure 2 refused", leaves two,
    // and returns true.
    return !hadProcedures || message->procedures_size() > 0 || message->tasktype() == MsgFENN::TASK_CLEAR_PROFILE;
}

// The raw bytes, not the parsed reply, go on to the handler, which reads them itself. An oversized
// reply is passed on unread, so the handler can end its procedure.
void FennManager::slotDiscoveryServiceRequestReply(QByteArray messageData)
{
    ACLOG_INFO() << "Discovery Service reply arrived.";
    // Not parsed here when over the bound: the handler ends the procedure
    // that waits for it as failed, as for any reply it cannot read.
    if (messageData.size() > MessageBounds::kMaxMessageBytes) {
        ACLOG_ERROR() << "Discovery reply of" << messageData.size() << "bytes is over the bound of"
                      << MessageBounds::kMaxMessageBytes << "bytes, it is not read.";
    } else {
        MsgFENNDiscoveryReply reply;
        // The parse result is not checked. Only a procedureId equal to the reserved one stops the
        // hand-off.
        reply.ParseFromArray(messageData.constData(), messageData.size());
        if (reply.procedureid() == RESERVED_PROCEDURE_ID)
            return;
    }
    PatchOperationHandler *handler = m_operationHandler;
    QMetaObject::invokeMethod(
        handler, [handler, messageData] { handler->discoveryServiceRequestReplyReceived(messageData); },
        Qt::QueuedConnection);
}

void FennManager::slotHandlerLogCollectorServiceMessageReady(MsgFENNReply *msgReply)
{
    // Takes ownership of the handed reply; it is deleted when this slot returns.
    std::unique_ptr<MsgFENNReply> handed(msgReply);
    ACLOG_INFO() << "Messages sent to Log Collector service.";
    // The token and subdomain are stamped on a copy. This runs on the handler's thread, so the
    // getters lock the mutex.
    MsgFENNReply copy(*handed);
    copy.set_mdmtoken(getOrskToken().toStdString());
    copy.set_subdomain(getSubDomain().toStdString());
    emit signalLogCollectorServiceMessageReady(QByteArray::fromStdString(copy.SerializeAsString()));
}

void FennManager::slotHandlerDiscoveryServiceRequestReady(MsgFENNDiscoveryRequest *msgFENNDiscoveryRequest)
{
    std::unique_ptr<MsgFENNDiscoveryRequest> request(msgFENNDiscoveryRequest);
    ACLOG_INFO() << "Request message sent to Discovery service.";
    // Unlike the reply slots, the request itself is stamped in place before it is serialized.
    request->set_mdmtoken(getOrskToken().toStdString());
    request->set_subdomain(getSubDomain().toStdString());
    emit signalDiscoveryServiceRequestReady(QByteArray::fromStdString(request->SerializeAsString()));
}

void FennManager::slotHandlerSyncServiceMessageReady(MsgFENNReply *msgReply)
{
    std::unique_ptr<MsgFENNReply> handed(msgReply);
    ACLOG_INFO() << "Messages sent to Sync Service.";
    MsgFENNReply copy(*handed);
    copy.set_mdmtoken(getOrskToken().toStdString());
    copy.set_subdomain(getSubDomain().toStdString());
    // Each sync message gets a fresh executionID and taskID, replacing whatever the handler set.
    copy.set_executionid(QUuid::createUuid().toString().toStdString());
    copy.set_taskid(QUuid::createUuid().toString().toStdString());
    emit signalSyncServiceMessageReady(QByteArray::fromStdString(copy.SerializeAsString()));
}

void FennManager::slotRebootCommandReady(RebootSettings *rebootSettings)
{
    std::unique_ptr<RebootSettings> settings(rebootSettings);
    ACLOG_INFO() << "Reboot Messages sent to ORSK Agent.";
    // The partial serializer writes the settings even when required fields are unset.
    emit signalRebootCommandReady(QByteArray::fromStdString(settings->SerializePartialAsString()));
}

void FennManager::slotStartMissingScan()
{
    // Queued, so the scan starts in the scan handler's thread and not in the caller's.
    QMetaObject::invokeMethod(m_scanHandler, &PatchScanHandler::startMissingOSPatchScan, Qt::QueuedConnection);
}

void FennManager::slotStartInstalledScan()
{
    QMetaObject::invokeMethod(m_scanHandler, &PatchScanHandler::startInstalledOSPatchScan, Qt::QueuedConnection);
}

} // namespace FENN
