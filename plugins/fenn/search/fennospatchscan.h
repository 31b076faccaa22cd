#pragma once

#include "fenninventoryscaninterface.h"
#include "ospatchdata.h"
#include "updateagent.h"

#include <QString>
#include <QStringList>

namespace FENN {

// Talks to the update agent on a thread of its own: a search for missing or
// installed software updates (parsed into patch records), or the search for
// the updates an installer asked for by identifier. One object serves one
// search; the collection it hands on stays its own and is lent to the
// receiver for the object's lifetime.
class FennOSPatchScan : public FennInventoryScanInterface
{
    Q_OBJECT
public:
    explicit FennOSPatchScan(QObject *parent = nullptr);
    ~FennOSPatchScan() override;

    // Runs one search with searchCriteria; false when it failed.
    bool searchOSPatch();
    // Turns every update of `updates` into a record and emits the list.
    void parsePatchData();
    void startScan(int scanType) override;

    void setUpdateIdList(const QStringList &ids) { updateIdList = ids; }
    // The criterion text of the last search (tests and logs).
    QString lastSearchCriteria() const { return searchCriteria; }

    // True for an update identifier of the form 8-4-4-4-12 hexadecimal
    // digits; only those enter a criterion.
    static bool isWellFormedUpdateId(const QString &id);

signals:
    void signalSearchOSPatchesCompleted(OSPatchDataList, int);
    void signalSearchOSPatchCompleted(IUpdateCollection *collection);
    void signalSearchOSPatchFailed(QString reason);

public slots:
    void slotStartSearchOSPatch();
    void slotSearchInstalledOSPatches();
    void slotSearchMissingOSPatches();

private:
    void searchForScanType(const QString &criterion, int scanType);
    static QString dateText(double oleDate);
    static QStringList readStrings(IStringCollection *collection);

    OSPatchDataList osPatchDataList;
    UpdateAgent::RefPtr<IUpdateCollection> updates;
    UpdateAgent::RefPtr<IUpdateSession> session;
    QStringList updateIdList;
    QString searchCriteria;
    QString criteria;
    UpdateAgent::RefPtr<ISearchResult> searchResult;
    bool online = false;
    HRESULT hr = 0;
    qint32 updateCount = 0;
    UpdateAgent::RefPtr<IUpdateSearcher> searcher;
};

} // namespace FENN
