#include "fennadapter.h"

#include "agentcorelog.h"
#include "appdir.h"
#include "bridgelock.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennipcmessages.h"
#include "fennmanager.h"
#include "fennmanagerrunner.h"
#include "fennmessagehandler.h"
#include "ipcendpoint.h"
#include "patchmanagementtransport.h"
#include "patchoperationhandler.h"
#include "portalsettings.h"
#include "quitsignal.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <utility>

namespace FENN {

FennAdapter::FennAdapter(const QString &path, const QString &token, const QString &subdomain,
                         QObject *parent)
    : QObject(parent), m_path(path), m_token(token), m_subdomain(subdomain)
{
}

FennAdapter::~FennAdapter()
{
    ACLOG_INFO() << "~ called";
    // This is the bridge's end: the connection closing while the manager
    // stops (unless the bridge's end stopped it already) ends nothing more
    // and connects nothing again.
    m_stopping = true;
    if (m_client)
        m_client->transport()->close();
    delete m_client;
    m_client = nullptr;
    m_runner.reset();
}

QString FennAdapter::portalHost(const QString &subdomain)
{
    const int dot = subdomain.indexOf('.');
    return dot < 0 ? subdomain : QStringLiteral("plugins") + subdomain.mid(dot);
}

QString FennAdapter::maskedDiscoveryText(const QByteArray &request)
{
    FENNProtoMessage::MsgFENNDiscoveryRequest parsed;
    parsed.ParsePartialFromArray(request.constData(), request.size());
    if (parsed.has_mdmtoken())
        parsed.set_mdmtoken("***");
    return QString::fromStdString(parsed.DebugString());
}

QByteArray FennAdapter::withToken(const QByteArray &report, const QString &token)
{
    FENNProtoMessage::MsgFENNReply parsed;
    if (!parsed.ParseFromArray(report.constData(), report.size()))
        return report;
    if (token.isEmpty())
        parsed.clear_mdmtoken();
    else
        parsed.set_mdmtoken(token.toStdString());
    return QByteArray::fromStdString(parsed.SerializeAsString());
}

QString FennAdapter::runOf(const QByteArray &report)
{
    FENNProtoMessage::MsgFENNReply parsed;
    if (!parsed.ParseFromArray(report.constData(), report.size())
        || (!parsed.has_taskid() && !parsed.has_executionid()))
        return QString();
    return QStringLiteral("task %1, execution %2")
        .arg(QString::fromStdString(parsed.taskid()), QString::fromStdString(parsed.executionid()));
}

void FennAdapter::start()
{
    Logger::instance().setupFileDestination(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("fennlogs")),
        QStringLiteral("FennAdapter.log"), 1048576, 3);
    ACLOG_INFO() << "called";
    // A service manager stops the bridge with SIGTERM: that, and SIGINT,
    // end it as the service's quit does.
    if (!Platform::QuitSignal::watch(this, [this] {
            ACLOG_INFO() << "SIGTERM or SIGINT: the bridge stops.";
            stopThenQuit();
        }))
        ACLOG_WARN() << "SIGTERM and SIGINT cannot be watched; they end the bridge without its stop.";
    m_handler = new MessageHandler(this);
    m_client = new IpcClient<FennIpc::IpcMessage>(FennIpc::FrameType, m_handler, this);
    // Connected before the first attempt, so a refusal reported at once is
    // not lost.
    connect(m_client, &IpcClientBase::sigConnected, this, &FennAdapter::slIpcConected);
    connect(m_client, &IpcClientBase::sigConnectionError, this, &FennAdapter::slConnectionError);
    // One patch bridge at a time works the agent's files (fenn.db, the kept
    // reports): this one connects, and so its manager opens them, once it
    // holds the lock. A bridge whose stop ends an install holds it still.
    auto *lock = new Platform::BridgeLock(QStringLiteral("fenn"), this);
    connect(lock, &Platform::BridgeLock::waiting, this, [](const QString &line) { ACLOG_WARN() << line; });
    connect(lock, &Platform::BridgeLock::warning, this, [](const QString &line) { ACLOG_WARN() << line; });
    connect(lock, &Platform::BridgeLock::taken, this, [this](const QString &line) {
        if (!line.isEmpty())
            ACLOG_INFO() << line;
        slDoConnect();
    });
    connect(lock, &Platform::BridgeLock::refused, this, [this](const QString &line) {
        ACLOG_ERROR() << line;
        stopThenQuit(ExitNotStarted);
    });
    lock->take();
}

void FennAdapter::slDoConnect()
{
    if (m_stopping)
        return;
    ACLOG_INFO() << "called";
    m_client->transport()->open(IpcEndpoint::Host, IpcEndpoint::port());
}

void FennAdapter::slConnectionError(int code, QString msg)
{
    ACLOG_INFO() << "FennAdapter::slConnectionError: code " << code << msg;
    if (m_stopping)
        return; // the bridge stops already: this ends nothing under it
    if (code == 0 && m_retryCount < MaxRetries) {
        QTimer::singleShot(m_retryInterval, this, &FennAdapter::slDoConnect);
        ++m_retryCount;
        ACLOG_INFO() << "Try to connect : " << m_retryCount;
        return;
    }
    // A bridge that never reached the service has done nothing: an error.
    if (!m_connected) {
        ACLOG_ERROR() << "connection could not be established. application is closing...";
        stopThenQuit(ExitNotStarted);
        return;
    }
    ACLOG_INFO() << "connection could not be established. application is closing...";
    stopThenQuit();
}

void FennAdapter::stopThenQuit(int exitCode)
{
    if (m_stopping)
        return; // a second signal, or the connection closing, while it stops
    m_stopping = true;
    m_exitCode = exitCode;
    if (m_runner) {
        m_runner->stop();
        // the reports the manager handed on wait in this thread's queue:
        // into the log queue with them
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
    // The portal's time counts from the manager's end: a stop that ended an
    // install under way (the service waits for it) leaves the portal as long
    // to take the run's last reports as any stop; a report whose post is
    // still on its way at the end would be posted again from the kept file.
    m_stopClock.start();
    if (logQueueBusy())
        ACLOG_INFO() << "The bridge ends once the portal has taken the" << m_transport->logQueue().size()
                     << "messages of its log queue, or in"
                     << qMax<qint64>(0, m_stopDeadline - m_stopClock.elapsed()) << "ms.";
    m_stopPoll.setInterval(20);
    connect(&m_stopPoll, &QTimer::timeout, this, &FennAdapter::endOnceSent);
    endOnceSent();
}

bool FennAdapter::logQueueBusy() const
{
    return m_transport && m_transport->logQueue().isBusy();
}

void FennAdapter::endOnceSent()
{
    const auto waitMore = [this] {
        if (!logQueueBusy() || m_stopClock.elapsed() >= m_stopDeadline)
            return false;
        if (!m_stopPoll.isActive())
            m_stopPoll.start();
        return true;
    };
    if (waitMore())
        return;
    if (!std::exchange(m_tookLastTasks, true)) {
        takeNoMoreTasks();
        if (waitMore())
            return;
    }
    m_stopPoll.stop();
    if (logQueueBusy())
        ACLOG_ERROR() << "The portal did not take" << m_transport->logQueue().size()
                      << "messages of the log queue before the bridge ended.";
    quit();
}

void FennAdapter::takeNoMoreTasks()
{
    m_client->transport()->readWhatArrived();
    const QString lost = m_client->transport()->closeAfterDrain();
    if (!lost.isEmpty())
        ACLOG_ERROR() << lost.toUtf8().constData();
    const FennManager *manager = m_runner ? m_runner->getManager() : nullptr;
    if (!manager || !manager->thread()->isRunning())
        return;
    // Calls queued to an object run in order: once a call queued after the
    // others has run on the manager's thread, the manager has handed on what
    // it had (the tasks to the handler, then the handler's reports to this
    // bridge).
    const auto managerCaughtUp = [manager] {
        QMetaObject::invokeMethod(const_cast<FennManager *>(manager), [] {}, Qt::BlockingQueuedConnection);
    };
    managerCaughtUp();
    QCoreApplication::sendPostedEvents(manager->operationHandler(), QEvent::MetaCall);
    managerCaughtUp();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void FennAdapter::quit()
{
    emit signalStopped();
    QCoreApplication::exit(m_exitCode);
}

void FennAdapter::slIpcConected()
{
    m_connected = true;
    if (m_stopping)
        return;
    ACLOG_INFO() << "IPC connection established";
    // One manager for the life of the bridge: a reconnect only tells the
    // service again that the bridge is ready, and the tasks the manager
    // holds go on waiting rather than being dropped with a runner.
    if (m_runner) {
        slReadyForWork();
        return;
    }
    m_runner = std::make_shared<FennManagerRunner>();
    m_runner->init(m_path, m_token, m_subdomain);
    const FennManager *manager = m_runner->getManager();

    const QString host = Platform::PortalSettings::portalBaseUrl(m_subdomain);
    if (!m_transport) {
        // One transport for the life of the bridge: what it still holds
        // after a reconnect is answered to the new manager.
        m_transport = new PatchManagementTransport(host + QStringLiteral("/patches/log"),
                                                   host + QStringLiteral("/patch/sync"),
                                                   host + QStringLiteral("/patch/discovery"), this);
        for (NetworkQueue *queue : {&m_transport->discoveryQueue(), &m_transport->logQueue(),
                                    &m_transport->syncQueue()})
            queue->setDelayUnit(m_uploadDelayUnit);
        // A run's end is stored, then reported: the reports the portal has
        // not taken outlive the process, which may die with them here. The
        // device's token stays out of the file.
        const QString token = m_token;
        m_transport->logQueue().keepIn(
            QDir(Platform::AppDir::path()).filePath(QStringLiteral("fennreports.queue")),
            [](const QByteArray &report) { return withToken(report, QString()); },
            [token](const QByteArray &report) { return withToken(report, token); });
        m_transport->logQueue().setDescriber(&FennAdapter::runOf);
    }
    connect(m_handler, SIGNAL(signalSendFennMessage(QByteArray)), manager,
            SLOT(slotReceiveFromPYLO(QByteArray)));
    connect(manager, SIGNAL(signalDiscoveryServiceRequestReady(QByteArray)), this,
            SLOT(slotDiscoveryServiceRequestReady(QByteArray)));
    connect(manager, SIGNAL(signalLogCollectorServiceMessageReady(QByteArray)), this,
            SLOT(slotLogCollectorServiceMessageReady(QByteArray)));
    connect(manager, SIGNAL(signalSyncServiceMessageReady(QByteArray)), this,
            SLOT(slotSyncServiceMessageReady(QByteArray)));
    connect(manager, SIGNAL(signalRebootCommandReady(QByteArray)), this,
            SLOT(slotRebootCommandReady(QByteArray)));
    connect(m_transport, SIGNAL(signalDiscoveryServiceRequestReply(QByteArray)), manager,
            SLOT(slotDiscoveryServiceRequestReply(QByteArray)));
    m_runner->startManager();
    slReadyForWork();
}

void FennAdapter::slReadyForWork()
{
    m_client->send(FennIpc::readyForWork());
}

void FennAdapter::slotRebootCommandReady(QByteArray message)
{
    ACLOG_INFO() << "called";
    FENNProtoMessage::RebootSettings settings;
    // Settings that do not parse would make a request the service cannot
    // read: nothing is sent.
    if (!settings.ParseFromArray(message.constData(), message.size())) {
        ACLOG_ERROR() << "Reboot settings do not parse; no reboot request sent";
        return;
    }
    const FennIpc::IpcMessage request = FennIpc::rebootRequest(
        settings.timeout(), settings.reason(), FennIpc::RebootCommandQuery_Action(settings.action()));
    ACLOG_INFO() << QString::fromStdString(request.DebugString());
    m_client->send(request);
}

void FennAdapter::slotDiscoveryServiceRequestReady(QByteArray message)
{
    ACLOG_INFO() << "called";
    m_transport->discoveryQueue().enqueue(message);
    ACLOG_INFO() << "Discovery message send";
    // The request carries the device token: the logged copy masks it.
    ACLOG_INFO() << maskedDiscoveryText(message);
    emit signalGetDiscoveryServiceRequestSentFromAgent(message);
}

void FennAdapter::slotLogCollectorServiceMessageReady(QByteArray message)
{
    m_transport->logQueue().enqueue(message);
    ACLOG_INFO() << "log message send";
    emit signalGetLogCollectorFromAgent(message);
}

void FennAdapter::slotSyncServiceMessageReady(QByteArray message)
{
    ACLOG_INFO() << "called";
    m_transport->syncQueue().enqueue(message);
    ACLOG_INFO() << "Sync message send";
    emit signalGetInventoryScanFromAgent(message);
}

} // namespace FENN
