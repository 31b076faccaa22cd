// Both managers keep their queues in one "fenn.db": one folder rule
// (AGENT_APP_DIR, else beside the program) gives both the same file, each
// with its own table, owner-only whichever of them made it; when one of them
// sets the file aside and makes a fresh one, the other follows to it before
// it reads or writes again.

#include "kelhost/databasemanager.h"
#include "fennhost/databasemanager.h"
#include "kelhostlog.h"
#include "moperation.h"
#include "heldsqlitefile.h"
#include "patchop.h"
#include "sqliteguard.h"
#include "storagefaults.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Runs statements on a connection of the test's own; their first error.
QString run(const QString &path, const QStringList &statements)
{
    QString problem;
    const QString name = QStringLiteral("test-") + path;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open())
            problem = db.lastError().text();
        for (const QString &statement : statements) {
            QSqlQuery q(db);
            if (problem.isEmpty() && !q.exec(statement))
                problem = q.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return problem;
}

// What a writer that died inside a transaction leaves in the file at path:
// the pages it spilled into the file, and beside it the journal that undoes
// them (hot: marked and synced). The next reader of that file rolls it back.
bool leaveCutOffWrite(const QString &path)
{
    const QString journal = path + QStringLiteral("-journal");
    const QString name = QStringLiteral("cut-off-writer");
    QByteArray fileBytes;
    QByteArray journalBytes;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("PRAGMA cache_size = 10")) && q.exec(QStringLiteral("BEGIN IMMEDIATE"))
                && q.exec(QStringLiteral("CREATE TABLE bulk (b BLOB)"))
                && q.exec(QStringLiteral("INSERT INTO bulk VALUES (randomblob(200000))"))) {
                QFile file(path);
                QFile live(journal);
                if (file.open(QIODevice::ReadOnly) && live.open(QIODevice::ReadOnly)) {
                    fileBytes = file.readAll();
                    journalBytes = live.readAll();
                }
            }
            q.exec(QStringLiteral("ROLLBACK"));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (journalBytes.isEmpty() || journalBytes.at(0) == '\0')
        return false;
    QFile file(path); // in place: the same file
    QFile left(journal);
    return file.open(QIODevice::WriteOnly) && file.write(fileBytes) == fileBytes.size()
        && left.open(QIODevice::WriteOnly) && left.write(journalBytes) == journalBytes.size();
}

} // namespace

class FennDbSharedTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { KelHostLog::setup("fenndbsharedtest"); }
    void cleanup() { qunsetenv("AGENT_APP_DIR"); }
    void oneFolderRule();
    void bothWriteTheSameFile_data();
    void bothWriteTheSameFile();
    void followsTheFileTheOtherSetAside_data();
    void followsTheFileTheOtherSetAside();
    void readsTheFileNowAtThePath_data();
    void readsTheFileNowAtThePath();
    void writeCutOffByAMoveSaysWhy_data();
    void writeCutOffByAMoveSaysWhy();
    void ourTableDroppedBesideTheOthers_data();
    void ourTableDroppedBesideTheOthers();
    void rowsWaitForTheirCarryOver_data();
    void rowsWaitForTheirCarryOver();
    void aStatementOutsideAStepRunsOnceMore_data();
    void aStatementOutsideAStepRunsOnceMore();
};

void FennDbSharedTest::oneFolderRule()
{
    const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("fenn.db"));
    QCOMPARE(KEL::DatabaseManager().path(), beside);
    QCOMPARE(FENN::DatabaseManager().databasePath(), beside);
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    QCOMPARE(KEL::DatabaseManager().path(), folder.filePath(QStringLiteral("fenn.db")));
    QCOMPARE(FENN::DatabaseManager().databasePath(), folder.filePath(QStringLiteral("fenn.db")));
}

void FennDbSharedTest::bothWriteTheSameFile_data()
{
    QTest::addColumn<bool>("packageFirst");
    QTest::newRow("the package manager makes the file") << true;
    QTest::newRow("the patch manager makes the file") << false;
}

void FennDbSharedTest::bothWriteTheSameFile()
{
    QFETCH(bool, packageFirst);
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    const QString file = folder.filePath(QStringLiteral("fenn.db"));
    const QString tag = packageFirst ? QStringLiteral("package-first") : QStringLiteral("patch-first");

    KEL::DatabaseManager package;
    FENN::DatabaseManager patch;
    auto openPackage = [&] {
        QVERIFY(package.openDb(QStringLiteral("kel-") + tag));
        package.createDbSchema();
    };
    auto openPatch = [&] { QCOMPARE(patch.openDb(QStringLiteral("fenn-") + tag), 0); };
    if (packageFirst)
        openPackage();
    else
        openPatch();
    QCOMPARE(StorageFaults::modeOf(file), 0600);
    if (packageFirst)
        openPatch();
    else
        openPackage();

    KEL::MOperation row;
    row.setTaskId(QStringLiteral("{package-row}"));
    QVERIFY(KEL::DatabaseManager::save(row));
    FENN::PatchOp patchRow(&patch);
    patchRow.setTaskId(QStringLiteral("patch-row"));
    QCOMPARE(patchRow.insertOperation(), 0);

    {
        QSqlDatabase check = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check-") + tag);
        check.setDatabaseName(file);
        QVERIFY(check.open());
        QSqlQuery q(check);
        QVERIFY(q.exec(QStringLiteral("SELECT taskId FROM \"kel::moperation\"")) && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("{package-row}"));
        QVERIFY(q.exec(QStringLiteral("SELECT TASK_ID FROM PATCH_MANAGEMENT")) && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("patch-row"));
        check.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check-") + tag);
    QCOMPARE(StorageFaults::modeOf(file), 0600);
    QCOMPARE(QDir(folder.path()).entryList({QStringLiteral("*.db")}, QDir::Files), QStringList({"fenn.db"}));
}

void FennDbSharedTest::followsTheFileTheOtherSetAside_data()
{
    QTest::addColumn<bool>("packageWrites"); // the package manager keeps running; else the patch manager
    QTest::addColumn<bool>("freshFile");     // the other made its fresh file already
    QTest::newRow("package manager, fresh file made") << true << true;
    QTest::newRow("package manager, no file made yet") << true << false;
    QTest::newRow("patch manager, fresh file made") << false << true;
    QTest::newRow("patch manager, no file made yet") << false << false;
}

// The running manager's connection is left on the renamed file (a sound one:
// no damage code comes back, the write fails as on a read-only file). Its
// next write goes to the file now at the path, with its table made there.
void FennDbSharedTest::followsTheFileTheOtherSetAside()
{
    QFETCH(bool, packageWrites);
    QFETCH(bool, freshFile);
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    const QString file = folder.filePath(QStringLiteral("fenn.db"));
    const QString renamed = file + QStringLiteral(".damaged-20240102-030405");
    const QString tag = QString::fromLatin1(QTest::currentDataTag());

    const KelHostLog log;
    auto package = std::make_unique<KEL::DatabaseManager>();
    auto patch = std::make_unique<FENN::DatabaseManager>();
    auto openPackage = [&] {
        QVERIFY(package->openDb(QStringLiteral("kel-") + tag));
        package->createDbSchema();
    };
    auto openPatch = [&] { QCOMPARE(patch->openDb(QStringLiteral("fenn-") + tag), 0); };
    auto writePackage = [](const QString &taskId) {
        KEL::MOperation row;
        row.setTaskId(taskId);
        return KEL::DatabaseManager::save(row);
    };
    auto writePatch = [&patch](const QString &taskId) {
        FENN::PatchOp row(patch.get());
        row.setTaskId(taskId);
        return row.insertOperation() == 0;
    };
    if (packageWrites)
        openPackage();
    else
        openPatch();
    QVERIFY(packageWrites ? writePackage(QStringLiteral("before")) : writePatch(QStringLiteral("before")));

    // The other manager sets the file aside (a plain rename) and makes a
    // fresh one with its own table and row.
    QVERIFY(QFile::rename(file, renamed));
    if (freshFile) {
        if (packageWrites) {
            openPatch();
            QVERIFY(writePatch(QStringLiteral("other")));
        } else {
            openPackage();
            QVERIFY(writePackage(QStringLiteral("other")));
        }
    }

    QVERIFY(packageWrites ? writePackage(QStringLiteral("after")) : writePatch(QStringLiteral("after")));
    // and the next one without ado
    QVERIFY(packageWrites ? writePackage(QStringLiteral("later")) : writePatch(QStringLiteral("later")));
    if (packageWrites) {
        // followed before the write: none failed
        QCOMPARE(log.lines().filter(QStringLiteral("Database query problem")), QStringList());
        QCOMPARE(log.lines().filter(QStringLiteral("was replaced while it was open")).size(), 1);
    }
    QVERIFY(log.lines().filter(QStringLiteral("[ERROR]")).isEmpty());
    package.reset();
    patch.reset();

    auto tasksIn = [&tag](const QString &path, const QString &table, const QString &column) {
        QStringList tasks;
        const QString name = QStringLiteral("check-") + tag;
        {
            QSqlDatabase check = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            check.setDatabaseName(path);
            check.open();
            QSqlQuery q(check);
            q.exec(QStringLiteral("SELECT %1 FROM \"%2\" ORDER BY rowid").arg(column, table));
            while (q.next())
                tasks << q.value(0).toString();
            check.close();
        }
        QSqlDatabase::removeDatabase(name);
        return tasks;
    };
    const QString ownTable = packageWrites ? QStringLiteral("kel::moperation") : QStringLiteral("PATCH_MANAGEMENT");
    const QString ownColumn = packageWrites ? QStringLiteral("taskId") : QStringLiteral("TASK_ID");
    const QString otherTable = packageWrites ? QStringLiteral("PATCH_MANAGEMENT") : QStringLiteral("kel::moperation");
    const QString otherColumn = packageWrites ? QStringLiteral("TASK_ID") : QStringLiteral("taskId");
    // the fresh file holds both managers' rows (the running one's row of the
    // renamed file carried over); the renamed one is as it was
    QCOMPARE(tasksIn(file, ownTable, ownColumn), QStringList({"before", "after", "later"}));
    QCOMPARE(tasksIn(file, otherTable, otherColumn), freshFile ? QStringList({"other"}) : QStringList());
    QCOMPARE(tasksIn(renamed, ownTable, ownColumn), QStringList({"before"}));
    QCOMPARE(StorageFaults::modeOf(file), 0600);
}

void FennDbSharedTest::readsTheFileNowAtThePath_data()
{
    QTest::addColumn<bool>("packageReads"); // the package manager reads; else the patch manager
    QTest::newRow("package manager") << true;
    QTest::newRow("patch manager") << false;
}

// The other manager sets the file aside and makes a fresh one, in which a
// write of its own was cut off (its spilled pages in the file, the journal
// that undoes them beside it), while this manager's connection is still on
// the renamed file. Its next read is of the fresh file: the cut-off write is
// rolled back there, and the renamed file is left as it was (read there,
// the journal would have been played into it and deleted).
void FennDbSharedTest::readsTheFileNowAtThePath()
{
    QFETCH(bool, packageReads);
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    const QString file = folder.filePath(QStringLiteral("fenn.db"));
    const QString renamed = file + QStringLiteral(".damaged-20240102-030405");
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    const QString table = packageReads ? QStringLiteral("\"kel::moperation\"") : QStringLiteral("PATCH_MANAGEMENT");
    const QString column = packageReads ? QStringLiteral("taskId") : QStringLiteral("TASK_ID");

    const KelHostLog log;
    auto package = std::make_unique<KEL::DatabaseManager>();
    auto patch = std::make_unique<FENN::DatabaseManager>();
    if (packageReads) {
        QVERIFY(package->openDb(QStringLiteral("kel-") + tag));
        QVERIFY(package->createDbSchema());
        KEL::MOperation row;
        row.setTaskId(QStringLiteral("before"));
        QVERIFY(KEL::DatabaseManager::save(row));
    } else {
        QCOMPARE(patch->openDb(QStringLiteral("fenn-") + tag), 0);
        FENN::PatchOp row(patch.get());
        row.setTaskId(QStringLiteral("before"));
        QCOMPARE(row.insertOperation(), 0);
    }
    auto reads = [&] {
        QStringList tasks;
        if (packageReads) {
            for (const auto &row : KEL::DatabaseManager::allOperations())
                tasks << row->taskId();
        } else {
            FENN::PatchOp gate(patch.get());
            for (const FENN::PatchOp &row : gate.getOperations({}))
                tasks << row.getTaskId();
        }
        return tasks;
    };
    QCOMPARE(reads(), QStringList({"before"}));

    // the fresh file, with this manager's table and a row in it
    const QString made = folder.filePath(QStringLiteral("made.db"));
    QVERIFY(QFile::copy(file, made));
    QCOMPARE(run(made, {QStringLiteral("UPDATE %1 SET %2 = 'fresh'").arg(table, column)}), QString());
    QVERIFY(QFile::rename(file, renamed));
    QVERIFY(QFile::rename(made, file));
    QVERIFY(leaveCutOffWrite(file));
    const QByteArray renamedBefore = StorageFaults::digestOf(renamed);

    QCOMPARE(reads(), QStringList({"fresh"}));
    QCOMPARE(StorageFaults::digestOf(renamed), renamedBefore);
    // the journal was the fresh file's: rolled back there
    QVERIFY(!QFileInfo::exists(file + QStringLiteral("-journal")));
    if (packageReads)
        QCOMPARE(log.lines().filter(QStringLiteral("was replaced while it was open")).size(), 1);
    QCOMPARE(log.lines().filter(QStringLiteral("[ERROR]")), QStringList());
    package.reset();
    patch.reset();

    QCOMPARE(Platform::SqliteGuard::inspect(file).health, Platform::SqliteGuard::Health::Sound);
    // the cut-off write is undone
    QVERIFY(run(file, {QStringLiteral("SELECT count(*) FROM bulk")}).contains(QLatin1String("no such table")));
    QCOMPARE(Platform::SqliteGuard::inspect(renamed).health, Platform::SqliteGuard::Health::Sound);
    QCOMPARE(StorageFaults::modeOf(file), 0600);
}

void FennDbSharedTest::writeCutOffByAMoveSaysWhy_data()
{
    // "save" (the model layer's), "store" (the manager's own update) or
    // "remove" of the row read before, or "new row"
    QTest::addColumn<QString>("write");
    QTest::addColumn<bool>("inside");    // moved inside the write's transaction; else just before it
    for (const char *write : {"save", "store", "remove", "new row"}) {
        QTest::newRow(QByteArray(write) + ", moved inside the transaction") << write << true;
        QTest::newRow(QByteArray(write) + ", moved before the write") << write << false;
    }
}

// The patch manager sets "fenn.db" aside and puts another file holding our
// table at the path, with another row under the number of ours, after the
// check before a write (inside its transaction: the model layer's look-up
// of the row clears the write's error, where the manager's own update keeps
// SQLite's), or before the write. The log says why the write failed, then
// that the file was followed. A write built from
// a row read in the file set aside is not applied to the file now at the
// path: the row there under the same number is neither overwritten nor
// removed, and the file set aside is as it was. A new row goes into the
// file now at the path.
void FennDbSharedTest::writeCutOffByAMoveSaysWhy()
{
    QFETCH(QString, write);
    QFETCH(bool, inside);
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    const QString file = folder.filePath(QStringLiteral("fenn.db"));
    const QString renamed = file + QStringLiteral(".damaged-20240102-030405");
    const QString made = folder.filePath(QStringLiteral("made.db"));
    const KelHostLog log;
    KEL::DatabaseManager package;
    QVERIFY(package.openDb(QStringLiteral("kel-cut-off-") + QString::fromLatin1(QTest::currentDataTag())));
    QVERIFY(package.createDbSchema());
    KEL::MOperation row;
    row.setTaskId(QStringLiteral("{row}"));
    row.setOperationState(QStringLiteral("OPERATION_IN_QUEUE"));
    QVERIFY(KEL::DatabaseManager::save(row));
    const quint64 readIn = KEL::DatabaseManager::fileGeneration();
    QVERIFY(QFile::copy(file, made));
    QCOMPARE(run(made, {QStringLiteral("UPDATE \"kel::moperation\" SET taskId = '{other}', operationState = 'OTHER'")}),
             QString());
    bool moved = false;
    auto move = [&] { moved = QFile::rename(file, renamed) && QFile::rename(made, file); };
    if (!inside)
        move();

    KEL::MOperation fresh;
    fresh.setTaskId(QStringLiteral("{new}"));
    fresh.setOperationState(QStringLiteral("OPERATION_IN_QUEUE"));
    row.setOperationState(QStringLiteral("OPERATION_STARTED"));
    const bool stored = KEL::DatabaseManager::writeAtomically(
        [&] {
            if (!moved)
                move();
            if (write == QLatin1String("save"))
                return row.save(); // looks the row up, then updates it
            if (write == QLatin1String("store"))
                return KEL::DatabaseManager::storeRow(row);
            if (write == QLatin1String("remove"))
                return row.remove();
            return fresh.save();
        },
        write == QLatin1String("new row") ? KEL::DatabaseManager::kNothingRead : readIn);
    QVERIFY(moved);
    QCOMPARE(stored, write == QLatin1String("new row"));
    // not applied, and said so by its own code
    QCOMPARE(Platform::SqliteGuard::isFileChanged(KEL::DatabaseManager::lastWriteFailure()), !stored);

    const QStringList lines = log.lines();
    const int followed = lines.indexOf(QRegularExpression(QStringLiteral(".*was replaced while it was open.*")));
    QVERIFY(followed >= 0);
    QVERIFY2(lines.at(followed).contains(QLatin1String("[WARN]"))
                 && lines.at(followed).contains(file + QLatin1String(" was replaced while it was open"))
                 && lines.at(followed).contains(QLatin1String("it was opened again")),
             qPrintable(lines.at(followed)));
    if (inside) {
        // why the write failed, just before
        QVERIFY(followed >= 1);
        const QString why = write == QLatin1String("save")
            ? QStringLiteral("attempt to write a readonly database: the file was renamed or replaced while it was open")
            : QStringLiteral("attempt to write a readonly database");
        QVERIFY2(lines.at(followed - 1).contains(QLatin1String("Database query problem"))
                     && lines.at(followed - 1).contains(why),
                 qPrintable(lines.at(followed - 1)));
        // SQLite's own error where the statement keeps it, not the guard's
        // reading of the file
        if (write != QLatin1String("save"))
            QVERIFY2(!lines.at(followed - 1).contains(QLatin1String("the file was renamed or replaced")),
                     qPrintable(lines.at(followed - 1)));
    }
    QCOMPARE(lines.filter(QStringLiteral("Database query problem")).size(), inside ? 1 : 0);
    QCOMPARE(lines.filter(QStringLiteral("The database file changed since the rows of this write were read")).size(),
             stored ? 0 : 1);
    QCOMPARE(lines.filter(QStringLiteral("[ERROR]")), QStringList());

    const QString rows = QStringLiteral("SELECT id || ' ' || taskId || ' ' || operationState FROM \"kel::moperation\" "
                                        "ORDER BY id");
    auto rowsIn = [&rows](const QString &path) {
        QStringList found;
        const QString name = QStringLiteral("rows-") + path;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            db.open();
            QSqlQuery q(db);
            q.exec(rows);
            while (q.next())
                found << q.value(0).toString();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return found;
    };
    QCOMPARE(rowsIn(file), stored ? QStringList({"1 {other} OTHER", "2 {new} OPERATION_IN_QUEUE"})
                                  : QStringList({"1 {other} OTHER"}));
    QCOMPARE(rowsIn(renamed), QStringList({"1 {row} OPERATION_IN_QUEUE"}));
}

void FennDbSharedTest::ourTableDroppedBesideTheOthers_data()
{
    QTest::addColumn<QString>("read"); // the package manager's read that meets the file without its table
    QTest::newRow("the soonest operation") << "soonest";
    QTest::newRow("a row by its task id") << "find";
    QTest::newRow("every row") << "all";
}

// The package manager made its table and has read it; only after that does
// the patch manager make its own table in the shared file and store a job
// there. Then the package manager's table is dropped. Its next read meets a
// file that SQLite reads, without the table: the table is made again in
// place (one error line naming the file), the read finds no row, and
// nothing is set aside: the patch manager's job stays where it looks for it,
// and the next row goes into the same file.
void FennDbSharedTest::ourTableDroppedBesideTheOthers()
{
    QFETCH(QString, read);
    using Lookup = KEL::DatabaseManager::Lookup;
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    const QString file = folder.filePath(QStringLiteral("fenn.db"));
    const KelHostLog log;
    KEL::DatabaseManager package;
    QVERIFY(package.openDb(QStringLiteral("kel-dropped-") + read));
    QVERIFY(package.createDbSchema());
    KEL::MOperation row;
    row.setTaskId(QStringLiteral("{before}"));
    row.setTimeStamp(QStringLiteral("1700000000000"));
    QVERIFY(KEL::DatabaseManager::save(row));
    Lookup lookup = Lookup::Failed;
    QVERIFY(KEL::DatabaseManager::soonestOperation(&lookup));
    QCOMPARE(lookup, Lookup::Found);

    FENN::DatabaseManager patch;
    QCOMPARE(patch.openDb(QStringLiteral("fenn-dropped-") + read), 0);
    FENN::PatchOp job(&patch);
    job.setTaskId(QStringLiteral("patch-job"));
    QCOMPARE(job.insertOperation(), 0);
    QCOMPARE(run(file, {QStringLiteral("DROP TABLE \"kel::moperation\"")}), QString());

    if (read == QLatin1String("soonest")) {
        QVERIFY(!KEL::DatabaseManager::soonestOperation(&lookup));
        QCOMPARE(lookup, Lookup::Absent);
    } else if (read == QLatin1String("find")) {
        QVERIFY(!KEL::DatabaseManager::findByTaskId(QStringLiteral("{before}"), &lookup));
        QCOMPARE(lookup, Lookup::Absent);
    } else {
        QVERIFY(KEL::DatabaseManager::allOperations().empty());
    }
    QCOMPARE(StorageFaults::damagedCopies(folder.path()), QStringList());
    const QStringList remade = log.lines().filter(QStringLiteral("The table kel::moperation is gone from the database"));
    QCOMPARE(remade.size(), 1);
    QVERIFY2(remade.first().startsWith(QLatin1String("[ERROR]")) && remade.first().contains(file),
             qPrintable(remade.first()));
    QCOMPARE(run(file, {QStringLiteral("SELECT count(*) FROM \"kel::moperation\"")}), QString());

    KEL::MOperation next;
    next.setTaskId(QStringLiteral("{after}"));
    next.setTimeStamp(QStringLiteral("1700000000000"));
    QVERIFY(KEL::DatabaseManager::save(next));
    QVERIFY(KEL::DatabaseManager::findByTaskId(QStringLiteral("{after}"), &lookup));
    QCOMPARE(lookup, Lookup::Found);
    FENN::PatchOp gate(&patch);
    QStringList jobs;
    for (const FENN::PatchOp &stored : gate.getOperations({}))
        jobs << stored.getTaskId();
    QCOMPARE(jobs, QStringList({"patch-job"}));
    QCOMPARE(StorageFaults::damagedCopies(folder.path()), QStringList());
}

namespace {

// "<number> <task>" of each row of a manager's table in a file, by number.
QStringList ownRowsIn(const QString &path, bool package)
{
    QStringList rows;
    const QString name = QStringLiteral("own-rows-") + path;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(package
                       ? QStringLiteral("SELECT id || ' ' || taskId FROM \"kel::moperation\" ORDER BY id")
                       : QStringLiteral("SELECT entry_ID || ' ' || TASK_ID FROM PATCH_MANAGEMENT ORDER BY entry_ID"));
            while (q.next())
                rows << q.value(0).toString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

// The other manager's fresh file at the path: its own table, with a row.
QString makeOthersFile(const QString &path, bool package)
{
    return run(path, package ? QStringList({QStringLiteral("CREATE TABLE PATCH_MANAGEMENT (entry_ID INTEGER PRIMARY "
                                                          "KEY, TASK_ID TEXT)"),
                                           QStringLiteral("INSERT INTO PATCH_MANAGEMENT (TASK_ID) VALUES ('other')")})
                             : QStringList({QStringLiteral("CREATE TABLE \"kel::moperation\" (id INTEGER PRIMARY KEY, "
                                                          "taskId TEXT)"),
                                           QStringLiteral("INSERT INTO \"kel::moperation\" (taskId) VALUES "
                                                          "('other')")}));
}

} // namespace

void FennDbSharedTest::rowsWaitForTheirCarryOver_data()
{
    QTest::addColumn<bool>("package");  // the package manager; else the patch manager
    QTest::addColumn<bool>("held");     // the other holds the fresh file; else it refuses the rows carried
    for (const bool package : {true, false}) {
        const QByteArray who = package ? "package manager" : "patch manager";
        QTest::newRow(who + ", the fresh file held") << package << true;
        QTest::newRow(who + ", the rows carried refused") << package << false;
    }
}

// The other manager sets "fenn.db" aside (a plain rename of a sound file)
// and puts a fresh one at the path, with an empty table of ours (a copy
// emptied) and a row of its own, which it holds in a write transaction as
// this manager follows, or which refuses the rows carried over (a trigger
// of its own) where a new row would pass. This manager's rows cannot be
// carried over yet, and until they are no read or write of its rows runs in
// the file now at the path: a read fails (it would find none of them), and
// so does a new row (it would take the number of one of them, which would
// then not be carried), with the carry's reason. Once that passes, the rows
// are carried over under their numbers, the next new row takes the next
// number, and the file set aside is as it was.
void FennDbSharedTest::rowsWaitForTheirCarryOver()
{
    QFETCH(bool, package);
    QFETCH(bool, held);
    using Lookup = KEL::DatabaseManager::Lookup;
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    const QString file = folder.filePath(QStringLiteral("fenn.db"));
    const QString moved = file + QStringLiteral(".moved-by-the-other-manager");
    const QString connection = QStringLiteral("wait-") + QString::fromLatin1(QTest::currentDataTag());
    const QString ownTable = package ? QStringLiteral("kel::moperation") : QStringLiteral("PATCH_MANAGEMENT");
    const QString taskColumn = package ? QStringLiteral("taskId") : QStringLiteral("TASK_ID");
    const KelHostLog log;
    auto packageManager = std::make_unique<KEL::DatabaseManager>();
    auto patchManager = std::make_unique<FENN::DatabaseManager>();
    if (package) {
        QVERIFY(packageManager->openDb(connection));
        QVERIFY(packageManager->createDbSchema());
    } else {
        QCOMPARE(patchManager->openDb(connection), 0);
    }
    auto write = [&](const QString &task) {
        if (package) {
            KEL::MOperation row;
            row.setTaskId(task);
            return KEL::DatabaseManager::save(row);
        }
        // in a group, as the handler writes
        FENN::PatchOp row(patchManager.get());
        row.setTaskId(task);
        if (!patchManager->transaction())
            return false;
        if (row.insertOperation() == 0 && patchManager->commit())
            return true;
        patchManager->rollback();
        return false;
    };
    auto writeFailure = [&] {
        return package ? KEL::DatabaseManager::lastWriteFailure() : patchManager->lastFailure();
    };
    // the tasks read, "failed" when the read failed, with why
    auto read = [&](QSqlError *why) {
        QStringList tasks;
        if (package) {
            Lookup lookup = Lookup::Failed;
            KEL::DatabaseManager::findByTaskId(QStringLiteral("one"), &lookup);
            if (lookup == Lookup::Failed) {
                *why = KEL::DatabaseManager::lastReadFailure();
                return QStringList({"failed"});
            }
            for (const auto &row : KEL::DatabaseManager::allOperations())
                tasks << row->taskId();
            return tasks;
        }
        FENN::PatchOp gate(patchManager.get());
        QList<FENN::PatchOp> rows;
        if (gate.getOperations({}, rows) != 0) {
            *why = patchManager->lastFailure();
            return QStringList({"failed"});
        }
        for (const FENN::PatchOp &row : qAsConst(rows))
            tasks << row.getTaskId();
        return tasks;
    };
    QVERIFY(write(QStringLiteral("one")));
    QVERIFY(write(QStringLiteral("two")));
    // the busy time-out of the connection as it is opened again: short
    QSqlDatabase::database(connection, false).setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=50"));

    // the fresh file: a copy emptied of our rows, with a row of the other's
    const QString made = folder.filePath(QStringLiteral("made.db"));
    QVERIFY(QFile::copy(file, made));
    QCOMPARE(run(made, {QStringLiteral("DELETE FROM \"%1\"").arg(ownTable),
                        QStringLiteral("DELETE FROM sqlite_sequence")}),
             QString());
    QCOMPARE(makeOthersFile(made, package), QString());
    const QString refusal = QStringLiteral("the other manager refuses these rows");
    if (!held)
        QCOMPARE(run(made, {QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON \"%1\" WHEN NEW.%2 IN ('one', "
                                           "'two') BEGIN SELECT RAISE(ABORT, '%3'); END")
                                .arg(ownTable, taskColumn, refusal)}),
                 QString());
    QVERIFY(QFile::rename(file, moved));
    QVERIFY(QFile::rename(made, file));
    const QByteArray movedBefore = StorageFaults::digestOf(moved);
    HeldSqliteFile other(file, QStringLiteral("the-other-holds-it"));
    if (held)
        QVERIFY(other.hold(HeldSqliteFile::Lock::Write));

    auto why = [held, &refusal](const QSqlError &error) {
        return held ? Platform::SqliteGuard::isBusy(error) : error.text().contains(refusal);
    };
    QSqlError failure;
    QCOMPARE(read(&failure), QStringList({"failed"}));
    QVERIFY2(why(failure), qPrintable(failure.text()));
    QVERIFY(!write(QStringLiteral("three")));
    QVERIFY2(why(writeFailure()), qPrintable(writeFailure().text()));
    QCOMPARE(ownRowsIn(file, package), QStringList());
    if (held)
        other.release();
    else
        QCOMPARE(run(file, {QStringLiteral("DROP TRIGGER refuse")}), QString());

    QCOMPARE(read(&failure), QStringList({"one", "two"}));
    QVERIFY(write(QStringLiteral("three")));
    packageManager.reset();
    patchManager.reset();
    QCOMPARE(ownRowsIn(file, package), QStringList({"1 one", "2 two", "3 three"}));
    QCOMPARE(ownRowsIn(moved, package), QStringList({"1 one", "2 two"}));
    QCOMPARE(StorageFaults::digestOf(moved), movedBefore);
    QCOMPARE(run(file, {package ? QStringLiteral("SELECT 1 FROM PATCH_MANAGEMENT WHERE TASK_ID = 'other'")
                                : QStringLiteral("SELECT 1 FROM \"kel::moperation\" WHERE taskId = 'other'")}),
             QString());
    if (package) {
        // (the patch manager's lines go to a log this program does not read)
        QVERIFY(!log.lines()
                     .filter(QStringLiteral("neither read nor written until the rows of the file left are "
                                            "carried over"))
                     .isEmpty());
        const QStringList carried = log.lines().filter(
            QStringLiteral("2 rows of kel::moperation were carried over into the database %1").arg(file));
        QCOMPARE(carried.size(), 1);
        QVERIFY2(carried.first().contains(QStringLiteral("set aside as ") + moved), qPrintable(carried.first()));
        QCOMPARE(log.lines().filter(QStringLiteral("are lost")), QStringList());
    }
}

void FennDbSharedTest::aStatementOutsideAStepRunsOnceMore_data()
{
    QTest::addColumn<QString>("statement"); // "new row", or "change" of a row read before
    QTest::addColumn<bool>("inStep");       // within a step of the handler's queue
    for (const char *statement : {"new row", "change"}) {
        QTest::newRow(QByteArray(statement) + ", outside a step") << statement << false;
        QTest::newRow(QByteArray(statement) + ", within a step") << statement << true;
    }
}

// The patch manager's statement of rows meets a file that the other
// manager set aside just as it runs (a plain rename, a fresh file of its
// own): the write fails on the file left, the connection follows to the
// file now at the path and carries its rows over there. Outside a step (a
// tool's or a test's statement), the statement then runs once more there,
// and reaches the row it names, carried over under its number; within a
// step it is not run there at all (the step runs again from its start).
void FennDbSharedTest::aStatementOutsideAStepRunsOnceMore()
{
    QFETCH(QString, statement);
    QFETCH(bool, inStep);
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    const QString file = folder.filePath(QStringLiteral("fenn.db"));
    const QString moved = file + QStringLiteral(".moved-by-the-other-manager");
    {
        FENN::DatabaseManager patch;
        QCOMPARE(patch.openDb(QStringLiteral("fenn-once-more-") + QString::fromLatin1(QTest::currentDataTag())), 0);
        for (const char *task : {"one", "two"}) {
            FENN::PatchOp row(&patch);
            row.setTaskId(QLatin1String(task));
            row.setOperationState(QStringLiteral("IN_QUEUE"));
            QCOMPARE(row.insertOperation(), 0);
        }
        FENN::PatchOp two(&patch);
        QCOMPARE(two.getOperation(QStringLiteral("TASK_ID"), QStringLiteral("two"), two),
                 int(core::DatabaseStatus::DB_RECORD_FOUND));
        FENN::PatchOp three(&patch);
        three.setTaskId(QStringLiteral("three"));
        two.setOperationState(QStringLiteral("STARTED"));

        bool struck = false;
        Platform::SqliteGuard::setWriteHook([&](const QSqlDatabase &) {
            if (!struck)
                struck = QFile::rename(file, moved) && makeOthersFile(file, false).isEmpty();
        });
        if (inStep) {
            patch.followFile();
            patch.setStepFile(patch.fileGeneration());
        }
        const int status = statement == QLatin1String("new row") ? three.insertOperation() : two.updateOperation();
        Platform::SqliteGuard::setWriteHook(nullptr);
        patch.setStepFile(FENN::DatabaseManager::kAnyFile);
        QVERIFY(struck);
        QCOMPARE(status == 0, !inStep);
        QCOMPARE(Platform::SqliteGuard::isFileChanged(patch.lastFailure()), inStep);
    }
    QStringList rows({"1 one IN_QUEUE", "2 two IN_QUEUE"});
    if (!inStep && statement == QLatin1String("new row"))
        rows << "3 three ";
    if (!inStep && statement == QLatin1String("change"))
        rows.replace(1, QStringLiteral("2 two STARTED"));
    QStringList found;
    const QString name = QStringLiteral("once-more-check");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT entry_ID || ' ' || TASK_ID || ' ' || ifnull(OPERATION_STATE, '') FROM "
                                      "PATCH_MANAGEMENT ORDER BY entry_ID")));
        while (q.next())
            found << q.value(0).toString();
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    QCOMPARE(found, rows);
    // the file set aside is as it was; the other manager's row stays
    QCOMPARE(ownRowsIn(moved, false), QStringList({"1 one", "2 two"}));
    QCOMPARE(run(file, {QStringLiteral("SELECT 1 FROM \"kel::moperation\" WHERE taskId = 'other'")}), QString());
}

QTEST_MAIN(FennDbSharedTest)
#include "fenndbsharedtest.moc"
