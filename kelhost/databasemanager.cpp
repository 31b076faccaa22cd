#include "databasemanager.h"
#include "moperation.h"

#include "agentcorelog.h"

#include "appdir.h"
#include "carryover.h"
#include "seentables.h"
#include "sqliteguardlog.h"

#include <QDir>
#include <QMetaProperty>
#include <QDjango.h>
#include <QDjangoQuerySet.h>
#include <QDjangoWhere.h>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include <iterator>
#include <map>

namespace KEL {

namespace {
const char kDatabaseFile[] = "fenn.db";
const char kDriver[] = "QSQLITE";
const char kConnectOptions[] = "QSQLITE_BUSY_TIMEOUT=5000";
const char kTable[] = "kel::moperation";

// Connections are the model layer's, one per thread: so is the count of
// files each of them was opened on (and of tables made again in place), and
// the tables it has seen in the file it has open (the operations' own and
// the other manager's).
thread_local quint64 t_fileGeneration = 0;
thread_local Platform::SeenTables t_seen;
// why the latest group of writes was not stored, and why the latest read
// failed
thread_local QSqlError t_lastWriteFailure;
thread_local QSqlError t_lastReadFailure;
// the files this thread's connection left whose rows are still to be
// carried over, and why they could not be yet
thread_local Platform::CarryOver t_carry;
thread_local QSqlError t_carryFailure;
// The tasks queued in the table (each with its ids), by row number: named
// in the line of a table found dropped, with which they are lost. Kept from
// this thread's own writes as they are stored (a write's changes wait in
// t_queuedChanges until its commit), and read from the file only where a
// write's rows are picked by their kind (the start-up's return of every row
// to the queue) and when the connection is opened on another file: a write
// costs no more as the queue grows.
struct QueuedTask
{
    QString operationType;
    QString operationState;
    bool ofAProfile = false;
    QString text; // "taskId {...} (launcherId 5, PROCEDURE, procedureId p, profileId 12)"
};
using QueuedTasks = std::map<qint64, QueuedTask>;
thread_local QueuedTasks t_queued;
thread_local std::vector<std::function<void(QueuedTasks &)>> t_queuedChanges;
// the write in progress returns rows to the queue by kind: what is queued is
// read under its lock before its commit
thread_local bool t_queuedReadAtCommit = false;

bool isQueuedState(const QString &state)
{
    return state == QLatin1String("OPERATION_IN_QUEUE") || state == QLatin1String("PROCEDURE_IN_QUEUE");
}

QString taskText(const QString &taskId, const QString &launcherId, const QString &operationType,
                 const QString &procedureId, const QString &profileId)
{
    QString task = QStringLiteral("taskId %1 (launcherId %2, %3").arg(taskId, launcherId, operationType);
    if (!procedureId.isEmpty())
        task += QStringLiteral(", procedureId ") + procedureId;
    if (!profileId.isEmpty())
        task += QStringLiteral(", profileId ") + profileId;
    return task + QLatin1Char(')');
}

// The queued rows of the table in the file the connection has open; false
// when they could not be read.
bool readQueued(const QSqlDatabase &database, QueuedTasks *queued)
{
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT id, taskId, launcherId, operationType, procedureId, profileId, "
                                   "operationState FROM \"%1\" "
                                   "WHERE operationState IN ('OPERATION_IN_QUEUE', 'PROCEDURE_IN_QUEUE')")
                        .arg(QLatin1String(kTable))))
        return false;
    queued->clear();
    while (query.next()) {
        QueuedTask task;
        task.operationType = query.value(3).toString();
        task.operationState = query.value(6).toString();
        task.ofAProfile = !query.value(5).toString().isEmpty();
        task.text = taskText(query.value(1).toString(), query.value(2).toString(), task.operationType,
                             query.value(4).toString(), query.value(5).toString());
        (*queued)[query.value(0).toLongLong()] = task;
    }
    return true;
}

// A change of the write in progress to what is queued, applied once the
// write is stored.
void changeQueued(const std::function<void(QueuedTasks &)> &change)
{
    t_queuedChanges.push_back(change);
}

// The row as the write in progress leaves it (stored under its number).
void rowWritten(const MOperation &row)
{
    const qint64 number = row.pk().toLongLong();
    if (!isQueuedState(row.operationState())) {
        changeQueued([number](QueuedTasks &queued) { queued.erase(number); });
        return;
    }
    QueuedTask task;
    task.operationType = row.operationType();
    task.operationState = row.operationState();
    task.ofAProfile = !row.profileId().isEmpty();
    task.text = taskText(row.taskId(), row.launcherId(), row.operationType(), row.procedureId(), row.profileId());
    changeQueued([number, task](QueuedTasks &queued) { queued[number] = task; });
}

// The rows the write in progress takes out of the queue (deletes them, or
// gives them a state that is not queued), as this thread knows them.
void rowsDeleted(const std::function<bool(const QueuedTask &)> &deleted)
{
    changeQueued([deleted](QueuedTasks &queued) {
        for (auto it = queued.begin(); it != queued.end();)
            it = deleted(it->second) ? queued.erase(it) : std::next(it);
    });
}

QString queuedText()
{
    QStringList tasks;
    for (const auto &entry : t_queued)
        tasks << entry.second.text;
    return tasks.join(QStringLiteral("; "));
}

// A commit that failed only once its rows were in the file: SQLite had
// written and synced them, and could not delete the journal, gone from
// beside the file (moved with it by the other manager as it set the file
// aside). The write is stored in the file the connection had open, and its
// rows are carried over from there with the others: it is not run again.
bool storedBeforeItFailed(const QSqlError &failure)
{
    return failure.nativeErrorCode() == QString::number(SQLITE_IOERR_DELETE_NOENT);
}

// Makes the table of the operations when the file lacks it (a fresh file,
// or one where it could not be made at start). False when it is not there.
bool ensureTable(const QSqlDatabase &database)
{
    const auto table = Platform::SqliteGuard::findTable(database, QLatin1String(kTable));
    if (table == Platform::SqliteGuard::Table::Present) {
        t_seen.look(database);
        return true;
    }
    if (table == Platform::SqliteGuard::Table::Unreadable)
        return false;
    if (!QDjango::createTables()) {
        ACLOG_ERROR() << "The table of the operations could not be made.";
        return false;
    }
    ACLOG_TRACE() << "Schema created.";
    t_seen.saw(QLatin1String(kTable));
    t_seen.look(database);
    return true;
}

// What the guard did (follow() or recover()), one path for both: logged,
// and the file the connection left (if any) waits for its rows to be
// carried over.
void tookOutcome(const Platform::SqliteGuard::Outcome &outcome)
{
    Platform::logGuardOutcome(outcome);
    t_carry.add(outcome);
}

// Carries the rows of the operations over from the files left that wait,
// into the table of the file the connection has open now, made first when
// missing (none waits: true). Until they are, no read or write of rows runs
// there (carryWaits()).
bool carryRows(const QSqlDatabase &database)
{
    if (!t_carry.waiting())
        return true;
    // the file held by the other manager, neither is done, and why is the
    // reason the rows wait
    if (!ensureTable(database)) {
        t_carryFailure = Platform::SqliteGuard::lastError(database);
        if (!t_carryFailure.isValid())
            t_carryFailure = QSqlError(QString(), QStringLiteral("the table of the operations could not be made"),
                                       QSqlError::StatementError);
        return false;
    }
    Platform::CarryOver::Report report;
    const bool carried = t_carry.carry(database, {QLatin1String(kTable)}, &report);
    Platform::logCarry(report);
    t_carryFailure = t_carry.failure();
    return carried;
}

bool carryWaits(QSqlError *failure)
{
    if (!t_carry.waiting())
        return false;
    *failure = t_carryFailure;
    ACLOG_WARN() << "The operations are neither read nor written until the rows of the file left are carried over:"
                 << failure->text();
    return true;
}

// The connection was opened on another file: counted, the table made there
// when missing, and the rows carried over from the file left. True when
// both are done.
bool openedOnAnotherFile(const QSqlDatabase &database)
{
    ++t_fileGeneration;
    t_seen.forget();
    const bool ready = t_carry.waiting() ? carryRows(database) : ensureTable(database);
    // what is queued there now (the rows carried over)
    t_queued.clear();
    if (ready)
        readQueued(database, &t_queued);
    return ready;
}

// After a read or a write failed on the connection: a busy file is left as
// it is. A damaged file is set aside for a fresh one, and a file moved away
// by the other manager is followed. A readable file that lacks the table is
// never set aside: the table is made again in place (the other manager's
// rows stay where they are), and when it had been made in this file the
// run's row is stored again. True when the read or the write may run once
// more, on the file now at the path (the rows of the file left carried
// over there).
bool mendAfterFailure(QSqlDatabase &database, const QSqlError &failure)
{
    using Platform::SqliteGuard;
    if (SqliteGuard::isBusy(failure))
        return false;
    SqliteGuard::Outcome outcome;
    if (SqliteGuard::mayRecover(database, failure)) {
        outcome = SqliteGuard::recover(database, failure);
    } else if (SqliteGuard::findTable(database, QLatin1String(kTable)) == SqliteGuard::Table::Missing) {
        if (!t_seen.has(QLatin1String(kTable)))
            return ensureTable(database);
        const Platform::SeenTables::Lost lost = t_seen.lost(database, {QLatin1String(kTable)});
        if (lost.loss == Platform::SeenTables::Loss::Dropped) {
            ACLOG_ERROR() << Platform::SeenTables::remadeLine(database.databaseName(), lost.table);
            if (!t_queued.empty())
                ACLOG_ERROR() << QStringLiteral("The tasks queued in the table %1 are lost with it: %2.")
                                     .arg(lost.table, queuedText());
            t_queued.clear();
            ++t_fileGeneration; // the run's row is stored again
            return ensureTable(database);
        }
        return false;
    } else {
        return false;
    }
    tookOutcome(outcome);
    if (!outcome.writeAgain())
        return false;
    return openedOnAnotherFile(database) && t_seen.has(QLatin1String(kTable));
}

// The rows of the query and how many they are, -1 when the read failed
// (logged with SQLite's reason). A read that fails on a file that can be
// mended (mendAfterFailure) runs once more on the file now at the path.
template <typename Query>
int readRows(const Query &query, QDjangoQuerySet<MOperation> *rows)
{
    if (carryWaits(&t_lastReadFailure))
        return -1;
    *rows = query();
    int size = rows->size();
    if (size < 0) {
        // taken before the mend, whose own statements clear it
        QSqlDatabase database = QDjango::database();
        t_lastReadFailure = Platform::SqliteGuard::lastError(database);
        if (mendAfterFailure(database, t_lastReadFailure)) {
            *rows = query();
            size = rows->size();
            if (size < 0)
                t_lastReadFailure = Platform::SqliteGuard::lastError(QDjango::database());
        }
    }
    if (size < 0) {
        if (!t_lastReadFailure.isValid())
            t_lastReadFailure = QSqlError(QString(), QStringLiteral("the read failed and SQLite gave no reason"),
                                          QSqlError::StatementError);
        ACLOG_WARN() << "Reading the operations failed:" << t_lastReadFailure.text();
    } else {
        t_seen.saw(QLatin1String(kTable));
    }
    return size;
}

// The first row of the query: found, absent, or the read failed.
template <typename Query>
MOperationPtr firstRow(const Query &query, DatabaseManager::Lookup *lookup)
{
    QDjangoQuerySet<MOperation> rows;
    const int size = readRows(query, &rows);
    DatabaseManager::Lookup outcome = DatabaseManager::Lookup::Found;
    if (size < 0)
        outcome = DatabaseManager::Lookup::Failed;
    else if (size == 0)
        outcome = DatabaseManager::Lookup::Absent;
    if (lookup)
        *lookup = outcome;
    return outcome == DatabaseManager::Lookup::Found ? MOperationPtr(rows.at(0)) : nullptr;
}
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
    // A damaged file is set aside for a fresh one; the file is owner-only.
    Platform::logGuardOutcome(Platform::SqliteGuard::open(m_database));
    if (m_database.isOpen()) {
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
        if (Platform::SqliteGuard::findTable(m_database, QLatin1String(kTable)) == Platform::SqliteGuard::Table::Present) {
            t_seen.look(m_database);
            // what is queued as the process starts; its own writes keep it
            readQueued(m_database, &t_queued);
        }
        return false;
    }
    ACLOG_TRACE() << "Schema created.";
    t_seen.saw(QLatin1String(kTable));
    t_seen.look(m_database);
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

void DatabaseManager::followMovedFile()
{
    QSqlDatabase database = QDjango::database();
    const Platform::SqliteGuard::Outcome outcome = Platform::SqliteGuard::follow(database);
    tookOutcome(outcome);
    if (outcome.reopened) {
        openedOnAnotherFile(database);
    } else {
        carryRows(database); // one that waits is tried again
    }
}

quint64 DatabaseManager::fileGeneration()
{
    return t_fileGeneration;
}

bool DatabaseManager::tryWrite(const std::function<bool()> &writes, quint64 readIn, QSqlError *failure,
                               bool *storedAtCommit)
{
    *storedAtCommit = false;
    followMovedFile();
    if (readIn != kNothingRead && readIn != t_fileGeneration) {
        // Its row numbers are those of the file left: here they name other
        // rows, or none. Not run: the failure says so by its own code.
        *failure = Platform::SqliteGuard::fileChanged(
            QStringLiteral("the database file changed since the rows of this write were read"));
        ACLOG_WARN() << "The database file changed since the rows of this write were read: the write is not "
                        "applied to the file now at the path.";
        return false;
    }
    if (carryWaits(failure))
        return false;
    QSqlDatabase database = QDjango::database();
    Platform::SqliteGuard::beforeWrite(database);
    QSqlQuery begin(database);
    if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        *failure = begin.lastError();
        ACLOG_ERROR() << "Write transaction could not start:" << begin.lastError().text();
        return false;
    }
    // The write lock is this connection's now: the schema reads at once.
    // A table that another manager made since is seen.
    t_seen.look(database);
    t_queuedChanges.clear();
    t_queuedReadAtCommit = false;
    const bool written = writes();
    if (!written) {
        // The model layer keeps its statement's error to itself: it is
        // taken from the connection before anything else runs on it (and
        // told by the file when the layer's own look-up cleared it).
        *failure = Platform::SqliteGuard::writeError(database);
        ACLOG_WARN() << "Database query problem:" << failure->text();
        QSqlQuery(database).exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    // what the table will hold queued: read under the write's own lock when
    // it returned rows to the queue by their kind, else the write's own
    // changes
    QueuedTasks queued;
    const bool reread = t_queuedReadAtCommit;
    const bool known = !reread || readQueued(database, &queued);
    const auto keepQueued = [&] {
        if (reread && known) {
            t_queued.swap(queued);
        } else if (!reread) {
            for (const auto &change : t_queuedChanges)
                change(t_queued);
        }
        t_queuedChanges.clear();
    };
    QSqlQuery end(database);
    if (!end.exec(QStringLiteral("COMMIT"))) {
        *failure = end.lastError();
        ACLOG_ERROR() << "Write transaction could not be committed:" << end.lastError().text();
        QSqlQuery(database).exec(QStringLiteral("ROLLBACK"));
        // Only its own COMMIT failing at the journal's removal tells that
        // the rows are in the file: the same code from another statement
        // (a journal left by a writer that died, rolled back as a
        // transaction begins and found gone as it is removed) says nothing
        // of this write, which did not run.
        *storedAtCommit = storedBeforeItFailed(*failure);
        if (*storedAtCommit)
            keepQueued();
        t_queuedChanges.clear();
        return false;
    }
    keepQueued();
    return true;
}

bool DatabaseManager::writeAtomically(const std::function<bool()> &writes, quint64 readIn)
{
    QSqlError &failure = t_lastWriteFailure;
    failure = QSqlError();
    bool stored = false;
    if (tryWrite(writes, readIn, &failure, &stored))
        return true;
    if (Platform::SqliteGuard::isFileChanged(failure))
        return false; // not run: nothing to mend
    QSqlDatabase database = QDjango::database();
    const bool mended = mendAfterFailure(database, failure);
    if (stored) {
        ACLOG_WARN() << "The write reached the database file before its commit failed: it is stored there, and not "
                        "run again.";
        failure = QSqlError();
        return true;
    }
    if (!mended)
        return false; // a busy file, or one that cannot be mended
    // on the file now at the path: refused there when built from rows read
    // in the file left
    if (tryWrite(writes, readIn, &failure, &stored)) {
        failure = QSqlError();
        return true;
    }
    return false;
}

QSqlError DatabaseManager::lastWriteFailure()
{
    return t_lastWriteFailure;
}

QSqlError DatabaseManager::lastReadFailure()
{
    return t_lastReadFailure;
}

quint64 DatabaseManager::followFile()
{
    followMovedFile();
    return t_fileGeneration;
}

bool DatabaseManager::storeRow(MOperation &row)
{
    const QVariant number = row.pk();
    if (number.isNull() || number.toLongLong() == 0) {
        if (!row.save()) // a new row: one INSERT
            return false;
        rowWritten(row);
        return true;
    }
    // The model layer's save() of a row with a number keeps its look-up of
    // the row open while it updates it: when the update fails, closing the
    // look-up clears the connection's error, and why the write failed
    // (a full disk, say) is lost. Here the update is one statement of its
    // own, whose error stays the connection's latest.
    // Every column but the number: the model's own properties, a text never
    // null (as the model layer stores it).
    QVariantMap fields;
    const QMetaObject &meta = MOperation::staticMetaObject;
    for (int i = QDjangoModel::staticMetaObject.propertyCount(); i < meta.propertyCount(); ++i) {
        const char *name = meta.property(i).name();
        QVariant value = row.property(name);
        if (value.type() == QVariant::String && value.isNull())
            value = QString(QLatin1String(""));
        fields.insert(QString::fromLatin1(name), value);
    }
    const int changed = QDjangoQuerySet<MOperation>()
                            .filter(QDjangoWhere(QStringLiteral("pk"), QDjangoWhere::Equals, number))
                            .update(fields);
    if (changed < 0)
        return false;
    if (changed == 0) {
        // No row of that number in this file: a new row, as the model
        // layer's save() makes one.
        row.setPk(QVariant());
        if (!row.save())
            return false;
    }
    rowWritten(row);
    return true;
}

bool DatabaseManager::save(MOperation &row, quint64 readIn)
{
    const QVariant number = row.pk();
    if (number.isNull() || number.toLongLong() == 0) {
        // A new row: the number an insert rolled back gave it is no row's.
        return writeAtomically([&row] {
            row.setPk(QVariant());
            return storeRow(row);
        });
    }
    return writeAtomically([&row] { return storeRow(row); }, readIn);
}

bool DatabaseManager::remove(MOperation &row, quint64 readIn)
{
    return writeAtomically(
        [&row] {
            const qint64 number = row.pk().toLongLong();
            if (!row.remove())
                return false;
            changeQueued([number](QueuedTasks &queued) { queued.erase(number); });
            return true;
        },
        readIn);
}

bool DatabaseManager::save(MOperation &row)
{
    return save(row, t_fileGeneration);
}

bool DatabaseManager::remove(MOperation &row)
{
    return remove(row, t_fileGeneration);
}

MOperationPtr DatabaseManager::findByTaskId(const QString &taskId, Lookup *lookup)
{
    followMovedFile();
    return firstRow(
        [&taskId] {
            return QDjangoQuerySet<MOperation>()
                .filter(QDjangoWhere(QStringLiteral("taskId"), QDjangoWhere::Equals, taskId))
                .limit(0, 1);
        },
        lookup);
}

const QStringList &DatabaseManager::finishedStates()
{
    static const QStringList states({QStringLiteral("OPERATION_FINISHED_FAIL"),
                                     QStringLiteral("OPERATION_FINISHED_SUCCESS"),
                                     QStringLiteral("OPERATION_RESOLVE_FAIL")});
    return states;
}

namespace {
QDjangoWhere finishedOperations()
{
    QVariantList states;
    for (const QString &state : DatabaseManager::finishedStates())
        states << state;
    return QDjangoWhere(QStringLiteral("operationType"), QDjangoWhere::Equals, QStringLiteral("ONDEMAND"))
        && QDjangoWhere(QStringLiteral("operationState"), QDjangoWhere::IsIn, states);
}
} // namespace

MOperationPtr DatabaseManager::soonestOperation(Lookup *lookup)
{
    followMovedFile();
    // only the first row is fetched: picking stays linear in the rows
    return firstRow(
        [] {
            return QDjangoQuerySet<MOperation>()
                .exclude(finishedOperations())
                .orderBy(QStringList{QStringLiteral("timeStamp")})
                .limit(0, 1);
        },
        lookup);
}

bool DatabaseManager::readFinishedOperations(std::vector<MOperationPtr> *rows)
{
    QDjangoQuerySet<MOperation> finished =
        QDjangoQuerySet<MOperation>().filter(finishedOperations()).orderBy(QStringList{QStringLiteral("id")});
    const int size = finished.size();
    if (size < 0)
        return false;
    for (int i = 0; i < size; ++i)
        rows->push_back(MOperationPtr(finished.at(i)));
    return true;
}

bool DatabaseManager::readOperationsIn(const QStringList &states, std::vector<MOperationPtr> *rows)
{
    QVariantList values;
    for (const QString &state : states)
        values << state;
    QDjangoQuerySet<MOperation> found =
        QDjangoQuerySet<MOperation>()
            .filter(QDjangoWhere(QStringLiteral("operationState"), QDjangoWhere::IsIn, values))
            .orderBy(QStringList{QStringLiteral("id")});
    const int size = found.size();
    if (size < 0)
        return false;
    for (int i = 0; i < size; ++i)
        rows->push_back(MOperationPtr(found.at(i)));
    return true;
}

bool DatabaseManager::deleteFinishedOperations()
{
    return QDjangoQuerySet<MOperation>().filter(finishedOperations()).remove();
}

int DatabaseManager::setStateByType(const QString &operationType, const QString &state)
{
    QDjangoQuerySet<MOperation> rows;
    rows = rows.filter(QDjangoWhere(QStringLiteral("operationType"), QDjangoWhere::Equals, operationType));
    const int changed = rows.update(QVariantMap{{QStringLiteral("operationState"), state}});
    if (changed > 0 && isQueuedState(state))
        t_queuedReadAtCommit = true; // rows this thread never wrote may be queued now
    else if (changed > 0)
        rowsDeleted([operationType](const QueuedTask &task) { return task.operationType == operationType; });
    return changed;
}

int DatabaseManager::updateStateByType(const QString &operationType, const QString &state)
{
    int changed = -1;
    writeAtomically([&] {
        changed = setStateByType(operationType, state);
        return changed >= 0;
    });
    if (changed < 0)
        ACLOG_ERROR() << "Updating the rows of" << operationType
                      << "failed. The reason:" << t_lastWriteFailure.databaseText();
    return changed;
}

bool DatabaseManager::deleteOnDemandByState(const QString &state)
{
    QDjangoQuerySet<MOperation> rows;
    rows = rows.filter(QDjangoWhere(QStringLiteral("operationState"), QDjangoWhere::Equals, state)
                       && QDjangoWhere(QStringLiteral("operationType"), QDjangoWhere::Equals,
                                       QStringLiteral("ONDEMAND")));
    if (!rows.remove())
        return false;
    rowsDeleted([state](const QueuedTask &task) {
        return task.operationType == QLatin1String("ONDEMAND") && task.operationState == state;
    });
    return true;
}

bool DatabaseManager::removeOnDemandByState(const QString &state)
{
    const bool removed = writeAtomically([&state] { return deleteOnDemandByState(state); });
    if (!removed)
        ACLOG_ERROR() << "Removing the rows in state" << state
                      << "failed. The reason:" << t_lastWriteFailure.databaseText();
    return removed;
}

bool DatabaseManager::deleteProfileRows()
{
    QDjangoQuerySet<MOperation> rows;
    rows = rows.filter(QDjangoWhere(QStringLiteral("profileId"), QDjangoWhere::NotEquals, QString(QLatin1String(""))));
    if (!rows.remove())
        return false;
    rowsDeleted([](const QueuedTask &task) { return task.ofAProfile; });
    return true;
}

bool DatabaseManager::removeProfileOperations()
{
    const bool removed = writeAtomically(&DatabaseManager::deleteProfileRows);
    if (!removed)
        ACLOG_ERROR() << "Removing the profile rows failed. The reason:" << t_lastWriteFailure.databaseText();
    return removed;
}

std::vector<MOperationPtr> DatabaseManager::allOperations()
{
    followMovedFile();
    QDjangoQuerySet<MOperation> rows;
    const int count =
        readRows([] { return QDjangoQuerySet<MOperation>().orderBy(QStringList{QStringLiteral("id")}); }, &rows);
    std::vector<MOperationPtr> result;
    for (int i = 0; i < count; ++i)
        result.push_back(MOperationPtr(rows.at(i)));
    return result;
}

} // namespace KEL
