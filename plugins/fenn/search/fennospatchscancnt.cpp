/*
 * Runs one FennOSPatchScan on a thread of its own and bounds it with a single-shot timer. The
 * inventory slots start a missing or installed search that ends in deliverInventory.
 * deliverInventory stops the timer, emits one list (the results, a failed list or a timed-out
 * list), quits the thread and drops any later result. The installer slot starts an identifier
 * search and forwards either the found collection or a timeout signal.
 */
#include "fennospatchscancnt.h"

#include "agentcorelog.h"

namespace FENN {

FennOSPatchScanCnt::FennOSPatchScanCnt(QObject *parent) : QObject(parent)
{
    // Single shot gives one timeout per search; each start passes the interval again.
    timer.setSingleShot(true);
    timer.setInterval(searchTimeoutMs());
}

FennOSPatchScanCnt::~FennOSPatchScanCnt()
{
    timer.stop();
    // Interruption is requested and the event loop told to quit before wait, which blocks until
    // the search thread has finished.
    if (thread.isRunning()) {
        thread.requestInterruption();
        thread.quit();
        thread.wait();
    }
}

int FennOSPatchScanCnt::searchTimeoutMs()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("AGENT_PATCH_SEARCH_TIMEOUT_MS", &ok);
    // The environment variable overrides kDefaultTimeoutMs only when it parses as a positive
    // integer; "0", "-5" or "abc" fall back to the default.
    return ok && value > 0 ? value : kDefaultTimeoutMs;
}

void FennOSPatchScanCnt::startInventorySearch(const char *scanSlot, int scanType)
{
    // The scan type is kept so failed and timed-out lists carry the same type as a real result,
    // and the delivered flag is cleared for the new search.
    inventoryScanType = scanType;
    inventoryDelivered = false;
    // The scan is moved before the thread starts, so started() runs scanSlot on the new thread and
    // the result signals reach this object by queued delivery.
    scan.moveToThread(&thread);
    connect(&thread, SIGNAL(started()), &scan, scanSlot);
    connect(&scan, SIGNAL(signalSearchOSPatchesCompleted(OSPatchDataList,int)), this,
            SLOT(slotCntSearchOSPatchesCompleted(OSPatchDataList,int)));
    connect(&scan, SIGNAL(signalSearchOSPatchFailed(QString)), this, SLOT(slotInventorySearchFailed(QString)));
    thread.start(QThread::InheritPriority);
    // Whichever of result, failure or timeout reaches deliverInventory first is the one emitted.
    connect(&timer, SIGNAL(timeout()), this, SLOT(slotInventorySearchTimeout()));
    timer.start(searchTimeoutMs());
}

void FennOSPatchScanCnt::slotCntSearchInstalledOSPatches()
{
    startInventorySearch(SLOT(slotSearchInstalledOSPatches()), 2);
}

void FennOSPatchScanCnt::slotCntSearchMissingOSPatches()
{
    startInventorySearch(SLOT(slotSearchMissingOSPatches()), 1);
}

void FennOSPatchScanCnt::slotCntSearchOSPatch(QStringList updateIdList)
{
    scan.moveToThread(&thread);
    connect(&thread, SIGNAL(started()), &scan, SLOT(slotStartSearchOSPatch()));
    scan.setUpdateIdList(updateIdList);
    connect(&scan, SIGNAL(signalSearchOSPatchCompleted(IUpdateCollection*)), this,
            SLOT(slotInstallerSearchOSPatchesCompleted(IUpdateCollection*)));
    thread.start(QThread::InheritPriority);
    connect(&timer, SIGNAL(timeout()), this, SLOT(slotCntSearchOSPatchTimeout()));
    timer.start(searchTimeoutMs());
}

void FennOSPatchScanCnt::slotCntSearchOSPatchTimeout()
{
    timer.stop();
    emit signalInstallerSearchOSPatchTimeout();
    thread.quit();
}

void FennOSPatchScanCnt::slotInstallerSearchOSPatchesCompleted(IUpdateCollection *iUpdateCollection)
{
    timer.stop();
    emit signalInstallerSearchOSPatchesCompleted(iUpdateCollection);
    thread.quit();
}

void FennOSPatchScanCnt::deliverInventory(const OSPatchDataList &list, int scanType)
{
    timer.stop();
    // The timer is stopped before the check, so a late result never leaves it running; only the
    // first call per search emits.
    if (inventoryDelivered)
        return;
    inventoryDelivered = true;
    emit signalCntSearchOSPatchesCompleted(list, scanType);
    thread.quit();
}

void FennOSPatchScanCnt::slotCntSearchOSPatchesCompleted(OSPatchDataList osPatchDataList, int scanType)
{
    deliverInventory(osPatchDataList, scanType);
}

void FennOSPatchScanCnt::slotInventorySearchFailed(QString reason)
{
    // "No updates found" is followed by the empty list of the search.
    if (reason == QLatin1String("No updates found"))
        return;
    ACLOG_WARN() << "Patch search failed:" << reason;
    OSPatchDataList failed;
    failed.status = PATCH_SCAN_FAILED;
    deliverInventory(failed, inventoryScanType);
}

void FennOSPatchScanCnt::slotInventorySearchTimeout()
{
    ACLOG_WARN() << "Patch search did not end within" << searchTimeoutMs() << "ms.";
    OSPatchDataList timedOut;
    timedOut.status = PATCH_SCAN_TIMEOUT;
    deliverInventory(timedOut, inventoryScanType);
    // The timed-out list is already out; a real result arriving later finds the delivered flag set
    // and is dropped.
    thread.requestInterruption();
}

} // namespace FENN
