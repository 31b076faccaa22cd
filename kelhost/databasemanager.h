#pragma once

#include "kelhostexport.h"

#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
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
// Whenever a thread's connection reaches another file (one path for both:
// it followed a file moved away by the other manager, or set a damaged one
// aside), the rows of "kel::moperation" are carried over from the file it
// left before any read or write of rows runs in the file now at the path:
// each queued operation stays queued once, under its number. Until they are
// stored there (the file held by the other manager), every read fails as a
// read (lastReadFailure()) and every group of writes as a write
// (lastWriteFailure()), with the carry's error, and the carry is tried again
// before the next. A file left that cannot be read gives a warning line that
// its operations are lost, naming it (Platform::CarryOver).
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

    // What a look-up found. A read that failed (the other process held
    // the file beyond the busy time-out, an I/O error) says nothing about
    // the row: it is never taken for an absent one.
    enum class Lookup { Found, Absent, Failed };

    // Query results are new objects owned by the caller; null when there is
    // no such row or the read failed (told apart by *lookup, and a failed
    // read is logged with its reason).
    static MOperationPtr findByTaskId(const QString &taskId, Lookup *lookup = nullptr);
    // The soonest row that may still run: an operation stored as finished
    // (its run ended, its removal is still to come) is never picked.
    static MOperationPtr soonestOperation(Lookup *lookup = nullptr);
    // The states in which an operation (kind "ONDEMAND") has finished: its
    // run is over, and the row only waits to be removed.
    static const QStringList &finishedStates();
    // The operations stored as finished, oldest first; false when the read
    // failed. For a group of writes (it does not mend the file).
    static bool readFinishedOperations(std::vector<MOperationPtr> *rows);
    // Deletes them, for a group of writes.
    static bool deleteFinishedOperations();
    // The rows in one of the states given, oldest first; false when the read
    // failed. For a group of writes.
    static bool readOperationsIn(const QStringList &states, std::vector<MOperationPtr> *rows);
    // Counts the times this thread's connection was opened again on the
    // file now at the path (set aside or replaced by the other manager, or
    // found damaged, or without its table, and set aside here), or made its
    // table again in place (dropped from the shared file). A row that a
    // reader had and no longer finds went with the file set aside (or the
    // table dropped) only when this changed since.
    static quint64 fileGeneration();
    static int updateStateByType(const QString &operationType, const QString &state);
    static bool removeOnDemandByState(const QString &state);
    static bool removeProfileOperations();
    // A write built from rows read before it names the file they were read
    // in: fileGeneration() as it was then. Such a write is applied in that
    // file only: when the connection is on another file by the time it
    // would be applied (it followed a file moved away, or set a damaged one
    // aside, at a read or at the write itself, or made the table again in
    // place), it is not applied and fails (the row numbers it carries are
    // the old file's: they would update or delete another row there). The
    // caller reads again from the file now at the path. A group of writes
    // built from nothing read before (new rows, statements that pick their
    // rows where they run) gives kNothingRead: it runs in the file now at
    // the path.
    static constexpr quint64 kNothingRead = ~quint64(0);
    // Inserts or updates / deletes one row in a write transaction taken at
    // once (BEGIN IMMEDIATE), so a writer in the other process is waited
    // for within the busy time-out instead of failing half-way. A row
    // without a number is a new one, stored in the file now at the path;
    // a row with one was read in the file readIn (without it: the file the
    // connection is on as the write is asked for).
    static bool save(MOperation &row, quint64 readIn);
    static bool remove(MOperation &row, quint64 readIn);
    static bool save(MOperation &row);
    static bool remove(MOperation &row);
    // Every row, oldest first (tests and the host tool); empty when the
    // read failed.
    static std::vector<MOperationPtr> allOperations();

    // Runs a group of writes in one such transaction: all of them are
    // stored or none. When the file is found damaged it is set aside and a
    // fresh one is made, or when the other manager set it aside meanwhile
    // the connection follows to the file now at the path; the table is
    // made there and the group runs once more, unless it was built from
    // rows read in the file left (readIn, above). A file that SQLite reads
    // but that no longer holds the table gets it made again in place,
    // whatever other tables it holds. A busy file is left as it is. False
    // when the group could not be stored: nothing of it was.
    static bool writeAtomically(const std::function<bool()> &writes, quint64 readIn = kNothingRead);
    // Why this thread's latest group of writes was not stored (no error
    // when it was): SQLite's error, or Platform::SqliteGuard::fileChanged()
    // when it was not applied because the file changed since its rows were
    // read.
    static QSqlError lastWriteFailure();
    // Why this thread's latest read that failed did (SQLite's error).
    static QSqlError lastReadFailure();
    // Before a step that reads and writes one file: a file moved away is
    // followed first; the file the step then works in (fileGeneration()).
    static quint64 followFile();
    // Stores the row, for a group of writes: a row without a number is
    // inserted; one with a number is updated by one statement (the row of
    // that number in the file the connection is on), or inserted as a new
    // row when that file has none of that number. When it fails, the
    // connection's latest error is why.
    static bool storeRow(MOperation &row);
    // The statements of removeProfileOperations, updateStateByType (the
    // number of rows changed, -1 when it failed) and removeOnDemandByState,
    // for a group of writes.
    static bool deleteProfileRows();
    static int setStateByType(const QString &operationType, const QString &state);
    static bool deleteOnDemandByState(const QString &state);

private:
    // Before each read and write transaction: a connection left on a file
    // that the other manager set aside or replaced moves to the file now
    // at the path (never reading the file set aside through it, nor
    // touching the fresh file's journal from there), the table is made
    // there when missing, and the rows carried over (or a carry that waits
    // is tried again). Two stat(2) when nothing moved.
    static void followMovedFile();
    // *storedAtCommit: it failed at its own COMMIT, once its rows were in
    // the file (the journal gone from beside it as it was removed).
    static bool tryWrite(const std::function<bool()> &writes, quint64 readIn, QSqlError *failure,
                         bool *storedAtCommit);

    QSqlDatabase m_database;
    QString m_path;
};

} // namespace KEL
