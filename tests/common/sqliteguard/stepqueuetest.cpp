// The managers' step queue: steps run in the order they come; one whose
// read failed or whose write was not stored waits and runs again after the
// pause, with every later step behind it; a step queued by a running one
// goes behind the waiting ones; a step that comes while the last waiting one
// has its key is not queued twice; each wait is logged once per try, saying
// whether a read or a write failed. A step run ahead (a task's intake)
// runs at once while others wait, unless one of its kind waits; when it
// must run again it waits behind those that were waiting; it never overtakes
// one of its kind.

#include "stepqueue.h"

#include <QtTest>

using Platform::StepQueue;

class StepQueueTest : public QObject
{
    Q_OBJECT
private slots:
    void stepsKeepTheirOrderWhileOneWaits();
    void stepRunAheadKeepsBehindItsKind();
};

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
    QCOMPARE(lines, QStringList({"A could not be stored; the step is tried again in 10 ms.",
                                 "A could not be stored; the step is tried again in 10 ms.",
                                 "C could not be read; the step is tried again in 10 ms."}));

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
    QCOMPARE(lines, QStringList({"A could not be stored; the step is tried again in 10 ms.",
                                 "P2 could not be stored; the step is tried again in 10 ms."}));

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

QTEST_GUILESS_MAIN(StepQueueTest)
#include "stepqueuetest.moc"
