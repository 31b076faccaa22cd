#pragma once

#include "databaseinterface.h"

#include <QSqlDatabase>
#include <QSqlQuery>

namespace FENN {

// The SQLite file "fenn.db" beside the program. The package manager of
// another process may use the same file: both sides wait up to 5 s for the
// other's lock.
class DatabaseManager : public core::DatabaseInterface
{
public:
    DatabaseManager();
    // The same on another file (tools and tests).
    explicit DatabaseManager(const QString &databasePath);
    ~DatabaseManager() override;

    int openDb(const QString &connectionName) override;
    int createDbSchema(const QString &tableName, const QString &statement) override;
    int isDbOpen() override;
    int executeSqlStatement(const QString &statement, QHash<QString, QVariant> &bindValues,
                            QList<QSqlRecord> &results) override;
    int closeDb() override;

    // Groups several statements so that the other process never sees half
    // of them and none is lost to its lock; false when the database refused.
    bool transaction();
    bool commit();
    bool rollback();

    QString databasePath() const { return m_databasePath; }
    static QString getLastExecutedQuery(const QSqlQuery &query);

private:
    QSqlDatabase m_db;
    QString m_databasePath;
};

} // namespace FENN
