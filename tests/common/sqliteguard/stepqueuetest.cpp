// The managers' step queue: steps run in the order they come; one whose
// read failed or whose write was not stored waits and runs again after the
// pause, with every later step behind it; a step queued by a running one
// goes behind the waiting ones; a step that comes while the last waiting one
// has its key is not queued twice; each wait is logged once per try, saying
// whether a read or a write failed.

#include "stepqueue.h"

#include <QtTest>

using Platform::StepQueue;

class StepQueueTest : public QObject
{
    Q_OBJECT
private slots:
    void stepsKeepTheirOrderWhileOneWaits();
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

QTEST_GUILESS_MAIN(StepQueueTest)
#include "stepqueuetest.moc"
