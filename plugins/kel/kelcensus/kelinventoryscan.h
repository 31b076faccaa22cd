#pragma once

// The installed-software scan of the inventory collector: the uninstall
// keys of both registry views and of the logged-on user's hive, filtered,
// normalised and identified against the server's software configurations.

#include "kelmessages.h"
#include "softwaredata.h"
#include "windowsfunctions.h"

#include <QObject>
#include <QRegularExpression>

#include <vector>

#include <google/protobuf/repeated_field.h>

namespace KEL {

using SoftwareConfigurations = google::protobuf::RepeatedPtrField<KELProtoMessage::MsgSoftwareConfiguration>;

class KelInventoryScan : public QObject
{
    Q_OBJECT
public:
    // The configurations stay owned by the caller and must outlive the scan.
    explicit KelInventoryScan(const SoftwareConfigurations *configurations);

    // -1 when the first version is lower, 0 when equal, 1 when higher:
    // dot-separated decimal parts (a part that is not a number counts as 0),
    // trailing zero parts dropped.
    static int compareVersions(const QString &left, const QString &right);

signals:
    void signalInstalledSoftwaresReady(SoftwareDatas entries, bool failed);

public slots:
    void slotInstalledSoftwares();

private:
    // One configuration with its patterns compiled (once a scan, not once
    // an entry).
    struct SoftwareRules
    {
        struct Patterns
        {
            QRegularExpression name;
            QRegularExpression publisher;
            QRegularExpression version;
        };
        QString softwareName;
        QString publisher;
        QString softwareId;
        QString latest32;
        QString latest64;
        std::vector<Patterns> patterns;
    };

    void searchInstalledApps();
    void findSoftwares(const QList<RegistryKeyEntry> &keys);
    std::vector<SoftwareRules> compileRules() const;
    bool identifySoftware(SoftwareData &entry, const std::vector<SoftwareRules> &rules) const;

    const SoftwareConfigurations *m_configurations;
    bool m_impersonated = false;
};

} // namespace KEL
