#pragma once

#include "kelhostexport.h"

#include "endpointset.h"
#include "kelmessages.h"

#include <QByteArray>
#include <QObject>
#include <QString>

namespace KEL {

class KelOperationHandler;
class KelScanHandler;
class PluginFactory;

// The entry of the package manager: checks each task from the bridge and
// hands its parts to the scan handler and the operation handler.
class KELHOST_EXPORT KelManager : public QObject
{
    Q_OBJECT
public:
    KelManager(const QString &registeredPath, const QString &token, const QString &subDomain, const QString &url);
    ~KelManager() override;

    bool init();
    bool checkProtoMessage(const KELProtoMessage::MsgKEL &message);
    bool checkOSVersion();

    QString token() const { return m_token; }
    void setToken(const QString &token) { m_token = token; }
    QString subDomain() const { return m_subDomain; }
    void setSubDomain(const QString &subDomain) { m_subDomain = subDomain; }
    EndpointSet endpoints() const { return m_endpoints; }
    KelScanHandler *scanHandler() const { return m_scanHandler; }
    KelOperationHandler *operationHandler() const { return m_operationHandler; }

    // The three endpoints under url, or under "https://plugins." and the
    // sub-domain's rest when url is empty.
    static EndpointSet makeEndpoints(const QString &url, const QString &subDomain, const QByteArray &apiKey);
    // A normal stop: the tasks handed to the manager (while it is on the
    // calling thread) or to the operation handler before it are taken in;
    // the operation handler reports each task still waiting in memory
    // (KelOperationHandler::stop()); the reports of both handlers are
    // waited for, up to IKelHandler::kStopWaitMs in all. Then the last
    // pass: signalLastPass(), after which the owner hands on no task any
    // more; each task handed on since the stop is reported failed as one
    // that came after it (an ERROR line names it), and its report is waited
    // for within what is left of that time. Then the handlers and the
    // factory are deleted (on the thread that made them). The destructor
    // calls it (a second call does nothing).
    void shutdown();

signals:
    // The stop's last pass begins (see shutdown()): an owner hands on now
    // the tasks it has still received (the bridge reads what reached its
    // connection and closes it) and none after it.
    void signalLastPass();
    int signalSendToPYLO(QByteArray messageData);
    void signalRebootCommandReady(QByteArray rebootSettings);
    void signalEmulatorSync(QByteArray syncResult);
    void signalEmulatorLog(QByteArray logResult);
    void signalEmulatorDiscovery(QByteArray discoveryResult);
    void signalEmulatorSyncReply(QByteArray reply);
    void signalEmulatorLogReply(QByteArray reply);
    void signalEmulatorDiscoveryReply(QByteArray reply);
    void signalEmulatorSyncTimeout();
    void signalEmulatorLogTimeout();
    void signalEmulatorDiscoveryTimeout();

public slots:
    void slotReceiveFromPYLO(QByteArray messageData);
    void slotRebootCommandReady(KELProtoMessage::RebootSettings rebootSettings);
    void slotEmulatorSync(QByteArray syncResult);
    void slotEmulatorLog(QByteArray logResult);
    void slotEmulatorDiscovery(QByteArray discoveryResult);
    void slotEmulatorSyncReply(QByteArray reply);
    void slotEmulatorLogReply(QByteArray reply);
    void slotEmulatorDiscoveryReply(QByteArray reply);
    void slotEmulatorSyncTimeout();
    void slotEmulatorLogTimeout();
    void slotEmulatorDiscoveryTimeout();

private:
    QString maskedToken() const;
    // Delivers the calls queued to the manager (when it is on the calling
    // thread) and then those queued to the operation handler: the tasks
    // they carry reach the handler now.
    void handOnQueuedTasks();
    // Refuses, each with a log line, the software operation or the
    // procedures of the message whose identifiers are over the bound; the
    // rest of the message is taken.
    static void refuseOversizedItems(KELProtoMessage::MsgKEL *message);

    QString m_registeredPath;
    PluginFactory *m_factory = nullptr;
    QString m_token;
    QString m_subDomain;
    QString m_url;
    EndpointSet m_endpoints;
    int m_windowsVersion = 0;
    QString m_osVersion;
    KelScanHandler *m_scanHandler = nullptr;
    KelOperationHandler *m_operationHandler = nullptr;
};

} // namespace KEL
