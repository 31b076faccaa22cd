/*
 * Declares the plain value record of one installed-software entry, with equality over every field
 * and a short summary line. The metatype declarations let single entries and SoftwareDatas lists
 * be stored in QVariant.
 */
#pragma once

// One installed-software entry of the inventory scan.

#include <QDebug>
#include <QList>
#include <QMetaType>
#include <QString>

namespace KEL {

struct SoftwareData
{
    QString displayName;
    QString publisher;
    QString installationPath;
    QString installDate;
    QString displayVersion;
    QString uninstallString;
    QString quietUninstallString;
    QString estimatedSize;
    // Only 1 and 2 get a name in summary(); the default 0 prints as unknown.
    int arch = 0;  // KELProtoMessage::ArchType
    QString softwareId;
    bool availableUpdate = false;

    bool operator==(const SoftwareData &other) const;
    // Defined through operator==, so the two always agree.
    bool operator!=(const SoftwareData &other) const { return !(*this == other); }

    // "displayName: %1 | publisher: %2 | displayVersion: %3 | arch: x86 "
    QString summary() const;
};

} // namespace KEL

using SoftwareDatas = QList<KEL::SoftwareData>;

Q_DECLARE_METATYPE(KEL::SoftwareData)
Q_DECLARE_METATYPE(SoftwareDatas)

QDebug operator<<(QDebug debug, const KEL::SoftwareData &entry);
