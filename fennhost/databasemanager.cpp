#include "databasemanager.h"

#include "agentcorelog.h"
#include "appdir.h"
#include "sqliteguardlog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

#include <sqlite3.h>

namespace FENN {

using namespace core;

namespace {

bool isWrite(const QString &statement)
{
    return !statement.trimmed().startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive);
}

// A statement of the tables' shape, not of rows.
bool isSchema(const QString &statement)
{
    return statement.trimmed().startsWith(QLatin1String("CREATE"), Qt::CaseInsensitive);
}

// A write of rows, not of the tables' shape.
bool writesRows(const QString &statement)
{
    return isWrite(statement) && !isSchema(statement);
}

} // namespace

// The agent's folder is the one rule for both managers (AGENT_APP_DIR in
// tests).
DatabaseManager::DatabaseManager()
    : DatabaseManager(QDir(Platform::AppDir::path()).filePath(QStringLiteral("fenn.db")))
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
    // The queue is the agent's own: owner-only; a damaged file is set aside
    // for a fresh one before it is used.
    Platform::logGuardOutcome(Platform::SqliteGuard::open(m_db));
    if (m_db.isOpen()) {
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
    followMovedFile();
    return makeSchema(tableName, statement);
}

int DatabaseManager::makeSchema(const QString &tableName, const QString &statement)
{
    const QPair<QString, QString> schema(tableName, statement);
    if (!m_schemas.contains(schema))
        m_schemas.append(schema);
    QStringList tables;
    if (!Platform::SeenTables::tablesIn(m_db, &tables)) {
        // says nothing about the table: it is not made blindly
        m_lastFailure = Platform::SqliteGuard::lastError(m_db);
        ACLOG_WARN() << "The tables could not be read:" << m_lastFailure.text();
        return DatabaseStatus::DB_QUERY_ERROR;
    }
    if (tables.contains(tableName)) {
        for (const QString &table : qAsConst(tables))
            m_seen.saw(table);
        ACLOG_WARN() << "Schema already exist.";
        return DatabaseStatus::DB_OK;
    }
    // Gone from the file it was in: made again in place, never set aside
    // while SQLite can read the file (the other manager's rows stay where it
    // looks for them). Made again without a word, the rows kept in it would
    // be taken for rows that are gone: the run's rows are stored again.
    // Inside a group it fails the group, which the owner mends.
    if (m_seen.has(tableName)) {
        if (!m_inTransaction && mendLostTable(m_seen.lost(m_db, ownTables())))
            return DatabaseStatus::DB_OK;
        m_lastFailure = QSqlError(QString(), QStringLiteral("no such table: %1").arg(tableName),
                                  QSqlError::StatementError);
        return DatabaseStatus::DB_QUERY_ERROR;
    }
    return createTable(tableName, statement);
}

int DatabaseManager::createTable(const QString &tableName, const QString &statement)
{
    QSqlQuery query(m_db);
    query.prepare(statement);
    if (query.exec()) {
        ACLOG_TRACE() << "Schema created.";
        query.finish();
        m_seen.saw(tableName);
        return DatabaseStatus::DB_OK;
    }
    m_lastFailure = query.lastError();
    if (query.lastError().isValid())
        ACLOG_WARN() << "Creting Schema Error:" << query.lastError().text();
    query.finish();
    return DatabaseStatus::DB_QUERY_ERROR;
}

QStringList DatabaseManager::ownTables() const
{
    QStringList tables;
    for (const auto &schema : m_schemas)
        tables << schema.first;
    return tables;
}

Platform::SeenTables::Lost DatabaseManager::lostTable() const
{
    if (Platform::SqliteGuard::isBusy(m_lastFailure))
        return {Platform::SeenTables::Loss::Unreadable, QString()};
    return m_seen.lost(m_db, ownTables());
}

bool DatabaseManager::mendLostTable(const Platform::SeenTables::Lost &lost)
{
    if (lost.loss == Platform::SeenTables::Loss::Dropped) {
        // the other manager's rows stay where they are
        ACLOG_ERROR() << Platform::SeenTables::remadeLine(m_databasePath, lost.table);
        ++m_fileGeneration; // the run's rows are stored again
        ++m_tablesMadeAgain;
        m_inTransaction = false;
        bool made = true;
        for (const auto &schema : qAsConst(m_schemas)) {
            if (Platform::SqliteGuard::findTable(m_db, schema.first) == Platform::SqliteGuard::Table::Missing)
                made = createTable(schema.first, schema.second) == DatabaseStatus::DB_OK && made;
        }
        return made;
    }
    return false;
}

void DatabaseManager::tookOutcome(const Platform::SqliteGuard::Outcome &outcome)
{
    Platform::logGuardOutcome(outcome);
    m_carry.add(outcome);
}

bool DatabaseManager::openedOnAnotherFile()
{
    ++m_fileGeneration;
    m_inTransaction = false;
    m_seen.forget();
    return m_carry.waiting() ? carryRows() : recreateSchemas();
}

bool DatabaseManager::carryRows()
{
    if (!m_carry.waiting())
        return true;
    // into the tables, made first when missing: the file held by the other
    // manager, neither is done, and why is the reason the rows wait
    if (!recreateSchemas()) {
        m_carryFailure = m_lastFailure;
        return false;
    }
    Platform::CarryOver::Report report;
    const bool carried = m_carry.carry(m_db, ownTables(), &report);
    Platform::logCarry(report);
    m_carryFailure = m_carry.failure();
    if (!carried)
        m_lastFailure = m_carryFailure;
    return carried;
}

bool DatabaseManager::carryWaits()
{
    if (!m_carry.waiting())
        return false;
    m_lastFailure = m_carryFailure;
    return true;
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
    m_rowsChanged = -1;
    m_lastInsertId = QVariant();
    if (!m_db.isValid()) {
        m_lastFailure = notOpen();
        if (m_db.lastError().isValid())
            ACLOG_WARN() << "Database connection problem:" << m_db.lastError().nativeErrorCode();
        return DatabaseStatus::DB_CONNECTION_ERROR;
    }
    const bool ofRows = !isSchema(statement);
    // What fails from here on is this statement's failure (inside a group,
    // the group's: it goes no further). A statement of the tables' shape
    // (made as rows are read or written) leaves the failure of rows as it
    // was.
    if (ofRows) {
        m_lastFailure = QSqlError();
        if (!m_inTransaction)
            m_storedAtCommit = false;
    }
    followMovedFile();
    if (ofRows && carryWaits())
        return DatabaseStatus::DB_QUERY_ERROR;
    if (ofRows && offTheStepFile())
        return refuse();
    const bool alone = writesRows(statement) && !m_inTransaction;
    if (alone)
        Platform::SqliteGuard::beforeWrite(m_db);
    int status = alone ? runWrite(statement, bindValues, results) : runStatement(statement, bindValues, results);
    // A write outside a group whose own commit failed only at the journal's
    // removal is stored in the file the connection has open (its rows are
    // carried over with the others, at the next statement): it is not run
    // again, nor is the step that made it (it would find its own write).
    if (status == DatabaseStatus::DB_QUERY_ERROR && alone && storedBeforeItFailed()) {
        ACLOG_WARN() << "The write reached the database file before its commit failed: it is stored there, and not "
                        "run again.";
        m_lastFailure = QSqlError();
        return DatabaseStatus::DB_OK;
    }
    // A statement that finds the file damaged (set aside, made afresh), a
    // write that finds it moved away by the other manager (opened again on
    // the file now at the path), or a statement that finds a table of this
    // connection gone from the file (made again in place): the tables are
    // made there, the rows carried over from the file left, and the
    // statement runs once more there: outside a step (a tool's or a test's
    // statement), or a statement of the tables' shape; a statement of rows
    // within a step, not at all (the step runs again from its start there).
    // Inside a group the owner decides (the group goes again as a whole or
    // not at all).
    if (status == DatabaseStatus::DB_QUERY_ERROR && !m_inTransaction
        && ((isWrite(statement) ? Platform::SqliteGuard::mayRecover(m_db, m_lastFailure)
                                : Platform::SqliteGuard::isDamage(m_lastFailure))
            || !lostTable().table.isEmpty())
        && recoverFromFailure()) {
        if (ofRows && offTheStepFile())
            return refuse();
        status = alone ? runWrite(statement, bindValues, results) : runStatement(statement, bindValues, results);
        if (status == DatabaseStatus::DB_QUERY_ERROR && alone && storedBeforeItFailed()) {
            m_lastFailure = QSqlError();
            return DatabaseStatus::DB_OK;
        }
    }
    return status;
}

bool DatabaseManager::offTheStepFile() const
{
    return m_stepFile != kAnyFile && m_stepFile != m_fileGeneration;
}

int DatabaseManager::refuse()
{
    m_lastFailure = Platform::SqliteGuard::fileChanged(
        QStringLiteral("the database file changed since the step began (another process set it aside or "
                       "replaced it, or it was found damaged)"));
    ACLOG_WARN() << "The database file changed since this step began to read it: the statement is not run on the "
                    "file now at the path; the step runs again there.";
    return DatabaseStatus::DB_QUERY_ERROR;
}

int DatabaseManager::runStatement(const QString &statement, const QHash<QString, QVariant> &bindValues,
                                  QList<QSqlRecord> &results)
{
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
        // counted by this statement, on the file it ran on
        m_rowsChanged = query.numRowsAffected();
        m_lastInsertId = query.lastInsertId();
        while (query.next())
            results.append(query.record());
        query.finish();
        return DatabaseStatus::DB_OK;
    }
    m_lastFailure = query.lastError();
    if (query.lastError().isValid())
        ACLOG_WARN() << "Database query problem:" << query.lastError().text();
    ACLOG_INFO() << "Last Executed Query:\n " << getLastExecutedQuery(query);
    query.finish();
    return DatabaseStatus::DB_QUERY_ERROR;
}

int DatabaseManager::runWrite(const QString &statement, const QHash<QString, QVariant> &bindValues,
                              QList<QSqlRecord> &results)
{
    // Its own transaction: a failure of the write itself (as it takes the
    // file it rolls back a journal a killed writer left, say) is never taken
    // for one of its COMMIT, the only one that can come after its rows were
    // written. Deferred: the write takes its locks as it would alone.
    QSqlQuery begin(m_db);
    if (!begin.exec(QStringLiteral("BEGIN"))) {
        m_lastFailure = begin.lastError();
        ACLOG_WARN() << "Database query problem:" << begin.lastError().text();
        return DatabaseStatus::DB_QUERY_ERROR;
    }
    begin.finish();
    m_inTransaction = true;
    int status = runStatement(statement, bindValues, results);
    if (status == DatabaseStatus::DB_OK && !commit())
        status = DatabaseStatus::DB_QUERY_ERROR;
    if (status != DatabaseStatus::DB_OK)
        rollback();
    m_inTransaction = false;
    return status;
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

QSqlError DatabaseManager::notOpen() const
{
    return m_db.lastError().isValid()
        ? m_db.lastError()
        : QSqlError(QString(), QStringLiteral("the database connection is not open"), QSqlError::ConnectionError);
}

bool DatabaseManager::transaction()
{
    if (!m_db.isOpen()) {
        m_lastFailure = notOpen();
        return false;
    }
    followMovedFile();
    if (carryWaits())
        return false;
    if (offTheStepFile()) {
        refuse();
        return false;
    }
    Platform::SqliteGuard::beforeWrite(m_db);
    m_lastFailure = QSqlError(); // what fails from here on fails the group
    m_storedAtCommit = false;
    QSqlQuery begin(m_db);
    if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        m_lastFailure = begin.lastError();
        ACLOG_WARN() << "Database query problem:" << begin.lastError().text();
        return false;
    }
    m_inTransaction = true;
    // The write lock is this connection's now: the schema reads at once.
    // A table that the other manager made since is seen.
    m_seen.look(m_db);
    return true;
}

bool DatabaseManager::commit()
{
    if (!m_db.isOpen()) {
        m_lastFailure = notOpen();
        return false;
    }
    QSqlQuery end(m_db);
    if (!end.exec(QStringLiteral("COMMIT"))) {
        m_lastFailure = end.lastError();
        m_storedAtCommit = m_lastFailure.nativeErrorCode() == QString::number(SQLITE_IOERR_DELETE_NOENT);
        ACLOG_WARN() << "Database query problem:" << end.lastError().text();
        return false;
    }
    m_inTransaction = false;
    return true;
}

bool DatabaseManager::storedBeforeItFailed() const
{
    return m_storedAtCommit && m_lastFailure.nativeErrorCode() == QString::number(SQLITE_IOERR_DELETE_NOENT);
}

bool DatabaseManager::rollback()
{
    m_inTransaction = false;
    if (!m_db.isOpen())
        return false;
    // also after a failed commit; no transaction left is no fault
    QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
    return true;
}

bool DatabaseManager::recoverFromFailure()
{
    if (!m_db.isValid())
        return false;
    const Platform::SqliteGuard::Outcome outcome = Platform::SqliteGuard::recover(m_db, m_lastFailure);
    tookOutcome(outcome);
    if (outcome.writeAgain())
        return openedOnAnotherFile();
    return mendLostTable(lostTable());
}

void DatabaseManager::recoverAfterGroup()
{
    if (!m_lastFailure.isValid() || Platform::SqliteGuard::isFileChanged(m_lastFailure) || !recoverFromFailure())
        return;
    if (offTheStepFile())
        refuse();
}

bool DatabaseManager::recreateSchemas()
{
    bool made = true;
    const auto schemas = m_schemas;
    for (const auto &schema : schemas)
        made = makeSchema(schema.first, schema.second) == DatabaseStatus::DB_OK && made;
    return made;
}

void DatabaseManager::followMovedFile()
{
    if (!m_db.isValid())
        return;
    const Platform::SqliteGuard::Outcome outcome = Platform::SqliteGuard::follow(m_db);
    tookOutcome(outcome);
    if (outcome.reopened) {
        openedOnAnotherFile();
    } else if (!m_inTransaction) {
        carryRows(); // one that waits is tried again (a group never begins while one waits)
    }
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
