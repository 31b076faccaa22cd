#include "keladapter.h"

#include "bridgelock.h"
#include "ipcendpoint.h"
#include "kel_msgtypes.pb.h"
#include "kelipcmessages.h"
#include "kellogging.h"
#include "kelmanager.h"
#include "kelmanagerrunner.h"
#include "kelmessagehandler.h"
#include "portalsettings.h"
#include "quitsignal.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

namespace KEL {

KelAdapter::KelAdapter(const QString &path, const QString &token, const QString &subdomain,
                       QObject *parent)
    : QObject(parent), m_path(path), m_token(token), m_subdomain(subdomain)
{
    qRegisterMetaType<KelIpc::LogCommandQuery_Type>("KelIpc::LogCommandQuery_Type");
}

KelAdapter::~KelAdapter()
{
    qDebug() << "KelAdapter::~KelAdapter";
    // The manager stops first (unless the bridge's end stopped it): what it
    // reports and logs while it stops (the tasks still waiting) may still go
    // to the service. This is the bridge's end: a signal or the connection
    // closing meanwhile ends no loop under the stop's wait.
    m_stopping = true;
    m_runner.reset();
    delete m_client;
    m_client = nullptr;
}

QString KelAdapter::portalBaseUrl(const QString &subdomain)
{
    return Platform::PortalSettings::portalBaseUrl(subdomain);
}

void KelAdapter::start()
{
    qDebug() << "KelAdapter::constructor";
    // A service manager stops the bridge with SIGTERM: that, and SIGINT,
    // end it as the service's quit does.
    if (!Platform::QuitSignal::watch(this, [this] { stopThenQuit(); }))
        qWarning() << "KelAdapter: SIGTERM and SIGINT cannot be watched; they end the bridge without its stop";
    m_handler = new MessageHandler(this);
    m_client = new IpcClient<KelIpc::IpcMessage>(KelIpc::FrameType, m_handler, this);
    // Connected before the first attempt, so a refusal reported at once is
    // not lost.
    connect(m_client, &IpcClientBase::sigConnected, this, &KelAdapter::slIpcConected);
    connect(m_client, &IpcClientBase::sigConnectionError, this, &KelAdapter::slConnectionError);
    // One package bridge at a time works the agent's file: this one
    // connects, and its manager opens fenn.db, once it holds the lock. A
    // bridge whose stop ends an install holds it still.
    auto *lock = new Platform::BridgeLock(QStringLiteral("kel"), this);
    connect(lock, &Platform::BridgeLock::waiting, this, &KelAdapter::logWarning);
    connect(lock, &Platform::BridgeLock::warning, this, &KelAdapter::logWarning);
    connect(lock, &Platform::BridgeLock::taken, this, [this](const QString &line) {
        // a lock that frees once the bridge's end has begun starts nothing
        if (m_stopping)
            return;
        if (!line.isEmpty())
            qInfo().noquote() << line;
        startWithTheFile();
    });
    connect(lock, &Platform::BridgeLock::refused, this, [this](const QString &line) {
        logError(line);
        stopThenQuit(ExitNotStarted);
    });
    lock->take();
}

void KelAdapter::startWithTheFile()
{
    slDoConnect();

    m_runner = std::make_shared<KelManagerRunner>();
    m_runner->init(m_path, m_token, m_subdomain, portalBaseUrl(m_subdomain));
    KelManager *manager = m_runner->manager();
    connect(m_handler, SIGNAL(signalSendKelMessage(QByteArray)), manager,
            SLOT(slotReceiveFromPYLO(QByteArray)));
    connect(manager, SIGNAL(signalRebootCommandReady(QByteArray)), this,
            SLOT(slotRebootCommandReady(QByteArray)));
    // emitted on this thread, by the stop, once the manager has come over
    connect(manager, &KelManager::signalLastPass, this, &KelAdapter::takeNoMoreTasks);
    connect(m_handler, SIGNAL(sendLog(QString, KelIpc::LogCommandQuery_Type)), this,
            SLOT(slotSendLog(QString, KelIpc::LogCommandQuery_Type)));
    connect(&m_logAdapter, SIGNAL(sendLog(QString, KelIpc::LogCommandQuery_Type)), this,
            SLOT(slotSendLog(QString, KelIpc::LogCommandQuery_Type)));
}

void KelAdapter::slotReceivedFromKel(QByteArray message)
{
    Q_UNUSED(message);
}

void KelAdapter::slDoConnect()
{
    if (m_stopping)
        return;
    qDebug() << "Try to connect to service";
    m_client->transport()->open(IpcEndpoint::Host, IpcEndpoint::port());
}

void KelAdapter::slConnectionError(int code, QString msg)
{
    qDebug() << "KelAdapter::slConnectionError: code " << code << msg;
    if (code == 0) {
        QTimer::singleShot(m_retryInterval, this, &KelAdapter::slDoConnect);
        return;
    }
    // A bridge that never reached the service has done nothing: an error.
    if (!m_connected && !m_stopping) {
        logError(QStringLiteral("connection could not be established (code %1: %2). application is closing...")
                     .arg(code)
                     .arg(msg));
        stopThenQuit(ExitNotStarted);
        return;
    }
    stopThenQuit();
}

void KelAdapter::logError(const QString &line)
{
    qCritical().noquote() << line;
    KEL::logError(line);
}

void KelAdapter::logWarning(const QString &line)
{
    qWarning().noquote() << line;
    KEL::logWarning(line);
}

void KelAdapter::stopThenQuit(int exitCode)
{
    if (m_stopping)
        return; // a second signal, or the connection closing, while it stops
    m_stopping = true;
    // The manager's normal stop comes first, while the event loop still
    // runs: each task still waiting is reported failed, and the reports
    // reach the portal (or the stop's deadline passes); then the bridge ends.
    if (m_runner)
        m_runner->stop();
    emit signalKillKel();
    QCoreApplication::exit(exitCode);
}

void KelAdapter::takeNoMoreTasks()
{
    if (!m_client)
        return;
    m_client->transport()->readWhatArrived();
    const QString lost = m_client->transport()->closeAfterDrain();
    if (!lost.isEmpty())
        logError(lost);
}

void KelAdapter::slIpcConected()
{
    m_connected = true;
    if (m_stopping)
        return;
    if (m_runner)
        m_runner->startManager();
    slReadyForWork();
}

void KelAdapter::slReadyForWork()
{
    m_client->send(KelIpc::readyForWork());
}

void KelAdapter::slotRebootCommandReady(QByteArray message)
{
    KELProtoMessage::RebootSettings settings;
    // Settings that do not parse would make a request the service cannot
    // read: nothing is sent.
    if (!settings.ParseFromArray(message.constData(), message.size())) {
        qWarning() << "KelAdapter: reboot settings do not parse; no reboot request sent";
        return;
    }
    m_client->send(KelIpc::rebootRequest(settings.timeout(), settings.reason(),
                                         KelIpc::RebootCommandQuery_Action(settings.action())));
}

void KelAdapter::slotSendLog(QString text, KelIpc::LogCommandQuery_Type type)
{
    m_client->send(KelIpc::logLine(text.toStdString(), type));
}

} // namespace KEL
