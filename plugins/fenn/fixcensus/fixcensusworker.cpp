#include "fixcensusworker.h"

#include "agentcorelog.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fenneventtime.h"

namespace FENN {

using namespace FENNProtoMessage;

namespace {

std::string utf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

FixCensusWorker::FixCensusWorker() = default;

FixCensusWorker::~FixCensusWorker() = default;

int FixCensusWorker::init()
{
    ACLOG_INFO() << "Initializing...";
    connect(this, SIGNAL(signalStartCntSearchInstalledOSPatches()), &cnt, SLOT(slotCntSearchInstalledOSPatches()));
    connect(this, SIGNAL(signalStartCntSearchMissingOSPatches()), &cnt, SLOT(slotCntSearchMissingOSPatches()));
    connect(&cnt, SIGNAL(signalCntSearchOSPatchesCompleted(OSPatchDataList,int)), this,
            SLOT(slotSearchOSPatchesCompleted(OSPatchDataList,int)));
    return 0;
}

void FixCensusWorker::setPatchServiceMessage(google::protobuf::Message *message)
{
    ACLOG_INFO() << "called ";
    auto *scan = dynamic_cast<MsgScheduledInventoryScan *>(message);
    if (!scan) {
        // An earlier request, if any, stays.
        ACLOG_INFO() << "Failed to create scheduledInventoryScan.";
        return;
    }
    scheduledInventoryScan.reset(new MsgScheduledInventoryScan(*scan));
}

void FixCensusWorker::run()
{
    ACLOG_INFO() << "Ready to run plugin.";
    if (!scheduledInventoryScan || !scheduledInventoryScan->has_scantype()) {
        ACLOG_TRACE() << "Plugin failed to start, no scan type is defined.";
        return;
    }
    switch (scheduledInventoryScan->scantype()) {
    case MISSING_OS_PATCH:
        emit signalStartCntSearchMissingOSPatches();
        break;
    case INSTALLED_OS_PATCH:
        emit signalStartCntSearchInstalledOSPatches();
        break;
    default:
        break;
    }
    ACLOG_TRACE() << "Plugin started succesfully.";
}

int FixCensusWorker::reportedCategory(int code)
{
    switch (code) {
    case OS_PATCH_UPDATES:
        return UPDATES;
    case OS_PATCH_DEFINITION_UPDATES:
        return DEFINITION_UPDATES;
    case OS_PATCH_CRITICAL_UPDATES:
        return CRITICAL_UPDATES;
    case OS_PATCH_SECURITY_UPDATES:
        return SECURITY_UPDATES;
    case OS_PATCH_UPDATE_ROLLUPS:
        return UPDATE_ROLLUPS;
    case OS_PATCH_DRIVERS:
        return DRIVERS;
    case OS_PATCH_SERVICE_PACKS:
        return SERVICE_PACKS;
    case OS_PATCH_TOOLS:
        return TOOLS;
    case OS_PATCH_UPGRADES:
        return UPGRADES;
    case OS_PATCH_FEATURE_PACKS:
        return FEATURE_PACKS;
    default:
        return MS_CATEGORY_TYPE_UNKNOWN;
    }
}

MsgFENNReply *FixCensusWorker::constructReplyMessage(const OSPatchDataList &osPatchDataList, int scanType)
{
    // Built in place: a reply of thousands of records is not copied.
    auto *reply = new MsgFENNReply;
    MsgScheduledInventoryScanReply &scanReply = *reply->mutable_scanreply();
    scanReply.set_scanstatus(MsgScheduledInventoryScanReply::SCAN_FINISHED_SUCCESS);
    if (scanType == MISSING_OS_PATCH || scanType == INSTALLED_OS_PATCH)
        scanReply.set_scantype(static_cast<InventoryScanType>(scanType));
    fillEventTime(scanReply.mutable_scaneventtime());
    scanReply.mutable_ospatchdatalist()->Reserve(osPatchDataList.patches.size());
    switch (osPatchDataList.status) {
    case PATCH_SCAN_STARTED:
        scanReply.set_scanresult("Patch Scan started succesfully.");
        break;
    case PATCH_SCAN_FAILED:
        scanReply.set_scanresult("Patch Scan failed for some reason.");
        break;
    case PATCH_SCAN_TIMEOUT:
        scanReply.set_scanresult("Patch Scan failed due to timeout.");
        break;
    case PATCH_SCAN_COMPLETED:
        scanReply.set_scanresult("Patch Scan completed succesfully.");
        break;
    default:
        break;
    }
    // A line per record, written a block at a time, without the debug
    // stream.
    LogBatch lines;
    for (const OSPatchData &patch : osPatchDataList.patches) {
        MsgOSPatchData *data = scanReply.add_ospatchdatalist();
        data->set_updateid(utf8(patch.updateId));
        data->set_title(utf8(patch.title));
        data->set_componentkb(utf8(patch.componentKB));
        data->set_description(utf8(patch.description));
        data->set_category(static_cast<MSCategoryType>(reportedCategory(patch.category)));
        data->set_supporturl(utf8(patch.supportUrl));
        data->set_vendorname(utf8(patch.vendorName));
        data->set_rebootrequired(utf8(patch.rebootRequired));
        data->set_isuninstallable(utf8(patch.isUninstallable));
        data->set_vendorseverity(utf8(patch.vendorSeverity));
        data->set_releasedate(utf8(patch.releaseDate));
        for (const QString &product : patch.affectedProducts)
            data->add_affectedproducts(utf8(product));
        for (const QString &cve : patch.cveIds)
            data->add_cveids(utf8(cve));
        for (const QString &bulletin : patch.securityBulletinIds)
            data->add_securitybulletinids(utf8(bulletin));
        for (const QString &superseded : patch.supersededUpdateIds)
            data->add_supersededupdateids(utf8(superseded));
        for (const OSPatchShortData &bundled : patch.bundledUpdates) {
            MsgOSPatchShortData *shortData = data->add_bundledupdates();
            shortData->set_componentkb(utf8(bundled.componentKB));
            for (const QString &bulletin : bundled.securityBulletinIds)
                shortData->add_securitybulletinids(utf8(bulletin));
            shortData->set_releasedate(utf8(bundled.releaseDate));
        }
        ACLOG_INFO_FIELDS() << "Message generated for: " << patch.updateId;
    }
    return reply;
}

void FixCensusWorker::slotSearchOSPatchesCompleted(OSPatchDataList osPatchDataList, int scanType)
{
    ACLOG_INFO() << "called";
    MsgFENNReply *reply = constructReplyMessage(osPatchDataList, scanType);
    ACLOG_INFO() << "Inventory Scan Reply message was generated";
    emit signalPluginWorkerReplyReady(reply, true);
}

} // namespace FENN
