#pragma once

// The objects of the update agent as the patch plug-ins use them: a session
// makes a searcher, a downloader and an installer; a search gives a result
// with a collection of updates; each update answers its properties. Every
// property read returns a result code and fills its out argument only on
// success. Objects are reference counted (RefCounted): an object handed out
// through an out argument carries one reference for the caller.
//
// Backed by the files of UpdateStore: searches read the catalogue anew,
// installations change the installed state, and every search, download and
// installation is written to the journal. Faults named in the catalogue
// (search, download or installation failures, unreadable properties, delays)
// are played back as the real agent would report them. A delay ends early,
// with E_ABORT, when interruption of the running QThread is requested.

#include "updateagenttypes.h"
#include "updatestore.h"

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class IStringCollection : public UpdateAgent::RefCounted
{
public:
    IStringCollection(const QStringList &items) : m_items(items) {}
    HRESULT get_Count(LONG *count) const;
    HRESULT get_Item(LONG index, QString *item) const;

private:
    QStringList m_items;
};

class ICategory : public UpdateAgent::RefCounted
{
public:
    explicit ICategory(const QString &name) : m_name(name) {}
    HRESULT get_Name(QString *name) const;

private:
    QString m_name;
};

class ICategoryCollection : public UpdateAgent::RefCounted
{
public:
    explicit ICategoryCollection(const QStringList &names) : m_names(names) {}
    HRESULT get_Count(LONG *count) const;
    HRESULT get_Item(LONG index, ICategory **category) const;

private:
    QStringList m_names;
};

class IUpdateIdentity : public UpdateAgent::RefCounted
{
public:
    explicit IUpdateIdentity(const QString &id) : m_id(id) {}
    HRESULT get_UpdateID(QString *id) const;

private:
    QString m_id;
};

class IInstallationBehavior : public UpdateAgent::RefCounted
{
public:
    IInstallationBehavior(int rebootBehavior, bool canRequestUserInput)
        : m_reboot(rebootBehavior), m_userInput(canRequestUserInput) {}
    HRESULT get_RebootBehavior(int *behavior) const;
    HRESULT get_CanRequestUserInput(bool *canRequest) const;

private:
    int m_reboot;
    bool m_userInput;
};

class IUpdateCollection;

class IUpdate : public UpdateAgent::RefCounted
{
public:
    IUpdate(std::shared_ptr<const UpdateAgent::UpdateRecord> record, bool installed);

    HRESULT get_Identity(IUpdateIdentity **identity) const;
    HRESULT get_Title(QString *title) const;
    HRESULT get_KBArticleIDs(IStringCollection **ids) const;
    HRESULT get_Description(QString *description) const;
    HRESULT get_Categories(ICategoryCollection **categories) const;
    HRESULT get_SupportUrl(QString *url) const;
    HRESULT get_InstallationBehavior(IInstallationBehavior **behavior) const;
    HRESULT get_IsUninstallable(bool *uninstallable) const;
    HRESULT get_MsrcSeverity(QString *severity) const;
    HRESULT get_LastDeploymentChangeTime(double *date) const;
    HRESULT get_SecurityBulletinIDs(IStringCollection **ids) const;
    HRESULT get_SupersededUpdateIDs(IStringCollection **ids) const;
    HRESULT get_BundledUpdates(IUpdateCollection **updates) const;
    HRESULT get_IsInstalled(bool *installed) const;
    HRESULT get_MaxDownloadSize(qint64 *size) const;
    HRESULT get_EulaAccepted(bool *accepted) const;
    HRESULT AcceptEula();

    const UpdateAgent::UpdateRecord &record() const { return *m_record; }

private:
    std::shared_ptr<const UpdateAgent::UpdateRecord> m_record;
    bool m_installed;
    bool m_eulaAccepted = false;
};

class IUpdateCollection : public UpdateAgent::RefCounted
{
public:
    HRESULT get_Count(LONG *count) const;
    HRESULT get_Item(LONG index, IUpdate **update) const;
    HRESULT Add(IUpdate *update, LONG *index = nullptr);
    HRESULT Clear();

private:
    std::vector<UpdateAgent::RefPtr<IUpdate>> m_items;
};

class ISearchResult : public UpdateAgent::RefCounted
{
public:
    ISearchResult(int resultCode, IUpdateCollection *adoptedUpdates)
        : m_code(resultCode), m_updates(adoptedUpdates) {}
    HRESULT get_ResultCode(int *code) const;
    HRESULT get_Updates(IUpdateCollection **updates) const;

private:
    int m_code;
    UpdateAgent::RefPtr<IUpdateCollection> m_updates;
};

class IUpdateSearcher : public UpdateAgent::RefCounted
{
public:
    explicit IUpdateSearcher(const QString &root) : m_store(root) {}
    HRESULT get_Online(bool *online) const;
    HRESULT put_Online(bool online);
    // Searches the catalogue. A result code above 0 (an injected one) still
    // gives a result; a failure gives none.
    HRESULT Search(const QString &criteria, ISearchResult **result);

private:
    UpdateAgent::UpdateStore m_store;
    bool m_online = true;
};

class IOperationResult : public UpdateAgent::RefCounted
{
public:
    IOperationResult(int resultCode, HRESULT hr, bool rebootRequired)
        : m_code(resultCode), m_hr(hr), m_reboot(rebootRequired) {}
    HRESULT get_ResultCode(int *code) const;
    HRESULT get_HResult(LONG *hr) const;
    HRESULT get_RebootRequired(bool *required) const;

private:
    int m_code;
    HRESULT m_hr;
    bool m_reboot;
};
using IDownloadResult = IOperationResult;
using IInstallationResult = IOperationResult;

class IUpdateDownloader : public UpdateAgent::RefCounted
{
public:
    explicit IUpdateDownloader(const QString &root) : m_store(root) {}
    HRESULT put_IsForced(bool forced);
    HRESULT get_IsForced(bool *forced) const;
    HRESULT put_Updates(IUpdateCollection *updates);
    // Fetches every update of the collection into the cache, one after the
    // other. An injected download fault fails the call; an unreadable
    // source or one of the wrong size fails it with WU_E_DOWNLOAD_FAILED.
    HRESULT Download(IDownloadResult **result);

private:
    UpdateAgent::UpdateStore m_store;
    bool m_forced = false;
    UpdateAgent::RefPtr<IUpdateCollection> m_updates;
};

class IUpdateInstaller : public UpdateAgent::RefCounted
{
public:
    explicit IUpdateInstaller(const QString &root) : m_store(root) {}
    HRESULT put_IsForced(bool forced);
    HRESULT put_Updates(IUpdateCollection *updates);
    // Installs every update of the collection. The result code is the
    // worst of the updates' codes; an update with a source must have been
    // downloaded first. Succeeded updates (codes 2 and 3) become installed;
    // one that always requires a reboot sets the reboot-required state.
    HRESULT Install(IInstallationResult **result);

private:
    UpdateAgent::UpdateStore m_store;
    bool m_forced = false;
    UpdateAgent::RefPtr<IUpdateCollection> m_updates;
};

class IUpdateSession : public UpdateAgent::RefCounted
{
public:
    explicit IUpdateSession(const QString &root) : m_root(root) {}
    HRESULT CreateUpdateSearcher(IUpdateSearcher **searcher);
    HRESULT CreateUpdateDownloader(IUpdateDownloader **downloader);
    HRESULT CreateUpdateInstaller(IUpdateInstaller **installer);

private:
    QString m_root;
};

namespace UpdateAgent {

// Prepares the calling thread for the agent's objects; always succeeds.
HRESULT coInitialize();
// A new session on the store's root (AGENT_UPDATE_ROOT or the default);
// fails with the catalogue's "sessionHResult" when one is injected.
HRESULT createUpdateSession(IUpdateSession **session);
// A new empty update collection.
HRESULT createUpdateCollection(IUpdateCollection **collection);
// The machine waits for a reboot after an installation.
bool rebootRequired();
// Registers "IUpdateCollection*", which search results travel as through
// queued connections. Idempotent.
void registerMetaTypes();

} // namespace UpdateAgent

Q_DECLARE_METATYPE(IUpdateCollection *)
