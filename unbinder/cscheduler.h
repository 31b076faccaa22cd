/*
 * Declares a QDjango model whose Q_PROPERTY entries are the table columns: a task identifier, the
 * next run time, whether to skip the run while offline, and an executed flag. Each is a plain
 * field behind a getter and setter.
 */
#pragma once

#include <QDjangoModel.h>
#include <QString>

namespace Orm {
namespace Models {
namespace Scheduler {

// A scheduled task of the resident service (automatic integer key).
class CScheduler : public QDjangoModel
{
    Q_OBJECT
    Q_PROPERTY(QString taskId READ taskId WRITE setTaskId)
    Q_PROPERTY(qlonglong nextTime READ nextTime WRITE setNextTime)
    Q_PROPERTY(bool skipIfOffline READ skipIfOffline WRITE setSkipIfOffline)
    Q_PROPERTY(bool executed READ executed WRITE setExecuted)

public:
    explicit CScheduler(QObject *parent = nullptr) : QDjangoModel(parent) {}

    QString taskId() const { return m_taskId; }
    void setTaskId(const QString &value) { m_taskId = value; }
    qlonglong nextTime() const { return m_nextTime; }
    void setNextTime(qlonglong value) { m_nextTime = value; }
    bool skipIfOffline() const { return m_skipIfOffline; }
    void setSkipIfOffline(bool value) { m_skipIfOffline = value; }
    bool executed() const { return m_executed; }
    void setExecuted(bool value) { m_executed = value; }

private:
    QString m_taskId;
    // Starts as zero time, both flags false and an empty task id, until set or loaded from a row.
    qlonglong m_nextTime = 0;
    bool m_skipIfOffline = false;
    bool m_executed = false;
};

} // namespace Scheduler
} // namespace Models
} // namespace Orm
