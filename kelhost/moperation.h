/*
 * Maps one queued operation onto a database table through QDjango, which takes the columns from
 * the Q_PROPERTY declarations and the "id" key settings from Q_CLASSINFO. Every column is a plain
 * getter and setter pair over a private field, with no checks or conversion on the way in.
 * Enumerations, numbers and the due time therefore travel as text, so callers must format and
 * parse them. Only operationData changes a value on the way out.
 */
#pragma once

#include "kelhostexport.h"

#include <QByteArray>
#include <QDjangoModel.h>
#include <QString>

namespace KEL {

// One queued software operation or procedure: a row of "kel::moperation"
// in "fenn.db". Enumerations are stored by name, numbers as decimal text,
// timeStamp as the due time in milliseconds since 1970 UTC.
class KELHOST_EXPORT MOperation : public QDjangoModel
{
    Q_OBJECT
    Q_PROPERTY(QString taskId READ taskId WRITE setTaskId)
    Q_PROPERTY(QString taskType READ taskType WRITE setTaskType)
    Q_PROPERTY(QString launcherId READ launcherId WRITE setLauncherId)
    Q_PROPERTY(QString launchType READ launchType WRITE setLaunchType)
    Q_PROPERTY(QString profileId READ profileId WRITE setProfileId)
    Q_PROPERTY(QString procedureId READ procedureId WRITE setProcedureId)
    Q_PROPERTY(QString executionId READ executionId WRITE setExecutionId)
    Q_PROPERTY(QString alertHandlerId READ alertHandlerId WRITE setAlertHandlerId)
    Q_PROPERTY(QString operationType READ operationType WRITE setOperationType)
    Q_PROPERTY(QString operationState READ operationState WRITE setOperationState)
    Q_PROPERTY(QString timeStamp READ timeStamp WRITE setTimeStamp)
    Q_PROPERTY(QByteArray operationData READ operationData WRITE setOperationData)
    Q_CLASSINFO("id", "primary_key=true auto_increment=true")

public:
    // The parent only sets QObject ownership; it carries no data into the row.
    explicit MOperation(QObject *parent = nullptr);

    QString taskId() const { return m_taskId; }
    void setTaskId(const QString &value) { m_taskId = value; }
    QString taskType() const { return m_taskType; }
    void setTaskType(const QString &value) { m_taskType = value; }
    QString launcherId() const { return m_launcherId; }
    void setLauncherId(const QString &value) { m_launcherId = value; }
    QString launchType() const { return m_launchType; }
    void setLaunchType(const QString &value) { m_launchType = value; }
    QString profileId() const { return m_profileId; }
    void setProfileId(const QString &value) { m_profileId = value; }
    QString procedureId() const { return m_procedureId; }
    void setProcedureId(const QString &value) { m_procedureId = value; }
    QString executionId() const { return m_executionId; }
    void setExecutionId(const QString &value) { m_executionId = value; }
    QString alertHandlerId() const { return m_alertHandlerId; }
    void setAlertHandlerId(const QString &value) { m_alertHandlerId = value; }
    QString operationType() const { return m_operationType; }
    void setOperationType(const QString &value) { m_operationType = value; }
    QString operationState() const { return m_operationState; }
    void setOperationState(const QString &value) { m_operationState = value; }
    // The setter keeps any text as given; nothing here checks that it is decimal milliseconds.
    QString timeStamp() const { return m_timeStamp; }
    void setTimeStamp(const QString &value) { m_timeStamp = value; }
    // never a null array: the column is NOT NULL
    QByteArray operationData() const { return m_operationData.isNull() ? QByteArray("") : m_operationData; }
    void setOperationData(const QByteArray &value) { m_operationData = value; }

private:
    // Each text field starts as a null QString until its setter runs.
    QString m_taskId;
    QString m_taskType;
    QString m_launcherId;
    QString m_launchType;
    QString m_profileId;
    QString m_procedureId;
    QString m_executionId;
    QString m_alertHandlerId;
    QString m_operationType;
    QString m_operationState;
    QString m_timeStamp;
    // May still hold a null array after construction or after a null is set; the getter is what
    // keeps it out of the column.
    QByteArray m_operationData;
};

} // namespace KEL
