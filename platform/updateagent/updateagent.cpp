/*
 * Implements COM-style update agent objects over an UpdateStore. A session hands out a searcher,
 * downloader and installer, each built on the same store root. The searcher reads catalogue
 * records through an UpdateCriterion and wraps the matches in IUpdate objects inside an
 * IUpdateCollection, which the downloader and installer walk in order. The downloader copies each
 * record's source file into the store's cache folder, and the installer looks for that copy and
 * records successes with markInstalled. Faults and delays carried by the records and agent faults
 * decide the HRESULTs, and search, download and install outcomes go to the store's journal.
 */
#include "updateagent.h"

#include "aptsource.h"
#include "updatecriterion.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

using namespace UpdateAgent;

namespace {

// Waits, in short slices, until the time is up or interruption of the
// running thread is requested; false when interrupted.
bool delay(int ms)
{
    // Checks for interruption before each sleep of at most 10 ms, so a request is noticed within
    // about one slice; delay(25) sleeps 10, 10 and 5 ms.
    QThread *thread = QThread::currentThread();
    int left = ms;
    while (left > 0) {
        if (thread->isInterruptionRequested())
            return false;
        const int slice = qMin(left, 10);
        QThread::msleep(static_cast<unsigned long>(slice));
        left -= slice;
    }
    // A request arriving during the last slice still counts as an interruption; a zero wait always
    // succeeds, even when interruption was already requested.
    return !thread->isInterruptionRequested() || ms == 0;
}

// Takes a freshly made object holding its creation reference: with a null out pointer that
// reference is released and E_POINTER returned, otherwise it passes to the caller.
template <class T>
HRESULT handOut(T *object, T **out)
{
    if (!out) {
        object->Release();
        return E_POINTER;
    }
    *out = object;
    return S_OK;
}

// The null check comes before the failing-read flag, so a missing out pointer gives E_POINTER even
// for a property set to fail; *out is untouched on failure.
HRESULT readText(const UpdateRecord &record, const char *property, const QString &value, QString *out)
{
    if (!out)
        return E_POINTER;
    if (record.failsRead(property))
        return E_FAIL;
    *out = value;
    return S_OK;
}

// Same order of checks as readText; on success the caller owns a new collection built from the
// list.
HRESULT readList(const UpdateRecord &record, const char *property, const QStringList &value,
                 IStringCollection **out)
{
    if (!out)
        return E_POINTER;
    if (record.failsRead(property))
        return E_FAIL;
    *out = new IStringCollection(value);
    return S_OK;
}

// The file name an update's download is kept under: its id (safe
// characters only), so a catalogue entry cannot name a path outside the
// cache.
QString cacheFileName(const QString &id)
{
    // Every character other than a letter, digit or hyphen becomes an underscore, so "KB/../x"
    // becomes "KB____x"; an id with no characters falls back to "update".
    QString name;
    for (const QChar c : id) {
        if (c.isLetterOrNumber() || c == QLatin1Char('-'))
            name.append(c);
        else
            name.append(QLatin1Char('_'));
    }
    return name.isEmpty() ? QStringLiteral("update") : name;
}

QString sourcePath(const UpdateStore &store, const QString &source)
{
    // Relative catalogue sources are resolved under the store's root folder; absolute ones are
    // used as they stand.
    return QFileInfo(source).isAbsolute() ? source : QDir(store.root()).filePath(source);
}

} // namespace

HRESULT IStringCollection::get_Count(LONG *count) const
{
    if (!count)
        return E_POINTER;
    *count = m_items.size();
    return S_OK;
}

HRESULT IStringCollection::get_Item(LONG index, QString *item) const
{
    if (!item)
        return E_POINTER;
    if (index < 0 || index >= m_items.size())
        return E_INVALIDARG;
    *item = m_items.at(index);
    return S_OK;
}

HRESULT ICategory::get_Name(QString *name) const
{
    if (!name)
        return E_POINTER;
    *name = m_name;
    return S_OK;
}

HRESULT ICategoryCollection::get_Count(LONG *count) const
{
    if (!count)
        return E_POINTER;
    *count = m_names.size();
    return S_OK;
}

HRESULT ICategoryCollection::get_Item(LONG index, ICategory **category) const
{
    if (index < 0 || index >= m_names.size())
        return E_INVALIDARG;
    return handOut(new ICategory(m_names.at(index)), category);
}

HRESULT IUpdateIdentity::get_UpdateID(QString *id) const
{
    if (!id)
        return E_POINTER;
    *id = m_id;
    return S_OK;
}

HRESULT IInstallationBehavior::get_RebootBehavior(int *behavior) const
{
    if (!behavior)
        return E_POINTER;
    *behavior = m_reboot;
    return S_OK;
}

HRESULT IInstallationBehavior::get_CanRequestUserInput(bool *canRequest) const
{
    if (!canRequest)
        return E_POINTER;
    *canRequest = m_userInput;
    return S_OK;
}

// The record is held read-only and may be shared; the installed flag is fixed when the update is
// made, not reread from the store.
IUpdate::IUpdate(std::shared_ptr<const UpdateRecord> record, bool installed)
    : m_record(std::move(record)), m_installed(installed)
{
}

HRESULT IUpdate::get_Identity(IUpdateIdentity **identity) const
{
    if (m_record->failsRead("id"))
        return E_FAIL;
    return handOut(new IUpdateIdentity(m_record->id), identity);
}

HRESULT IUpdate::get_Title(QString *title) const
{
    return readText(*m_record, "title", m_record->title, title);
}

HRESULT IUpdate::get_KBArticleIDs(IStringCollection **ids) const
{
    return readList(*m_record, "kb", m_record->kbArticleIds, ids);
}

HRESULT IUpdate::get_Description(QString *description) const
{
    return readText(*m_record, "description", m_record->description, description);
}

HRESULT IUpdate::get_Categories(ICategoryCollection **categories) const
{
    if (m_record->failsRead("categories"))
        return E_FAIL;
    return handOut(new ICategoryCollection(m_record->categories), categories);
}

HRESULT IUpdate::get_SupportUrl(QString *url) const
{
    return readText(*m_record, "supportUrl", m_record->supportUrl, url);
}

HRESULT IUpdate::get_InstallationBehavior(IInstallationBehavior **behavior) const
{
    // A behavior fault HRESULT from the record wins over a failing "reboot" read, and both are
    // checked before the out pointer.
    if (failed(m_record->faults.behavior))
        return m_record->faults.behavior;
    if (m_record->failsRead("reboot"))
        return E_FAIL;
    return handOut(new IInstallationBehavior(m_record->rebootBehavior, m_record->canRequestUserInput),
                   behavior);
}

HRESULT IUpdate::get_IsUninstallable(bool *uninstallable) const
{
    if (!uninstallable)
        return E_POINTER;
    if (m_record->failsRead("uninstallable"))
        return E_FAIL;
    *uninstallable = m_record->isUninstallable;
    return S_OK;
}

HRESULT IUpdate::get_MsrcSeverity(QString *severity) const
{
    return readText(*m_record, "severity", m_record->msrcSeverity, severity);
}

HRESULT IUpdate::get_LastDeploymentChangeTime(double *date) const
{
    if (!date)
        return E_POINTER;
    if (m_record->failsRead("released"))
        return E_FAIL;
    *date = m_record->lastDeploymentChangeTime;
    return S_OK;
}

HRESULT IUpdate::get_SecurityBulletinIDs(IStringCollection **ids) const
{
    return readList(*m_record, "bulletins", m_record->securityBulletinIds, ids);
}

HRESULT IUpdate::get_SupersededUpdateIDs(IStringCollection **ids) const
{
    return readList(*m_record, "superseded", m_record->supersededUpdateIds, ids);
}

HRESULT IUpdate::get_BundledUpdates(IUpdateCollection **updates) const
{
    if (!updates)
        return E_POINTER;
    if (m_record->failsRead("bundled"))
        return E_FAIL;
    // Each bundled child gets its own shared record and the parent's installed flag; Add shares
    // the update into the collection, so the local RefPtr can drop its creation reference at the
    // end of each pass.
    auto *collection = new IUpdateCollection;
    for (const UpdateRecord &child : m_record->bundled) {
        RefPtr<IUpdate> update(new IUpdate(std::make_shared<const UpdateRecord>(child), m_installed));
        collection->Add(update.get());
    }
    *updates = collection;
    return S_OK;
}

HRESULT IUpdate::get_IsInstalled(bool *installed) const
{
    if (!installed)
        return E_POINTER;
    *installed = m_installed;
    return S_OK;
}

HRESULT IUpdate::get_MaxDownloadSize(qint64 *size) const
{
    if (!size)
        return E_POINTER;
    *size = m_record->size;
    return S_OK;
}

HRESULT IUpdate::get_EulaAccepted(bool *accepted) const
{
    if (!accepted)
        return E_POINTER;
    *accepted = m_eulaAccepted;
    return S_OK;
}

HRESULT IUpdate::AcceptEula()
{
    m_eulaAccepted = true;
    return S_OK;
}

HRESULT IUpdateCollection::get_Count(LONG *count) const
{
    if (!count)
        return E_POINTER;
    *count = static_cast<LONG>(m_items.size());
    return S_OK;
}

HRESULT IUpdateCollection::get_Item(LONG index, IUpdate **update) const
{
    if (!update)
        return E_POINTER;
    if (index < 0 || index >= static_cast<LONG>(m_items.size()))
        return E_INVALIDARG;
    *update = RefPtr<IUpdate>(m_items[static_cast<size_t>(index)]).detach();
    return S_OK;
}

HRESULT IUpdateCollection::Add(IUpdate *update, LONG *index)
{
    if (!update)
        return E_POINTER;
    m_items.push_back(RefPtr<IUpdate>::share(update));
    if (index)
        *index = static_cast<LONG>(m_items.size()) - 1;
    return S_OK;
}

HRESULT IUpdateCollection::Clear()
{
    m_items.clear();
    return S_OK;
}

HRESULT ISearchResult::get_ResultCode(int *code) const
{
    if (!code)
        return E_POINTER;
    *code = m_code;
    return S_OK;
}

HRESULT ISearchResult::get_Updates(IUpdateCollection **updates) const
{
    if (!updates)
        return E_POINTER;
    *updates = RefPtr<IUpdateCollection>(m_updates).detach();
    // With no collection held, *updates is null and E_FAIL is returned.
    return *updates ? S_OK : E_FAIL;
}

HRESULT IUpdateSearcher::get_Online(bool *online) const
{
    if (!online)
        return E_POINTER;
    *online = m_online;
    return S_OK;
}

HRESULT IUpdateSearcher::put_Online(bool online)
{
    m_online = online;
    return S_OK;
}

HRESULT IUpdateSearcher::Search(const QString &criteria, ISearchResult **result)
{
    if (!result)
        return E_POINTER;
    *result = nullptr;
    // Every outcome past the out pointer check is journaled with the criteria text, the HRESULT
    // and the number of updates returned.
    auto finish = [this, &criteria](HRESULT hr, int count) {
        m_store.journal(QStringLiteral("search \"%1\" -> %2, %3 update(s)")
                            .arg(criteria, hresultText(hr)).arg(count));
        return hr;
    };

    UpdateCriterion criterion;
    QString error;
    // A criterion that does not parse ends the search with WU_E_INVALID_CRITERIA; the parse error
    // text is not passed on.
    if (!criterion.parse(criteria, &error))
        return finish(WU_E_INVALID_CRITERIA, 0);
    const QSet<QString> installed = m_store.installedIds();
    // An update counts as installed if the catalogue says so or the store has recorded its id; ids
    // are compared lower-cased.
    const auto isInstalled = [&installed](const UpdateRecord &record) {
        return record.installedInCatalogue || installed.contains(lowerCaseId(record.id));
    };
    // Only the entries the criterion takes are read in full.
    QList<UpdateRecord> updates;
    AgentFaults agent;
    // The reader passes only each entry's brief to this callback, so entries the criterion rejects
    // are never read in full.
    const HRESULT readHr = m_store.readCatalogue(&updates, &agent, &error,
                                                 [&criterion, &isInstalled](const UpdateRecord &brief) {
                                                     return criterion.matches(brief, isInstalled(brief));
                                                 });
    if (failed(readHr))
        return finish(readHr, 0);
    // APT source updates are appended after the catalogue read and skip the reader's callback; the
    // loop below matches every record again, these included.
    if (agent.aptSource)
        updates.append(aptUpgradable());

    int delayMs = agent.searchDelayMs;
    HRESULT hr = agent.searchHResult;
    auto *collection = new IUpdateCollection;
    RefPtr<IUpdateCollection> holder(collection);
    for (UpdateRecord &record : updates) {
        const bool recordInstalled = isInstalled(record);
        if (!criterion.matches(record, recordInstalled))
            continue;
        // The wait is the longest of the agent delay and those of the matched records: 100 ms for
        // the agent with records at 50 and 300 ms gives 300 ms.
        delayMs = qMax(delayMs, record.faults.searchDelayMs);
        // The first failing search fault among matched records is kept, unless the agent's search
        // HRESULT has already failed.
        if (failed(record.faults.search) && !failed(hr))
            hr = record.faults.search;
        // The record is moved into its shared copy; updates is not read again after this loop.
        RefPtr<IUpdate> update(new IUpdate(std::make_shared<const UpdateRecord>(std::move(record)), recordInstalled));
        collection->Add(update.get());
    }
    // The delay runs after the collection is built, and an interruption discards it with E_ABORT.
    if (!delay(delayMs))
        return finish(E_ABORT, 0);
    if (failed(hr))
        return finish(hr, 0);
    LONG count = 0;
    collection->get_Count(&count);
    // With the nullResult fault the call returns its HRESULT but leaves *result null, and holder
    // frees the collection.
    if (agent.nullResult)
        return finish(hr, 0);
    *result = new ISearchResult(orcSucceeded, holder.detach());
    return finish(hr, count);
}

HRESULT IOperationResult::get_ResultCode(int *code) const
{
    if (!code)
        return E_POINTER;
    *code = m_code;
    return S_OK;
}

HRESULT IOperationResult::get_HResult(LONG *hr) const
{
    if (!hr)
        return E_POINTER;
    *hr = m_hr;
    return S_OK;
}

HRESULT IOperationResult::get_RebootRequired(bool *required) const
{
    if (!required)
        return E_POINTER;
    *required = m_reboot;
    return S_OK;
}

HRESULT IUpdateDownloader::put_IsForced(bool forced)
{
    m_forced = forced;
    return S_OK;
}

HRESULT IUpdateDownloader::get_IsForced(bool *forced) const
{
    if (!forced)
        return E_POINTER;
    *forced = m_forced;
    return S_OK;
}

HRESULT IUpdateDownloader::put_Updates(IUpdateCollection *updates)
{
    m_updates = RefPtr<IUpdateCollection>::share(updates);
    return S_OK;
}

HRESULT IUpdateDownloader::Download(IDownloadResult **result)
{
    LONG count = 0;
    // A missing or empty collection gives WU_E_NO_UPDATE with nothing journaled and no result
    // object.
    if (!m_updates || failed(m_updates->get_Count(&count)) || count == 0)
        return WU_E_NO_UPDATE;
    // Updates are handled in order and the first failure ends the download, leaving later updates
    // untouched and *result unset.
    for (LONG i = 0; i < count; ++i) {
        RefPtr<IUpdate> update;
        m_updates->get_Item(i, update.put());
        const UpdateRecord &record = update->record();
        auto finish = [&](HRESULT hr) {
            m_store.journal(QStringLiteral("download %1 -> %2").arg(record.id, hresultText(hr)));
            return hr;
        };
        if (!delay(record.faults.downloadDelayMs))
            return finish(E_ABORT);
        if (failed(record.faults.download))
            return finish(record.faults.download);
        // An update with no source file succeeds without touching the cache.
        if (record.source.isEmpty()) {
            finish(S_OK);
            continue;
        }
        QFile source(sourcePath(m_store, record.source));
        const QString folder = m_store.cacheFolder();
        if (!QDir().mkpath(folder) || !source.open(QIODevice::ReadOnly))
            return finish(WU_E_DOWNLOAD_FAILED);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                          | QFileDevice::ExeOwner);
        QFile target(QDir(folder).filePath(cacheFileName(record.id)));
        if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return finish(WU_E_DOWNLOAD_FAILED);
        target.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        qint64 copied = 0;
        bool ok = true;
        // Copies in 64 KiB chunks and stops once more than a positive size has arrived: for size
        // 100 and a 150-byte source the first chunk makes copied 150, ok turns false and the file
        // is removed.
        while (ok && !source.atEnd()) {
            const QByteArray chunk = source.read(64 * 1024);
            ok = !chunk.isEmpty() && target.write(chunk) == chunk.size();
            copied += chunk.size();
            ok = ok && (record.size <= 0 || copied <= record.size);
        }
        // A source shorter than a positive size also fails; a size of zero or less accepts any
        // length.
        if (!ok || (record.size > 0 && copied != record.size)) {
            target.remove();
            return finish(WU_E_DOWNLOAD_FAILED);
        }
        finish(S_OK);
    }
    // The result object is made only when asked for and reports success.
    if (result)
        *result = new IOperationResult(orcSucceeded, S_OK, false);
    return S_OK;
}

HRESULT IUpdateInstaller::put_IsForced(bool forced)
{
    m_forced = forced;
    return S_OK;
}

HRESULT IUpdateInstaller::put_Updates(IUpdateCollection *updates)
{
    m_updates = RefPtr<IUpdateCollection>::share(updates);
    return S_OK;
}

HRESULT IUpdateInstaller::Install(IInstallationResult **result)
{
    LONG count = 0;
    if (!m_updates || failed(m_updates->get_Count(&count)) || count == 0)
        return WU_E_NO_UPDATE;
    int worst = orcSucceeded;
    HRESULT worstHr = S_OK;
    bool reboot = false;
    // Unlike Download, a failing update does not stop the loop; only an interrupted delay ends the
    // install early, with E_ABORT and no result.
    for (LONG i = 0; i < count; ++i) {
        RefPtr<IUpdate> update;
        m_updates->get_Item(i, update.put());
        const UpdateRecord &record = update->record();
        if (!delay(record.faults.installDelayMs)) {
            m_store.journal(QStringLiteral("install %1 -> aborted").arg(record.id));
            return E_ABORT;
        }
        int code = record.faults.installResult;
        HRESULT hr = record.faults.installHResult;
        // An update that names a source but has no copy in the cache fails with
        // WU_E_DOWNLOAD_FAILED, whatever install result the catalogue set.
        if (!record.source.isEmpty()
            && !QFileInfo::exists(QDir(m_store.cacheFolder()).filePath(cacheFileName(record.id)))) {
            code = orcFailed;
            hr = WU_E_DOWNLOAD_FAILED;
        }
        if (code == orcSucceeded || code == orcSucceededWithErrors) {
            // Only irbAlwaysRequiresReboot asks for a restart; if the store cannot record the
            // install, the update fails with E_FAIL and adds no reboot.
            const bool needsReboot = record.rebootBehavior == irbAlwaysRequiresReboot;
            if (!m_store.markInstalled(record.id, needsReboot)) {
                code = orcFailed;
                hr = E_FAIL;
            } else {
                reboot = reboot || needsReboot;
            }
        }
        m_store.journal(QStringLiteral("install %1 -> result %2, %3")
                            .arg(record.id).arg(code).arg(hresultText(hr)));
        // The first non-succeeded code becomes the overall result, and a later code replaces it
        // only when numerically greater; its HRESULT goes with it.
        if (code != orcSucceeded && (worst == orcSucceeded || code > worst)) {
            worst = code;
            worstHr = hr;
        }
    }
    if (result)
        *result = new IOperationResult(worst, worstHr, reboot);
    return S_OK;
}

HRESULT IUpdateSession::CreateUpdateSearcher(IUpdateSearcher **searcher)
{
    return handOut(new IUpdateSearcher(m_root), searcher);
}

HRESULT IUpdateSession::CreateUpdateDownloader(IUpdateDownloader **downloader)
{
    return handOut(new IUpdateDownloader(m_root), downloader);
}

HRESULT IUpdateSession::CreateUpdateInstaller(IUpdateInstaller **installer)
{
    return handOut(new IUpdateInstaller(m_root), installer);
}

namespace UpdateAgent {

HRESULT coInitialize()
{
    return S_OK;
}

HRESULT createUpdateSession(IUpdateSession **session)
{
    if (!session)
        return E_POINTER;
    *session = nullptr;
    UpdateStore store;
    AgentFaults agent;
    // A fresh store is read for agent faults only; a failing session HRESULT is returned with
    // *session left null.
    store.readAgentFaults(&agent);
    if (failed(agent.sessionHResult))
        return agent.sessionHResult;
    *session = new IUpdateSession(store.root());
    return S_OK;
}

HRESULT createUpdateCollection(IUpdateCollection **collection)
{
    return handOut(new IUpdateCollection, collection);
}

bool rebootRequired()
{
    // Reads the reboot flag from a new default store on every call.
    return UpdateStore().rebootRequired();
}

void registerMetaTypes()
{
    // Registers the pointer type under this name so it can be carried in QVariant and queued
    // signal connections.
    qRegisterMetaType<IUpdateCollection *>("IUpdateCollection*");
}

} // namespace UpdateAgent
