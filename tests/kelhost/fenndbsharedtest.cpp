// Both managers keep their queues in one "fenn.db": one folder rule
// (AGENT_APP_DIR, else beside the program) gives both the same file, each
// with its own table, owner-only whichever of them made it; when one of them
// sets the file aside and makes a fresh one, the other follows to it.

#include "kelhost/databasemanager.h"
#include "fennhost/databasemanager.h"
#include "kelhostlog.h"
#include "moperation.h"
#include "patchop.h"
#include "storagefaults.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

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
        // the model layer's own error is kept (and logged), not an empty one
        QCOMPARE(log.lines().filter(QStringLiteral("attempt to write a readonly database")).size(), 1);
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
    // the fresh file holds both managers' rows; the renamed one is as it was
    QCOMPARE(tasksIn(file, ownTable, ownColumn), QStringList({"after", "later"}));
    QCOMPARE(tasksIn(file, otherTable, otherColumn), freshFile ? QStringList({"other"}) : QStringList());
    QCOMPARE(tasksIn(renamed, ownTable, ownColumn), QStringList({"before"}));
    QCOMPARE(StorageFaults::modeOf(file), 0600);
}

QTEST_MAIN(FennDbSharedTest)
#include "fenndbsharedtest.moc"
