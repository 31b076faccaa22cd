#pragma once

#include <QDjangoModel.h>

namespace Orm {
namespace Models {
namespace Migrations {

// One applied schema change of the settings table.
class Migrations : public QDjangoModel
{
    Q_OBJECT
    Q_PROPERTY(int id READ id WRITE setId)
    Q_PROPERTY(int version READ version WRITE setVersion)
    Q_CLASSINFO("id", "primary_key=true auto_increment=true")

public:
    explicit Migrations(QObject *parent = nullptr) : QDjangoModel(parent) {}

    int id() const { return m_id; }
    void setId(int value) { m_id = value; }
    int version() const { return m_version; }
    void setVersion(int value) { m_version = value; }

private:
    int m_id = 0;
    int m_version = 0;
};

} // namespace Migrations
} // namespace Models
} // namespace Orm
