/*
 * Maps one detected device to a QDjango table. Each property becomes a column read and written
 * through the plain getters and setters, and uid is the unique, non-null primary key.
 */
#pragma once

#include <QDjangoModel.h>
#include <QString>

namespace Orm {
namespace Models {
namespace DeviceControl {

// A device seen by device control.
class DetectedDevice : public QDjangoModel
{
    Q_OBJECT
    Q_PROPERTY(QString uid READ uid WRITE setUid)
    Q_PROPERTY(QString name READ name WRITE setName)
    Q_PROPERTY(QString devId READ devId WRITE setDevId)
    Q_PROPERTY(QString classId READ classId WRITE setClassId)
    Q_PROPERTY(qlonglong date READ date WRITE setDate)
    Q_PROPERTY(int state READ state WRITE setState)
    Q_CLASSINFO("uid", "primary_key=true unique=true null=false")

public:
    // The parent goes to QDjangoModel; a new object holds empty strings and zeros until loaded or
    // set.
    explicit DetectedDevice(QObject *parent = nullptr) : QDjangoModel(parent) {}

    QString uid() const { return m_uid; }
    void setUid(const QString &value) { m_uid = value; }
    QString name() const { return m_name; }
    void setName(const QString &value) { m_name = value; }
    QString devId() const { return m_devId; }
    void setDevId(const QString &value) { m_devId = value; }
    QString classId() const { return m_classId; }
    void setClassId(const QString &value) { m_classId = value; }
    qlonglong date() const { return m_date; }
    void setDate(qlonglong value) { m_date = value; }
    int state() const { return m_state; }
    void setState(int value) { m_state = value; }

private:
    QString m_uid;
    QString m_name;
    QString m_devId;
    QString m_classId;
    // date and state start at 0, so a row saved without setting them stores 0 in both columns.
    qlonglong m_date = 0;
    int m_state = 0;
};

} // namespace DeviceControl
} // namespace Models
} // namespace Orm
