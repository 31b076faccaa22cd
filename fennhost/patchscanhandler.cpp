/*
 * Runs the nightly and on-demand patch inventory. A scheduler timeout or startMissingOSPatchScan
 * starts a missing-patch scan on a fresh plug-in instance, and that scan's reply is forwarded as a
 * sync message and then starts the installed-patch scan. A running mark per kind blocks a second
 * start until that kind's reply arrives. m_plugins maps each live instance to its kind, so replies
 * from disposed instances can be told apart and dropped. Instances are stopped and handed back to
 * the factory after their reply, when their kind is abandoned, or in the destructor.
 */
#include "patchscanhandler.h"

#include "agentcorelog.h"
#include "agentcoretypes.h"
#include "databasemanager.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "patchserviceplugininterface.h"
#include "pluginfactory.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTimer>

namespace FENN {

using namespace FENNProtoMessage;

// The clock defaults to local time; setClock replaces it later, but the first daily delay is
// already computed here from the default clock.
PatchScanHandler::PatchScanHandler(PluginFactory *factory)
    : m_clock([] { return QDateTime::currentDateTime(); })
{
    m_pluginFactory = factory;
    connect(this, &PatchScanHandler::signalStartDayScheduler, &m_scheduler, &SimpleScheduler::slotStartTime);
    connect(&m_scheduler, &SimpleScheduler::signalTimeout, this, &PatchScanHandler::slotDaySchedulerTimeout);
    setupDailyScheduler();
}

PatchScanHandler::~PatchScanHandler()
{
    // A copy of the keys is iterated, and each recorded instance is stopped and released right
    // away rather than on the event loop, since the handler is going away.
    const auto plugins = m_plugins.keys();
    for (PatchServicePluginInterface *plugin : plugins) {
        plugin->stop();
        m_pluginFactory->releasePlugin(plugin);
    }
    m_plugins.clear();
    m_activePlugin = nullptr;
    delete m_database;
}

void PatchScanHandler::organizeSchedule(MsgFENN *) {}

void PatchScanHandler::databaseInit()
{
    m_database = new DatabaseManager();
    m_database->openDb(QStringLiteral("INVENTORY_SCAN"));
}

qint64 PatchScanHandler::dailyDelay(const QDateTime &now, QDateTime *midnight)
{
    QDateTime next = now.addDays(1);
    // The date was advanced a day and only the time is replaced, so even at exactly 00:00:00 the
    // target is the following midnight, 24 hours ahead.
    next.setTime(QTime::fromString(QStringLiteral("00:00"), QStringLiteral("HH:mm")));
    if (midnight)
        *midnight = next;
    // bounded(540001) draws 0 to 540000 ms, so the start falls one to ten minutes after midnight;
    // at 22:30:00 the result is 5,400,000 + 60,000 + offset, i.e. 5,460,000 to 6,000,000 ms.
    const qint64 offset = qint64(QRandomGenerator::global()->bounded(540001));
    return now.msecsTo(next) + 60000 + offset;
}

void PatchScanHandler::setupDailyScheduler()
{
    QDateTime midnight;
    const qint64 delay = dailyDelay(m_clock(), &midnight);
    ACLOG_INFO() << "Daily Scan will start at: " << midnight.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                 << "- Remainin Time(msecs): " << delay;
    emit signalStartDayScheduler(delay);
}

void PatchScanHandler::slotDaySchedulerTimeout()
{
    ACLOG_INFO() << "Starting daily inventory scan.";
    // A kind still running since before the previous night never replied:
    // it is given up, so that one silent scan does not stop all later ones.
    struct Stale
    {
        Kind kind;
        int &count;
    };
    // Each Stale holds a reference to the member counter, so writing s.count updates the member
    // even though s is a copy. An idle kind resets its count; a running one counts up and is
    // abandoned at the second timeout it runs through: started after night 1, still running at
    // night 2 (count 1, kept), still at night 3 (count 2, abandoned).
    for (Stale s : {Stale{Missing, m_missingStaleTimeouts}, Stale{Installed, m_installedStaleTimeouts}}) {
        if (!mark(s.kind)) {
            s.count = 0;
            continue;
        }
        if (++s.count < 2)
            continue;
        ACLOG_WARN() << (s.kind == Missing ? "MissingOSPatchScan" : "InstalledOSPatchScan")
                     << "gave no reply since the previous daily scan; it is abandoned.";
        const auto plugins = m_plugins.keys();
        for (PatchServicePluginInterface *plugin : plugins) {
            if (m_plugins.value(plugin) == s.kind)
                disposePlugin(plugin);
        }
        mark(s.kind) = false;
        s.count = 0;
    }
    // Queued rather than called directly, so the scan starts from the event loop after this slot
    // has returned and the next daily timer is armed.
    QTimer::singleShot(0, this, &PatchScanHandler::startMissingOSPatchScan);
    setupDailyScheduler();
}

void PatchScanHandler::startScan() {}

void PatchScanHandler::startMissingOSPatchScan()
{
    startOSPatchScan(Missing);
}

void PatchScanHandler::startInstalledOSPatchScan()
{
    startOSPatchScan(Installed);
}

void PatchScanHandler::startOSPatchScan(Kind kind)
{
    const char *name = kind == Missing ? "MissingOSPatchScan" : "InstalledOSPatchScan";
    if (mark(kind)) {
        ACLOG_INFO() << (kind == Missing ? "Previous MissingOSPatchScan is running.."
                                         : "Previous InstalledOSPatchScan is running..");
        return;
    }
    ACLOG_INFO() << (kind == Missing ? "Periodic MissingOSPatchScan is starting..."
                                     : "Periodic InstalledOSPatchScan is starting...");
    MsgScheduledInventoryScan request;
    request.set_scantype(kind == Missing ? MISSING_OS_PATCH : INSTALLED_OS_PATCH);

    AgentCore::PluginInterface *created =
        m_pluginFactory ? m_pluginFactory->createPlugin(AgentCore::PATCH_INVENTORY) : nullptr;
    auto *plugin = dynamic_cast<PatchServicePluginInterface *>(created);
    if (!plugin) {
        if (created)
            m_pluginFactory->releasePlugin(created);
        ACLOG_ERROR() << "No inventory plug-in (type 201) could be created;" << name << "cannot start.";
        return;
    }
    m_activePlugin = plugin;
    // Recorded and connected before start(), so a reply emitted while starting is already
    // recognised as coming from a live instance.
    m_plugins.insert(plugin, kind);
    static_cast<AgentCore::PluginInterface *>(plugin)->connectWorker();
    plugin->init();
    connect(plugin, &PatchServicePluginInterface::signalPluginReplyReady, this,
            &PatchScanHandler::slotPluginReplyReady);
    plugin->setServiceMessage(&request);
    plugin->start();
    mark(kind) = true;
}

void PatchScanHandler::disposePlugin(PatchServicePluginInterface *plugin)
{
    // After the replies already on their way: stop, drop what the instance
    // still queued, hand it back to its factory.
    m_plugins.remove(plugin);
    if (m_activePlugin == plugin)
        m_activePlugin = nullptr;
    QTimer::singleShot(0, this, [this, plugin] {
        plugin->stop();
        // Delivers the queued slot calls already posted to this instance before it is released.
        QCoreApplication::sendPostedEvents(plugin, QEvent::MetaCall);
        m_pluginFactory->releasePlugin(plugin);
    });
}

void PatchScanHandler::slotPluginReplyReady(MsgFENNReply *msgReply, bool)
{
    ACLOG_INFO() << "called";
    if (!msgReply)
        return;
    // Null when the slot is called directly rather than through a signal; the reply is then
    // forwarded but no instance is disposed.
    auto *plugin = qobject_cast<PatchServicePluginInterface *>(sender());
    if (plugin && !m_plugins.contains(plugin)) {
        // The scan of that instance has ended (or was given up).
        ACLOG_WARN() << "A reply of an ended scan is dropped.";
        delete msgReply;
        return;
    }
    // Read before the emit so nothing here touches the message after receivers get it; 0 when
    // there is no scan reply, which clears no mark.
    const int scanType = msgReply->has_scanreply() ? int(msgReply->scanreply().scantype()) : 0;
    emit signalHandlerSyncServiceMessageReady(msgReply);

    // The instance that replied is done: stop and release that one.
    if (plugin)
        disposePlugin(plugin);

    if (scanType == MISSING_OS_PATCH) {
        startInstalledOSPatchScan();
        m_missingScanRunning = false;
        m_missingStaleTimeouts = 0;
    } else if (scanType == INSTALLED_OS_PATCH) {
        m_installedScanRunning = false;
        m_installedStaleTimeouts = 0;
    }
}

} // namespace FENN
