// The operation table in "fenn.db": its columns as stored, a second start,
// the queries over a small fixture, look-ups of a file held by another
// process or found damaged, two processes writing at once, and a journal
// left by a writer that died, gone as it is rolled back.

#include "databasemanager.h"
#include "heldsqlitefile.h"
#include "kelhostlog.h"
#include "moperation.h"
#include "storagefaults.h"

#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sqlite3.h>
#include <unistd.h>

class KelDatabaseTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void tableAsStoredAndSecondStart();
    void queries();
    void lookupsTellAFailedRead();
    void twoProcessesLoseNothing();
    void aJournalGoneAsATransactionBeginsIsNoStoredWrite_data();
    void aJournalGoneAsATransactionBeginsIsNoStoredWrite();

private:
    QTemporaryDir m_folder;
};

void KelDatabaseTest::initTestCase()
{
    KelHostLog::setup("keldatabasetest");
    qputenv("AGENT_APP_DIR", m_folder.filePath(QStringLiteral("app")).toUtf8());
}

void KelDatabaseTest::tableAsStoredAndSecondStart()
{
    const KelHostLog log;
    {
        KEL::DatabaseManager database;
        QCOMPARE(database.path(), m_folder.filePath(QStringLiteral("app/fenn.db")));
        QVERIFY(database.openDb(QStringLiteral("first")));
        QVERIFY(database.createDbSchema());
        KEL::MOperation row;
        row.setTaskId(QStringLiteral("{kept}"));
        QVERIFY(row.save());
    }
    QVERIFY(log.text().contains(QLatin1String("Schema created.")));
    KEL::DatabaseManager database;
    QVERIFY(database.openDb(QStringLiteral("second")));
    QVERIFY(!database.createDbSchema());
    QVERIFY(log.text().contains(QLatin1String("[WARN] ")));
    QVERIFY(log.text().contains(QLatin1String("Schema already exist.")));
    QVERIFY(KEL::DatabaseManager::findByTaskId(QStringLiteral("{kept}")));

    QSqlQuery pragma(QSqlDatabase::database(QStringLiteral("second")));
    QVERIFY(pragma.exec(QStringLiteral("PRAGMA table_info(\"kel::moperation\")")));
    QStringList columns;
    while (pragma.next())
        columns << QStringLiteral("%1 %2 %3 %4")
                       .arg(pragma.value(1).toString(), pragma.value(2).toString().toLower())
                       .arg(pragma.value(3).toInt())
                       .arg(pragma.value(5).toInt());
    QCOMPARE(columns, QStringList({"id integer 1 1", "taskId text 1 0", "taskType text 1 0", "launcherId text 1 0",
                                   "launchType text 1 0", "profileId text 1 0", "procedureId text 1 0",
                                   "executionId text 1 0", "alertHandlerId text 1 0", "operationType text 1 0",
                                   "operationState text 1 0", "timeStamp text 1 0", "operationData blob 1 0"}));
    QSqlQuery clear(QSqlDatabase::database(QStringLiteral("second")));
    QVERIFY(clear.exec(QStringLiteral("DELETE FROM \"kel::moperation\"")));
}

void KelDatabaseTest::queries()
{
    KEL::DatabaseManager database;
    QVERIFY(database.openDb(QStringLiteral("third")));
    database.createDbSchema();
    struct Fixture
    {
        const char *taskId, *type, *state, *profile, *timeStamp;
    };
    const Fixture rows[] = {
        {"a", "ONDEMAND", "OPERATION_FINISHED_SUCCESS", "", "1700000000300"},
        {"b", "PROFILE", "OPERATION_FINISHED_SUCCESS", "12", "1700000000100"},
        {"c", "PROCEDURE", "PROCEDURE_IN_QUEUE", "", "1700000000200"},
        {"d", "ONDEMAND", "OPERATION_IN_QUEUE", "", ""},
        {"e", "PROFILE", "PROCEDURE_IN_QUEUE", "13", "1700000000050"},
        {"f", "ONDEMAND", "OPERATION_IN_QUEUE", "", "1700000000400"},
    };
    for (const Fixture &f : rows) {
        KEL::MOperation row;
        row.setTaskId(QLatin1String(f.taskId));
        row.setOperationType(QLatin1String(f.type));
        row.setOperationState(QLatin1String(f.state));
        row.setProfileId(QLatin1String(f.profile));
        row.setTimeStamp(QLatin1String(f.timeStamp));
        row.setOperationData(QByteArray("\x0a\x00", 2));
        QVERIFY(row.save());
    }
    // an empty time stamp sorts first
    QCOMPARE(KEL::DatabaseManager::soonestOperation()->taskId(), QStringLiteral("d"));
    QVERIFY(!KEL::DatabaseManager::findByTaskId(QStringLiteral("missing")));
    const auto found = KEL::DatabaseManager::findByTaskId(QStringLiteral("c"));
    QCOMPARE(found->operationType(), QStringLiteral("PROCEDURE"));
    QCOMPARE(found->operationData(), QByteArray("\x0a\x00", 2));
    QCOMPARE(KEL::DatabaseManager::updateStateByType(QStringLiteral("ONDEMAND"), QStringLiteral("OPERATION_IN_QUEUE")), 3);
    QVERIFY(KEL::DatabaseManager::removeOnDemandByState(QStringLiteral("OPERATION_FINISHED_SUCCESS")));
    // the ONDEMAND row was reset above; the profile row in that state stays
    QVERIFY(KEL::DatabaseManager::findByTaskId(QStringLiteral("b")));
    QVERIFY(KEL::DatabaseManager::removeProfileOperations());
    QStringList left;
    for (const auto &row : KEL::DatabaseManager::allOperations())
        left << row->taskId();
    QCOMPARE(left, QStringList({"a", "c", "d", "f"}));
    QCOMPARE(KEL::DatabaseManager::soonestOperation()->taskId(), QStringLiteral("d"));
}

// A look-up tells a row found, a row absent, and a read that failed: a file
// held by another process beyond the busy time-out (short here) says
// nothing about the rows. A file that a read finds damaged is set aside as
// at a write, and the read runs on the fresh file, where the row is absent;
// the connection counts the file it now reads.
void KelDatabaseTest::lookupsTellAFailedRead()
{
    using Lookup = KEL::DatabaseManager::Lookup;
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    {
        KEL::DatabaseManager database;
        QVERIFY(database.openDb(QStringLiteral("lookups")));
        database.createDbSchema();
        KEL::MOperation row;
        row.setTaskId(QStringLiteral("{kept}"));
        row.setTimeStamp(QStringLiteral("1700000000000"));
        QVERIFY(KEL::DatabaseManager::save(row));
        QVERIFY(HeldSqliteFile::shortenBusyTimeout(QStringLiteral("lookups"), 50));

        Lookup lookup = Lookup::Failed;
        QVERIFY(KEL::DatabaseManager::findByTaskId(QStringLiteral("{kept}"), &lookup));
        QCOMPARE(lookup, Lookup::Found);
        QVERIFY(!KEL::DatabaseManager::findByTaskId(QStringLiteral("missing"), &lookup));
        QCOMPARE(lookup, Lookup::Absent);
        const quint64 generation = KEL::DatabaseManager::fileGeneration();
        {
            const KelHostLog log;
            HeldSqliteFile other(database.path());
            QVERIFY(other.hold());
            QVERIFY(!KEL::DatabaseManager::findByTaskId(QStringLiteral("{kept}"), &lookup));
            QCOMPARE(lookup, Lookup::Failed);
            QVERIFY(!KEL::DatabaseManager::soonestOperation(&lookup));
            QCOMPARE(lookup, Lookup::Failed);
            const QStringList lines = log.lines();
            QCOMPARE(lines.filter(QStringLiteral("Reading the operations failed: \"database is locked\"")).size(), 2);
        }
        QVERIFY(KEL::DatabaseManager::soonestOperation(&lookup));
        QCOMPARE(lookup, Lookup::Found);
        QCOMPARE(KEL::DatabaseManager::fileGeneration(), generation);
        QVERIFY(StorageFaults::damagedCopies(folder.path()).isEmpty());

        QVERIFY(StorageFaults::writeGarbage(database.path()));
        QVERIFY(!KEL::DatabaseManager::findByTaskId(QStringLiteral("{kept}"), &lookup));
        QCOMPARE(lookup, Lookup::Absent);
        QCOMPARE(KEL::DatabaseManager::fileGeneration(), generation + 1);
        QCOMPARE(StorageFaults::damagedCopies(folder.path()).size(), 1);
        row.setPk(QVariant());
        QVERIFY(KEL::DatabaseManager::save(row));
        QVERIFY(KEL::DatabaseManager::findByTaskId(QStringLiteral("{kept}"), &lookup));
        QCOMPARE(lookup, Lookup::Found);

        // A table of another shape (a column gone): the read fails, and
        // what is said of it is SQLite's reason, not the mend's statements
        // that ran after it.
        {
            QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reshaper"));
            other.setDatabaseName(database.path());
            QVERIFY(other.open());
            QSqlQuery alter(other);
            QVERIFY2(alter.exec(QStringLiteral("ALTER TABLE \"kel::moperation\" DROP COLUMN timeStamp")),
                     qPrintable(alter.lastError().text()));
            alter = QSqlQuery();
            other.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("reshaper"));
        const KelHostLog log;
        QVERIFY(!KEL::DatabaseManager::findByTaskId(QStringLiteral("{kept}"), &lookup));
        QCOMPARE(lookup, Lookup::Failed);
        QVERIFY2(KEL::DatabaseManager::lastReadFailure().text().contains(QLatin1String("no such column")),
                 qPrintable(KEL::DatabaseManager::lastReadFailure().text()));
        QCOMPARE(log.lines().filter(QStringLiteral("Reading the operations failed:")).filter("no such column").size(),
                 1);
    }
    qputenv("AGENT_APP_DIR", m_folder.filePath(QStringLiteral("app")).toUtf8());
}

void KelDatabaseTest::twoProcessesLoseNothing()
{
    QTemporaryDir shared;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("AGENT_APP_DIR"), shared.path());
    const int count = 100;
    {
        // the table exists before the two writers meet
        qputenv("AGENT_APP_DIR", shared.path().toUtf8());
        KEL::DatabaseManager database;
        QVERIFY(database.openDb(QStringLiteral("shared")));
        QVERIFY(database.createDbSchema());
        qputenv("AGENT_APP_DIR", m_folder.filePath(QStringLiteral("app")).toUtf8());
    }
    QProcess first, second;
    for (QProcess *p : {&first, &second}) {
        p->setProcessEnvironment(environment);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    first.start(QStringLiteral(KEL_DB_WRITER), {QStringLiteral("w1"), QString::number(count), QStringLiteral("x")});
    second.start(QStringLiteral(KEL_DB_WRITER), {QStringLiteral("w2"), QString::number(count), QStringLiteral("y")});
    QVERIFY(first.waitForFinished(120000));
    QVERIFY(second.waitForFinished(120000));
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(second.exitCode(), 0);
    QSqlDatabase check = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    check.setDatabaseName(shared.filePath(QStringLiteral("fenn.db")));
    QVERIFY(check.open());
    QSqlQuery rows(check);
    QVERIFY(rows.exec(QStringLiteral("SELECT count(DISTINCT taskId) FROM \"kel::moperation\"")));
    QVERIFY(rows.next());
    QCOMPARE(rows.value(0).toInt(), 2 * count);
}

namespace {
// SQLite's removal of a "-journal" file removes it, and then reports it
// gone (ENOENT), as when another process removed it first.
int removedThenGone(const char *path)
{
    const int removed = ::unlink(path);
    const std::size_t length = std::strlen(path);
    if (removed == 0 && length >= 8 && std::strcmp(path + length - 8, "-journal") == 0) {
        errno = ENOENT;
        return -1;
    }
    return removed;
}
} // namespace

void KelDatabaseTest::aJournalGoneAsATransactionBeginsIsNoStoredWrite_data()
{
    QTest::addColumn<QString>("first"); // the statement that meets the journal
    QTest::newRow("a write") << "write";
    QTest::newRow("a look-up by task id") << "find";
    QTest::newRow("the soonest row") << "soonest";
}

// A writer that died in the middle of its commit left its journal, hot. The
// next write's BEGIN rolls it back, and the journal's removal reports it
// gone. That BEGIN failed, and the write never ran: it is not counted as
// stored (only a COMMIT that failed so once its rows were written is), or it
// runs once more and is. Once tried again it is stored; the older rows are
// there, the dead writer's last is not. A read that meets the journal so is
// a read that failed, or one that found what the file holds once rolled
// back: never a row taken for absent; the file is not set aside.
void KelDatabaseTest::aJournalGoneAsATransactionBeginsIsNoStoredWrite()
{
    QFETCH(QString, first);
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    const QString file = folder.filePath(QStringLiteral("fenn.db"));
    {
        KEL::DatabaseManager database;
        QVERIFY(database.openDb(QStringLiteral("hot-journal-") + first));
        QVERIFY(database.createDbSchema());
        QProcess writer;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("AGENT_APP_DIR"), folder.path());
        writer.setProcessEnvironment(environment);
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral(KEL_DB_WRITER),
                     {QStringLiteral("dying"), QStringLiteral("200"), QStringLiteral("old-"),
                      QStringLiteral("killed-in-commit")});
        QVERIFY(writer.waitForFinished(120000));
        QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
        QVERIFY(QFile::exists(file + QStringLiteral("-journal")));

        sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
        QVERIFY(vfs->xSetSystemCall(vfs, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&removedThenGone))
                == SQLITE_OK);
        KEL::MOperation row;
        row.setTaskId(QStringLiteral("new"));
        row.setOperationType(QStringLiteral("ONDEMAND"));
        row.setOperationState(QStringLiteral("OPERATION_IN_QUEUE"));
        row.setTimeStamp(QStringLiteral("1800000000000"));
        using Lookup = KEL::DatabaseManager::Lookup;
        Lookup lookup = Lookup::Absent;
        QString found;
        if (first == QLatin1String("find")) {
            const auto read = KEL::DatabaseManager::findByTaskId(QStringLiteral("old-7"), &lookup);
            found = read ? read->taskId() : QString();
        } else if (first == QLatin1String("soonest")) {
            const auto read = KEL::DatabaseManager::soonestOperation(&lookup);
            found = read ? read->taskId() : QString();
        }
        const bool stored = first == QLatin1String("write") && KEL::DatabaseManager::save(row);
        vfs->xSetSystemCall(vfs, "unlink", nullptr);
        QVERIFY(!QFile::exists(file + QStringLiteral("-journal")));
        const auto count = [&file](const QString &where) {
            QStringList found;
            {
                QSqlDatabase check = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("journal-check"));
                check.setDatabaseName(file);
                QSqlQuery rows(check);
                if (check.open() && rows.exec(QStringLiteral("SELECT count(*) FROM \"kel::moperation\" WHERE ") + where)
                    && rows.next())
                    found << rows.value(0).toString();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("journal-check"));
            return found.value(0);
        };
        if (first == QLatin1String("write")) {
            // counted as stored only when it is in the file; else a failure,
            // and the write is stored once tried again
            QCOMPARE(count(QStringLiteral("taskId = 'new'")), stored ? QStringLiteral("1") : QStringLiteral("0"));
            if (!stored) {
                QVERIFY(KEL::DatabaseManager::lastWriteFailure().isValid());
                QVERIFY(KEL::DatabaseManager::save(row));
            }
        } else {
            // a failed read, or the row the rolled-back file holds
            QVERIFY(lookup != Lookup::Absent);
            QCOMPARE(found, lookup == Lookup::Found
                                ? QStringLiteral("old-%1").arg(first == QLatin1String("find") ? 7 : 0)
                                : QString());
            QVERIFY(StorageFaults::damagedCopies(folder.path()).isEmpty());
            QVERIFY(KEL::DatabaseManager::save(row));
        }
        QCOMPARE(count(QStringLiteral("taskId = 'new'")), QStringLiteral("1"));
        QCOMPARE(count(QStringLiteral("taskId LIKE 'old-%' AND taskId != 'old-killed'")), QStringLiteral("200"));
        QCOMPARE(count(QStringLiteral("taskId = 'old-killed'")), QStringLiteral("0"));
    }
    qputenv("AGENT_APP_DIR", m_folder.filePath(QStringLiteral("app")).toUtf8());
}

QTEST_MAIN(KelDatabaseTest)
#include "keldatabasetest.moc"
