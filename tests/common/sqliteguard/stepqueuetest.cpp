// The managers' step queue: steps run in the order they come; one whose
// read failed or whose write was not stored waits and runs again after the
// pause, with every later step behind it; a step queued by a running one
// goes behind the waiting ones; a step that comes while the last waiting one
// has its key is not queued twice; each wait is logged once per try, saying
// whether a read or a write failed. A step run ahead (a task's intake)
// runs at once while others wait, unless one of its kind waits; when it
// must run again it waits behind those that were waiting; it never overtakes
// one of its kind. The pause grows for a fault that comes back for the same
// reason, never for a busy file, and a step done puts it back; each line
// names SQLite's reason. At a stop each task the queue holds (parked, or
// waiting) is told, once, why it never ran, and the queue runs nothing
// more: a task that comes later is told at once.

#include "sqliteguard.h"
#include "stepqueue.h"

#include <QtTest>

using Platform::StepQueue;

class StepQueueTest : public QObject
{
    Q_OBJECT
private slots:
    void stepsKeepTheirOrderWhileOneWaits();
    void stepRunAheadKeepsBehindItsKind();
    void pauseGrowsOnlyForAFaultThatStays_data();
    void pauseGrowsOnlyForAFaultThatStays();
    void stopTellsEachWaitingTaskOnce();
    void nothingRunsAfterAStop_data();
    void nothingRunsAfterAStop();
    void aParkedTaskIsResumedOrToldOnce();
};

namespace {

QSqlError sqliteError(int code, const char *text)
{
    return QSqlError(QString(), QString::fromLatin1(text), QSqlError::StatementError, QString::number(code));
}

// the failures a script names: F full, R read-only, B busy, I I/O error,
// C a statement not run as the file changed; "." a step done
StepQueue::Outcome outcomeOf(QChar c)
{
    switch (c.toLatin1()) {
    case 'F':
        return {StepQueue::WriteFailed, sqliteError(13, "database or disk is full")};
    case 'R':
        return {StepQueue::WriteFailed, sqliteError(8, "attempt to write a readonly database")};
    case 'B':
        return {StepQueue::WriteFailed, sqliteError(5, "database is locked")};
    case 'I':
        return {StepQueue::ReadFailed, sqliteError(10, "disk I/O error")};
    case 'C':
        return {StepQueue::ReadFailed, Platform::SqliteGuard::fileChanged(QStringLiteral("the file changed"))};
    default:
        return StepQueue::Done;
    }
}

} // namespace

void StepQueueTest::stepsKeepTheirOrderWhileOneWaits()
{
    QObject owner;
    QStringList lines;
    StepQueue steps(&owner, [&lines](const QString &line) { lines << line; }, 10);
    QStringList trace;
    auto failing = [&trace](const QString &name, int times, StepQueue::Outcome outcome) {
        auto left = std::make_shared<int>(times);
        return [&trace, name, left, outcome] {
            trace << name;
            return (*left)-- > 0 ? outcome : StepQueue::Done;
        };
    };
    auto plain = [&trace](const QString &name) {
        return [&trace, name] {
            trace << name;
            return StepQueue::Done;
        };
    };

    steps.run(QStringLiteral("A"), failing(QStringLiteral("A"), 2, StepQueue::WriteFailed));
    // while A waits nothing overtakes it
    steps.run(QStringLiteral("B"), [&] {
        trace << QStringLiteral("B");
        steps.run(QStringLiteral("D"), plain(QStringLiteral("D"))); // behind those waiting
        return StepQueue::Done;
    }, QStringLiteral("b"));
    steps.run(QStringLiteral("B again"), plain(QStringLiteral("B again")), QStringLiteral("b")); // not twice
    steps.run(QStringLiteral("C"), failing(QStringLiteral("C"), 1, StepQueue::ReadFailed));
    steps.run(QStringLiteral("X"), plain(QStringLiteral("X")));
    steps.run(QStringLiteral("B third"), plain(QStringLiteral("B third")), QStringLiteral("b")); // X came between
    QCOMPARE(trace, QStringList({"A"}));
    QVERIFY(steps.isWaiting());

    QTRY_VERIFY(!steps.isWaiting());
    QCOMPARE(trace, QStringList({"A", "A", "A", "B", "C", "C", "X", "B third", "D"}));
    QCOMPARE(lines, QStringList({"A could not be stored; the step is tried again in 10 ms. The reason: SQLite gave none",
                                 "A could not be stored; the step is tried again in 20 ms. The reason: SQLite gave none",
                                 "C could not be read; the step is tried again in 10 ms. The reason: SQLite gave none"}));

    // with none waiting a step runs at once
    steps.run(QStringLiteral("E"), plain(QStringLiteral("E")));
    QCOMPARE(trace.last(), QStringLiteral("E"));
}

void StepQueueTest::stepRunAheadKeepsBehindItsKind()
{
    QObject owner;
    QStringList lines;
    StepQueue steps(&owner, [&lines](const QString &line) { lines << line; }, 10);
    QStringList trace;
    // a step that fails the first `times` times it runs
    auto step = [&trace](const QString &name, int times = 0, const std::function<void()> &first = {}) {
        auto left = std::make_shared<int>(times);
        return [&trace, name, left, first, times] {
            trace << name;
            if (*left == times && first)
                first();
            return (*left)-- > 0 ? StepQueue::WriteFailed : StepQueue::Done;
        };
    };

    // none waits: it runs at once; failed, it waits, and what comes after
    // it waits behind it
    steps.runAhead(QStringLiteral("R"), step(QStringLiteral("R"), 1), QStringLiteral("p"));
    steps.run(QStringLiteral("S"), step(QStringLiteral("S")));
    QCOMPARE(trace, QStringList({"R"}));
    QTRY_VERIFY(!steps.isWaiting());
    QCOMPARE(trace, QStringList({"R", "R", "S"}));

    trace.clear();
    lines.clear();
    steps.run(QStringLiteral("A"), step(QStringLiteral("A"), 1));
    steps.run(QStringLiteral("B"), step(QStringLiteral("B")));
    // others wait, none of its kind: it runs at once
    steps.runAhead(QStringLiteral("P1"), step(QStringLiteral("P1")), QStringLiteral("p"));
    // runs at once, queues Q, fails: it waits behind A and B, ahead of Q
    steps.runAhead(QStringLiteral("P2"), step(QStringLiteral("P2"), 1, [&] {
                       steps.run(QStringLiteral("Q"), step(QStringLiteral("Q")));
                   }),
                   QStringLiteral("p"));
    // one of its kind (P2) waits: behind all that wait, never ahead of P2
    steps.runAhead(QStringLiteral("P3"), step(QStringLiteral("P3")), QStringLiteral("p"));
    // another kind runs at once
    steps.runAhead(QStringLiteral("O"), step(QStringLiteral("O")), QStringLiteral("o"));
    QCOMPARE(trace, QStringList({"A", "P1", "P2", "O"}));
    QCOMPARE(lines, QStringList({"A could not be stored; the step is tried again in 10 ms. The reason: SQLite gave none",
                                 "P2 could not be stored; the step is tried again in 10 ms. The reason: SQLite gave none"}));

    QTRY_VERIFY(!steps.isWaiting());
    QCOMPARE(trace, QStringList({"A", "P1", "P2", "O", "A", "B", "P2", "Q", "P3"}));
    QCOMPARE(lines.size(), 2);

    // run ahead by a waiting step as it runs (the end of a run that files
    // the task it parked): at once; failed, behind the steps that wait
    trace.clear();
    steps.run(QStringLiteral("Z"), step(QStringLiteral("Z"), 1));
    steps.run(QStringLiteral("C"), step(QStringLiteral("C"), 0, [&] {
                  steps.runAhead(QStringLiteral("P4"), step(QStringLiteral("P4"), 1), QStringLiteral("p"));
              }));
    steps.run(QStringLiteral("D"), step(QStringLiteral("D")));
    QTRY_VERIFY(!steps.isWaiting());
    QCOMPARE(trace, QStringList({"Z", "Z", "C", "P4", "D", "P4"}));
}

void StepQueueTest::pauseGrowsOnlyForAFaultThatStays_data()
{
    // Each character is one try of one step that runs until it is done
    // (the script's next step starts after a "."); the pauses logged,
    // first delay 10 ms, longest 80 ms.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QList<int>>("pauses");
    QTest::newRow("full, again and again") << "FFFFFFF." << QList<int>{10, 20, 40, 80, 80, 80, 80};
    QTest::newRow("read-only") << "RRRR." << QList<int>{10, 20, 40, 80};
    QTest::newRow("an I/O error that stays") << "IIII." << QList<int>{10, 20, 40, 80};
    QTest::newRow("busy keeps its short pause") << "BBBBB." << QList<int>{10, 10, 10, 10, 10};
    QTest::newRow("the file changed: soon") << "CCC." << QList<int>{10, 10, 10};
    QTest::newRow("another reason starts over") << "FFFRR." << QList<int>{10, 20, 40, 10, 20};
    QTest::newRow("busy between puts it back") << "FFFBFF." << QList<int>{10, 20, 40, 10, 10, 20};
    QTest::newRow("a step done puts it back") << "FFF.FF." << QList<int>{10, 20, 40, 10, 20};
}

void StepQueueTest::pauseGrowsOnlyForAFaultThatStays()
{
    QFETCH(QString, script);
    QFETCH(QList<int>, pauses);
    QObject owner;
    QStringList lines;
    StepQueue steps(&owner, [&lines](const QString &line) { lines << line; });
    steps.setRetryDelay(10, 80);
    int at = 0;
    const QStringList parts = script.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const int end = at + part.size() + 1;
        steps.run(QStringLiteral("S"), [&script, &at] { return outcomeOf(script.at(at++)); });
        QTRY_COMPARE_WITH_TIMEOUT(at, end, 5000);
        QVERIFY(!steps.isWaiting());
    }
    QList<int> logged;
    for (const QString &line : qAsConst(lines)) {
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("tried again in (\\d+) ms\\. The reason: (.+)$")).match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        QVERIFY2(match.captured(2) != QLatin1String("SQLite gave none"), qPrintable(line));
        logged << match.captured(1).toInt();
    }
    QCOMPARE(logged, pauses);
    QCOMPARE(steps.currentDelay(), 10);
}

void StepQueueTest::stopTellsEachWaitingTaskOnce()
{
    QObject owner;
    StepQueue steps(&owner, [](const QString &) {}, 60000);
    QStringList told;
    auto atStop = [&told](const QString &name) {
        return [&told, name](const StepQueue::Outcome &failure) { told << name + QLatin1Char(':') + failure.reason(); };
    };
    auto busy = [] { return outcomeOf(QLatin1Char('B')); };
    auto full = [] { return outcomeOf(QLatin1Char('F')); };
    steps.runAhead(QStringLiteral("T1"), busy, QStringLiteral("task"), atStop(QStringLiteral("T1")));
    steps.run(QStringLiteral("queue"), [] { return StepQueue::Done; }, QStringLiteral("schedule"));
    // never ran: it waits behind T1, for T1's reason
    steps.runAhead(QStringLiteral("T2"), full, QStringLiteral("task"), atStop(QStringLiteral("T2")));
    // another kind runs at once, fails for its own reason, and waits behind
    // those that were waiting
    steps.runAhead(QStringLiteral("U"), full, QStringLiteral("other"), atStop(QStringLiteral("U")));
    QVERIFY(told.isEmpty());
    // the pause timer (the owner's child): a try is due while T1 waits
    QTimer *const retry = owner.findChild<QTimer *>();
    QVERIFY(retry);
    QVERIFY(retry->isActive());
    steps.stop(QStringLiteral("the first stop"));
    QCOMPARE(told, QStringList({"T1:database is locked", "T2:database is locked", "U:database or disk is full"}));
    QVERIFY(!steps.isWaiting());
    // no try is due: nothing would run again, however long one waited
    QVERIFY(!retry->isActive());
    // a second stop tells nothing, and changes nothing of the first: a task
    // that comes later is told the first stop's reason
    steps.stop(QStringLiteral("a second stop"));
    QCOMPARE(told.size(), 3);
    QVERIFY(!retry->isActive());
    steps.run(QStringLiteral("late"), [] { return StepQueue::Done; }, QString(), atStop(QStringLiteral("late")));
    QCOMPARE(told, QStringList({"T1:database is locked", "T2:database is locked", "U:database or disk is full",
                                "late:the first stop"}));
}

void StepQueueTest::nothingRunsAfterAStop_data()
{
    // how the step comes after the stop; whether it asks to be told
    QTest::addColumn<bool>("ahead");
    QTest::addColumn<bool>("asks");
    QTest::newRow("queued, told") << false << true;
    QTest::newRow("queued, silent") << false << false;
    QTest::newRow("ahead, told") << true << true;
    QTest::newRow("ahead, silent") << true << false;
}

void StepQueueTest::nothingRunsAfterAStop()
{
    QFETCH(bool, ahead);
    QFETCH(bool, asks);
    QObject owner;
    StepQueue steps(&owner, [](const QString &) {}, 10);
    int ran = 0;
    const StepQueue::Step step = [&ran] {
        ++ran;
        return StepQueue::Done;
    };
    // a step that waited at the stop never runs again either
    int waitingRan = 0;
    steps.run(QStringLiteral("waiting"), [&waitingRan] {
        ++waitingRan;
        return outcomeOf(QLatin1Char('B'));
    });
    steps.stop(QStringLiteral("it came too late"));
    QVERIFY(steps.isStopped());
    QStringList told;
    const StepQueue::AtStop atStop = asks ? StepQueue::AtStop([&told](const StepQueue::Outcome &why) {
        told << why.reason();
    })
                                          : StepQueue::AtStop();
    if (ahead)
        steps.runAhead(QStringLiteral("late"), step, QStringLiteral("task"), atStop);
    else
        steps.run(QStringLiteral("late"), step, QString(), atStop);
    QTest::qWait(50);
    QCOMPARE(ran, 0);
    QCOMPARE(waitingRan, 1);
    QVERIFY(!steps.isWaiting());
    QCOMPARE(told, asks ? QStringList{QStringLiteral("it came too late")} : QStringList());
}

void StepQueueTest::aParkedTaskIsResumedOrToldOnce()
{
    QObject owner;
    StepQueue steps(&owner, [](const QString &) {}, 60000);
    QStringList trace;
    auto park = [&steps, &trace](const QString &name) {
        steps.park([&trace, name] { trace << name + QStringLiteral(" resumed"); },
                   [&trace, name](const StepQueue::Outcome &why) { trace << name + QLatin1Char(':') + why.reason(); },
                   QStringLiteral("parked"));
    };
    QVERIFY(!steps.unpark());
    park(QStringLiteral("P1"));
    // a later one takes its place
    park(QStringLiteral("P2"));
    QVERIFY(steps.hasParked());
    QVERIFY(steps.unpark());
    QVERIFY(!steps.hasParked());
    QVERIFY(!steps.unpark());
    QCOMPARE(trace, QStringList{QStringLiteral("P2 resumed")});

    // at the stop: the parked task first (it came before those waiting),
    // then each waiting task, once
    trace.clear();
    park(QStringLiteral("P3"));
    steps.runAhead(QStringLiteral("T"), [] { return outcomeOf(QLatin1Char('B')); }, QStringLiteral("task"),
                   [&trace](const StepQueue::Outcome &why) { trace << QStringLiteral("T:") + why.reason(); });
    steps.stop();
    steps.stop();
    QCOMPARE(trace, QStringList({"P3:parked", "T:database is locked"}));
    QVERIFY(!steps.unpark());
    // one parked after the stop is told at once, and never resumed
    park(QStringLiteral("P4"));
    QVERIFY(!steps.hasParked());
    QCOMPARE(trace.last(), QStringLiteral("P4:it came after the manager stopped"));
}

QTEST_GUILESS_MAIN(StepQueueTest)
#include "stepqueuetest.moc"
