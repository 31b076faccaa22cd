#include "databasemanager.h"
#include "moperation.h"

#include "agentcorelog.h"

#include "appdir.h"

#include <QDir>
#include <QDjango.h>
#include <QDjangoQuerySet.h>
#include <QDjangoWhere.h>
#include <QSqlError>
#include <QSqlQuery>

namespace KEL {

namespace {
const char kDatabaseFile[] = "fenn.db";
const char kDriver[] = "QSQLITE";
const char kConnectOptions[] = "QSQLITE_BUSY_TIMEOUT=5000";
} // namespace

void MOperationDeleter::operator()(MOperation *operation) const
{
    if (operation)
        operation->deleteLater();
}

DatabaseManager::DatabaseManager()
{
    const QDir dir(Platform::AppDir::path());
    m_path = dir.filePath(QLatin1String(kDatabaseFile));
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    ACLOG_INFO() << "Database file path:" << m_path;
}

DatabaseManager::~DatabaseManager()
{
    closeDb();
    ACLOG_TRACE() << "Closing database connection.";
}

bool DatabaseManager::openDb(const QString &connectionName)
{
    if (!QSqlDatabase::isDriverAvailable(QLatin1String(kDriver))) {
        ACLOG_TRACE() << "Cannot find the driver.";
        return false;
    }
    m_database = QSqlDatabase::addDatabase(QLatin1String(kDriver), connectionName);
    m_database.setConnectOptions(QLatin1String(kConnectOptions));
    m_database.setDatabaseName(m_path);
    if (m_database.open()) {
        ACLOG_TRACE() << "Database connection is open now.";
        return true;
    }
    if (m_database.lastError().isValid())
        ACLOG_TRACE() << "Opening database error:" << m_database.lastError().text();
    else
        ACLOG_TRACE() << "Opening database error: UNKNOWN ERROR";
    return false;
}

bool DatabaseManager::createDbSchema()
{
    if (!isDbOpen())
        return false;
    QDjango::setDatabase(m_database);
    QDjango::registerModel<MOperation>();
    if (!QDjango::createTables()) {
        ACLOG_WARN() << "Schema already exist.";
        return false;
    }
    ACLOG_TRACE() << "Schema created.";
    return true;
}

bool DatabaseManager::isDbOpen()
{
    if (m_database.isOpen())
        return true;
    ACLOG_WARN() << "Database connection problem:" << m_database.lastError().text();
    return false;
}

bool DatabaseManager::closeDb()
{
    if (!m_database.isValid())
        return true;
    m_database.close();
    if (m_database.lastError().isValid())
        ACLOG_WARN() << "Closing database connection:" << m_database.lastError().nativeErrorCode();
    return true;
}

bool DatabaseManager::inWriteTransaction(const std::function<bool()> &write)
{
    QSqlDatabase database = QDjango::database();
    QSqlQuery begin(database);
    if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        ACLOG_ERROR() << "Write transaction could not start:" << begin.lastError().text();
        return false;
    }
    const bool written = write();
    QSqlQuery end(database);
    if (!written) {
        end.exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    if (!end.exec(QStringLiteral("COMMIT"))) {
        ACLOG_ERROR() << "Write transaction could not be committed:" << end.lastError().text();
        QSqlQuery(database).exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    return true;
}

bool DatabaseManager::save(MOperation &row)
{
    return inWriteTransaction([&row] { return row.save(); });
}

bool DatabaseManager::remove(MOperation &row)
{
    return inWriteTransaction([&row] { return row.remove(); });
}

MOperationPtr DatabaseManager::findByTaskId(const QString &taskId)
{
    QDjangoQuerySet<MOperation> rows;
    rows = rows.filter(QDjangoWhere(QStringLiteral("taskId"), QDjangoWhere::Equals, taskId)).limit(0, 1);
    if (rows.size() <= 0)
        return nullptr;
    return MOperationPtr(rows.at(0));
}

MOperationPtr DatabaseManager::soonestOperation()
{
    QDjangoQuerySet<MOperation> rows;
    // only the first row is fetched: picking stays linear in the rows
    rows = rows.orderBy(QStringList{QStringLiteral("timeStamp")}).limit(0, 1);
    if (rows.size() <= 0)
        return nullptr;
    return MOperationPtr(rows.at(0));
}

int DatabaseManager::updateStateByType(const QString &operationType, const QString &state)
{
    QDjangoQuerySet<MOperation> rows;
    rows = rows.filter(QDjangoWhere(QStringLiteral("operationType"), QDjangoWhere::Equals, operationType));
    int changed = -1;
    inWriteTransaction([&] {
        changed = rows.update(QVariantMap{{QStringLiteral("operationState"), state}});
        return changed >= 0;
    });
    if (changed < 0)
        ACLOG_ERROR() << "Updating the rows of" << operationType << "failed.";
    return changed;
}

bool DatabaseManager::removeOnDemandByState(const QString &state)
{
    QDjangoQuerySet<MOperation> rows;
    rows = rows.filter(QDjangoWhere(QStringLiteral("operationState"), QDjangoWhere::Equals, state)
                       && QDjangoWhere(QStringLiteral("operationType"), QDjangoWhere::Equals,
                                       QStringLiteral("ONDEMAND")));
    const bool removed = inWriteTransaction([&rows] { return rows.remove(); });
    if (!removed)
        ACLOG_ERROR() << "Removing the rows in state" << state << "failed.";
    return removed;
}

bool DatabaseManager::removeProfileOperations()
{
    QDjangoQuerySet<MOperation> rows;
    rows = rows.filter(QDjangoWhere(QStringLiteral("profileId"), QDjangoWhere::NotEquals, QString(QLatin1String(""))));
    const bool removed = inWriteTransaction([&rows] { return rows.remove(); });
    if (!removed)
        ACLOG_ERROR() << "Removing the profile rows failed.";
    return removed;
}

std::vector<MOperationPtr> DatabaseManager::allOperations()
{
    QDjangoQuerySet<MOperation> rows;
    rows = rows.orderBy(QStringList{QStringLiteral("id")});
    std::vector<MOperationPtr> result;
    const int count = rows.count();
    for (int i = 0; i < count; ++i)
        result.push_back(MOperationPtr(rows.at(i)));
    return result;
}

} // namespace KEL
