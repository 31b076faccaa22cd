#pragma once

#include "fennhostexport.h"
#include "ipatchhandler.h"
#include "simplescheduler.h"

#include <QDateTime>
#include <QHash>

#include <functional>

namespace FENNProtoMessage {
class MsgFENNReply;
}

namespace FENN {

// The patch inventory: a missing-patch scan followed by an installed-patch
// scan through the inventory plug-in (type 201), every night shortly after
// midnight and when asked; each reply goes to the manager as a sync message.
class FENNHOST_EXPORT PatchScanHandler : public IPatchHandler
{
    Q_OBJECT
public:
    explicit PatchScanHandler(PluginFactory *factory);
    ~PatchScanHandler() override;

    void organizeSchedule(FENNProtoMessage::MsgFENN *message) override;
    void databaseInit() override;

    // The delay to the next daily scan from a local "now": to the next
    // midnight, plus one minute, plus up to nine minutes drawn at random.
    static qint64 dailyDelay(const QDateTime &now, QDateTime *midnight = nullptr);
    // The local "now" the daily timer is computed from (tests set it).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    bool missingScanRunning() const { return m_missingScanRunning; }
    bool installedScanRunning() const { return m_installedScanRunning; }
    int livePluginCount() const { return m_plugins.size(); }

signals:
    void signalHandlerSyncServiceMessageReady(FENNProtoMessage::MsgFENNReply *msgReply);
    void signalStartDayScheduler(qint64);

public slots:
    void slotPluginReplyReady(FENNProtoMessage::MsgFENNReply *msgReply, bool completed);
    void startScan();
    void startMissingOSPatchScan();
    void startInstalledOSPatchScan();
    void slotDaySchedulerTimeout();

private:
    enum Kind { Missing = 1, Installed = 2 };
    void setupDailyScheduler();
    void startOSPatchScan(Kind kind);
    void disposePlugin(PatchServicePluginInterface *plugin);
    bool &mark(Kind kind) { return kind == Missing ? m_missingScanRunning : m_installedScanRunning; }

    bool m_installedScanRunning = false;
    bool m_missingScanRunning = false;
    SimpleScheduler m_scheduler;

    // Instances not yet released, by the scan kind they run; and the daily
    // timeouts a kind has stayed running through.
    QHash<PatchServicePluginInterface *, int> m_plugins;
    int m_missingStaleTimeouts = 0;
    int m_installedStaleTimeouts = 0;
    std::function<QDateTime()> m_clock;
};

} // namespace FENN
