// Both managers keep their queues in one "fenn.db": one folder rule
// (AGENT_APP_DIR, else beside the program) gives both the same file, each
// with its own table, owner-only whichever of them made it.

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

class FennDbSharedTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { KelHostLog::setup("fenndbsharedtest"); }
    void cleanup() { qunsetenv("AGENT_APP_DIR"); }
    void oneFolderRule();
    void bothWriteTheSameFile_data();
    void bothWriteTheSameFile();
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

QTEST_MAIN(FennDbSharedTest)
#include "fenndbsharedtest.moc"
