/*
 * Takes serialized messages from the portal and hands them to the scan and operation handlers on
 * the thread that ran init(). Each message is first bounded in size, parsed and checked; oversized
 * items are dropped, and software work is gated by Windows version. init() must run before
 * messages are handled: until then, and after shutdown(), the handler pointers are null and
 * messages are dropped. The manager also builds the portal endpoints, relays handler signals
 * outward unchanged and, at shutdown, hands on queued tasks and waits within one deadline for
 * outstanding reports before deleting the handlers and then their shared factory.
 */
#include "kelmanager.h"
#include "keloperationhandler.h"
#include "kelscanhandler.h"
#include "pluginfactory.h"

#include "agentcorecrashhandler.h"
#include "agentcorelog.h"
#include "messagebounds.h"
#include "osinfo.h"
#include "portalsettings.h"
#include "winversion.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

namespace KEL {

using KELProtoMessage::MsgKEL;

KelManager::KelManager(const QString &registeredPath, const QString &token, const QString &subDomain,
                       const QString &url)
    : m_registeredPath(registeredPath), m_token(token), m_subDomain(subDomain), m_url(url)
{
    // The header of kellogging says the first set-up wins, so a host that set up another file
    // earlier keeps it.
    Logger::instance().setupLogFile(QStringLiteral("kellogs"), QStringLiteral("KelHost.log"));
    // The token itself never reaches the log.
    ACLOG_INFO() << "Started to work with MDM Token:" << maskedToken() << "and Subdomain:" << m_subDomain;
}

KelManager::~KelManager()
{
    // an owner that deletes the manager stops it too
    shutdown();
}

QString KelManager::maskedToken() const
{
    if (m_token.isEmpty())
        return QString();
    // Same masking as the handlers: the first four characters plus the length, or an empty string
    // for an empty token.
    return m_token.left(4) + QStringLiteral("...(%1 characters)").arg(m_token.size());
}

EndpointSet KelManager::makeEndpoints(const QString &url, const QString &subDomain, const QByteArray &apiKey)
{
    QString base = url;
    if (base.isEmpty()) {
        QString host = subDomain;
        host.replace(QRegularExpression(QStringLiteral("^([^.]*)\\.")), QStringLiteral("plugins."));
        base = QStringLiteral("https://") + host;
    }
    EndpointSet endpoints;
    endpoints.logUrl = base + QStringLiteral("/kels/log");
    endpoints.syncUrl = base + QStringLiteral("/kel/sync");
    endpoints.discoveryUrl = base + QStringLiteral("/kel/discovery");
    // All three endpoints send the same header name and the same API key.
    endpoints.logHeaderName = endpoints.syncHeaderName = endpoints.discoveryHeaderName = "kel-api-key";
    endpoints.logHeaderValue = endpoints.syncHeaderValue = endpoints.discoveryHeaderValue = apiKey;
    return endpoints;
}

bool KelManager::init()
{
    // Creates the crash handler's instance, and installs it only when it is not installed already.
    AgentCore::CrashHandler::instance();
    if (!AgentCore::CrashHandler::isInstalled())
        AgentCore::CrashHandler::init(m_registeredPath);

    m_windowsVersion = Platform::WinVersion::current();
    m_osVersion = Platform::OsInfo::versionText();

    // The settings reader reports problems through this callback: errors and warnings go to the
    // log at their own level.
    const QByteArray apiKey = Platform::PortalSettings::apiKey([](bool isError, const QString &line) {
        if (isError)
            ACLOG_ERROR() << line.toUtf8().constData();
        else
            ACLOG_WARN() << line.toUtf8().constData();
    });
    m_endpoints = makeEndpoints(m_url, m_subDomain, apiKey);

    // One factory shared by both handlers. The handlers are created here, so they belong to the
    // calling thread, and they are deleted in shutdown() before the factory.
    m_factory = new PluginFactory(m_registeredPath);
    m_scanHandler = new KelScanHandler(m_factory, m_token, m_subDomain, m_endpoints, m_windowsVersion, m_osVersion);
    m_operationHandler =
        new KelOperationHandler(m_factory, m_token, m_subDomain, m_endpoints, m_windowsVersion, m_osVersion);

    bool ok = true;
    // Nine emulator signals of the scan handler are each forwarded to a manager slot that re-emits
    // them.
    const char *const relays[][2] = {
        {SIGNAL(signalEmulatorSync(QByteArray)), SLOT(slotEmulatorSync(QByteArray))},
        {SIGNAL(signalEmulatorLog(QByteArray)), SLOT(slotEmulatorLog(QByteArray))},
        {SIGNAL(signalEmulatorDiscovery(QByteArray)), SLOT(slotEmulatorDiscovery(QByteArray))},
        {SIGNAL(signalEmulatorSyncReply(QByteArray)), SLOT(slotEmulatorSyncReply(QByteArray))},
        {SIGNAL(signalEmulatorLogReply(QByteArray)), SLOT(slotEmulatorLogReply(QByteArray))},
        {SIGNAL(signalEmulatorDiscoveryReply(QByteArray)), SLOT(slotEmulatorDiscoveryReply(QByteArray))},
        {SIGNAL(signalEmulatorSyncTimeout()), SLOT(slotEmulatorSyncTimeout())},
        {SIGNAL(signalEmulatorLogTimeout()), SLOT(slotEmulatorLogTimeout())},
        {SIGNAL(signalEmulatorDiscoveryTimeout()), SLOT(slotEmulatorDiscoveryTimeout())},
    };
    for (const auto &relay : relays)
        ok &= bool(connect(m_scanHandler, relay[0], this, relay[1]));
    // The operation handler asks the scan handler for the software inventory and gets the result
    // back through the next connection.
    ok &= bool(connect(m_operationHandler, SIGNAL(signalGetSoftwareInventory()), m_scanHandler,
                       SLOT(slotGetSoftwareInventory())));
    ok &= bool(connect(m_scanHandler,
                       SIGNAL(signalGetSoftwareInventoryCompleted(QList<KELProtoMessage::MsgSoftwareMetaData>)),
                       m_operationHandler,
                       SLOT(slotGetSoftwareInventoryCompleted(QList<KELProtoMessage::MsgSoftwareMetaData>))));
    ok &= bool(connect(m_operationHandler, SIGNAL(signalHandlerRebootCommandReady(KELProtoMessage::RebootSettings)),
                       this, SLOT(slotRebootCommandReady(KELProtoMessage::RebootSettings))));
    // init() returns true even when a connection failed; the failure is only logged.
    if (!ok)
        ACLOG_ERROR() << "Manager connections could not be made.";
    ACLOG_INFO() << "STARTED to work.";
    return true;
}

void KelManager::handOnQueuedTasks()
{
    // Runs queued meta-calls now rather than at the next event-loop turn. Posted events can only
    // be sent from the receiver's own thread, so the manager's are run only when the caller is on
    // it. The operation handler's are where slotReceiveFromPYLO queued its work.
    if (thread() == QThread::currentThread())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    QCoreApplication::sendPostedEvents(m_operationHandler, QEvent::MetaCall);
}

void KelManager::shutdown()
{
    if (!m_operationHandler)
        return; // stopped before, or never made its handlers
    // Measures the whole stop, so the second wait gets only what is left of kStopWaitMs: if the
    // first wait took 1200 ms, the second gets 1800 ms.
    QElapsedTimer clock;
    clock.start();
    // a normal stop: the tasks still waiting are reported before the
    // handlers go, those handed on to the manager or the handler just
    // before it included
    handOnQueuedTasks();
    m_operationHandler->stop(0);
    // Every report of both handlers leaves before they go (the scan's
    // inventory and progress too), within the one deadline of the stop. A
    // task that reaches the manager meanwhile is reported failed as it
    // comes, and its report is waited for with the others.
    const QList<IKelHandler *> handlers{m_operationHandler, m_scanHandler};
    // One deadline for both handlers' reports together.
    const int left = IKelHandler::awaitReports(handlers, IKelHandler::kStopWaitMs);
    // The last pass: the owner hands on what it has still received, and
    // nothing after it; what came since the wait's last turn reaches the
    // handler, which reports it failed (or names it, where its report cannot
    // leave in time), rather than going with it.
    emit signalLastPass();
    handOnQueuedTasks();
    // The second wait runs only when every report was answered in the first. If the budget is
    // already spent, the argument is 0 or less and awaitReports() returns at once.
    if (left == 0)
        IKelHandler::awaitReports(handlers, int(IKelHandler::kStopWaitMs - clock.elapsed()));
    // The handlers go first, the factory last, because both handlers were built with it.
    delete m_operationHandler;
    m_operationHandler = nullptr;
    delete m_scanHandler;
    m_scanHandler = nullptr;
    delete m_factory;
    m_factory = nullptr;
}

void KelManager::slotReceiveFromPYLO(QByteArray messageData)
{
    ACLOG_INFO() << "Received new message from portal.";
    // Parsing a huge message would hold this thread and take many times its
    // size in memory before anything could be judged.
    if (messageData.size() > MessageBounds::kMaxMessageBytes) {
        ACLOG_ERROR() << "Message of" << messageData.size() << "bytes is over the bound of"
                      << MessageBounds::kMaxMessageBytes << "bytes, it was dropped unread.";
        return;
    }
    MsgKEL message;
    if (!message.ParseFromArray(messageData.constData(), messageData.size())) {
        ACLOG_ERROR() << "Message parse failed, entering IDDLE state.";
        return;
    }
    ACLOG_INFO() << "Message parsed successfully.";
    // Any failed check drops the whole message, after checkProtoMessage() logs why.
    if (!checkProtoMessage(message))
        return;
    refuseOversizedItems(&message);

    // The handlers live on the thread that called init(): their entry
    // operations run there, in order, on a copy of the message.
    const bool software = checkOSVersion();
    KelScanHandler *scan = m_scanHandler;
    KelOperationHandler *operations = m_operationHandler;
    // Null before init() and after shutdown(): the message is dropped.
    if (!scan || !operations)
        return;
    // Queued even on the same thread, with the message captured by copy. It runs on the operation
    // handler's thread in this order: scan, operation, procedures, scheduler. handOnQueuedTasks()
    // can run it earlier, at a stop.
    QMetaObject::invokeMethod(
        operations,
        [scan, operations, message, software] {
            if (message.has_inventoryscan())
                scan->setupScan(&message);
            if (!software)
                return;
            if (message.has_softwareoperation())
                operations->queueSoftwareOperation(message);
            if (message.softwareprocedure_size() > 0 || message.tasktype() == MsgKEL::TASK_CLEAR_PROFILE)
                operations->organizeProcedures(message);
            operations->reorganizeScheduler();
        },
        Qt::QueuedConnection);
}

void KelManager::refuseOversizedItems(MsgKEL *message)
{
    const KELProtoMessage::MsgSoftwareOperation &operation = message->softwareoperation();
    std::string why;
    // The first refusal stops the search, and any one refused data item drops the whole software
    // operation.
    for (int i = 0; why.empty() && i < operation.softwareoperationdata_size(); ++i)
        why = MessageBounds::identifierRefusal(operation.softwareoperationdata(i));
    if (!why.empty()) {
        ACLOG_ERROR() << ("Software Operation refused: " + why).c_str();
        message->clear_softwareoperation();
    }
    // Counts the procedures the predicate has seen, from 1, and names each refused one by that
    // number.
    int position = 0;
    MessageBounds::removeItems(message->mutable_softwareprocedure(),
                               [&position](const KELProtoMessage::MsgSoftwareProcedure &procedure) {
        ++position;
        std::string reason = MessageBounds::identifierRefusal(procedure);
        for (int i = 0; reason.empty() && i < procedure.softwareproceduredata_size(); ++i)
            reason = MessageBounds::identifierRefusal(procedure.softwareproceduredata(i));
        // Returning true removes the procedure; each one is judged by its own identifiers first,
        // then by those of its data items.
        if (reason.empty())
            return false;
        std::string line = "Software Procedure " + std::to_string(position) + " refused: " + reason;
        // The procedureId is logged only when it is within the identifier bound, so a long id
        // never reaches the log.
        if (procedure.procedureid().size() <= std::size_t(MessageBounds::kMaxIdentifierBytes))
            line += ", procedureId is " + procedure.procedureid();
        ACLOG_ERROR() << line.c_str();
        return true;
    });
}

bool KelManager::checkProtoMessage(const MsgKEL &message)
{
    // Texts longer than an identifier show by their length only.
    ACLOG_INFO() << "Incoming message : STARTS\n" << QString::fromStdString(MessageBounds::loggableText(message));
    ACLOG_INFO() << "Incoming message : ENDS";
    // Each failure is logged as FATAL and ends the check at the first problem.
    const auto fail = [](const char *text) {
        ACLOG_FATAL() << text;
        return false;
    };
    if (!message.has_tasktype())
        return fail("Message has missing field: taskType.");
    // A clear-profile task may carry no procedures.
    if (message.tasktype() == MsgKEL::TASK_CLEAR_PROFILE && message.softwareprocedure_size() > 0)
        return fail("TaskType is TASK_CLEAR_PROFILE but procedures assigned.");
    if (!message.has_launcherid())
        return fail("Message has missing field: launcherId.");
    if (message.has_inventoryscan()) {
        if (!message.inventoryscan().has_launchtype())
            return fail("Message has no launch type option for Scan Operation.");
        if (message.inventoryscan().launchtype() == KELProtoMessage::SCHEDULED && !message.inventoryscan().has_schedule())
            return fail("Message has scheduled Scan Operation, but no schedule is setted.");
    }
    if (message.has_softwareoperation()) {
        const auto &operation = message.softwareoperation();
        if (operation.softwareoperationdata_size() == 0)
            return fail("Message has Software Operation, but no software data is provided.");
        for (const auto &data : operation.softwareoperationdata()) {
            if (!data.has_softwareid())
                return fail("One of the Software Operation has missing field: softwareId.");
            if (!data.has_softwareoperationtype())
                return fail("One of the Software Operation has missing field: softwareOperationType.");
        }
    }
    for (const auto &procedure : message.softwareprocedure()) {
        if (!procedure.has_procedureid())
            return fail("One of the procedures has missing field: procedureId.");
        if (!procedure.has_launchtype())
            return fail("One of the procedures has missing field: launchType.");
        // Only the SPECIFIC option needs data items, each with a software id and an operation
        // type.
        if (procedure.procedureexecutionoption() == KELProtoMessage::SPECIFIC) {
            if (procedure.softwareproceduredata_size() == 0)
                return fail("Message has specific execution option for Software Procedure, but no "
                            "softwareProcedureData is provided.");
            for (const auto &data : procedure.softwareproceduredata()) {
                if (!data.has_softwareid())
                    return fail("Message has specific execution option for Software Procedure, but no softwareId "
                                "is provided.");
                if (!data.has_softwareoperationtype())
                    return fail("Message has specific execution option for Software Procedure, but no "
                                "softwareOperationType is provided.");
            }
        }
        // A scheduled procedure needs repeat, start and time, which covers everything
        // calculateTimeStamp() needs for each repeat kind that uses them.
        if (procedure.launchtype() == KELProtoMessage::SCHEDULED) {
            if (!procedure.has_schedule())
                return fail("Message has scheduled Software Procedure, but no schedule is provided.");
            if (!procedure.schedule().has_repeat())
                return fail("Message has scheduled Software Procedure, but no schedule repeat is provided.");
            if (!procedure.schedule().has_start())
                return fail("Message has scheduled Software Procedure, but no schedule start is provided.");
            if (!procedure.schedule().has_time())
                return fail("Message has scheduled Software Procedure, but no schedule time is provided.");
        }
        // Required of every procedure, whatever its launch type.
        if (!procedure.has_alerthandlerid())
            return fail("One of the procedures has missing field: alertHandlerId.");
    }
    return true;
}

bool KelManager::checkOSVersion()
{
    // Together with the next two checks, this refuses any code below 0x30, plus 0x30 and 0x40. Any
    // higher code is accepted, including ones that winVersionOf() maps to WV_UNKNOWN, such as
    // 0x50.
    if (m_windowsVersion < 0x30) {
        ACLOG_INFO() << "Message will not be processed because Software Operations are not supported for your system.";
        return false;
    }
    if (m_windowsVersion == 0x30) {
        ACLOG_INFO() << "Message will not be processed because Software Operations are not supported for Windows XP.";
        return false;
    }
    if (m_windowsVersion == 0x40) {
        ACLOG_INFO()
            << "Message will not be processed because Software Operations are not supported for Windows 2003.";
        return false;
    }
    return true;
}

void KelManager::slotRebootCommandReady(KELProtoMessage::RebootSettings rebootSettings)
{
    // The reboot settings leave the manager as serialized protobuf bytes.
    emit signalRebootCommandReady(QByteArray::fromStdString(rebootSettings.SerializeAsString()));
}

// These slots only re-emit the scan handler's signals, unchanged, from the manager.
void KelManager::slotEmulatorSync(QByteArray syncResult) { emit signalEmulatorSync(syncResult); }
void KelManager::slotEmulatorLog(QByteArray logResult) { emit signalEmulatorLog(logResult); }
void KelManager::slotEmulatorDiscovery(QByteArray discoveryResult) { emit signalEmulatorDiscovery(discoveryResult); }
void KelManager::slotEmulatorSyncReply(QByteArray reply) { emit signalEmulatorSyncReply(reply); }
void KelManager::slotEmulatorLogReply(QByteArray reply) { emit signalEmulatorLogReply(reply); }
void KelManager::slotEmulatorDiscoveryReply(QByteArray reply) { emit signalEmulatorDiscoveryReply(reply); }
void KelManager::slotEmulatorSyncTimeout() { emit signalEmulatorSyncTimeout(); }
void KelManager::slotEmulatorLogTimeout() { emit signalEmulatorLogTimeout(); }
void KelManager::slotEmulatorDiscoveryTimeout() { emit signalEmulatorDiscoveryTimeout(); }

} // namespace KEL
