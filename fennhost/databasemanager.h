#pragma once

#include "carryover.h"
#include "databaseinterface.h"
#include "seentables.h"

#include <QList>
#include <QPair>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace FENN {

// The SQLite file "fenn.db" in the agent's folder (the one the package
// manager of another process uses as well: both sides wait up to 5 s for the
// other's lock). The file is owner-only; a file found damaged when it is
// opened or at a write is set aside once and a fresh one made; when the
// other manager did that first, this one follows to the fresh file before
// its next read or transaction (or after a write that failed on the old
// file): it never reads the file set aside through its connection, nor
// touches the fresh file's journal from there.
// Whenever the connection reaches another file (one path for both: it
// followed a file moved away, or set a damaged one aside), the rows of the
// tables made through createDbSchema are carried over from the file it
// left, before any statement of rows runs in the file now at the path:
// each queued task stays queued once, under its number. Until they are
// stored there (the file held by the other manager), every statement of
// rows and every group fails with the carry's error and the carry is tried
// again before the next. A file left that cannot be read gives a warning
// line that its tasks are lost, naming it (Platform::CarryOver).
class DatabaseManager : public core::DatabaseInterface
{
public:
    DatabaseManager();
    // The same on another file (tools and tests).
    explicit DatabaseManager(const QString &databasePath);
    ~DatabaseManager() override;

    int openDb(const QString &connectionName) override;
    int createDbSchema(const QString &tableName, const QString &statement) override;
    int isDbOpen() override;
    int executeSqlStatement(const QString &statement, QHash<QString, QVariant> &bindValues,
                            QList<QSqlRecord> &results) override;
    int closeDb() override;
    int rowsChanged() const override { return m_rowsChanged; }
    QVariant lastInsertId() const override { return m_lastInsertId; }

    // Groups several statements so that the other process never sees half
    // of them and none is lost to its lock; false when the database refused.
    // The write lock is taken at once (waiting out the other's lock within
    // the busy time-out).
    bool transaction();
    bool commit();
    bool rollback();

    // After a failed write (rolled back) or a read that found the file
    // damaged: when the file is found damaged it is set aside and a fresh
    // one made; when the other manager moved it away, the connection is
    // opened again on the file now at the path; when a table made in it is
    // gone from the readable file (dropped, or the file emptied), it is
    // made again in place, whatever other tables the file holds. Either way
    // the tables created so far are made there when missing, the rows are
    // carried over from the file left, and true says the statement may run
    // again. A busy file is left as it is.
    bool recoverFromFailure();
    // After a group of writes that failed (rolled back): recovers as above
    // unless the group failed without an error of the file (a write that
    // reached no row) or was refused because the file changed. The group
    // is not run again: within a step whose file it left, lastFailure()
    // then says the file changed, and the step runs again from its start.
    void recoverAfterGroup();
    // Why the latest statement, or the group under way, failed; no error
    // when it did not.
    QSqlError lastFailure() const { return m_lastFailure; }
    // The group's own COMMIT failed only at its very end: SQLite had
    // written and synced its rows into the file, and could not remove the
    // journal, gone from beside the file (moved with it by the other
    // manager as it set the file aside). The group is stored in the file
    // the connection has open, and its rows are carried over from there
    // with the others. (A write outside a group runs in a transaction of its
    // own and is taken as stored here when its COMMIT fails so.) The same
    // error from any other statement (the first one of a group, or a write,
    // rolling back a journal that a killed writer left, whose removal finds
    // it gone) is a failure like any other.
    bool storedBeforeItFailed() const;

    // A step of the queue works in one file: the one at the path as it
    // begins, once followFile() has followed a file that the other manager
    // set aside or replaced before the step (fileGeneration() then, given
    // here; kAnyFile when no step runs). While a step runs, a statement of
    // rows (a read, a new row, a change or a removal) or a group of them
    // runs only when the connection is still on that file. When it has
    // reached another one since (it followed a file moved away by the other
    // manager, set a damaged one aside, or made its table again in place:
    // at an earlier statement of the step, at the statement's start, or in
    // its own mend), the statement is not run there and fails as refused,
    // with an error of its own (Platform::SqliteGuard::fileChanged()): the
    // rows the step read, and their numbers, are those of the file left (a
    // number there names another row, or none), and what it decided from
    // them holds for that file only. The step fails, and runs again from
    // its start on the file now at the path. The tables are made there all
    // the same.
    static constexpr quint64 kAnyFile = ~quint64(0);
    // Follows now a file moved away (as before each read or transaction).
    void followFile() { followMovedFile(); }
    void setStepFile(quint64 generation) { m_stepFile = generation; }
    quint64 stepFile() const { return m_stepFile; }

    QString databasePath() const { return m_databasePath; }
    // Counts the times the connection was opened again on the file now at
    // the path (set aside or replaced by the other manager, or found
    // damaged and set aside here), or made its table again in place
    // (dropped from the shared file). Rows that a reader had and no longer
    // finds went with the file set aside (or the table dropped) only when
    // this changed since.
    quint64 fileGeneration() const { return m_fileGeneration; }
    // Counts the times a table of this connection, dropped from the file,
    // was made again in place (its rows went with it).
    quint64 tablesMadeAgain() const { return m_tablesMadeAgain; }
    static QString getLastExecutedQuery(const QSqlQuery &query);

private:
    // Why nothing can run: the connection's own error, or that it is not open.
    QSqlError notOpen() const;
    int runStatement(const QString &statement, const QHash<QString, QVariant> &bindValues,
                     QList<QSqlRecord> &results);
    // A write outside a group, in a transaction of its own (BEGIN, the
    // write, COMMIT; rolled back when it fails).
    int runWrite(const QString &statement, const QHash<QString, QVariant> &bindValues, QList<QSqlRecord> &results);
    // Makes the table when the file lacks it; a table that this connection
    // had in this file and that is gone is mended (mendLostTable).
    int makeSchema(const QString &tableName, const QString &statement);
    int createTable(const QString &tableName, const QString &statement);
    bool recreateSchemas();
    QStringList ownTables() const;
    // A table this connection had in the file it has open and that the file
    // no longer holds; Unreadable when the file is busy.
    Platform::SeenTables::Lost lostTable() const;
    // Gone from the readable file (dropped from the shared file, or the
    // file emptied): made again in place, with an error line; nothing is
    // set aside. True when the tables are there again.
    bool mendLostTable(const Platform::SeenTables::Lost &lost);
    // What the guard did (follow() or recover()): logged, and the file the
    // connection left (if any) waits for its rows to be carried over.
    void tookOutcome(const Platform::SqliteGuard::Outcome &outcome);
    // The connection was opened on another file: counted, the tables made
    // there and the rows carried over. True when both are done.
    bool openedOnAnotherFile();
    // Carries the rows of the files left that wait (none: true) into the
    // tables, made first when missing; false with the reason in
    // m_lastFailure.
    bool carryRows();
    // Rows not carried over yet: a statement of rows or a group does not
    // run (m_lastFailure says why).
    bool carryWaits();
    // Before each read or transaction (createDbSchema, executeSqlStatement,
    // transaction): a connection left on a file that the other manager set
    // aside or replaced moves to the file now at the path, where the tables
    // made so far are made when missing and the rows carried over (or a
    // carry that waits is tried again). Two stat(2) when nothing moved.
    void followMovedFile();
    // On another file than the step's (setStepFile()).
    bool offTheStepFile() const;
    // The statement (or group) is not run: refused, with a warning line;
    // its error says so (fileChanged).
    int refuse();

    QSqlDatabase m_db;
    QString m_databasePath;
    // what the last statement or transaction step that failed reported
    QSqlError m_lastFailure;
    bool m_inTransaction = false;
    // the failure is that of the group's own COMMIT at the journal's removal
    bool m_storedAtCommit = false;
    quint64 m_stepFile = kAnyFile;
    int m_rowsChanged = -1;
    QVariant m_lastInsertId;
    quint64 m_fileGeneration = 0;
    quint64 m_tablesMadeAgain = 0;
    // the tables made through createDbSchema, made again in a fresh file
    QList<QPair<QString, QString>> m_schemas;
    // the tables seen in the file the connection has open (its own and the
    // other manager's)
    Platform::SeenTables m_seen;
    // the files left whose rows are still to be carried over, and why they
    // could not be yet
    Platform::CarryOver m_carry;
    QSqlError m_carryFailure;
};

} // namespace FENN
