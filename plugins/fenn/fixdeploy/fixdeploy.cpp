/*
 * Installs a list of updates through the update agent and reports the state of each one.
 * startUInstaller wires the search object cnt and asks it for the ids in updateIdList. Its answer
 * reaches searchFinishedSuccessfully, which downloads and installs the found updates one at a
 * time, while searchTimeOut fails them all. Every step goes out through report, which updates the
 * shared lastReport, and each run ends by repeating that last report with completed set.
 * searchTimedOut, reset at each start, keeps a search result that arrives after the timeout from
 * being acted on.
 */
#include "fixdeploy.h"

#include "agentcorelog.h"

#include <QHash>

namespace FENN {

using UpdateAgent::RefPtr;

FixDeploy::FixDeploy() : QObject(nullptr)
{
    // Registered by name so these types can travel through the string-based signal connections.
    qRegisterMetaType<UpdateIDResult>("UpdateIDResult");
    qRegisterMetaType<PatchOperationAccessType>("PatchOperationAccessType");
}

FixDeploy::~FixDeploy() = default;

void FixDeploy::report(const QString &id, int status, bool completed)
{
    // Only id and status change; the other fields of lastReport carry over between reports.
    lastReport.updateId = id;
    lastReport.status = status;
    emit signalUInstallStatusUpdated(lastReport, completed);
}

void FixDeploy::startUInstaller(PatchOperationAccessType accessType)
{
    Q_UNUSED(accessType);
    // Reset so that a timeout from an earlier run does not stop this one.
    searchTimedOut = false;
    // Each call adds these connections again.
    connect(this, SIGNAL(signalCntSearchOSPatch(QStringList)), &cnt, SLOT(slotCntSearchOSPatch(QStringList)));
    connect(&cnt, SIGNAL(signalInstallerSearchOSPatchesCompleted(IUpdateCollection*)), this,
            SLOT(searchFinishedSuccessfully(IUpdateCollection*)));
    connect(&cnt, SIGNAL(signalInstallerSearchOSPatchTimeout()), this, SLOT(searchTimeOut()));
    // The search request logs under the installer's historical name.
    AGENT_LOG_AT(Logger::Trace) << AgentCore::logPrefix("void FENN::FixDeploy::installWithWUA()", __LINE__).constData()
                                << "Installer waiting for search result.Total patch(es) waiting for search : "
                                << updateIdList.size();
    emit signalCntSearchOSPatch(QStringList(updateIdList));
}

void FixDeploy::searchFinishedSuccessfully(IUpdateCollection *collection)
{
    ACLOG_TRACE() << "Search results arrived, beginnig to install.";
    // The result is only logged; a failed initialisation does not stop the run.
    if (UpdateAgent::succeeded(UpdateAgent::coInitialize()))
        ACLOG_INFO() << "Installer is ready to install patch(es).";

    RefPtr<IUpdateInstaller> installer;
    RefPtr<IUpdateDownloader> downloader;
    RefPtr<IUpdateCollection> work;
    // Each creation runs only after the previous one succeeded, so hr keeps the first failure.
    HRESULT hr = UpdateAgent::createUpdateSession(updateSession.put());
    if (updateSession) {
        hr = updateSession->CreateUpdateInstaller(installer.put());
        if (UpdateAgent::succeeded(hr))
            hr = updateSession->CreateUpdateDownloader(downloader.put());
    }
    if (UpdateAgent::succeeded(hr))
        hr = UpdateAgent::createUpdateCollection(work.put());
    // After a timeout every id has already been reported, so a late result is dropped here without
    // a report.
    if (searchTimedOut)
        return;
    // With no ids there is no report at all, not even a completed one.
    if (updateIdList.isEmpty())
        return;

    // The agent's objects could not be made: nothing can be downloaded, and
    // the handler must still hear the end of the run.
    if (!updateSession || !installer || !downloader || !work) {
        ACLOG_ERROR() << "Installer objects could not be created, hr:" << UpdateAgent::hresultText(hr);
        for (const QString &id : qAsConst(updateIdList))
            report(id, FIXDEPLOY_DOWNLOAD_FAILED, false);
        // Repeats the last id and status with completed set. For ids A and B the reports are A
        // failed, B failed, then B failed as completed.
        report(lastReport.updateId, lastReport.status, true);
        return;
    }

    // Update identifiers are GUIDs, equal in any case.
    QHash<QString, RefPtr<IUpdate>> updates;
    LONG count = 0;
    // A null collection leaves the count at 0, so every id is reported as not found.
    if (collection)
        collection->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
        RefPtr<IUpdate> update;
        collection->get_Item(i, update.put());
        if (!update)
            continue;
        RefPtr<IUpdateIdentity> identity;
        QString id;
        update->get_Identity(identity.put());
        if (identity)
            identity->get_UpdateID(&id);
        // An update without an identity is keyed by an empty id; when ids repeat, the later update
        // wins.
        updates.insert(id.toLower(), update);
    }

    for (const QString &id : qAsConst(updateIdList)) {
        const RefPtr<IUpdate> update = updates.value(id.toLower());
        if (!update) {
            report(id, FIXDEPLOY_NOT_FOUND, false);
            // Only this id is reported, as not found.
            ACLOG_INFO() << "Patch status for ALL updates sent as COMPLETED";
            continue;
        }
        report(id, FIXDEPLOY_IN_PROGRESS, false);
        ACLOG_INFO() << "Following update will be installed: " << id;
        LONG workCount = 0;
        work->get_Count(&workCount);
        // The one collection is reused, so it is emptied to hold just this update for download and
        // install.
        if (workCount > 0)
            work->Clear();

        RefPtr<IInstallationBehavior> behavior;
        hr = update->get_InstallationBehavior(behavior.put());
        if (UpdateAgent::failed(hr) || !behavior) {
            // An update that cannot be read is not installed: a failure, so
            // the job does not end as a success.
            ACLOG_ERROR() << "Installation behaviour of the update cannot be read, hr:"
                          << UpdateAgent::hresultText(hr) << "for :" << id;
            report(id, FIXDEPLOY_FAILED, false);
            continue;
        }
        bool canRequestUserInput = false;
        behavior->get_CanRequestUserInput(&canRequestUserInput);
        if (canRequestUserInput)
            ACLOG_INFO() << "Update can request user input !!!";
        update->AcceptEula();
        work->Add(update.get());

        int status = FIXDEPLOY_FAILED;
        downloader->put_IsForced(true);
        ACLOG_INFO() << "Patch DOWNLOAD_BEGIN for : " << id;
        downloader->put_Updates(work.get());
        RefPtr<IDownloadResult> downloaded;
        hr = downloader->Download(downloaded.put());
        if (UpdateAgent::failed(hr)) {
            status = FIXDEPLOY_DOWNLOAD_FAILED;
            ACLOG_INFO() << "Patch DOWNLOAD_FAILED for : " << id;
        } else {
            ACLOG_INFO() << "Patch DOWNLOAD_SUCCESS for : " << id;
            installer->put_Updates(work.get());
            ACLOG_INFO() << "Patch INSTALL_BEGIN for :" << id;
            RefPtr<IInstallationResult> result;
            hr = installer->Install(result.put());
            // Without a result object the code stays orcFailed and the HRESULT is Install's own.
            int resultCode = UpdateAgent::orcFailed;
            LONG resultHr = hr;
            if (result) {
                result->get_ResultCode(&resultCode);
                result->get_HResult(&resultHr);
            }
            if (resultCode == UpdateAgent::orcSucceeded) {
                status = FIXDEPLOY_SUCCEEDED;
                ACLOG_INFO() << "Patch INSTALL_SUCCESS for :" << id;
            } else if (resultCode == UpdateAgent::orcSucceededWithErrors) {
                status = FIXDEPLOY_SUCCEEDED_WITH_ERRORS;
                ACLOG_INFO() << "Patch INSTALL_SUCCESS but with errors for " << id;
            } else {
                // Also an installation that gave no result at all.
                status = FIXDEPLOY_FAILED;
                ACLOG_INFO() << "Patch INSTALL_FAILED: ResultCode: " << resultCode
                             << "HResult: " << UpdateAgent::hresultText(resultHr) << " for : " << id;
            }
        }
        report(id, status, false);
        ACLOG_INFO() << "Patch status updated to " << status << " for: " << id;
    }
    // Runs also when every id was not found or failed; it repeats the last id's report as
    // completed.
    report(lastReport.updateId, lastReport.status, true);
}

void FixDeploy::searchTimeOut()
{
    searchTimedOut = true;
    ACLOG_INFO() << "Installer cannot find the patch(es).";
    // Every update fails; the last report is repeated as the one completed
    // reply, the shape of every other run.
    for (const QString &id : qAsConst(updateIdList))
        report(id, FIXDEPLOY_SEARCH_FAILED, false);
    // With no ids there is no completed report.
    if (!updateIdList.isEmpty())
        report(lastReport.updateId, lastReport.status, true);
}

} // namespace FENN
