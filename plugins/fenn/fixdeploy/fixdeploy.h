#pragma once

#include "fennospatchscancnt.h"
#include "updateagent.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

// One state change of one update, as the installer engine reports it.
struct UpdateIDResult
{
    QString updateId;
    qint32 status = 0;
};

// How the installer is started; only 1 is used.
enum PatchOperationAccessType { PATCH_OPERATION_ACCESS_DEFAULT = 1 };

Q_DECLARE_METATYPE(UpdateIDResult)
Q_DECLARE_METATYPE(PatchOperationAccessType)

namespace FENN {

// Installer status codes of UpdateIDResult::status.
enum FixDeployStatus {
    FIXDEPLOY_IN_PROGRESS = 1,
    FIXDEPLOY_SUCCEEDED = 2,
    FIXDEPLOY_NOT_FOUND = 5,
    FIXDEPLOY_FAILED = 8,
    FIXDEPLOY_DOWNLOAD_FAILED = 9,
    FIXDEPLOY_SEARCH_FAILED = 10,
    FIXDEPLOY_SUCCEEDED_WITH_ERRORS = 11
};

// The installer engine: has the listed updates searched, then accepts,
// downloads and installs them one at a time on the plug-in thread,
// reporting each state change.
class FixDeploy : public QObject
{
    Q_OBJECT
public:
    FixDeploy();
    ~FixDeploy() override;

    void setUpdateIdList(const QStringList &ids) { updateIdList = ids; }
    QStringList getUpdateIdList() const { return updateIdList; }

signals:
    void signalUInstallStatusUpdated(UpdateIDResult result, bool completed);
    void signalCntSearchOSPatch(QStringList);

public slots:
    void searchFinishedSuccessfully(IUpdateCollection *collection);
    void startUInstaller(PatchOperationAccessType accessType);
    void searchTimeOut();

private:
    void report(const QString &id, int status, bool completed);

    QStringList updateIdList;
    bool searchTimedOut = false;
    UpdateAgent::RefPtr<IUpdateSession> updateSession;
    FennOSPatchScanCnt cnt;
    UpdateIDResult lastReport;
};

} // namespace FENN
