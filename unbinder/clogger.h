/*
 * Declares a QDjango model whose Q_PROPERTY entries (time, type, message) are the table columns,
 * each read and written through a plain getter and setter pair.
 */
#pragma once

#include <QDjangoModel.h>
#include <QString>

namespace Orm {
namespace Models {
namespace Logger {

// A log entry of the resident service (automatic integer key).
class CLogger : public QDjangoModel
{
    Q_OBJECT
    Q_PROPERTY(qlonglong time READ time WRITE setTime)
    Q_PROPERTY(QString type READ type WRITE setType)
    Q_PROPERTY(QString message READ message WRITE setMessage)

public:
    // The parent is handed straight to QDjangoModel.
    explicit CLogger(QObject *parent = nullptr) : QDjangoModel(parent) {}

    qlonglong time() const { return m_time; }
    void setTime(qlonglong value) { m_time = value; }
    QString type() const { return m_type; }
    void setType(const QString &value) { m_type = value; }
    QString message() const { return m_message; }
    void setMessage(const QString &value) { m_message = value; }

private:
    // Zero and empty until set or loaded from a row.
    qlonglong m_time = 0;
    QString m_type;
    QString m_message;
};

} // namespace Logger
} // namespace Models
} // namespace Orm
