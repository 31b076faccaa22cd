#pragma once

#include "ipcclient.h"
#include "kel.pb.h"
#include "kellogadapter.h"

#include <QObject>
#include <QString>

#include <memory>

namespace KEL {

class KelManagerRunner;
class MessageHandler;

// The package bridge: hosts the package manager, connects to the agent
// service, relays package tasks to the manager and its reboot requests to
// the service, and reports the commands it receives as log lines.
class KelAdapter : public QObject
{
    Q_OBJECT
public:
    static constexpr int RetryInterval = 10000;
    // The exit code of a bridge that ends without having worked: the lock
    // refused, its wait ran out, or a connection error other than a refusal
    // before any connection was made. Every other end (the service's quit,
    // SIGTERM, SIGINT, the service closing the connection) exits with 0.
    static constexpr int ExitNotStarted = 1;

    KelAdapter(const QString &path, const QString &token, const QString &subdomain,
               QObject *parent = nullptr);
    ~KelAdapter() override;

    // Connects to the service; from here SIGTERM and SIGINT end the bridge
    // through its normal stop.
    void start();

    // "https://" + the subdomain with its first label replaced by "plugins",
    // or AGENT_PORTAL_URL when set.
    static QString portalBaseUrl(const QString &subdomain);
    // Tests: a shorter wait between connect attempts.
    void setRetryInterval(int ms) { m_retryInterval = ms; }
    KelManagerRunner *runner() const { return m_runner.get(); }

signals:
    void signalSendKelMessage(QByteArray message);
    void signalKillKel();

public slots:
    void slotReceivedFromKel(QByteArray message);
    void slotSendLog(QString text, KelIpc::LogCommandQuery_Type type);
    void slIpcConected();
    void slConnectionError(int code, QString msg);
    void slReadyForWork();
    void slotRebootCommandReady(QByteArray message);

private slots:
    void slDoConnect();

private:
    // Once the lock is held: connects, and the manager opens its file.
    void startWithTheFile();
    // The bridge's one end (the service closing the connection, SIGTERM,
    // SIGINT, the lock refused): the manager's normal stop, then the event
    // loop ends with exitCode. The connection stays open while the manager
    // stops: a task that comes meanwhile is reported failed as one that came
    // after the stop.
    void stopThenQuit(int exitCode = 0);
    // Why the bridge ends without working: an ERROR line in the package
    // manager's log (kellogs/KelHost.log) and on standard error.
    static void logError(const QString &line);
    // A WARN line there, the same way (the wait for the lock, or going on
    // without it).
    static void logWarning(const QString &line);
    // The stop's last pass (KelManager::signalLastPass()): every frame that
    // reached the connection is read, and so is every frame the service
    // writes until it has closed its end (TcpClient::closeAfterDrain()); their
    // tasks are handed to the manager, and the connection closes; no task
    // comes after it.
    void takeNoMoreTasks();

    std::shared_ptr<KelManagerRunner> m_runner;
    IpcClient<KelIpc::IpcMessage> *m_client = nullptr;
    QString m_path;
    QString m_token;
    QString m_subdomain;
    MessageHandler *m_handler = nullptr;
    LogAdapter m_logAdapter;
    int m_retryInterval = RetryInterval;
    bool m_stopping = false;
    bool m_connected = false; // once in the life of the bridge
};

} // namespace KEL
