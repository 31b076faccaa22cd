// The queue table on real SQLite files: the connection layer's statuses,
// the table's exact columns, every statement, the profile rows kept apart
// from ordinary rows after a write-back, reads of a file held by another
// process, and an update's count under a file moved away.

#include "databasemanager.h"
#include "heldsqlitefile.h"
#include "journalgonevfs.h"
#include "patchop.h"
#include "sqliteguard.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

using namespace FENN;
using Hash = QHash<QString, QVariant>;

class PatchOpTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void openAndSchema();
    void unopenablePath();
    void statementTexts_data();
    void statementTexts();
    void insertSkipsEqualRows_data();
    void insertSkipsEqualRows();
    void nextScheduledOperation();
    void copyValuesAndWriteBack();
    void profileClearKeepsOrdinaryRows();
    void profileQueries();
    void updateAndDeleteNeedConditions();
    void operationDataRoundTrip();
    void readsOfAHeldFileFail();
    void tableDroppedFromTheSharedFile_data();
    void tableDroppedFromTheSharedFile();
    void anUpdateIsCountedByItsOwnStatement();
    void onlyItsOwnCommitCountsAWriteStored_data();
    void onlyItsOwnCommitCountsAWriteStored();

private:
    PatchOp row(const QString &taskId, const QString &type, const QString &state, const QString &stamp);
    int rowCount();

    QTemporaryDir m_dir;
    DatabaseManager *m_db = nullptr;
    int m_connection = 0;
};

void PatchOpTest::init()
{
    QVERIFY(m_dir.isValid());
    QFile::remove(m_dir.filePath("fenn.db"));
    m_db = new DatabaseManager(m_dir.filePath("fenn.db"));
    QCOMPARE(m_db->openDb(QStringLiteral("PATCH_TEST_%1").arg(++m_connection)), 0);
}

void PatchOpTest::cleanup()
{
    delete m_db;
    m_db = nullptr;
}

PatchOp PatchOpTest::row(const QString &taskId, const QString &type, const QString &state, const QString &stamp)
{
    PatchOp r(m_db);
    r.setTaskId(taskId);
    r.setOperationType(type);
    r.setOperationState(state);
    r.setTimeStamp(stamp);
    r.setExecutionId(QStringLiteral("{e-%1}").arg(taskId));
    return r;
}

int PatchOpTest::rowCount()
{
    PatchOp gate(m_db);
    return gate.getOperations(Hash()).size();
}

void PatchOpTest::openAndSchema()
{
    PatchOp gate(m_db);
    QSqlDatabase raw = QSqlDatabase::database(QStringLiteral("PATCH_TEST_%1").arg(m_connection));
    QSqlRecord columns = raw.record(QStringLiteral("PATCH_MANAGEMENT"));
    QStringList names;
    for (int i = 0; i < columns.count(); ++i)
        names << columns.fieldName(i);
    QCOMPARE(names, QStringList({"entry_ID", "TASK_ID", "TASK_TYPE", "LAUNCHER_ID", "LAUNCH_TYPE", "PROFILE_ID",
                                 "TIMESTAMP", "OPERATION_TYPE", "PROCEDURE_ID", "OPERATION_STATE",
                                 "EXECUTION_ID", "UPDATE_ID", "OPERATION_DATA"}));
    QSqlQuery q(raw);
    QVERIFY(q.exec("SELECT sql FROM sqlite_master WHERE name = 'PATCH_MANAGEMENT'") && q.next());
    QCOMPARE(q.value(0).toString() + ";", gate.tableStatement().mid(QStringLiteral("CREATE TABLE IF NOT EXISTS ").size()).prepend("CREATE TABLE "));
    QVERIFY(q.exec("SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'entryID_index'") && q.next());

    // A second gateway leaves both as they are.
    QCOMPARE(m_db->createDbSchema("PATCH_MANAGEMENT", "THIS IS NOT SQL"), 0);
    QCOMPARE(m_db->createDbSchema("OTHER", "THIS IS NOT SQL"), 3);
    QCOMPARE(m_db->isDbOpen(), 0);
    QCOMPARE(QFile::permissions(m_dir.filePath("fenn.db")),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

void PatchOpTest::unopenablePath()
{
    // A folder where the file should be: opening fails, statements fail.
    QVERIFY(QDir().mkpath(m_dir.filePath("dirdb/fenn.db")));
    DatabaseManager db(m_dir.filePath("dirdb/fenn.db"));
    QCOMPARE(db.openDb("PATCH_TEST_DIR"), 2);
    Hash none;
    QList<QSqlRecord> rows;
    QCOMPARE(db.executeSqlStatement("SELECT 1", none, rows), 3);
    QCOMPARE(db.closeDb(), 0);

    // Never opened: no connection at all.
    DatabaseManager unopened(m_dir.filePath("other.db"));
    QCOMPARE(unopened.executeSqlStatement("SELECT 1", none, rows), 2);
}

void PatchOpTest::statementTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    PatchOp r(QSqlRecord{});
    r.setTaskId("t");
    r.setOperationState("IN_QUEUE");
    r.setColumnValue("entry_ID", 4);
    QTest::newRow("insert") << r.insertStatement()
                            << "INSERT INTO PATCH_MANAGEMENT (TASK_ID,OPERATION_STATE) VALUES (:TASK_ID,:OPERATION_STATE)";
    QTest::newRow("update") << r.updateStatement(Hash{{"TASK_ID", "t"}}, Hash{{"OPERATION_STATE", "x"}})
                            << "UPDATE PATCH_MANAGEMENT SET OPERATION_STATE = :nw_OPERATION_STATE WHERE TASK_ID = :TASK_ID";
    QTest::newRow("delete") << r.deleteStatement(Hash{{"TASK_ID", "t"}})
                            << "DELETE FROM PATCH_MANAGEMENT WHERE TASK_ID = :TASK_ID";
    QTest::newRow("select") << r.selectStatement(Hash{{"TASK_ID", "t"}, {"UPDATE_ID", QVariant()}})
                            << "SELECT * FROM PATCH_MANAGEMENT WHERE TASK_ID = :TASK_ID";
    QTest::newRow("select all") << r.selectStatement(Hash()) << "SELECT * FROM PATCH_MANAGEMENT ";
}

void PatchOpTest::statementTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

void PatchOpTest::insertSkipsEqualRows_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QVariant>("second");
    QTest::addColumn<int>("rows");
    QTest::newRow("same values") << QString() << QVariant() << 1;
    QTest::newRow("other data only") << "OPERATION_DATA" << QVariant("b3RoZXI=") << 1;
    QTest::newRow("other execution") << "EXECUTION_ID" << QVariant("{other}") << 2;
    QTest::newRow("other time stamp") << "TIMESTAMP" << QVariant("2") << 2;
}

void PatchOpTest::insertSkipsEqualRows()
{
    QFETCH(QString, column);
    QFETCH(QVariant, second);
    QFETCH(int, rows);
    PatchOp r = row("t1", "PATCH_OPERATION", "IN_QUEUE", "1");
    r.setOperationData("data");
    QCOMPARE(r.insertOperation(), 0);
    // the row carries the number the file gave it
    QCOMPARE(r.getColumnValue("entry_ID").toInt(), 1);
    if (!column.isEmpty())
        r.setColumnValue(column, second);
    QCOMPARE(r.insertOperation(), 0);
    QCOMPARE(rowCount(), rows);
    // a new row's number, or the number of the equal row stored
    QCOMPARE(r.getColumnValue("entry_ID").toInt(), rows);
}

void PatchOpTest::nextScheduledOperation()
{
    PatchOp gate(m_db);
    PatchOp next(m_db);
    row("u1", "PATCH_UPDATE", "IN_QUEUE", "1").insertOperation();
    row("u2", "PATCH_PROCEDURE_UPDATE", "SCHEDULED", "1").insertOperation();
    row("done", "PATCH_OPERATION", "FINISHED_SUCCESS", "1").insertOperation();
    QCOMPARE(gate.getNextScheduledOperation(next), 6);

    row("late", "PATCH_OPERATION", "IN_QUEUE", "1800000000000").insertOperation();
    row("armed", "PROCEDURE", "SCHEDULED", "1700000000000").insertOperation();
    QCOMPARE(gate.getNextScheduledOperation(next), 5);
    QCOMPARE(next.getTaskId(), QString("armed"));
    row("zero", "PATCH_OPERATION", "IN_QUEUE", "0").insertOperation();
    QCOMPARE(gate.getNextScheduledOperation(next), 5);
    QCOMPARE(next.getTaskId(), QString("zero"));
    // A row without a time stamp sorts first.
    PatchOp bare = row("bare", "PATCH_OPERATION", "IN_QUEUE", QString());
    bare.insertOperation();
    QCOMPARE(gate.getNextScheduledOperation(next), 5);
    QCOMPARE(next.getTaskId(), QString("bare"));
}

void PatchOpTest::copyValuesAndWriteBack()
{
    row("t", "PATCH_OPERATION", "IN_QUEUE", "5").insertOperation();
    PatchOp gate(m_db);
    PatchOp found(m_db);
    QCOMPARE(gate.getOperation("TASK_ID", "t", found), 5);
    // NULL columns read as empty texts, the profile column stays NULL.
    QCOMPARE(found.getColumnValue("UPDATE_ID"), QVariant(QString("")));
    QVERIFY(!found.getColumnValue("UPDATE_ID").isNull());
    QVERIFY(found.getColumnValue("PROFILE_ID").isNull());
    QVERIFY(found.getBindValues().contains("UPDATE_ID"));
    QVERIFY(!found.getBindValues().contains("PROFILE_ID"));

    found.setOperationState("STARTED");
    QCOMPARE(found.updateOperation(), 0);
    QCOMPARE(gate.getOperation("OPERATION_STATE", "STARTED", found), 5);
    QCOMPARE(gate.getOperation("TASK_ID", "missing", found), 6);

    // No entry_ID: nothing is changed, and nothing is taken for stored.
    PatchOp loose = row("t", "PATCH_OPERATION", "FINISHED_FAIL", "5");
    QCOMPARE(loose.updateOperation(), 6);
    QCOMPARE(gate.getOperation("OPERATION_STATE", "FINISHED_FAIL", found), 6);
}

void PatchOpTest::profileClearKeepsOrdinaryRows()
{
    row("plain", "PATCH_OPERATION", "IN_QUEUE", "5").insertOperation();
    PatchOp profiled = row("prof", "PROCEDURE", "IN_QUEUE", "6");
    profiled.setColumnValue("PROFILE_ID", 7);
    profiled.insertOperation();

    // The ordinary row goes through a read and a write-back.
    PatchOp gate(m_db);
    PatchOp plain(m_db);
    QCOMPARE(gate.getOperation("TASK_ID", "plain", plain), 5);
    plain.setOperationState("SCHEDULED");
    plain.updateOperation();

    QCOMPARE(gate.deleteProfileOperations(), 0);
    QCOMPARE(gate.getOperation("TASK_ID", "plain", plain), 5);
    QCOMPARE(plain.getOperationState(), QString("SCHEDULED"));
    QCOMPARE(rowCount(), 1);
    QCOMPARE(gate.checkProfileOperations(), 6);
}

void PatchOpTest::profileQueries()
{
    PatchOp gate(m_db);
    QCOMPARE(gate.checkProfileOperations(), 6);
    PatchOp p = row("p", "PROCEDURE", "IN_QUEUE", "1");
    p.setColumnValue("PROFILE_ID", 3);
    p.insertOperation();
    QCOMPARE(gate.checkProfileOperations(), 5);
    QCOMPARE(gate.checkActiveProfileOperations(), 6);
    QCOMPARE(gate.updateOperations(Hash{{"TASK_ID", "p"}}, Hash{{"OPERATION_STATE", "PROCEDURE_OP_IN_PROGRESS"}}), 0);
    QCOMPARE(gate.checkActiveProfileOperations(), 5);
}

void PatchOpTest::updateAndDeleteNeedConditions()
{
    row("t", "PATCH_OPERATION", "IN_QUEUE", "1").insertOperation();
    PatchOp gate(m_db);
    QCOMPARE(gate.deleteOperations(Hash()), 3);
    QCOMPARE(gate.updateOperations(Hash(), Hash{{"OPERATION_STATE", "X"}}), 3);
    QCOMPARE(gate.getOperations(Hash{{"TASK_ID", QVariant()}}).size(), 0);
    QCOMPARE(rowCount(), 1);
    QCOMPARE(gate.deleteOperations(Hash{{"TASK_ID", "t"}}), 0);
    QCOMPARE(rowCount(), 0);
}

void PatchOpTest::operationDataRoundTrip()
{
    PatchOp r = row("t", "PATCH_OPERATION", "IN_QUEUE", "1");
    r.setOperationData(QByteArray("\x00\x01\xff", 3));
    r.insertOperation();
    PatchOp gate(m_db);
    PatchOp back(m_db);
    QCOMPARE(gate.getOperation("TASK_ID", "t", back), 5);
    QCOMPARE(back.getOperationData(), QByteArray("\x00\x01\xff", 3));
    back.setOperationData(QByteArray());
    QVERIFY(!back.getColumnValue("OPERATION_DATA").isNull());
    QCOMPARE(back.getOperationData(), QByteArray());
    // a null text is left out
    back.setTaskId(QString());
    QVERIFY(back.getColumnValue("TASK_ID").isNull());
}

// A read of a file that another process holds beyond the busy time-out
// (short here) answers that the read failed, never "not found" or "no rows".
void PatchOpTest::readsOfAHeldFileFail()
{
    QCOMPARE(row("t", "PATCH_OPERATION", "IN_QUEUE", "1").insertOperation(), 0);
    PatchOp gate(m_db);
    PatchOp found(m_db);
    QList<PatchOp> rows;
    QVERIFY(HeldSqliteFile::shortenBusyTimeout(QStringLiteral("PATCH_TEST_%1").arg(m_connection), 50));
    HeldSqliteFile other(m_dir.filePath("fenn.db"));
    QVERIFY(other.hold());
    const int failed = core::DatabaseStatus::DB_QUERY_ERROR;
    QCOMPARE(gate.getOperation("TASK_ID", "t", found), failed);
    QCOMPARE(gate.getOperation("TASK_ID", "missing", found), failed);
    QCOMPARE(gate.getOperations(Hash{{"TASK_ID", "t"}}, rows), failed);
    QCOMPARE(gate.getNextScheduledOperation(found), failed);
    QCOMPARE(gate.checkProfileOperations(), failed);
    QCOMPARE(gate.checkActiveProfileOperations(), failed);
    other.release();
    QCOMPARE(gate.getOperation("TASK_ID", "t", found), 5);
    QCOMPARE(gate.getOperation("TASK_ID", "missing", found), 6);
    QCOMPARE(gate.getOperations(Hash{{"TASK_ID", "t"}}, rows), 0);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(gate.getNextScheduledOperation(found), 5);
}

void PatchOpTest::tableDroppedFromTheSharedFile_data()
{
    QTest::addColumn<bool>("otherTable"); // the package manager's table, made after our last look
    QTest::addColumn<QString>("statement");
    for (const bool other : {true, false}) {
        const QString file = other ? QStringLiteral("the other manager's table left") : QStringLiteral("no table left");
        for (const QString &statement : QStringList({"read", "insert", "write-back"}))
            QTest::newRow(qPrintable(file + ", " + statement)) << other << statement;
    }
}

// The package manager makes its table in the shared file after this
// connection last looked at it, and stores a row there; then this manager's
// table is dropped (or every table is). The next statement through
// executeSqlStatement finds a readable file without our table: the table is
// made again in place and nothing is set aside, so the other manager's row
// stays where it looks for it. A read answers from the table made again
// (no rows), an insert is stored there; a write-back of a row that went
// with the table reaches no row and is not taken for stored.
void PatchOpTest::tableDroppedFromTheSharedFile()
{
    QFETCH(bool, otherTable);
    QFETCH(QString, statement);
    const QString file = m_dir.filePath("fenn.db");
    QCOMPARE(row("ours", "PATCH_OPERATION", "IN_QUEUE", "1").insertOperation(), 0);
    PatchOp gate(m_db);
    PatchOp kept(m_db);
    QCOMPARE(gate.getOperation("TASK_ID", "ours", kept), 5);
    auto onFile = [&file](const QStringList &statements, QStringList *values = nullptr) {
        bool done = true;
        {
            QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "the-other-manager");
            other.setDatabaseName(file);
            done = other.open();
            for (const QString &text : statements) {
                QSqlQuery q(other);
                done = done && q.exec(text);
                while (values && q.next())
                    *values << q.value(0).toString();
            }
            other.close();
        }
        QSqlDatabase::removeDatabase("the-other-manager");
        return done;
    };
    QVERIFY(onFile({"CREATE TABLE \"kel::moperation\" (id INTEGER PRIMARY KEY, taskId TEXT)",
                    "INSERT INTO \"kel::moperation\" (taskId) VALUES ('package-task')"}));
    QVERIFY(onFile(otherTable ? QStringList({"DROP TABLE PATCH_MANAGEMENT"})
                              : QStringList({"DROP TABLE PATCH_MANAGEMENT", "DROP TABLE \"kel::moperation\""})));

    Hash binds;
    QList<QSqlRecord> results;
    if (statement == "read") {
        binds.insert("TASK_ID", "ours");
        QCOMPARE(m_db->executeSqlStatement("SELECT * FROM PATCH_MANAGEMENT WHERE TASK_ID = :TASK_ID", binds, results), 0);
        QCOMPARE(results.size(), 0);
    } else if (statement == "insert") {
        binds.insert("TASK_ID", "new");
        QCOMPARE(m_db->executeSqlStatement("INSERT INTO PATCH_MANAGEMENT (TASK_ID) VALUES (:TASK_ID)", binds, results), 0);
    } else {
        kept.setOperationState("STARTED");
        QCOMPARE(kept.updateOperation(), int(core::DatabaseStatus::DB_RECORD_NOT_FOUND));
    }

    QStringList ours;
    QVERIFY(onFile({"SELECT TASK_ID FROM PATCH_MANAGEMENT"}, &ours));
    QCOMPARE(ours, statement == "insert" ? QStringList({"new"}) : QStringList());
    QStringList theirs;
    const bool read = onFile({"SELECT taskId FROM \"kel::moperation\""}, &theirs);
    QCOMPARE(read, otherTable);
    QCOMPARE(theirs, otherTable ? QStringList({"package-task"}) : QStringList());
    QCOMPARE(QDir(m_dir.path()).entryList({"fenn.db.damaged-*"}, QDir::Files), QStringList());
    QCOMPARE(m_db->fileGeneration(), quint64(1));
}

// The file is renamed away (the other manager sets it aside) just as an
// update of a row runs. The update reached its row in the file it ran on
// and was committed there: that is told by the statement itself, never by
// a second statement, which would run on the file now at the path (found
// afresh) and reach no row.
void PatchOpTest::anUpdateIsCountedByItsOwnStatement()
{
    const QString file = m_dir.filePath("fenn.db");
    const QString moved = m_dir.filePath("fenn.db.moved-by-the-other-manager");
    QCOMPARE(row("ours", "PATCH_OPERATION", "IN_QUEUE", "1").insertOperation(), 0);
    PatchOp gate(m_db);
    PatchOp kept(m_db);
    QCOMPARE(gate.getOperation("TASK_ID", "ours", kept), 5);

    sqlite3 *connection = Platform::SqliteGuard::handleOf(
        QSqlDatabase::database(QStringLiteral("PATCH_TEST_%1").arg(m_connection), false));
    QVERIFY(connection);
    struct Move
    {
        QString from, to;
        bool done = false;
    } move{file, moved};
    sqlite3_update_hook(
        connection,
        [](void *self, int change, const char *, const char *, sqlite3_int64) {
            auto *m = static_cast<Move *>(self);
            if (change == SQLITE_UPDATE && !m->done)
                m->done = QFile::rename(m->from, m->to);
        },
        &move);
    kept.setOperationState("STARTED");
    const int stored = kept.updateOperation();
    sqlite3_update_hook(connection, nullptr, nullptr);
    QVERIFY(move.done);
    QCOMPARE(stored, 0);
    QStringList states;
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "the-file-moved");
        other.setDatabaseName(moved);
        QVERIFY(other.open());
        QSqlQuery q(other);
        QVERIFY(q.exec("SELECT OPERATION_STATE FROM PATCH_MANAGEMENT"));
        while (q.next())
            states << q.value(0).toString();
        q = QSqlQuery();
        other.close();
    }
    QSqlDatabase::removeDatabase("the-file-moved");
    QCOMPARE(states, QStringList({"STARTED"}));
}

void PatchOpTest::onlyItsOwnCommitCountsAWriteStored_data()
{
    QTest::addColumn<bool>("hotJournal"); // a writer that was killed left its journal
    QTest::addColumn<bool>("group");      // the write in a group, else alone
    for (const bool hot : {true, false}) {
        for (const bool group : {false, true})
            QTest::addRow("%s, %s", hot ? "a journal left by a killed writer" : "the write's own journal",
                          group ? "a group" : "a write alone")
                << hot << group;
    }
}

// The removal of a journal finds it already gone (SQLITE_IOERR_DELETE_NOENT).
// From the write's own COMMIT, its rows were written and synced into the
// file first: the write is stored. From the first statement of the write,
// which rolls back a journal that a killed writer left beside the file
// (its removal answered so), the write never reached the file: it fails
// like any other write, and the next try stores it. The rows stored before
// stay either way.
void PatchOpTest::onlyItsOwnCommitCountsAWriteStored()
{
    QFETCH(bool, hotJournal);
    QFETCH(bool, group);
    cleanup(); // connections opened from here on use the file layer below
    JournalGoneVfs vfs;
    QVERIFY(vfs.registered());
    const QString file = m_dir.filePath("fenn.db");
    QFile::remove(file);
    m_db = new DatabaseManager(file);
    QCOMPARE(m_db->openDb(QStringLiteral("PATCH_TEST_%1").arg(++m_connection)), 0);
    for (int i = 0; i < 20; ++i)
        QCOMPARE(row(QStringLiteral("older-%1").arg(i), "PATCH_OPERATION", "IN_QUEUE", "1").insertOperation(), 0);

    // a writer's journal as it was when the writer was killed: it is rolled
    // back by the next connection to take the file
    if (hotJournal)
        QVERIFY(JournalGoneVfs::leaveHotJournal(file, "PATCH_MANAGEMENT"));

    // the write is the first statement (a row's insert reads first)
    auto insert = [this] {
        Hash binds{{"TASK_ID", "new"}};
        QList<QSqlRecord> none;
        return m_db->executeSqlStatement(
                   "INSERT INTO PATCH_MANAGEMENT (TASK_ID, OPERATION_STATE) VALUES (:TASK_ID, 'IN_QUEUE')", binds,
                   none)
            == 0;
    };
    vfs.arm(true);
    const int answeredBefore = JournalGoneVfs::answered();
    bool stored = false;
    if (group) {
        stored = m_db->transaction() && insert() && m_db->commit();
        if (!stored) {
            stored = m_db->storedBeforeItFailed();
            m_db->rollback();
        }
    } else {
        stored = insert();
    }
    vfs.arm(false);
    QCOMPARE(JournalGoneVfs::answered(), answeredBefore + 1);

    QStringList tasks;
    {
        QSqlDatabase reader = QSqlDatabase::addDatabase("QSQLITE", "the-rows-in-the-file");
        reader.setDatabaseName(file);
        QVERIFY(reader.open());
        QSqlQuery q(reader);
        QVERIFY(q.exec("SELECT TASK_ID FROM PATCH_MANAGEMENT WHERE OPERATION_STATE = 'IN_QUEUE'"));
        while (q.next())
            tasks << q.value(0).toString();
        q = QSqlQuery();
        reader.close();
    }
    QSqlDatabase::removeDatabase("the-rows-in-the-file");
    QCOMPARE(tasks.size(), hotJournal ? 20 : 21);
    QCOMPARE(tasks.contains("new"), !hotJournal);
    QCOMPARE(stored, !hotJournal);
    if (hotJournal) {
        // the journal is gone now: the next try stores the write
        QVERIFY(!QFile::exists(file + "-journal"));
        QVERIFY(insert());
        QCOMPARE(rowCount(), 21);
    }
    cleanup(); // closed before the file layer goes
}

QTEST_GUILESS_MAIN(PatchOpTest)
#include "fennpatchoptest.moc"
