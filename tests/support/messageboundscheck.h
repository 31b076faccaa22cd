#pragma once

// What the tests of the managers that take server messages share about
// the message bounds: a table of tasks with one identifier made long or
// the whole task grown to a size, and the checks after such a task was
// sent. The manager refuses a task over one message's bound unread and an
// item whose identifier is over its bound with one line each, takes the
// rest, keeps its memory within a few times the task and its log small.
//
// Columns of the table:
//   where      which identifier is made long (the test decides the names)
//   length     its length; 0: as long as taskBytes asks
//   taskBytes  the size the task is grown to; 0: as it comes
//   line       expected in the log; empty: no refusal at all
//   rows       stored afterwards

#include "messagebounds.h"
#include "peakmemory.h"

#include <google/protobuf/message.h>

#include <QString>
#include <QtTest>

#include <functional>
#include <string>

namespace MessageBoundsCheck {

inline void addColumns()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("taskBytes");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("rows");
}

// " is 4097 bytes, over the bound of 4096 bytes": how a refusal names an
// identifier one byte over its bound.
inline QString identifierOver()
{
    const int bound = MessageBounds::kMaxIdentifierBytes;
    return QStringLiteral(" is %1 bytes, over the bound of %2 bytes").arg(bound + 1).arg(bound);
}

// A task of exactly one message's bound whose identifier at `where` takes
// the room: that item is refused (its refusal begins with `refusal`), the
// others are stored.
inline void addTaskAtTheBound(const QString &where, const QString &refusal, int rows)
{
    QTest::newRow("task at the bound") << where << 0 << MessageBounds::kMaxMessageBytes << refusal + " is "
                                       << rows;
}

// A task one byte over one message's bound: dropped unread, nothing stored.
inline void addTaskOverTheBound(const QString &where)
{
    const int task = MessageBounds::kMaxMessageBytes;
    QTest::newRow("task over the bound")
        << where << 0 << task + 1
        << QStringLiteral("Message of %1 bytes is over the bound of %2 bytes, it was dropped unread.")
               .arg(task + 1)
               .arg(task)
        << 0;
}

// Makes *text, a text of message, `length` characters long, then grows it
// until the message is exactly `size` bytes (when size > 0; the length
// prefix may take a byte more on the way).
inline void fill(const google::protobuf::Message &message, std::string *text, int length, int size)
{
    text->assign(size_t(length), 'x');
    for (int i = 0; size > 0 && i < 4; ++i)
        text->resize(size_t(qint64(text->size()) + size - qint64(message.ByteSizeLong())), 'x');
    if (size > 0)
        QCOMPARE(qint64(message.ByteSizeLong()), qint64(size));
}

// Sends the task (send() takes it and lets go of it), waits until the log
// (logText()) holds the refusal `line`, or `done` (the line of a task
// taken whole) when no refusal is expected, and until rows() is `rows` and
// stays so; then checks the memory (within four tasks of a grown task), a
// single refusal line or none, and a log that stays small.
inline void sendAndCheck(QByteArray *task, const std::function<void(const QByteArray &)> &send,
                         const std::function<QString()> &logText, const std::function<int()> &rows,
                         const QString &done, const QString &line, int expectedRows, int taskBytes)
{
    const bool windowed = PeakMemory::reset();
    const qint64 before = PeakMemory::peakBytes();
    send(*task);
    task->clear();
    const QString awaited = line.isEmpty() ? done : line;
    QTRY_VERIFY2_WITH_TIMEOUT(logText().contains(awaited), qPrintable(logText().right(500)), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(rows(), expectedRows, 5000);
    QTest::qWait(200);
    QCOMPARE(rows(), expectedRows);
    const qint64 grown = PeakMemory::peakBytes() - before;
    if (taskBytes > 0 && windowed)
        QVERIFY2(grown < 4 * qint64(MessageBounds::kMaxMessageBytes), qPrintable(QString::number(grown)));

    const QString text = logText();
    const int refusals = text.count(QLatin1String("refused")) + text.count(QLatin1String("dropped unread"));
    QCOMPARE(refusals, line.isEmpty() ? 0 : 1);
    // No line holds an identifier over the bound: the log stays small.
    QVERIFY2(text.size() < 64 * 1024, qPrintable(QString::number(text.size())));
}

} // namespace MessageBoundsCheck
