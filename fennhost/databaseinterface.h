#pragma once

#include <QHash>
#include <QList>
#include <QSqlRecord>
#include <QString>
#include <QVariant>

namespace core {

// Results of the database calls, kept as plain numbers by their callers.
namespace DatabaseStatus {
enum : int {
    DB_OK = 0,
    DB_DRIVER_NOT_FOUND = 1,
    DB_CONNECTION_ERROR = 2,
    DB_QUERY_ERROR = 3,
    DB_RECORD_FOUND = 5,
    DB_RECORD_NOT_FOUND = 6,
    DB_UNKNOWN_ERROR = 7,
};
}

// One connection to the queue database: open once, create tables, run
// statements with bound values (keys are placeholder names without ':').
class DatabaseInterface
{
public:
    virtual ~DatabaseInterface() = default;
    virtual int openDb(const QString &connectionName) = 0;
    virtual int createDbSchema(const QString &tableName, const QString &statement) = 0;
    virtual int isDbOpen() = 0;
    virtual int executeSqlStatement(const QString &statement, QHash<QString, QVariant> &bindValues,
                                    QList<QSqlRecord> &results) = 0;
    // What the latest statement did, as that statement itself counted it
    // (never a second statement, which may run on another file): the rows
    // an UPDATE or DELETE reached (-1 when none ran), and the number the
    // file gave the row an INSERT stored (none otherwise).
    virtual int rowsChanged() const = 0;
    virtual QVariant lastInsertId() const = 0;
    virtual int closeDb() = 0;
};

} // namespace core
