#pragma once

#include "fennospatchscan.h"

#include <QObject>
#include <QStringList>
#include <QThread>
#include <QTimer>

namespace FENN {

// Starts one search of its scan object on a thread of its own and hands
// the outcome back on the thread the controller lives in.
//
// An installer search is guarded by a time-out of 30 minutes; a missing or
// installed search by the same time-out, and a failed one is delivered as
// a list of status PATCH_SCAN_FAILED, so the inventory requester always
// gets an answer. AGENT_PATCH_SEARCH_TIMEOUT_MS sets another time-out
// (milliseconds; tests).
class FennOSPatchScanCnt : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 1800000;

    explicit FennOSPatchScanCnt(QObject *parent = nullptr);
    // Ends a search still running: asks the scan thread to stop (a hung
    // agent call gives up), then waits for it.
    ~FennOSPatchScanCnt() override;

    // The time-out in effect: the override when it is a positive number,
    // else 30 minutes.
    static int searchTimeoutMs();

    FennOSPatchScan *scanObject() { return &scan; }

signals:
    void signalCntSearchOSPatchesCompleted(OSPatchDataList osPatchDataList, int);
    void signalInstallerSearchOSPatchesCompleted(IUpdateCollection *);
    void signalInstallerSearchOSPatchTimeout();

public slots:
    void slotCntSearchInstalledOSPatches();
    void slotCntSearchMissingOSPatches();
    void slotCntSearchOSPatch(QStringList updateIdList);
    void slotCntSearchOSPatchTimeout();
    void slotInstallerSearchOSPatchesCompleted(IUpdateCollection *iUpdateCollection);
    void slotCntSearchOSPatchesCompleted(OSPatchDataList osPatchDataList, int scanType);

private slots:
    void slotInventorySearchFailed(QString reason);
    void slotInventorySearchTimeout();

private:
    void startInventorySearch(const char *scanSlot, int scanType);
    void deliverInventory(const OSPatchDataList &list, int scanType);

    FennOSPatchScan scan;
    QThread thread;
    QTimer timer;
    // The scan type of a running missing or installed search (0: none) and
    // whether its answer went out.
    int inventoryScanType = 0;
    bool inventoryDelivered = false;
};

} // namespace FENN
