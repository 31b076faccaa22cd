#include "databasemanager.h"

#include "agentcorelog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace FENN {

using namespace core;

DatabaseManager::DatabaseManager()
    : DatabaseManager(QDir(QFileInfo(QCoreApplication::applicationDirPath()).absoluteFilePath())
                          .filePath(QStringLiteral("fenn.db")))
{
}

DatabaseManager::DatabaseManager(const QString &databasePath)
    : m_databasePath(QFileInfo(databasePath).absoluteFilePath())
{
    QDir().mkpath(QFileInfo(m_databasePath).absolutePath());
    ACLOG_INFO() << "Database file path:" << m_databasePath;
}

DatabaseManager::~DatabaseManager()
{
    closeDb();
    ACLOG_TRACE() << "Closing database connection.";
}

int DatabaseManager::openDb(const QString &connectionName)
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        ACLOG_TRACE() << "Cannot find the driver.";
        return DatabaseStatus::DB_DRIVER_NOT_FOUND;
    }
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    m_db.setDatabaseName(m_databasePath);
    if (m_db.open()) {
        // The queue is the agent's own: readable and writable by its owner only.
        QFile::setPermissions(m_databasePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        ACLOG_TRACE() << "Database connection is open now.";
        return DatabaseStatus::DB_OK;
    }
    if (m_db.lastError().isValid()) {
        ACLOG_TRACE() << "Opening database error:" << m_db.lastError().text();
        return DatabaseStatus::DB_CONNECTION_ERROR;
    }
    ACLOG_TRACE() << "Opening database error: UNKNOWN ERROR";
    return DatabaseStatus::DB_UNKNOWN_ERROR;
}

int DatabaseManager::createDbSchema(const QString &tableName, const QString &statement)
{
    if (m_db.tables(QSql::AllTables).contains(tableName, Qt::CaseSensitive)) {
        ACLOG_WARN() << "Schema already exist.";
        return DatabaseStatus::DB_OK;
    }
    QSqlQuery query(m_db);
    query.prepare(statement);
    if (query.exec()) {
        ACLOG_TRACE() << "Schema created.";
        query.finish();
        return DatabaseStatus::DB_OK;
    }
    if (query.lastError().isValid())
        ACLOG_WARN() << "Creting Schema Error:" << query.lastError().text();
    query.finish();
    return DatabaseStatus::DB_QUERY_ERROR;
}

int DatabaseManager::isDbOpen()
{
    if (m_db.isOpen())
        return DatabaseStatus::DB_OK;
    ACLOG_WARN() << "Database connection problem:" << m_db.lastError().text();
    return DatabaseStatus::DB_CONNECTION_ERROR;
}

int DatabaseManager::executeSqlStatement(const QString &statement, QHash<QString, QVariant> &bindValues,
                                         QList<QSqlRecord> &results)
{
    if (!m_db.isValid()) {
        if (m_db.lastError().isValid())
            ACLOG_WARN() << "Database connection problem:" << m_db.lastError().nativeErrorCode();
        return DatabaseStatus::DB_CONNECTION_ERROR;
    }
    QSqlQuery query(m_db);
    query.prepare(statement);
    for (auto it = bindValues.constBegin(); it != bindValues.constEnd(); ++it) {
        // A placeholder the statement lacks has no effect.
        const QRegularExpression placeholder(
            QStringLiteral(":%1\\b").arg(QRegularExpression::escape(it.key())));
        if (statement.contains(placeholder))
            query.bindValue(QLatin1Char(':') + it.key(), it.value(), QSql::In);
    }
    if (query.exec()) {
        while (query.next())
            results.append(query.record());
        query.finish();
        return DatabaseStatus::DB_OK;
    }
    if (query.lastError().isValid())
        ACLOG_WARN() << "Database query problem:" << query.lastError().text();
    ACLOG_INFO() << "Last Executed Query:\n " << getLastExecutedQuery(query);
    query.finish();
    return DatabaseStatus::DB_QUERY_ERROR;
}

int DatabaseManager::closeDb()
{
    if (!m_db.isValid())
        return DatabaseStatus::DB_OK;
    m_db.close();
    if (m_db.lastError().isValid() && m_db.lastError().type() != QSqlError::NoError)
        ACLOG_WARN() << "Closing database connection:" << m_db.lastError().nativeErrorCode();
    return DatabaseStatus::DB_OK;
}

bool DatabaseManager::transaction()
{
    return m_db.isOpen() && m_db.transaction();
}

bool DatabaseManager::commit()
{
    return m_db.isOpen() && m_db.commit();
}

bool DatabaseManager::rollback()
{
    return m_db.isOpen() && m_db.rollback();
}

QString DatabaseManager::getLastExecutedQuery(const QSqlQuery &query)
{
    QString text = query.lastQuery();
    const QMap<QString, QVariant> bound = query.boundValues();
    for (auto it = bound.constBegin(); it != bound.constEnd(); ++it)
        text.replace(it.key(), it.value().toString(), Qt::CaseSensitive);
    return text;
}

} // namespace FENN
