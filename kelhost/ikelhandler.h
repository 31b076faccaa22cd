#pragma once

#include "kelhostexport.h"

#include "endpointset.h"
#include "networkaccesser.h"
#include "scheduler.h"

#include "kel_msgtypes.pb.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

namespace KEL {

class KelServicePluginInterface;
class PluginFactory;

// Base of the two handlers: what both need to talk to the portal (token,
// sub-domain, endpoints, Windows version), one client per endpoint, one
// scheduler, the run in progress and its plug-in.
class KELHOST_EXPORT IKelHandler : public QObject
{
    Q_OBJECT
public:
    IKelHandler(const QString &token, const QString &subDomain, const EndpointSet &endpoints, int windowsVersion,
                const QString &osVersion);
    ~IKelHandler() override;

    virtual void getConfigurations() = 0;
    virtual void sendLogMessage(int status) = 0;
    virtual void sendSyncMessage(KELProtoMessage::MsgKELReply *reply, bool failed) = 0;

    // The next run of the schedule in milliseconds since 1970 UTC, or 0
    // when it gives none. The second form takes the local "now".
    static qint64 calculateTimeStamp(KELProtoMessage::MsgSchedule schedule);
    static qint64 calculateTimeStamp(const KELProtoMessage::MsgSchedule &schedule, const QDateTime &now);
    static bool checkDiscoveryReply(KELProtoMessage::MsgDiscoveryReply *reply);
    // WinInfo.winVersion of a Windows version code (0x10 ... 0xC0).
    static KELProtoMessage::WinInfo_WinVersion winVersionOf(int windowsVersion);

    bool isRunning() const { return m_running; }
    QString executionId() const { return m_executionId; }

    // How long a normal stop of the manager waits for the portal's answers
    // to the reports posted so far, for all its handlers together: within
    // the time the agent service gives a bridge to end.
    static constexpr int kStopWaitMs = 3000;
    // Reports (log and sync posts) that the portal has not answered yet.
    int reportsOnTheirWay() const { return m_reportsOnTheirWay; }
    // Runs the event loop until the portal has answered every report the
    // handlers posted (those posted meanwhile too), or until waitMs have
    // passed: one deadline for them all, not one each. A line names the
    // reports still without an answer then; their number is returned (at
    // once when waitMs is 0 or less).
    static int awaitReports(const QList<IKelHandler *> &handlers, int waitMs);

signals:
    void deleThisSignal();
    void signalDeleteTask(QString scheduledTaskId);
    void signalStartScheduler(qint64);

public slots:
    virtual void slotPluginReplyReady(KELProtoMessage::MsgKELReply *message, bool anyFailed, bool allCompleted) = 0;
    virtual void slotSchedulerTimeout() = 0;
    virtual void slotGetConfigurations(QByteArray message) = 0;
    virtual void slotGetConfigurationsTimeout() = 0;
    virtual void slotSendLogMessage(QByteArray message) = 0;
    virtual void slotSendLogMessageTimeout() = 0;
    virtual void slotSendSyncMessage(QByteArray message) = 0;
    virtual void slotSendSyncMessageTimeout() = 0;

protected:
    // Posts a report through the log or sync client; it counts as on its
    // way until the portal answers it, or the post fails.
    void postReport(NetworkAccesser &client, const QByteArray &body, const QString &url, const QByteArray &headerName,
                    const QByteArray &headerValue);
    void fillWinInfo(KELProtoMessage::WinInfo *winInfo) const;
    // The device token as logs may show it.
    QString maskedToken() const;
    // Stops the instance and hands it back to the factory once control has
    // left the instance's own signal.
    void releasePluginLater(KelServicePluginInterface *plugin);
    // A reply's text for the log, with the device token masked.
    QString loggableText(const KELProtoMessage::MsgKELReply &reply) const;

    QString m_token;
    QString m_subDomain;
    EndpointSet m_endpoints;
    int m_windowsVersion;
    QString m_osVersion;
    NetworkAccesser m_logClient;
    NetworkAccesser m_syncClient;
    NetworkAccesser m_discoveryClient;
    Scheduler m_scheduler;
    QString m_scheduledTaskId;
    QString m_scheduledKind;
    bool m_running = false;
    QString m_executionId;
    KelServicePluginInterface *m_plugin = nullptr;
    PluginFactory *m_factory = nullptr;

private:
    int m_reportsOnTheirWay = 0;
};

} // namespace KEL
