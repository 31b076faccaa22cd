/*
 * Runs update agent searches and turns their results into patch records. Every path goes through
 * searchOSPatch, which creates a session and searcher and runs searchCriteria. It then emits the
 * found collection or a failure text, or it leaves updates empty. The inventory slots set criteria
 * from fixed texts and then call parsePatchData, which reads each update into osPatchDataList and
 * emits the list with a scan type derived from criteria. slotStartSearchOSPatch builds an
 * identifier criterion from updateIdList instead, and it only hands the collection on, without
 * parsing.
 */
#include "fennospatchscan.h"

#include "agentcorelog.h"
#include "oledate.h"


namespace FENN {

namespace {

// These texts are both searched and read back: searchOSPatch and parsePatchData test criteria for
// IsInstalled=0 or IsInstalled=1 to tell a missing scan (1) from an installed one (2).
const char kMissingCriteria[] = "IsInstalled=0 and Type='Software'";
const char kInstalledCriteria[] = "IsInstalled=1 and Type='Software'";

// Category names in the order they are checked; the index + 1 is the code.
const char *const kCategoryNames[] = {
    "Updates", "Definition Updates", "Critical Updates", "Security Updates", "Update Rollups",
    "Drivers", "Service Packs", "Tools", "Upgrades", "Feature Packs"};

// Maps the reboot behavior number to the lower-case text stored in rebootRequired; any value other
// than 0, 1 or 2 gives "unknown".
QString rebootText(int behavior)
{
    switch (behavior) {
    case 0:
        return QStringLiteral("no");
    case 1:
        return QStringLiteral("yes");
    case 2:
        return QStringLiteral("maybe");
    default:
        return QStringLiteral("unknown");
    }
}

} // namespace

using UpdateAgent::RefPtr;

// Registering here means the types are known before the object is moved to a search thread and
// emits them across it.
FennOSPatchScan::FennOSPatchScan(QObject *parent) : FennInventoryScanInterface(parent)
{
    registerPatchDataTypes();
    UpdateAgent::registerMetaTypes();
}

FennOSPatchScan::~FennOSPatchScan() = default;

// Example: "0123abcd-0000-1111-2222-333344445555" passes. A 36-character text with a quote, a
// space or a letter past f anywhere fails. Upper- and lower-case hex digits are both accepted.
bool FennOSPatchScan::isWellFormedUpdateId(const QString &id)
{
    if (id.size() != 36)
        return false;
    // Positions 8, 13, 18 and 23 must be dashes, which splits the text into groups of 8, 4, 4, 4
    // and 12; every other position must be a hex digit.
    for (int i = 0; i < 36; ++i) {
        const char16_t c = id.at(i).unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

QString FennOSPatchScan::dateText(double oleDate)
{
    bool ok = false;
    const QDate date = UpdateAgent::oleDateToDate(oleDate, &ok);
    // A date the conversion rejects gives the fixed text "Invalid DateTime" instead of a date.
    if (!ok)
        return QStringLiteral("Invalid DateTime");
    // "yyyy-MM-dd" of a year from 100 to 9999.
    const auto digits = [](QChar *at, int value, int count) {
        for (int i = count - 1; i >= 0; --i, value /= 10)
            at[i] = QLatin1Char(char('0' + value % 10));
    };
    // The text starts as ten dashes, so positions 4 and 7 stay as separators once year, month and
    // day fill positions 0-3, 5-6 and 8-9.
    QString text(10, QLatin1Char('-'));
    digits(text.data(), date.year(), 4);
    digits(text.data() + 5, date.month(), 2);
    digits(text.data() + 8, date.day(), 2);
    return text;
}

QStringList FennOSPatchScan::readStrings(IStringCollection *collection)
{
    QStringList out;
    LONG count = 0;
    // A null collection or a failed count gives an empty list. Each item is appended whatever
    // get_Item returns, so the list keeps count entries in the collection's order.
    if (!collection || UpdateAgent::failed(collection->get_Count(&count)))
        return out;
    out.reserve(count);
    for (LONG i = 0; i < count; ++i) {
        QString item;
        collection->get_Item(i, &item);
        out.append(item);
    }
    return out;
}

// Returns false only when no session or searcher could be made or the Search call failed. An empty
// result still returns true with updates reset, so callers must test updates as well.
bool FennOSPatchScan::searchOSPatch()
{
    // No session or searcher: reported as a failed search, so that the
    // requester hears of it.
    hr = UpdateAgent::createUpdateSession(session.put());
    if (UpdateAgent::succeeded(hr) && session)
        hr = session->CreateUpdateSearcher(searcher.put());
    if (UpdateAgent::failed(hr) || !session || !searcher) {
        ACLOG_ERROR() << "Update session could not be created, hr :" << UpdateAgent::hresultText(hr);
        emit signalSearchOSPatchFailed(QStringLiteral("Search Failed"));
        return false;
    }
    searcher->get_Online(&online);
    // The same copy is logged and searched, so the log shows exactly the text passed to Search.
    const QString criterion = searchCriteria;
    ACLOG_INFO() << "Search is STARTED for the criteria: " << criterion;
    hr = searcher->Search(criterion, searchResult.put());
    // A positive HRESULT is a success code with extra information, so it is only logged; only a
    // negative value counts as a failed search.
    if (hr != 0)
        ACLOG_INFO() << "Search finished with hrresult: " << UpdateAgent::hresultText(hr);
    if (hr < 0) {
        ACLOG_INFO() << "Search failed with reason hr : " << UpdateAgent::hresultText(hr);
        emit signalSearchOSPatchFailed(QStringLiteral("Search Failed"));
        return false;
    }
    ACLOG_INFO() << "Search is COMPLETED for the criteria: " << criterion;
    // A missing result object is reported as "No updates found" but still returns true. With
    // updates reset, searchForScanType then emits a PATCH_SCAN_FAILED list.
    if (!searchResult) {
        updates.reset();
        ACLOG_INFO() << "Search failed with results empty.";
        emit signalSearchOSPatchFailed(QStringLiteral("No updates found"));
        return true;
    }
    searchResult->get_Updates(updates.put());
    LONG count = 0;
    if (updates)
        updates->get_Count(&count);
    updateCount = count;
    // With zero updates nothing is emitted and updates is reset, so the inventory path sees no
    // collection; otherwise the receiver gets the raw pointer while this object keeps its
    // reference.
    if (updateCount == 0) {
        updates.reset();
        ACLOG_INFO() << "0 update(s) found after patch search.";
    } else {
        ACLOG_INFO() << "Search results SENT to Installer.";
        emit signalSearchOSPatchCompleted(updates.get());
    }
    // slotStartSearchOSPatch does not set criteria, so its identifier search logs no total here.
    if (criteria.contains(QLatin1String("IsInstalled=0")))
        ACLOG_INFO() << "Total Missing OS Patches: " << updateCount << " patch(es)";
    else if (criteria.contains(QLatin1String("IsInstalled=1")))
        ACLOG_INFO() << "Total Installed OS Patches: " << updateCount << " patch(es)";
    return true;
}

void FennOSPatchScan::searchForScanType(const QString &criterion, int scanType)
{
    // Each entry slot calls coInitialize first, on the thread it runs on, before any agent object
    // is made.
    hr = UpdateAgent::coInitialize();
    // criteria is what parsePatchData reads to derive the scan type; searchCriteria is what
    // searchOSPatch searches.
    criteria = criterion;
    searchCriteria = criterion;
    if (!searchOSPatch())
        return;
    // A collection means there are records to parse. No collection means nothing was found, which
    // is still answered with a failed list carrying the scan type.
    if (updates) {
        parsePatchData();
        return;
    }
    OSPatchDataList none;
    none.status = PATCH_SCAN_FAILED;
    emit signalSearchOSPatchesCompleted(none, scanType);
}

void FennOSPatchScan::slotSearchMissingOSPatches()
{
    // Scan type 1 pairs with the missing-update criterion, the same value parsePatchData derives
    // from criteria.
    searchForScanType(QLatin1String(kMissingCriteria), 1);
}

void FennOSPatchScan::slotSearchInstalledOSPatches()
{
    // Scan type 2 pairs with the installed-update criterion, matching what parsePatchData derives.
    searchForScanType(QLatin1String(kInstalledCriteria), 2);
}

void FennOSPatchScan::slotStartSearchOSPatch()
{
    hr = UpdateAgent::coInitialize();
    // With no identifiers, or none well-formed, nothing is searched and no signal is emitted from
    // here.
    if (updateIdList.isEmpty()) {
        ACLOG_INFO() << "[FennSearcher::slotStartSearchOSPatch] Fields not setted";
        return;
    }
    // Only identifiers of the identifier form enter the criterion: a quote
    // in one would change what is searched for. The others are not found,
    // which the installer reports for each of them.
    QStringList terms;
    for (const QString &id : qAsConst(updateIdList)) {
        if (isWellFormedUpdateId(id))
            terms.append(QStringLiteral("UpdateID='%1'").arg(id));
        else
            ACLOG_WARN() << "Update identifier is not well-formed, left out of the search: " << id;
    }
    if (terms.isEmpty()) {
        ACLOG_INFO() << "[FennSearcher::slotStartSearchOSPatch] Fields not setted";
        return;
    }
    // Example: identifiers A and B give "UpdateID='A' or UpdateID='B'".
    searchCriteria = terms.join(QLatin1String(" or "));
    ACLOG_INFO() << "[FennOSPatchScan::searchOSPatch] Patch search started for installer.";
    // The result is not checked: searchOSPatch already signals a failure, and on success the
    // collection is handed on without parsing.
    searchOSPatch();
}

void FennOSPatchScan::startScan(int scanType)
{
    // Clears earlier records, then picks searchCriteria by scan type: 0 is one fixed identifier, 1
    // is missing updates and 2 is installed updates. Any other value keeps the previous
    // searchCriteria, and criteria is not set here.
    osPatchDataList.patches.clear();
    hr = UpdateAgent::createUpdateSession(session.put());
    switch (scanType) {
    case 0:
        searchCriteria = QStringLiteral("UpdateID='%1'").arg(QLatin1String("d3b734ff-2944-4f76-ab9d-40542fe25521"));
        break;
    case 1:
        searchCriteria = QLatin1String(kMissingCriteria);
        break;
    case 2:
        searchCriteria = QLatin1String(kInstalledCriteria);
        break;
    default:
        break;
    }
    // Parsing runs only after a search that returned true and left a collection.
    if (searchOSPatch() && updates)
        parsePatchData();
}

void FennOSPatchScan::parsePatchData()
{
    // Builds one OSPatchData per index up to updateCount. Most getter results are stored in hr
    // without being checked, so a failed getter leaves its field at the default.
    ACLOG_INFO_FIELDS() << "Started to parse metadata for " << updateCount << " patch(es).";
    // A line per field of every update: written a block at a time, the
    // items without the debug stream.
    LogBatch lines;
    for (LONG index = 0; index < updateCount; ++index) {
        OSPatchData data;
        RefPtr<IUpdate> update;
        hr = updates->get_Item(index, update.put());
        // A null item still adds an empty record, so record positions match collection indices.
        if (!update) {
            osPatchDataList.patches.append(data);
            continue;
        }
        RefPtr<IUpdateIdentity> identity;
        hr = update->get_Identity(identity.put());
        if (identity)
            hr = identity->get_UpdateID(&data.updateId);
        ACLOG_INFO_FIELDS() << index + 1 << ") Metadata for Patch with Update ID: " << data.updateId;

        hr = update->get_Title(&data.title);
        ACLOG_INFO_FIELDS() << "\tTitle: " << data.title;

        RefPtr<IStringCollection> strings;
        hr = update->get_KBArticleIDs(strings.put());
        // With several KB article ids each is logged, but only the last stays in componentKB.
        for (const QString &kb : readStrings(strings.get())) {
            data.componentKB = kb;
            ACLOG_INFO_FIELDS() << "\tComponentKB:" << kb;
        }

        hr = update->get_Description(&data.description);
        ACLOG_INFO_FIELDS() << "\tDescription:" << data.description;

        QStringList names;
        RefPtr<ICategoryCollection> categories;
        hr = update->get_Categories(categories.put());
        LONG categoryCount = 0;
        if (categories)
            hr = categories->get_Count(&categoryCount);
        if (categoryCount > 0) {
            ACLOG_INFO_FIELDS() << "\tTotal category(s) found for the patch:" << categoryCount;
            for (LONG i = 0; i < categoryCount; ++i) {
                RefPtr<ICategory> category;
                QString name;
                hr = categories->get_Item(i, category.put());
                if (category)
                    hr = category->get_Name(&name);
                names.append(name);
            }
        }
        QString primary;
        // The first known name in kCategoryNames order wins, not the first name listed on the
        // update: names "Updates" and "Security Updates" give code 1. With no match, category
        // stays OS_PATCH_CATEGORY_UNKNOWN and primary is empty.
        for (int code = 0; code < 10; ++code) {
            if (names.contains(QLatin1String(kCategoryNames[code]))) {
                data.category = code + 1;
                primary = QLatin1String(kCategoryNames[code]);
                break;
            }
        }
        if (categoryCount > 0) {
            // The remaining names become affectedProducts: "Security Updates" and "Windows" give
            // code 4 and the one affected product "Windows". removeOne drops a single copy; with
            // no primary it drops one empty name left by a failed read, if there is one.
            names.removeOne(primary);
            if (!names.isEmpty()) {
                ACLOG_INFO_FIELDS() << "\tAffected Product Category(s):" << names.size();
                for (int i = 0; i < names.size(); ++i) {
                    data.affectedProducts.append(names.at(i));
                    ACLOG_INFO_FIELDS() << "\t\t" << i + 1 << "]" << names.at(i);
                }
            } else {
                ACLOG_INFO_FIELDS() << "\tAffected Product Category(s): 0";
            }
        }
        ACLOG_INFO_FIELDS() << "\tPatch Primary Category:" << primary;

        hr = update->get_SupportUrl(&data.supportUrl);
        ACLOG_INFO_FIELDS() << "\tSupportUrl:" << data.supportUrl;
        // The vendor name is a fixed text for every record, not read from the update.
        data.vendorName = QStringLiteral("Microsoft");
        ACLOG_INFO_FIELDS() << "\tVendorName:" << data.vendorName;

        RefPtr<IInstallationBehavior> behavior;
        hr = update->get_InstallationBehavior(behavior.put());
        // rebootRequired keeps its default "No" when the behavior object or its read is missing;
        // otherwise it gets "no", "yes", "maybe" or "unknown".
        if (behavior) {
            int reboot = 0;
            hr = behavior->get_RebootBehavior(&reboot);
            if (UpdateAgent::succeeded(hr))
                data.rebootRequired = rebootText(reboot);
        }
        ACLOG_INFO_FIELDS() << "\tRebootRequired:" << data.rebootRequired;

        bool uninstallable = false;
        hr = update->get_IsUninstallable(&uninstallable);
        if (UpdateAgent::succeeded(hr))
            data.isUninstallable = uninstallable ? QStringLiteral("Yes") : QStringLiteral("No");
        ACLOG_INFO_FIELDS() << "\tIsUninstallable:" << data.isUninstallable;

        hr = update->get_MsrcSeverity(&data.vendorSeverity);
        // This relies on category being set above: an empty severity becomes "Unspecified" only
        // for security updates, and stays empty for all others.
        if (data.vendorSeverity.isEmpty())
            data.vendorSeverity = data.category == OS_PATCH_SECURITY_UPDATES ? QStringLiteral("Unspecified")
                                                                           : QString();
        ACLOG_INFO_FIELDS() << "\tVendorSeverity:" << data.vendorSeverity;

        double date = 0;
        hr = update->get_LastDeploymentChangeTime(&date);
        // A failed read leaves releaseDate empty; a value the conversion rejects stores "Invalid
        // DateTime".
        if (UpdateAgent::succeeded(hr))
            data.releaseDate = dateText(date);
        ACLOG_INFO_FIELDS() << "\tReleaseDate:" << data.releaseDate;

        // strings is reused for each string collection, and every getter refills it before
        // readStrings reads it.
        hr = update->get_SecurityBulletinIDs(strings.put());
        const QStringList bulletins = readStrings(strings.get());
        if (!bulletins.isEmpty()) {
            ACLOG_INFO_FIELDS() << "\tPatch SecurityBulletInId list:" << bulletins.size();
            for (int i = 0; i < bulletins.size(); ++i) {
                data.securityBulletinIds.append(bulletins.at(i));
                ACLOG_INFO_FIELDS() << "\t\t" << i + 1 << "]" << bulletins.at(i);
            }
        } else {
            ACLOG_INFO_FIELDS() << "\tPatch SecurityBulletInId list: 0";
        }

        hr = update->get_SupersededUpdateIDs(strings.put());
        const QStringList superseded = readStrings(strings.get());
        if (!superseded.isEmpty()) {
            ACLOG_INFO_FIELDS() << "\tPatch SupersededUpdateId list:" << superseded.size();
            for (int i = 0; i < superseded.size(); ++i) {
                data.supersededUpdateIds.append(superseded.at(i));
                ACLOG_INFO_FIELDS() << "\t\t" << i + 1 << "]" << superseded.at(i);
            }
        } else {
            ACLOG_INFO_FIELDS() << "\tPatch SupersededUpdateId list: 0";
        }

        RefPtr<IUpdateCollection> bundled;
        hr = update->get_BundledUpdates(bundled.put());
        LONG bundledCount = 0;
        if (bundled)
            hr = bundled->get_Count(&bundledCount);
        // bundledCount stays 0 when the collection or its count cannot be read, and that is logged
        // the same way as having no bundled updates.
        if (bundledCount == 0) {
            ACLOG_INFO_FIELDS() << "\tPatch BundledUpdate list: 0";
        } else {
            ACLOG_INFO_FIELDS() << "\tPatch BundledUpdate list:" << bundledCount;
            for (LONG b = 0; b < bundledCount; ++b) {
                OSPatchShortData shortData;
                RefPtr<IUpdate> child;
                hr = bundled->get_Item(b, child.put());
                // A null bundled item still appends an empty OSPatchShortData, so the list length
                // equals bundledCount.
                if (child) {
                    RefPtr<IStringCollection> childStrings;
                    hr = child->get_KBArticleIDs(childStrings.put());
                    const QStringList kbs = readStrings(childStrings.get());
                    // Unlike the top-level record, a bundled entry gets placeholder texts: "No KB
                    // found." when it has no KB id, and a single "No securityBulletInIDs found."
                    // entry when it has no bulletins.
                    if (kbs.isEmpty()) {
                        shortData.componentKB = QStringLiteral("No KB found.");
                        ACLOG_INFO_FIELDS() << "\t\t\t} BundledUpdate ComponentKB:" << shortData.componentKB;
                    }
                    // As for the update itself, the last KB id wins.
                    for (const QString &kb : kbs) {
                        shortData.componentKB = kb;
                        ACLOG_INFO_FIELDS() << "\t\t\t} BundledUpdate ComponentKb:" << kb;
                    }
                    hr = child->get_SecurityBulletinIDs(childStrings.put());
                    const QStringList childBulletins = readStrings(childStrings.get());
                    if (childBulletins.isEmpty()) {
                        shortData.securityBulletinIds.append(QStringLiteral("No securityBulletInIDs found."));
                        ACLOG_INFO_FIELDS() << "\t\t\tBundledUpdate SecurityBulletInID:"
                                               << shortData.securityBulletinIds.constFirst();
                    } else {
                        ACLOG_INFO_FIELDS() << "\t\t\tBundledUpdate SecurityBulletInID list:" << childBulletins.size();
                        for (int i = 0; i < childBulletins.size(); ++i) {
                            shortData.securityBulletinIds.append(childBulletins.at(i));
                            ACLOG_INFO_FIELDS() << "\t\t\t\t" << i + 1 << "-" << childBulletins.at(i);
                        }
                    }
                    double childDate = 0;
                    hr = child->get_LastDeploymentChangeTime(&childDate);
                    if (UpdateAgent::succeeded(hr))
                        shortData.releaseDate = dateText(childDate);
                    ACLOG_INFO_FIELDS() << "\t\t\tBundledUpdate ReleaseDate:" << shortData.releaseDate;
                }
                data.bundledUpdates.append(shortData);
            }
        }
        osPatchDataList.patches.append(data);
    }
    // The status is COMPLETED even when items failed to read. When criteria names neither
    // IsInstalled value, the list stays in osPatchDataList and is not emitted.
    osPatchDataList.status = PATCH_SCAN_COMPLETED;
    int scanType = 0;
    if (criteria.contains(QLatin1String("IsInstalled=0")))
        scanType = 1;
    else if (criteria.contains(QLatin1String("IsInstalled=1")))
        scanType = 2;
    else
        return;
    emit signalSearchOSPatchesCompleted(osPatchDataList, scanType);
}

} // namespace FENN
