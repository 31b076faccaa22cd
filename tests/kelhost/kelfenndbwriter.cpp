// Child program of the database test: files <count> rows into "fenn.db"
// in AGENT_APP_DIR through the package manager's table.
//   kelfenndbwriter <connection name> <count> <tag> [killed-in-commit]
// killed-in-commit: then one more row, and the process is killed (SIGKILL)
// in the middle of its commit, as SQLite removes the journal: the rows are
// in the file, and the journal is left beside it, hot (a writer that died).
#include "databasemanager.h"
#include "kellogging.h"
#include "moperation.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sqlite3.h>

#include <QCoreApplication>

namespace {
int killedAtTheJournal(const char *path)
{
    const std::size_t length = std::strlen(path);
    if (length >= 8 && std::strcmp(path + length - 8, "-journal") == 0)
        std::raise(SIGKILL);
    return -1;
}
} // namespace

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
    if (args.value(4) == QLatin1String("killed-in-commit")) {
        sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
        vfs->xSetSystemCall(vfs, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&killedAtTheJournal));
        KEL::MOperation row;
        row.setTaskId(args.value(3) + QStringLiteral("killed"));
        row.setOperationType(QStringLiteral("ONDEMAND"));
        row.setOperationState(QStringLiteral("OPERATION_IN_QUEUE"));
        row.setTimeStamp(QString::number(1700000000000LL + count));
        KEL::DatabaseManager::save(row);
        return 3; // never reached
    }
    return failed == 0 ? 0 : 1;
}
