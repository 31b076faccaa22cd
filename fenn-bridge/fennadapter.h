#pragma once

#include "fenn.pb.h"
#include "ipcclient.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace FENN {

class FennManagerRunner;
class MessageHandler;
class PatchManagementTransport;

// The patch bridge: connects to the agent service, hosts the patch manager
// once connected, relays patch tasks to it and its reboot requests to the
// service, and posts its discovery requests, log and sync messages to the
// portal.
class FennAdapter : public QObject
{
    Q_OBJECT
public:
    static constexpr int RetryInterval = 10000;
    static constexpr int MaxRetries = 10;
    // How long the bridge waits at its end, once its manager has stopped,
    // for the portal to take the reports still queued (within the 5 s the
    // agent service gives a bridge before its SIGTERM, unless the stop ended
    // an install first).
    static constexpr int StopDeadline = 4000;
    // The exit code of a bridge that ends without having worked: the lock
    // refused, its wait ran out, or no connection to the service was ever
    // made. Every other end (the service's quit, SIGTERM, SIGINT, the
    // service closing the connection) exits with 0.
    static constexpr int ExitNotStarted = 1;

    FennAdapter(const QString &path, const QString &token, const QString &subdomain,
                QObject *parent = nullptr);
    ~FennAdapter() override;

    // Connects to the service; from here SIGTERM and SIGINT end the bridge
    // through its normal stop.
    void start();

    // The subdomain with its first label replaced by "plugins" (unchanged
    // without a dot).
    static QString portalHost(const QString &subdomain);
    // The discovery request's text form with the device token masked.
    static QString maskedDiscoveryText(const QByteArray &request);
    // A report as the file of the log queue keeps it: the device's token
    // left out (token empty), or filled in again.
    static QByteArray withToken(const QByteArray &report, const QString &token);
    // The run a report belongs to ("task t1, execution e1"), empty where it
    // does not parse or names neither.
    static QString runOf(const QByteArray &report);

    // Tests: a shorter wait between connect attempts, a shorter back-off.
    void setRetryInterval(int ms) { m_retryInterval = ms; }
    void setUploadDelayUnit(int ms) { m_uploadDelayUnit = ms; }
    void setStopDeadline(int ms) { m_stopDeadline = ms; }
    int retryCount() const { return m_retryCount; }
    FennManagerRunner *runner() const { return m_runner.get(); }
    PatchManagementTransport *transport() const { return m_transport; }

signals:
    void signalSendFennMessage(QByteArray message);
    void signalGetInventoryScanFromAgent(QByteArray message);
    void signalGetLogCollectorFromAgent(QByteArray message);
    void signalGetDiscoveryServiceRequestSentFromAgent(QByteArray message);
    void signalGetDiscoveryServiceReplySentFromServer(QByteArray message);
    // Just before the bridge ends its event loop (tests).
    void signalStopped();

public slots:
    void slotDiscoveryServiceRequestReady(QByteArray message);
    void slotLogCollectorServiceMessageReady(QByteArray message);
    void slotSyncServiceMessageReady(QByteArray message);
    void slotRebootCommandReady(QByteArray message);
    void slIpcConected();
    void slConnectionError(int code, QString msg);
    void slDoConnect();
    void slReadyForWork();

private:
    // The bridge's one end (the connection closed or given up, SIGTERM,
    // SIGINT, the lock refused): the tasks that wait for the database file
    // are reported failed, and the bridge ends with exitCode once the portal
    // has taken what its log queue holds, or StopDeadline after the
    // manager's stop. The connection stays open meanwhile: a task that comes
    // is reported failed as one that came after the stop. A second call
    // does nothing; the first one's exit code stands.
    void stopThenQuit(int exitCode = 0);
    // The stop's end, once the log queue is sent or the deadline has
    // passed; the first time, the last pass (takeNoMoreTasks()) goes
    // before it, and what it queued is waited for within the deadline.
    void endOnceSent();
    // Every frame that reached the connection is read, and so is every
    // frame the service writes until it has closed its end
    // (TcpClient::closeAfterDrain()); the connection closes: no task comes
    // after it. The tasks read since the stop reach the stopped manager,
    // which reports each failed, and their reports come into the log queue.
    void takeNoMoreTasks();
    bool logQueueBusy() const;
    void quit();

    std::shared_ptr<FennManagerRunner> m_runner;
    PatchManagementTransport *m_transport = nullptr;
    IpcClient<FennIpc::IpcMessage> *m_client = nullptr;
    MessageHandler *m_handler = nullptr;
    QString m_path;
    QString m_token;
    QString m_subdomain;
    int m_retryCount = 0;
    int m_retryInterval = RetryInterval;
    int m_uploadDelayUnit = 1000;
    int m_stopDeadline = StopDeadline;
    bool m_stopping = false;
    bool m_connected = false; // once in the life of the bridge
    int m_exitCode = 0;
    bool m_tookLastTasks = false;
    QTimer m_stopPoll;
    QElapsedTimer m_stopClock;
};

} // namespace FENN
