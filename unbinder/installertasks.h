#pragma once

#include <QDjangoModel.h>
#include <QString>

namespace Orm {
namespace Models {
namespace InstallerTasks {

// A queued installer task of the resident service (automatic integer key).
class InstallerTasks : public QDjangoModel
{
    Q_OBJECT
    Q_PROPERTY(QString serializedTask READ serializedTask WRITE setSerializedTask)

public:
    explicit InstallerTasks(QObject *parent = nullptr) : QDjangoModel(parent) {}

    QString serializedTask() const { return m_serializedTask; }
    void setSerializedTask(const QString &value) { m_serializedTask = value; }

private:
    QString m_serializedTask;
};

} // namespace InstallerTasks
} // namespace Models
} // namespace Orm
