// The operation queue on a database in a temporary folder, without runs:
// new rows, profile replacement (idle, while a profile row runs, while
// another row runs), the soonest row scheduled and displaced, rows without a
// due time, a restart, the scheduler's reads of a file held by another
// process, and what filing and arming read as the queue grows.

#include "databasemanager.h"
#include "heldsqlitefile.h"
#include "kelhostlog.h"
#include "keloperationhandler.h"
#include "moperation.h"

#include <QDir>
#include <QSignalSpy>
#include <QSqlDriver>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

using namespace KELProtoMessage;

namespace {

MsgKEL procedures(QList<int> profiles, MsgKEL::TaskType type = MsgKEL::TASK_DEPLOY, qint64 startOffsetDays = 2)
{
    MsgKEL task;
    task.set_tasktype(type);
    task.set_launcherid(9);
    int n = 0;
    for (int profile : profiles) {
        MsgSoftwareProcedure *p = task.add_softwareprocedure();
        if (profile >= 0)
            p->set_profileid(quint32(profile));
        p->set_procedureid("proc-" + std::to_string(++n));
        p->set_alerthandlerid("alert");
        p->set_launchtype(SCHEDULED);
        p->mutable_schedule()->set_repeat(MsgSchedule::NEVER);
        p->mutable_schedule()->set_start(quint32(QDateTime::currentSecsSinceEpoch() + startOffsetDays * 86400));
        p->mutable_schedule()->set_time("12:00");
        p->mutable_schedule()->set_finish(42);
    }
    return task;
}

MsgKEL operation(LaunchType launch)
{
    MsgKEL task;
    task.set_tasktype(MsgKEL::TASK_DEPLOY);
    task.set_launcherid(3);
    task.mutable_softwareoperation()->set_launchtype(launch);
    MsgSoftwareOperationData *d = task.mutable_softwareoperation()->add_softwareoperationdata();
    d->set_softwareid("s");
    d->set_softwareoperationtype(SOFTWARE_INSTALL);
    return task;
}

QStringList rows()
{
    QStringList all;
    for (const auto &row : KEL::DatabaseManager::allOperations())
        all << row->operationType() + QLatin1Char(':') + row->operationState();
    return all;
}

std::unique_ptr<KEL::KelOperationHandler> handler()
{
    return std::make_unique<KEL::KelOperationHandler>(nullptr, QStringLiteral("t"), QStringLiteral("s"),
                                                      KEL::EndpointSet{}, 0xC0, QStringLiteral("10"));
}

} // namespace

class KelQueueTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup() { qunsetenv("AGENT_APP_DIR"); }
    void newRows();
    void profileReplacement();
    void soonerRowDisplacesTheScheduledOne();
    void rowWithoutDueTimeNeverBlocks();
    void restartQueuesAgain();
    void schedulerReadsOfAHeldFileAreTriedAgain();
    void filingReadsNoMoreAsTheQueueGrows();

private:
    std::unique_ptr<QTemporaryDir> m_folder;
};

void KelQueueTest::init()
{
    KelHostLog::setup("kelqueuetest");
    m_folder = std::make_unique<QTemporaryDir>();
    qputenv("AGENT_APP_DIR", m_folder->path().toUtf8());
}

void KelQueueTest::newRows()
{
    auto h = handler();
    h->queueSoftwareOperation(operation(RUNOVER));
    h->organizeProcedures(procedures({-1, 7}));
    const auto all = KEL::DatabaseManager::allOperations();
    QCOMPARE(int(all.size()), 3);
    QCOMPARE(all[0]->operationType(), QStringLiteral("ONDEMAND"));
    QCOMPARE(all[0]->launchType(), QStringLiteral("RUNOVER"));
    QCOMPARE(all[0]->operationState(), QStringLiteral("OPERATION_IN_QUEUE"));
    QCOMPARE(all[0]->taskType(), QStringLiteral("TASK_DEPLOY"));
    QCOMPARE(all[0]->timeStamp().size(), 13);
    QCOMPARE(all[1]->operationType(), QStringLiteral("PROCEDURE"));
    QCOMPARE(all[1]->profileId(), QString());
    QCOMPARE(all[2]->operationType(), QStringLiteral("PROFILE"));
    QCOMPARE(all[2]->profileId(), QStringLiteral("7"));
    QCOMPARE(all[2]->launcherId(), QStringLiteral("9"));
    QCOMPARE(all[2]->procedureId(), QStringLiteral("proc-2"));
    QCOMPARE(all[2]->operationState(), QStringLiteral("PROCEDURE_IN_QUEUE"));
    QVERIFY(all[1]->taskId() != all[2]->taskId());
    QCOMPARE(all[1]->taskId().size(), 38);
    MsgSoftwareProcedure stored;
    const QByteArray data = all[2]->operationData();
    QVERIFY(stored.ParseFromArray(data.constData(), data.size()));
    QVERIFY(!stored.schedule().has_finish());
    QCOMPARE(stored.procedureid(), std::string("proc-2"));
}

void KelQueueTest::profileReplacement()
{
    auto h = handler();
    h->organizeProcedures(procedures({5, 5}));
    h->organizeProcedures(procedures({-1}));
    QCOMPARE(rows().size(), 3);
    // a first procedure with a profile replaces every profile row
    h->organizeProcedures(procedures({6}));
    QCOMPARE(rows(), QStringList({"PROCEDURE:PROCEDURE_IN_QUEUE", "PROFILE:PROCEDURE_IN_QUEUE"}));
    // clearing the profile leaves the other rows
    h->organizeProcedures(procedures({}, MsgKEL::TASK_CLEAR_PROFILE));
    QCOMPARE(rows(), QStringList({"PROCEDURE:PROCEDURE_IN_QUEUE"}));
}

void KelQueueTest::soonerRowDisplacesTheScheduledOne()
{
    auto h = handler();
    QSignalSpy armed(h.get(), SIGNAL(signalStartScheduler(qint64)));
    h->organizeProcedures(procedures({-1}, MsgKEL::TASK_DEPLOY, 5));
    h->reorganizeScheduler();
    QCOMPARE(armed.count(), 1);
    QVERIFY(armed.last().first().toLongLong() > 4 * 86400000LL);
    const QString firstExecution = h->executionId();
    const KelHostLog log;
    h->organizeProcedures(procedures({-1}, MsgKEL::TASK_DEPLOY, 2));
    h->reorganizeScheduler();
    QCOMPARE(armed.count(), 2);
    QVERIFY(armed.last().first().toLongLong() < 3 * 86400000LL);
    QVERIFY(h->executionId() != firstExecution);
    QVERIFY(log.text().contains(QLatin1String("We have sooner candidate, last scheduled operation turn back to queue.")));
    QCOMPARE(rows(), QStringList({"PROCEDURE:PROCEDURE_IN_QUEUE", "PROCEDURE:SCHEDULED"}));
    // a past due time runs after the short delay
    h->setOverdueDelay(3000);
    h->queueSoftwareOperation(operation(RUNOVER));
    h->reorganizeScheduler();
    QCOMPARE(armed.last().first().toLongLong(), qint64(3000));
}

void KelQueueTest::rowWithoutDueTimeNeverBlocks()
{
    auto h = handler();
    QSignalSpy armed(h.get(), SIGNAL(signalStartScheduler(qint64)));
    const KelHostLog log;
    // launch type unknown: no due time, not stored
    h->queueSoftwareOperation(operation(LAUNCH_TYPE_UNKNOWN));
    // a weekly schedule without days gives no time either
    MsgKEL weekly = procedures({-1});
    weekly.mutable_softwareprocedure(0)->mutable_schedule()->set_repeat(MsgSchedule::WEEKLY);
    h->organizeProcedures(weekly);
    QCOMPARE(rows().size(), 0);
    QCOMPARE(log.lines().filter(QLatin1String("Operation has no due time and is not queued.")).size(), 2);
    // a row left by an older build with an empty time is dropped, and the
    // next row is scheduled
    KEL::MOperation old;
    old.setTaskId(QStringLiteral("{old}"));
    old.setOperationType(QStringLiteral("ONDEMAND"));
    old.setOperationState(QStringLiteral("OPERATION_IN_QUEUE"));
    QVERIFY(KEL::DatabaseManager::save(old));
    h->organizeProcedures(procedures({-1}));
    h->reorganizeScheduler();
    QCOMPARE(armed.count(), 1);
    QCOMPARE(rows(), QStringList({"PROCEDURE:SCHEDULED"}));
}

void KelQueueTest::restartQueuesAgain()
{
    QString before;
    {
        auto h = handler();
        h->organizeProcedures(procedures({4}));
        h->queueSoftwareOperation(operation(SCHEDULED));
        h->reorganizeScheduler();
        // a SCHEDULED operation without schedule gives no time: only the
        // procedure was stored and scheduled
        QCOMPARE(rows(), QStringList({"PROFILE:SCHEDULED"}));
        before = KEL::DatabaseManager::allOperations().front()->executionId();
    }
    auto h = handler();
    const auto after = KEL::DatabaseManager::allOperations();
    QCOMPARE(after.front()->operationState(), QStringLiteral("SCHEDULED"));
    QVERIFY(after.front()->executionId() != before);
}

// Another process holds "fenn.db" beyond the busy time-out (short here)
// while the scheduler reads the queue: each failed read is logged and tried
// again after a pause, never taken for an empty queue or a row that is
// gone, and the row is armed and started once the file is free.
void KelQueueTest::schedulerReadsOfAHeldFileAreTriedAgain()
{
    auto h = handler();
    h->setRetryDelay(20);
    QVERIFY(HeldSqliteFile::shortenBusyTimeout(QStringLiteral("SOFTWARE_PACKAGE_MANAGEMENT"), 100));
    QSignalSpy armed(h.get(), SIGNAL(signalStartScheduler(qint64)));
    h->queueSoftwareOperation(operation(RUNOVER));
    HeldSqliteFile other(QDir(m_folder->path()).filePath(QStringLiteral("fenn.db")));
    const KelHostLog log;
    auto failed = [&log](const QString &what) {
        const QString retried = QStringLiteral("could not be read; the step is tried again in 20 ms.");
        return log.lines().filter(what).filter(retried).size();
    };

    // picking the soonest row
    QVERIFY(other.hold());
    h->reorganizeScheduler();
    QCOMPARE(armed.count(), 0);
    QVERIFY(!log.text().contains(QLatin1String("KEL has no scheduled task.")));
    QTRY_VERIFY(failed(QStringLiteral("The queue")) >= 2);
    other.release();
    QTRY_COMPARE(armed.count(), 1);
    QCOMPARE(rows(), QStringList({"ONDEMAND:SCHEDULED"}));

    // starting it when its time has come
    QVERIFY(other.hold());
    h->slotSchedulerTimeout();
    QVERIFY(!h->isRunning());
    QTRY_VERIFY(failed(QStringLiteral("The scheduled row")) >= 2);
    other.release();
    QTRY_VERIFY(h->isRunning());
    QCOMPARE(armed.count(), 1);
    QCOMPARE(rows(), QStringList({"ONDEMAND:SCHEDULED"}));
    // each failure names its reason
    const QStringList reasons = log.lines().filter(QStringLiteral("Reading the operations failed:"));
    QVERIFY(reasons.size() >= 4);
    QVERIFY2(reasons.first().contains(QLatin1String("database is locked")), qPrintable(reasons.first()));
}

// Filing a task, and arming a sooner one in place of the row armed, read
// as many rows at 300 rows queued as at 10 (the rows SQLite hands the
// manager's connection, counted): their cost does not grow with the queue.
void KelQueueTest::filingReadsNoMoreAsTheQueueGrows()
{
    auto h = handler();
    const QVariant driverHandle = QSqlDatabase::database(QStringLiteral("SOFTWARE_PACKAGE_MANAGEMENT"), false)
                                      .driver()
                                      ->handle();
    QCOMPARE(driverHandle.typeName(), "sqlite3*");
    sqlite3 *connection = *static_cast<sqlite3 *const *>(driverHandle.constData());
    int rowsRead = 0;
    sqlite3_trace_v2(
        connection, SQLITE_TRACE_ROW,
        [](unsigned, void *count, void *, void *) {
            ++*static_cast<int *>(count);
            return 0;
        },
        &rowsRead);
    QSignalSpy armed(h.get(), SIGNAL(signalStartScheduler(qint64)));
    QList<int> filing;
    QList<int> arming;
    int queued = 0;
    int sooner = 200;
    for (int size : {10, 300}) {
        for (; queued < size; ++queued)
            h->organizeProcedures(procedures({-1}, MsgKEL::TASK_DEPLOY, 300));
        h->reorganizeScheduler();
        rowsRead = 0;
        h->organizeProcedures(procedures({-1}, MsgKEL::TASK_DEPLOY, sooner));
        filing << rowsRead;
        rowsRead = 0;
        const int before = armed.count();
        h->reorganizeScheduler();
        QCOMPARE(armed.count(), before + 1); // the sooner one armed, the other back in the queue
        arming << rowsRead;
        sooner -= 100;
        ++queued;
    }
    sqlite3_trace_v2(connection, 0, nullptr, nullptr);
    QCOMPARE(filing.last(), filing.first());
    QCOMPARE(arming.last(), arming.first());
}

QTEST_MAIN(KelQueueTest)
#include "kelqueuetest.moc"
