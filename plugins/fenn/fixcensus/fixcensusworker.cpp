/*
 * Runs a patch inventory search and turns its outcome into a protobuf reply.
 * setPatchServiceMessage keeps a copy of the scan request, and run reads its scan type and emits
 * the matching start signal. init wires those signals to the search object cnt, so init must come
 * first. When cnt signals completion, slotSearchOSPatchesCompleted builds the reply with
 * constructReplyMessage and hands it on through signalPluginWorkerReplyReady. setUtf8 fills each
 * text field of the reply and copies ASCII text directly.
 */
#include "fixcensusworker.h"

#include "agentcorelog.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fenneventtime.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace FENN {

using namespace FENNProtoMessage;

namespace {

// The text in UTF-8 into a field of the reply: in place, a byte per
// character, when it is ASCII (the usual case), else through toStdString.
void setUtf8(std::string *field, const QString &text)
{
    const int size = text.size();
    const QChar *characters = text.constData();
    // Sized for one byte per character; that length is final only while the text stays ASCII.
    field->resize(std::size_t(size));
    char *out = &(*field)[0];
    int i = 0;
#ifdef __SSE2__
    // Eight characters at a time while all are below 0x80.
    const __m128i high = _mm_set1_epi16(short(0xff80));
    const __m128i zero = _mm_setzero_si128();
    for (; size - i >= 8; i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(characters + i));
        // A 16-bit unit is below 0x80 exactly when its bits under 0xff80 are clear (0xe9 & 0xff80
        // = 0x80, so 0xe9 fails). cmpeq sets a clear lane to all ones and movemask gives two bits
        // per lane, so 0xffff means all eight units pass. On a miss, i stays at this block for the
        // scalar loop.
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, high), zero)) != 0xffff)
            break;
        // Every unit is below 0x80, so saturating packing keeps each value exactly; only the low
        // eight bytes, the packed block, are stored.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(units, units));
    }
#endif
    // Handles the tail after the last full block, or the rest after a block that holds a non-ASCII
    // unit.
    for (; i < size; ++i) {
        const char16_t c = characters[i].unicode();
        if (c >= 0x80) {
            *field = text.toStdString();
            return;
        }
        out[i] = char(c);
    }
}

} // namespace

FixCensusWorker::FixCensusWorker() = default;

FixCensusWorker::~FixCensusWorker() = default;

int FixCensusWorker::init()
{
    ACLOG_INFO() << "Initializing...";
    // Without these connections run's start signals reach nothing, so init must precede run; each
    // call adds one more connection.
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
    // Stores a copy, so the caller's message need not outlive the worker; the copy replaces any
    // earlier request.
    scheduledInventoryScan.reset(new MsgScheduledInventoryScan(*scan));
}

void FixCensusWorker::run()
{
    ACLOG_INFO() << "Ready to run plugin.";
    // With no request or no scan type nothing is emitted, so no reply follows.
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
    // Any other scan type starts no search, yet the start is still logged.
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
        // Codes outside the ten mapped ones become MS_CATEGORY_TYPE_UNKNOWN.
        return MS_CATEGORY_TYPE_UNKNOWN;
    }
}

MsgFENNReply *FixCensusWorker::constructReplyMessage(const OSPatchDataList &osPatchDataList, int scanType)
{
    // Built in place: a reply of thousands of records is not copied.
    auto *reply = new MsgFENNReply;
    MsgScheduledInventoryScanReply &scanReply = *reply->mutable_scanreply();
    // The status is a success whatever the list's status; a failure or timeout shows only in the
    // result text below.
    scanReply.set_scanstatus(MsgScheduledInventoryScanReply::SCAN_FINISHED_SUCCESS);
    // Other scan type values leave the reply's scan type unset.
    if (scanType == MISSING_OS_PATCH || scanType == INSTALLED_OS_PATCH)
        scanReply.set_scantype(static_cast<InventoryScanType>(scanType));
    fillEventTime(scanReply.mutable_scaneventtime());
    // Reserved to the patch count so that adding records does not regrow the list.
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
    // Any other status leaves the result text unset.
    default:
        break;
    }
    // A line per record, written a block at a time, without the debug
    // stream.
    LogBatch lines;
    for (const OSPatchData &patch : osPatchDataList.patches) {
        MsgOSPatchData *data = scanReply.add_ospatchdatalist();
        setUtf8(data->mutable_updateid(), patch.updateId);
        setUtf8(data->mutable_title(), patch.title);
        setUtf8(data->mutable_componentkb(), patch.componentKB);
        setUtf8(data->mutable_description(), patch.description);
        data->set_category(static_cast<MSCategoryType>(reportedCategory(patch.category)));
        setUtf8(data->mutable_supporturl(), patch.supportUrl);
        setUtf8(data->mutable_vendorname(), patch.vendorName);
        setUtf8(data->mutable_rebootrequired(), patch.rebootRequired);
        setUtf8(data->mutable_isuninstallable(), patch.isUninstallable);
        setUtf8(data->mutable_vendorseverity(), patch.vendorSeverity);
        setUtf8(data->mutable_releasedate(), patch.releaseDate);
        for (const QString &product : patch.affectedProducts)
            setUtf8(data->add_affectedproducts(), product);
        for (const QString &cve : patch.cveIds)
            setUtf8(data->add_cveids(), cve);
        for (const QString &bulletin : patch.securityBulletinIds)
            setUtf8(data->add_securitybulletinids(), bulletin);
        for (const QString &superseded : patch.supersededUpdateIds)
            setUtf8(data->add_supersededupdateids(), superseded);
        for (const OSPatchShortData &bundled : patch.bundledUpdates) {
            MsgOSPatchShortData *shortData = data->add_bundledupdates();
            setUtf8(shortData->mutable_componentkb(), bundled.componentKB);
            for (const QString &bulletin : bundled.securityBulletinIds)
                setUtf8(shortData->add_securitybulletinids(), bulletin);
            setUtf8(shortData->mutable_releasedate(), bundled.releaseDate);
        }
        ACLOG_INFO_FIELDS() << "Message generated for: " << patch.updateId;
    }
    // The caller owns the reply.
    return reply;
}

void FixCensusWorker::slotSearchOSPatchesCompleted(OSPatchDataList osPatchDataList, int scanType)
{
    ACLOG_INFO() << "called";
    MsgFENNReply *reply = constructReplyMessage(osPatchDataList, scanType);
    ACLOG_INFO() << "Inventory Scan Reply message was generated";
    // The reply leaves through the signal; nothing here deletes it.
    emit signalPluginWorkerReplyReady(reply, true);
}

} // namespace FENN
