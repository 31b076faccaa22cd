#pragma once

#include "kelhostexport.h"

#include <QObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

#include <memory>
#include <vector>

namespace KEL {

class MOperation;

// Deletes a query result the way its owner must: deleteLater().
struct MOperationDeleter
{
    void operator()(MOperation *operation) const;
};
using MOperationPtr = std::unique_ptr<MOperation, MOperationDeleter>;

// The package manager's connection to "fenn.db" beside the program (shared
// with the patch manager's process, which keeps its own table), its table
// "kel::moperation" and the queries the operation handler runs.
class KELHOST_EXPORT DatabaseManager : public QObject
{
    Q_OBJECT
public:
    DatabaseManager();
    ~DatabaseManager() override;

    bool openDb(const QString &connectionName);
    bool createDbSchema();
    bool isDbOpen();
    bool closeDb();

    QString path() const { return m_path; }

    // Query results are new objects owned by the caller.
    static MOperationPtr findByTaskId(const QString &taskId);
    static MOperationPtr soonestOperation();
    static int updateStateByType(const QString &operationType, const QString &state);
    static bool removeOnDemandByState(const QString &state);
    static bool removeProfileOperations();
    // Inserts or updates / deletes one row in a write transaction taken at
    // once (BEGIN IMMEDIATE), so a writer in the other process is waited
    // for within the busy time-out instead of failing half-way.
    static bool save(MOperation &row);
    static bool remove(MOperation &row);
    // Every row, oldest first (tests and the host tool).
    static std::vector<MOperationPtr> allOperations();

private:
    static bool inWriteTransaction(const std::function<bool()> &write);

    QSqlDatabase m_database;
    QString m_path;
};

} // namespace KEL
