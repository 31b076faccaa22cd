// The All and Any interpreters: status, the alert's entries and its time.

#include "allinterpreter.h"
#include "anyinterpreter.h"
#include "tovmetatypes.h"

#include <QtTest>

#include <memory>
#include <vector>

using namespace TovProtoMessage;

namespace {

// "B:2" is an event of monitor B with status 2; "B:2:log" an event-log
// event; "B:1:t=<text>" an event carrying that time text (last).
MsgMonitorEvent *makeEvent(const QString &spec)
{
    // Every spec must hold at least "id:status"; the id is taken as written and the status as an
    // integer cast straight to TovStatus.
    const QStringList parts = spec.split(QLatin1Char(':'));
    auto *event = new MsgMonitorEvent;
    event->set_monitorid(parts.at(0).toStdString());
    event->set_status(static_cast<TovStatus>(parts.at(1).toInt()));
    // CPU_Monitor is the default kind, so an event counts as an event-log event only when a "log"
    // part is present; the All interpreter treats the two kinds' times differently.
    event->set_plugintype(CPU_Monitor);
    // Example: "B:1:t=2020-01-02T03:04:05.006" splits into B, 1, t=2020-01-02T03, 04, 05.006; at
    // the t= part the rest is joined again with colons and mid(2) drops "t=", giving
    // 2020-01-02T03:04:05.006.
    for (int i = 2; i < parts.size(); ++i) {
        if (parts.at(i) == QLatin1String("log")) {
            event->set_plugintype(EventLog_Monitor);
        } else if (parts.at(i).startsWith(QLatin1String("t="))) {
            // the time text runs to the end and has colons of its own
            const QString time = parts.mid(i).join(QLatin1Char(':')).mid(2);
            event->mutable_eventtime()->set_eventtime(time.toStdString());
            // The time part swallows everything after it, so "log" must come before "t=", as in
            // "L:2:log:t=...".
            break;
        }
    }
    return event;
}

// Feeds events through slotEvent and keeps every alert it emits.
struct Feed
{
    // Each alert pointer the interpreter emits is taken over here and deleted with the Feed.
    std::vector<std::unique_ptr<MsgMonitorSetAlert>> alerts;

    explicit Feed(TOV::InterpreterInterface *interpreter) : m_interpreter(interpreter)
    {
        // The interpreter is also the connection's context object and lives on this thread, so the
        // lambda runs at once inside the emit and an alert is recorded before send returns.
        QObject::connect(interpreter, &TOV::InterpreterInterface::signalAlert, interpreter,
                         [this](MsgMonitorSetAlert *alert) { alerts.emplace_back(alert); });
    }
    void send(MsgMonitorEvent *event)
    {
        // Called by name, so the slot name and the Q_ARG type text must match the slot's
        // signature; if no match is found, invokeMethod returns false and QVERIFY fails the test
        // function.
        QVERIFY(QMetaObject::invokeMethod(m_interpreter, "slotEvent", Qt::DirectConnection,
                                          Q_ARG(TovProtoMessage::MsgMonitorEvent *, event)));
    }
    // Alert statuses as numbers in emission order, compared with the row's "statuses" column.
    QStringList statuses() const
    {
        QStringList out;
        for (const auto &a : alerts)
            out << QString::number(a->status());
        return out;
    }

private:
    TOV::InterpreterInterface *m_interpreter;
};

// One "id:status" text per entry, in the order the alert holds them.
QStringList entryIds(const MsgMonitorSetAlert &alert)
{
    QStringList ids;
    for (const auto &e : alert.monitorevent())
        ids << QString::fromStdString(e.monitorid()) + QLatin1Char(':')
                   + QString::number(e.status());
    return ids;
}

// Any type other than TYPE_ALL yields an Any interpreter.
std::unique_ptr<TOV::InterpreterInterface> makeInterpreter(int type)
{
    if (type == TYPE_ALL)
        return std::make_unique<TOV::AllInterpreter>();
    return std::make_unique<TOV::AnyInterpreter>();
}

} // namespace

class InterpreterTest : public QObject
{
    Q_OBJECT

private slots:
    void folding_data();
    void folding();
    void nullEventYieldsNothing();
    void eventTimes();
    void generatedTimesNeverRepeatOrGoBack();
};

void InterpreterTest::folding_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("registered");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("statuses");   // of each alert, 1 OFF, 2 ON
    QTest::addColumn<QStringList>("entries");    // of the last alert, "id:status"

    const QStringList abc{"A", "B", "C"};
    // Traced for All over A, B, C: B:2 leaves A and C unreported, so OFF; A:2 still lacks C, OFF;
    // C:2 makes all three ON, ON; B:1 makes it OFF again. The last alert lists B first because B
    // reported first.
    const QStringList run{"B:2", "A:2", "C:2", "B:1"};
    QTest::newRow("all: ON only when every monitor is ON")
        << int(TYPE_ALL) << abc << run << QStringList{"1", "1", "2", "1"}
        << QStringList{"B:1", "A:2", "C:2"};
    // For Any each step leaves at least one monitor ON; after B:1, A and C still are.
    QTest::newRow("any: ON while one monitor is ON")
        << int(TYPE_ANY) << abc << run << QStringList{"2", "2", "2", "2"}
        << QStringList{"B:1", "A:2", "C:2"};
    // B:0 leaves no monitor ON, so the alert is OFF (1) while its entry keeps the event's own
    // status 0.
    QTest::newRow("any: OFF again when the last ON monitor goes OFF")
        << int(TYPE_ANY) << QStringList{"A", "B"} << QStringList{"A:2", "A:1", "B:0"}
        << QStringList{"2", "1", "1"} << QStringList{"A:1", "B:0"};

    for (int type : {int(TYPE_ALL), int(TYPE_ANY)}) {
        const QString name = type == TYPE_ALL ? "all" : "any";
        // With one monitor the alert follows the event; A:0 gives an OFF alert whose entry still
        // reads A:0.
        QTest::newRow(qPrintable(name + ": one monitor follows its last event"))
            << type << QStringList{"A"} << QStringList{"A:2", "A:1", "A:2", "A:0"}
            << QStringList{"2", "1", "2", "1"} << QStringList{"A:0"};
        // The second A:1 replaces A's entry instead of adding one, so the last alert still has a
        // single entry.
        QTest::newRow(qPrintable(name + ": a repeated event yields one alert each, no growth"))
            << type << QStringList{"A"} << QStringList{"A:1", "A:1"} << QStringList{"1", "1"}
            << QStringList{"A:1"};
    }
    QTest::newRow("all: a monitor that never reported keeps the set OFF")
        << int(TYPE_ALL) << QStringList{"A", "B"} << QStringList{"A:2", "A:2"}
        << QStringList{"1", "1"} << QStringList{"A:2"};
    QTest::newRow("any: a monitor that never reported does not matter")
        << int(TYPE_ANY) << QStringList{"A", "B"} << QStringList{"A:2"} << QStringList{"2"}
        << QStringList{"A:2"};
    // X is not registered yet counts once it reports: X:1 turns the set OFF and X:2 back ON, and X
    // joins the entries after A.
    QTest::newRow("all: an unregistered id must be ON too")
        << int(TYPE_ALL) << QStringList{"A"} << QStringList{"A:2", "X:1", "X:2"}
        << QStringList{"2", "1", "2"} << QStringList{"A:2", "X:2"};
    // With nothing registered and every reported monitor ON, the first ON event is enough for All.
    QTest::newRow("all: nothing registered, the first ON event makes it ON")
        << int(TYPE_ALL) << QStringList() << QStringList{"X:2"} << QStringList{"2"}
        << QStringList{"X:2"};
}

void InterpreterTest::folding()
{
    QFETCH(int, type);
    QFETCH(QStringList, registered);
    QFETCH(QStringList, events);
    QFETCH(QStringList, statuses);
    QFETCH(QStringList, entries);

    auto interpreter = makeInterpreter(type);
    QCOMPARE(interpreter->type(), type);
    // A fresh interpreter is OFF before any event.
    QCOMPARE(interpreter->status(), int(STATUS_OFF));
    for (const QString &id : registered)
        interpreter->registerMonitor(id);
    // The Feed connects after registration; registering emits nothing that the checks rely on.
    Feed feed(interpreter.get());
    for (const QString &e : events)
        feed.send(makeEvent(e));

    // The first alert must hold only the first event's entry; left(3) of a spec such as "B:2" is
    // "B:2", which holds because every spec in these rows has a one-letter id and a one-digit
    // status.
    QCOMPARE(feed.statuses(), statuses);
    QCOMPARE(entryIds(*feed.alerts.back()), entries);
    // status() must equal the status of the last alert emitted.
    QCOMPARE(interpreter->status(), statuses.last().toInt());
    // Every alert is a copy of its own, taken at its moment.
    QCOMPARE(entryIds(*feed.alerts.front()), QStringList{events.first().left(3)});
}

void InterpreterTest::nullEventYieldsNothing()
{
    TOV::AnyInterpreter interpreter;
    Feed feed(&interpreter);
    // A null event is accepted by slotEvent and emits no alert.
    feed.send(nullptr);
    QVERIFY(feed.alerts.empty());
}

void InterpreterTest::eventTimes()
{
    // Any copies every event's own time, event-log events included.
    {
        TOV::AnyInterpreter any;
        Feed feed(&any);
        feed.send(makeEvent("L:2:log:t=2020-01-02T03:04:05.006"));
        feed.send(makeEvent("A:1"));   // no time: the alert keeps the last one
        // The second event has no time, so the second alert repeats the first one's.
        QCOMPARE(feed.alerts.at(0)->eventtime().eventtime(), "2020-01-02T03:04:05.006");
        QCOMPARE(feed.alerts.at(1)->eventtime().eventtime(), "2020-01-02T03:04:05.006");
    }
    // All copies the time of other monitors and generates one for event-log
    // events, from its clock.
    {
        TOV::AllInterpreter all;
        // An offset of 7200 seconds, two hours ahead of UTC, which the alert's timezone field
        // gives as "+2".
        const QDateTime fixed(QDate(2024, 3, 6), QTime(10, 0, 0, 500), Qt::OffsetFromUTC, 7200);
        // The clock is replaced by a lambda that always returns the fixed moment.
        all.setClock([fixed] { return fixed; });
        Feed feed(&all);
        feed.send(makeEvent("A:2:t=2020-01-02T03:04:05.006"));
        feed.send(makeEvent("L:2:log:t=1999-01-01T00:00:00.000"));
        QCOMPARE(feed.alerts.at(0)->eventtime().eventtime(), "2020-01-02T03:04:05.006");
        // The event-log event's own 1999 time is ignored; the alert gets the clock's 10:00:00.500,
        // formatted yyyy-MM-ddTHH:mm:ss.zzz without the offset.
        QCOMPARE(feed.alerts.at(1)->eventtime().eventtime(), "2024-03-06T10:00:00.500");
        QCOMPARE(feed.alerts.at(1)->eventtime().timezone(), "+2");
    }
    // No event ever carried a time: the alert has none (the set's event
    // object stamps it).
    {
        TOV::AllInterpreter all;
        Feed feed(&all);
        feed.send(makeEvent("A:2"));
        // No event carried a time, so the interpreter sets no eventtime at all.
        QVERIFY(!feed.alerts.at(0)->has_eventtime());
    }
}

void InterpreterTest::generatedTimesNeverRepeatOrGoBack()
{
    TOV::AllInterpreter all;
    QDateTime now(QDate(2024, 3, 6), QTime(10, 0, 0, 0));
    // The lambda holds now by reference, so moving now moves the clock.
    all.setClock([&now] { return now; });
    Feed feed(&all);
    // Three event-log events within one millisecond, then the clock set back.
    for (int i = 0; i < 3; ++i)
        feed.send(makeEvent("L:2:log:t=x"));
    // Trace: three events at 10:00:00.000 get .000, .001, .002, each one millisecond past the
    // last; the clock going back to 09:59:59.995 still gives .003; a second later it reads
    // 10:00:00.995, already past .003, and is used as is.
    now = now.addMSecs(-5);
    feed.send(makeEvent("L:2:log:t=x"));
    now = now.addSecs(1);
    feed.send(makeEvent("L:2:log:t=x"));

    QStringList times;
    for (const auto &a : feed.alerts)
        times << QString::fromStdString(a->eventtime().eventtime()).mid(11);
    QCOMPARE(times, QStringList({"10:00:00.000", "10:00:00.001", "10:00:00.002",
                                 "10:00:00.003", "10:00:00.995"}));
}

QTEST_GUILESS_MAIN(InterpreterTest)
#include "interpretertest.moc"
