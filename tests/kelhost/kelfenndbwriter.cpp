// Child program of the database test: files <count> rows into "fenn.db"
// in AGENT_APP_DIR through the package manager's table.
//   kelfenndbwriter <connection name> <count> <tag>
#include "databasemanager.h"
#include "kellogging.h"
#include "moperation.h"

#include <cstdio>

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    KEL::setupLogging(QStringLiteral("."), args.value(1) + QStringLiteral(".log"));
    KEL::DatabaseManager database;
    if (!database.openDb(args.value(1)))
        return 2;
    database.createDbSchema();
    const int count = args.value(2).toInt();
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        KEL::MOperation row;
        row.setTaskId(args.value(3) + QString::number(i));
        row.setOperationType(QStringLiteral("ONDEMAND"));
        row.setOperationState(QStringLiteral("OPERATION_IN_QUEUE"));
        row.setTimeStamp(QString::number(1700000000000LL + i));
        if (!KEL::DatabaseManager::save(row)) {
            ++failed;
            std::fprintf(stderr, "row %d not saved\n", i);
        }
    }
    return failed == 0 ? 0 : 1;
}
