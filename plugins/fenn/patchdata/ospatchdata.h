#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#if defined(fennpatchdata_EXPORTS)
#define FENNPATCHDATA_EXPORT Q_DECL_EXPORT
#else
#define FENNPATCHDATA_EXPORT Q_DECL_IMPORT
#endif

// Outcome of a Windows Update search for patch records.
enum OSPatchScanStatus {
    PATCH_SCAN_STARTED = 0,
    PATCH_SCAN_FAILED = 1,
    PATCH_SCAN_TIMEOUT = 2,
    PATCH_SCAN_COMPLETED = 3
};

// Primary category of a patch: the first of these names found among the
// update's category names.
enum OSPatchCategory {
    OS_PATCH_CATEGORY_UNKNOWN = 0,
    OS_PATCH_UPDATES = 1,
    OS_PATCH_DEFINITION_UPDATES = 2,
    OS_PATCH_CRITICAL_UPDATES = 3,
    OS_PATCH_SECURITY_UPDATES = 4,
    OS_PATCH_UPDATE_ROLLUPS = 5,
    OS_PATCH_DRIVERS = 6,
    OS_PATCH_SERVICE_PACKS = 7,
    OS_PATCH_TOOLS = 8,
    OS_PATCH_UPGRADES = 9,
    OS_PATCH_FEATURE_PACKS = 10
};

// An update contained in another one.
struct OSPatchShortData
{
    QString componentKB;
    QStringList securityBulletinIds;
    QString releaseDate;
};

// The metadata of one update.
struct OSPatchData
{
    QString updateId;
    QString title;
    QString componentKB;
    QString description;
    qint32 category = OS_PATCH_CATEGORY_UNKNOWN;
    QString supportUrl;
    QString vendorName;
    QString rebootRequired = QStringLiteral("No");
    QString isUninstallable = QStringLiteral("No");
    QString vendorSeverity;
    QString releaseDate;
    QStringList affectedProducts;
    QStringList cveIds;
    QStringList securityBulletinIds;
    QStringList supersededUpdateIds;
    QList<OSPatchShortData> bundledUpdates;
};

struct OSPatchDataList
{
    qint32 status = PATCH_SCAN_STARTED;
    QList<OSPatchData> patches;
};

// An installed application; no search fills one.
struct AppData
{
    QString displayName;
    QString publisher;
    QString installDate;
    QString displayVersion;
    QString uninstallString;
    QString quietUninstallString;
    QString estimatedSize;
};

struct AppDataList
{
    qint32 status = 0;
    QList<AppData> apps;
};

Q_DECLARE_METATYPE(OSPatchDataList)
Q_DECLARE_METATYPE(AppDataList)

namespace FENN {

// Registers "OSPatchDataList" and "AppDataList" from this library, so every
// module of the process shares one registration. Idempotent.
FENNPATCHDATA_EXPORT void registerPatchDataTypes();

} // namespace FENN
