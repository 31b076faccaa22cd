/*
 * Maps one row of the PATCH_MANAGEMENT table onto a QSqlRecord whose fields follow a fixed
 * prototype, and runs the table's queries and writes through the database interface. A PatchOp
 * made with a connection creates the table and its TASK_ID index; one made from a query record
 * only carries values. Statements are built as text with named placeholders, and the condition and
 * value hashes serve as the bindings, so their keys must be column names. Query results become
 * PatchOps and are copied field by field into the caller's object, which keeps its own connection.
 */
#include "patchop.h"

#include "agentcorelog.h"

#include <QSqlField>
#include <QStringList>

namespace FENN {

using namespace core;

const QString PatchOp::TABLE_NAME = QStringLiteral("PATCH_MANAGEMENT");

namespace {

const char *const kTableStatement =
    "CREATE TABLE IF NOT EXISTS PATCH_MANAGEMENT (entry_ID INTEGER PRIMARY KEY AUTOINCREMENT,"
    "TASK_ID\tVARCHAR(30),TASK_TYPE VARCHAR(30),LAUNCHER_ID INTEGER,LAUNCH_TYPE VARCHAR(30),"
    "PROFILE_ID INTEGER,TIMESTAMP VARCHAR(13),OPERATION_TYPE VARCHAR(30),PROCEDURE_ID VARCHAR(30),"
    "OPERATION_STATE VARCHAR(30),EXECUTION_ID VARCHAR(32),UPDATE_ID VARCHAR(30),OPERATION_DATA BLOB);";
const char *const kIndexStatement = "CREATE INDEX IF NOT EXISTS entryID_index ON PATCH_MANAGEMENT(TASK_ID); ";

QSqlRecord makePrototype()
{
    QSqlRecord r;
    // Field order matters: insertStatement() starts at index 1 to leave entry_ID, which must stay
    // first, to the table's autoincrement. The order here need not match the table's.
    const char *const columns[] = {"entry_ID",       "TASK_ID",         "TASK_TYPE",    "LAUNCHER_ID",
                                   "LAUNCH_TYPE",    "PROFILE_ID",      "TIMESTAMP",    "OPERATION_TYPE",
                                   "OPERATION_STATE", "EXECUTION_ID",   "OPERATION_DATA", "PROCEDURE_ID",
                                   "UPDATE_ID"};
    for (const char *c : columns) {
        const QString name = QLatin1String(c);
        const bool integer = name == QLatin1String("entry_ID") || name == QLatin1String("PROFILE_ID");
        // entry_ID and PROFILE_ID are Int and every other field, LAUNCHER_ID included, is String.
        // clearValues() leaves each field null, so a new PatchOp has nothing set.
        r.append(QSqlField(name, integer ? QVariant::Int : QVariant::String));
    }
    r.clearValues();
    return r;
}

} // namespace

const QSqlRecord &PatchOp::prototype()
{
    // Built once, on first use, and shared by every PatchOp.
    static const QSqlRecord proto = makePrototype();
    return proto;
}

PatchOp::PatchOp(DatabaseInterface *connection)
    : QSqlRecord(prototype()),
      m_connection(connection),
      m_tableStatement(QLatin1String(kTableStatement)),
      m_indexStatement(QLatin1String(kIndexStatement))
{
    ACLOG_INFO() << "Created with database connection.";
    // A null connection gives a bare record whose queries return the no-connection statuses below.
    // With a connection, the IF NOT EXISTS schema and index statements run on each construction,
    // and their results are not checked.
    if (!m_connection)
        return;
    m_connection->createDbSchema(TABLE_NAME, m_tableStatement);
    QHash<QString, QVariant> none;
    QList<QSqlRecord> rows;
    m_connection->executeSqlStatement(m_indexStatement, none, rows);
}

PatchOp::PatchOp(const QSqlRecord &record)
    : QSqlRecord(prototype()),
      m_tableStatement(QLatin1String(kTableStatement)),
      m_indexStatement(QLatin1String(kIndexStatement))
{
    // Matched by name, so the query's column order does not matter; a column the record lacks
    // stays null and one the prototype lacks is ignored.
    for (int i = 0; i < count(); ++i) {
        const int at = record.indexOf(fieldName(i));
        if (at >= 0)
            setValue(i, record.value(at));
    }
}

// --- statements ---------------------------------------------------------

QStringList PatchOp::conditionList(const QHash<QString, QVariant> &conditions)
{
    // Each non-null condition becomes "COLUMN = :COLUMN", bound under the column's own name, and
    // null values are left out of the clause. Binding is by name, so the hash's iteration order is
    // harmless.
    QStringList list;
    for (auto it = conditions.constBegin(); it != conditions.constEnd(); ++it) {
        if (!it.value().isNull())
            list << QStringLiteral("%1 = :%2").arg(it.key(), it.key());
    }
    return list;
}

QString PatchOp::selectStatement() const
{
    return QStringLiteral("SELECT * FROM %1 ").arg(TABLE_NAME);
}

QString PatchOp::selectStatement(const QHash<QString, QVariant> &conditions) const
{
    QString s = selectStatement();
    // WHERE is added only for a non-empty hash; an empty one selects every row.
    if (!conditions.isEmpty())
        s += QStringLiteral("WHERE ") + conditionList(conditions).join(QStringLiteral(" and "));
    return s;
}

QString PatchOp::insertStatement() const
{
    QStringList names;
    QStringList holders;
    const QSqlRecord &proto = prototype();
    // Only non-null columns are named: with TASK_ID and OPERATION_STATE set, this gives "INSERT
    // INTO PATCH_MANAGEMENT (TASK_ID,OPERATION_STATE) VALUES (:TASK_ID,:OPERATION_STATE)".
    for (int i = 1; i < proto.count(); ++i) {
        const QString name = proto.fieldName(i);
        if (!value(name).isNull()) {
            names << name;
            holders << QLatin1Char(':') + name;
        }
    }
    return QStringLiteral("INSERT INTO %1 ").arg(TABLE_NAME) + QLatin1Char('(') + names.join(QLatin1Char(','))
        + QLatin1Char(')') + QStringLiteral(" VALUES ") + QLatin1Char('(') + holders.join(QLatin1Char(','))
        + QLatin1Char(')');
}

QString PatchOp::updateStatement(const QHash<QString, QVariant> &conditions,
                                 const QHash<QString, QVariant> &values) const
{
    QStringList sets;
    // New values bind under an "nw_" prefix so a column can be both set and tested, as in "SET
    // OPERATION_STATE = :nw_OPERATION_STATE WHERE entry_ID = :entry_ID". updateOperations() adds
    // the prefixed bindings.
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        if (!it.value().isNull())
            sets << QStringLiteral("%1 = :%2").arg(it.key(), QStringLiteral("nw_") + it.key());
    }
    return QStringLiteral("UPDATE %1 ").arg(TABLE_NAME) + QStringLiteral("SET ") + sets.join(QStringLiteral(", "))
        + QStringLiteral(" WHERE ") + conditionList(conditions).join(QStringLiteral(" and "));
}

QString PatchOp::deleteStatement(const QHash<QString, QVariant> &conditions) const
{
    return QStringLiteral("DELETE FROM %1 ").arg(TABLE_NAME) + QStringLiteral("WHERE ")
        + conditionList(conditions).join(QStringLiteral(" and "));
}

// --- queries and writes -------------------------------------------------

int PatchOp::getNextScheduledOperation(PatchOp &next)
{
    const QString state = QStringLiteral("OPERATION_STATE");
    const QString type = QStringLiteral("OPERATION_TYPE");
    // Selects rows that are queued or scheduled and whose type is a patch operation or a
    // procedure, earliest TIMESTAMP first. Each comparison needs its own placeholder because the
    // same column appears twice, hence the "AHSCHED", "po" and "pr" names bound below.
    const QString statement = selectStatement() + QStringLiteral("WHERE (")
        + QStringLiteral("%1 = :%2").arg(state, state) + QStringLiteral(" or ")
        + QStringLiteral("%1 = :%2").arg(state, QStringLiteral("AHSCHED")) + QStringLiteral(") and (")
        + QStringLiteral("%1 = :%2").arg(type, type + QStringLiteral("po")) + QStringLiteral(" or ")
        + QStringLiteral("%1 = :%2").arg(type, type + QStringLiteral("pr")) + QStringLiteral(" )")
        + QStringLiteral(" ORDER BY %1 %2").arg(QStringLiteral("TIMESTAMP"), QStringLiteral("ASC"));
    QHash<QString, QVariant> binds;
    binds.insert(state, QStringLiteral("IN_QUEUE"));
    binds.insert(QStringLiteral("AHSCHED"), QStringLiteral("SCHEDULED"));
    binds.insert(type + QStringLiteral("po"), QStringLiteral("PATCH_OPERATION"));
    binds.insert(type + QStringLiteral("pr"), QStringLiteral("PROCEDURE"));
    QList<QSqlRecord> rows;
    // Here a missing connection reads as no row found, where the other writes and getOperations()
    // report a connection error.
    if (!m_connection)
        return DatabaseStatus::DB_RECORD_NOT_FOUND;
    const int status = m_connection->executeSqlStatement(statement, binds, rows);
    if (status != DatabaseStatus::DB_OK)
        return status;
    if (rows.isEmpty())
        return DatabaseStatus::DB_RECORD_NOT_FOUND;
    // Only the earliest row is taken. Copying into next keeps next's connection and turns its null
    // columns into empty strings (see copyValues()).
    next.copyValues(PatchOp(rows.first()));
    ACLOG_INFO() << "Next scheduled job taskID: " << next.getTaskId();
    return DatabaseStatus::DB_RECORD_FOUND;
}

QList<PatchOp> PatchOp::getOperations(const QHash<QString, QVariant> &conditions)
{
    QList<PatchOp> out;
    // The status is dropped: a failure and an empty result both give an empty list.
    getOperations(conditions, out);
    return out;
}

int PatchOp::getOperations(const QHash<QString, QVariant> &conditions, QList<PatchOp> &out)
{
    // Cleared first, so on any failure the caller sees no rows. An empty result is DB_OK, not
    // DB_RECORD_NOT_FOUND.
    out.clear();
    if (!m_connection)
        return DatabaseStatus::DB_CONNECTION_ERROR;
    QHash<QString, QVariant> binds = conditions;
    QList<QSqlRecord> rows;
    const int status = m_connection->executeSqlStatement(selectStatement(conditions), binds, rows);
    if (status != DatabaseStatus::DB_OK)
        return status;
    for (const QSqlRecord &r : qAsConst(rows))
        out.append(PatchOp(r));
    return DatabaseStatus::DB_OK;
}

int PatchOp::getOperation(const QHash<QString, QVariant> &conditions, PatchOp &out)
{
    QList<PatchOp> rows;
    const int status = getOperations(conditions, rows);
    if (status != DatabaseStatus::DB_OK)
        return status;
    if (rows.isEmpty())
        return DatabaseStatus::DB_RECORD_NOT_FOUND;
    // With several matches, the first row as the query returned them wins.
    out.copyValues(rows.first());
    return DatabaseStatus::DB_RECORD_FOUND;
}

int PatchOp::getOperation(const QString &column, const QString &value, PatchOp &out)
{
    QHash<QString, QVariant> conditions;
    conditions.insert(column, value);
    return getOperation(conditions, out);
}

int PatchOp::checkProfileOperations()
{
    // A row belongs to a profile when PROFILE_ID is set; the result is FOUND when any such row
    // exists.
    const QString statement = QStringLiteral("SELECT * FROM ") + TABLE_NAME + QStringLiteral(" WHERE ")
        + QStringLiteral("PROFILE_ID") + QStringLiteral(" IS NOT NULL");
    QHash<QString, QVariant> none;
    QList<QSqlRecord> rows;
    if (!m_connection)
        return DatabaseStatus::DB_RECORD_NOT_FOUND;
    const int status = m_connection->executeSqlStatement(statement, none, rows);
    if (status != DatabaseStatus::DB_OK)
        return status;
    return rows.isEmpty() ? DatabaseStatus::DB_RECORD_NOT_FOUND : DatabaseStatus::DB_RECORD_FOUND;
}

int PatchOp::checkActiveProfileOperations()
{
    const QString column = QStringLiteral("OPERATION_STATE");
    const QStringList states = {QStringLiteral("PROCEDURE_RESOLVE_STARTED"), QStringLiteral("PROCEDURE_RESOLVE_SUCCESS"),
                                QStringLiteral("PROCEDURE_OP_IN_PROGRESS")};
    QStringList parts;
    for (const QString &s : states)
        parts << column + QStringLiteral(" = '") + s;
    // The quotes close across the join: each part ends in "= 'STATE", each "' OR " closes it, and
    // the final "')" closes the last state and the parenthesis.
    const QString statement = QStringLiteral("SELECT * FROM ") + TABLE_NAME + QStringLiteral(" WHERE ")
        + QStringLiteral("PROFILE_ID") + QStringLiteral(" IS NOT NULL") + QStringLiteral(" AND ( ")
        + parts.join(QStringLiteral("' OR ")) + QStringLiteral("')");
    QHash<QString, QVariant> none;
    QList<QSqlRecord> rows;
    if (!m_connection)
        return DatabaseStatus::DB_RECORD_NOT_FOUND;
    const int status = m_connection->executeSqlStatement(statement, none, rows);
    if (status != DatabaseStatus::DB_OK)
        return status;
    return rows.isEmpty() ? DatabaseStatus::DB_RECORD_NOT_FOUND : DatabaseStatus::DB_RECORD_FOUND;
}

int PatchOp::deleteProfileOperations()
{
    // Removes every profile row in one statement and returns that statement's status.
    const QString statement = QStringLiteral("DELETE FROM ") + TABLE_NAME + QStringLiteral(" WHERE ")
        + QStringLiteral("PROFILE_ID") + QStringLiteral(" IS NOT NULL");
    if (!m_connection)
        return DatabaseStatus::DB_CONNECTION_ERROR;
    QHash<QString, QVariant> none;
    QList<QSqlRecord> rows;
    return m_connection->executeSqlStatement(statement, none, rows);
}

int PatchOp::insertOperation()
{
    // Equality covers every non-null column except the row number and the payload. On a match the
    // stored row's entry_ID is taken, nothing is written and the result is still DB_OK. With no
    // other column set, the select has no WHERE and the first stored row counts as equal.
    QHash<QString, QVariant> conditions = getBindValues();
    conditions.remove(QStringLiteral("entry_ID"));
    conditions.remove(QStringLiteral("OPERATION_DATA"));
    QList<PatchOp> equal;
    const int status = getOperations(conditions, equal);
    if (status != DatabaseStatus::DB_OK)
        return status;
    if (!equal.isEmpty()) {
        setValue(QStringLiteral("entry_ID"), equal.first().value(QStringLiteral("entry_ID")));
        return DatabaseStatus::DB_OK;
    }
    return insert();
}

int PatchOp::insert()
{
    if (!m_connection)
        return DatabaseStatus::DB_CONNECTION_ERROR;
    QHash<QString, QVariant> binds = getBindValues();
    QList<QSqlRecord> rows;
    const int status = m_connection->executeSqlStatement(insertStatement(), binds, rows);
    // the row carries the number the file gave it, as the insert told it
    if (status == DatabaseStatus::DB_OK && m_connection->lastInsertId().isValid())
        setValue(QStringLiteral("entry_ID"), m_connection->lastInsertId());
    return status;
}

int PatchOp::updateOperation()
{
    QHash<QString, QVariant> conditions;
    // The row is found by its number, and a null entry_ID reads as 0. Every non-null column,
    // entry_ID included, is written.
    conditions.insert(QStringLiteral("entry_ID"), value(QStringLiteral("entry_ID")).toInt());
    const int status = updateOperations(conditions, getBindValues());
    if (status != DatabaseStatus::DB_OK)
        return status;
    // The row is stored only when the write reached it: in a file made
    // afresh (or a table made again) since the row was read, the statement
    // runs and finds no row. Counted by the statement itself: a second
    // statement may run on another file (the connection follows a file
    // set aside before each statement).
    if (m_connection->rowsChanged() < 1) {
        ACLOG_WARN() << "The row to store is not in the database; it is not stored, entry_ID:"
                     << value(QStringLiteral("entry_ID")).toString();
        return DatabaseStatus::DB_RECORD_NOT_FOUND;
    }
    return DatabaseStatus::DB_OK;
}

int PatchOp::updateOperations(const QHash<QString, QVariant> &conditions, const QHash<QString, QVariant> &values)
{
    if (!m_connection)
        return DatabaseStatus::DB_CONNECTION_ERROR;
    QHash<QString, QVariant> binds = conditions;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        binds.insert(QStringLiteral("nw_") + it.key(), it.value());
    QList<QSqlRecord> rows;
    return m_connection->executeSqlStatement(updateStatement(conditions, values), binds, rows);
}

int PatchOp::deleteOperations(const QHash<QString, QVariant> &conditions)
{
    if (!m_connection)
        return DatabaseStatus::DB_CONNECTION_ERROR;
    QHash<QString, QVariant> binds = conditions;
    QList<QSqlRecord> rows;
    return m_connection->executeSqlStatement(deleteStatement(conditions), binds, rows);
}

// --- accessors ----------------------------------------------------------

QString PatchOp::stringFromNullable(const QVariant &v)
{
    // A null or invalid value is logged and returned as a null QString, which the setters below
    // store as the column's value.
    if (!v.isNull() && v.isValid())
        return v.toString();
    QString text;
    QDebug(&text) << v;
    ACLOG_INFO() << "[OperationDb::stringFromNullable] " << text;
    return QString();
}

#define FENN_TEXT_COLUMN(getter, setter, column)                            \
    QString PatchOp::getter() const { return value(QStringLiteral(column)).toString(); } \
    void PatchOp::setter(const QString &v) { setValue(QStringLiteral(column), stringFromNullable(v.isNull() ? QVariant() : QVariant(v))); }

// Each line defines a getter that reads the column as text and a setter that stores the string
// through stringFromNullable().
FENN_TEXT_COLUMN(getTaskId, setTaskId, "TASK_ID")
FENN_TEXT_COLUMN(getLaunchType, setLaunchType, "LAUNCH_TYPE")
FENN_TEXT_COLUMN(getTimeStamp, setTimeStamp, "TIMESTAMP")
FENN_TEXT_COLUMN(getOperationType, setOperationType, "OPERATION_TYPE")
FENN_TEXT_COLUMN(getOperationState, setOperationState, "OPERATION_STATE")
FENN_TEXT_COLUMN(getExecutionId, setExecutionId, "EXECUTION_ID")
#undef FENN_TEXT_COLUMN

void PatchOp::setTaskType(const QString &v)
{
    setValue(QStringLiteral("TASK_TYPE"), stringFromNullable(v.isNull() ? QVariant() : QVariant(v)));
}

QByteArray PatchOp::getOperationData() const
{
    // The payload is kept as base64 text in the BLOB column: setOperationData() encodes it and
    // this decodes it.
    return QByteArray::fromBase64(value(QStringLiteral("OPERATION_DATA")).toString().toLatin1());
}

void PatchOp::setOperationData(const QByteArray &data)
{
    setValue(QStringLiteral("OPERATION_DATA"), QString::fromLatin1(data.toBase64()));
}

QString PatchOp::getProcedureId() const
{
    return value(QStringLiteral("PROCEDURE_ID")).toString();
}

QString PatchOp::getUpdateId() const
{
    return value(QStringLiteral("UPDATE_ID")).toString();
}

QVariant PatchOp::getColumnValue(const QString &column) const
{
    return value(column);
}

void PatchOp::setColumnValue(const QString &column, const QVariant &v)
{
    // QSqlRecord::setValue ignores a name outside the prototype, so such a column is never set.
    setValue(column, v);
}

QHash<QString, QVariant> PatchOp::getBindValues() const
{
    // Every non-null column, entry_ID included, goes in. The hash serves both as bindings and,
    // once keys are removed, as conditions.
    QHash<QString, QVariant> map;
    const QSqlRecord &proto = prototype();
    for (int i = 0; i < proto.count(); ++i) {
        const QString name = proto.fieldName(i);
        const QVariant v = value(name);
        if (!v.isNull())
            map.insert(name, v);
    }
    return map;
}

void PatchOp::copyValues(const PatchOp &other)
{
    const QSqlRecord &proto = prototype();
    for (int i = 0; i < proto.count(); ++i) {
        const QString name = proto.fieldName(i);
        const QVariant v = other.value(name);
        // Null columns become empty strings, so the copy has each of them set and they join later
        // bindings and INSERT columns. PROFILE_ID alone stays null, so the IS NOT NULL profile
        // checks still tell a copied non-profile row apart.
        if (v.isNull() && name != QLatin1String("PROFILE_ID"))
            setValue(name, QString(QLatin1String("")));
        else
            setValue(name, v);
    }
}

} // namespace FENN
