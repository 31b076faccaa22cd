#pragma once

// The installed-software scan of the inventory collector: the uninstall
// keys of both registry views and of the logged-on user's hive, filtered,
// normalised and identified against the server's software configurations.

#include "kelmessages.h"
#include "softwaredata.h"
#include "windowsfunctions.h"

#include <QObject>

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
    void searchInstalledApps();
    void findSoftwares(const QList<RegistryKeyEntry> &keys);
    bool identifySoftware(SoftwareData &entry) const;

    const SoftwareConfigurations *m_configurations;
    bool m_impersonated = false;
};

} // namespace KEL
