#pragma once

#include "kelhostexport.h"

#include <QObject>
#include <QSqlDatabase>
#include <QString>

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
    // Every row, oldest first (tests and the host tool).
    static std::vector<MOperationPtr> allOperations();

private:
    QSqlDatabase m_database;
    QString m_path;
};

} // namespace KEL
