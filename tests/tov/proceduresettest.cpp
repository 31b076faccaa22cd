// Procedure sets built through the plug-in factory with the fixture
// plug-ins: refusals, launch stamping, remediation triggers, group removal
// and removal while a procedure runs.

#include "pluginfactory.h"
#include "procedureeventobject.h"
#include "proceduremanager.h"
#include "procedureset.h"
#include "tovlogtail.h"
#include "tovmetatypes.h"

#include <QPluginLoader>
#include <QtTest>

#include <memory>
#include <vector>

using namespace TovProtoMessage;

namespace {

// Plug-in directories under the build tree; root() loads files from their plugindlls subdirectory,
// so kTestPlugins serves most tests and kFixturePlugins only the slow-procedure test.
const QString kTestPlugins = QStringLiteral(AGENT_BUILD_DIR "/testplugins");
const QString kFixturePlugins = QStringLiteral(AGENT_BUILD_DIR "/tovcoreplugins");

// Qt keeps one root object per loaded plug-in library, so calls with the same file return the same
// object and its counters can be read across steps; the result is null if loading fails.
QObject *root(const QString &path, const QString &file)
{
    return QPluginLoader(path + QStringLiteral("/plugindlls/") + file).instance();
}

// A missing object gives -1, so an absent plug-in fails a comparison against 0 instead of
// dereferencing null.
int count(QObject *object, const char *name)
{
    return object ? object->property(name).toInt() : -1;
}

// "p1" a Python procedure with a rule; "p1/101" of type 101; "p1/norule".
MsgProcedureSet makeSet(const std::string &id, const QStringList &procedures,
                        const std::string &handler = "handler")
{
    // An empty id or handler leaves that field unset, which is how the refusal rows build messages
    // lacking it.
    MsgProcedureSet set;
    if (!id.empty())
        set.set_proceduresetid(id);
    if (!handler.empty())
        set.set_alerthandlerid(handler);
    for (const QString &spec : procedures) {
        MsgProcedure *p = set.add_msgprocedurelist();
        // For "p2/101" the id is "p2" and the extra part is "101"; for "p1" the extra part is
        // empty.
        p->set_procedureid(spec.section('/', 0, 0).toStdString());
        const QString extra = spec.section('/', 1);
        // toInt() gives 0 for "" or "norule", so those specs fall back to Python_Procedure;
        // "p2/101" becomes type 101.
        p->set_plugintype(extra.toInt() ? static_cast<TovPluginType>(extra.toInt())
                                        : Python_Procedure);
        // Only "norule" skips the rule, so "p1" gets the script print('p1').
        if (extra != QLatin1String("norule"))
            p->mutable_msgprocedurerule()->set_script("print('" + p->procedureid() + "')");
    }
    return set;
}

// Collects what a set sends. Its connections end with it: a queued signal
// that arrives after the test function that made the sink returned is
// dropped, not delivered to a sink gone out of scope.
struct ReplySink
{
    // Each reply pointer from the signal is taken into a unique_ptr and freed with the sink.
    std::vector<std::unique_ptr<MsgProcedureReply>> replies;
    int runsDone = 0;
    // Receiver of both connections; the lambdas run in this object's thread, which is queued
    // delivery when the event object emits from another thread.
    QObject context;

    void watch(TOV::ProcedureEventObject *eventObject)
    {
        QObject::connect(eventObject, &TOV::ProcedureEventObject::signalProcedureSetReply,
                         &context, [this](MsgProcedureReply *r) { replies.emplace_back(r); });
        QObject::connect(eventObject, &TOV::ProcedureEventObject::signalTriggerDone, &context,
                         [this] { ++runsDone; });
    }
};

// Invoked by name and queued, so the slot runs later in the event object's own thread; QVERIFY
// fails if no such slot exists.
void trigger(TOV::ProcedureEventObject *eventObject)
{
    QVERIFY(QMetaObject::invokeMethod(eventObject, "slotProcedureSetTrigger",
                                      Qt::QueuedConnection, Q_ARG(QString, "task")));
}

void sendAlert(TOV::ProcedureEventObject *eventObject, TovStatus status)
{
    auto *alert = new MsgMonitorSetAlert;
    alert->set_status(status);
    QVERIFY(QMetaObject::invokeMethod(eventObject, "slotMonitorAlertTrigger",
                                      Qt::QueuedConnection,
                                      Q_ARG(TovProtoMessage::MsgMonitorSetAlert *, alert)));
}

// The message is taken by value, so createSet gets a pointer to this copy and the caller's message
// is untouched. Null means the set was refused. Kind and text are set before any trigger; per
// stamping(), kinds 0, 1 and 2 stamp replies as scheduled, on-demand and auto-remediation.
TOV::ProcedureSet *create(TOV::ProcedureManager &manager, MsgProcedureSet msg, int kind,
                          const QString &text)
{
    auto *set = static_cast<TOV::ProcedureSet *>(manager.createSet(&msg));
    if (set) {
        set->procedureEventObject()->setLaunchKind(kind);
        set->procedureEventObject()->setMonitorSetText(text);
    }
    return set;
}

} // namespace

class ProcedureSetTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusals_data();
    void refusals();
    void proceduresOfASet();
    void stamping_data();
    void stamping();
    void remediationRunsOnOnAlerts();
    void linkedAndScheduledSets();
    void removalWhileRunning_data();
    void removalWhileRunning();
};

// Points TovLogTail at this test's log file before any test counts lines in it.
void ProcedureSetTest::initTestCase()
{
    TovLogTail::setup(QStringLiteral("ProcedureSetTest_tov.log"));
}

// Exact error lines that refusals() counts in the log.
const QString kNoSetId = QStringLiteral("ProcedureSet: required field procedureSetId is empty.");
const QString kNoHandler = QStringLiteral("ProcedureSet: required field alertHandlerId is empty.");
const QString kNoProcedure = QStringLiteral("ProcedureSet: msgProcedureList is empty.");

void ProcedureSetTest::refusals_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QStringList>("errors");
    // Rows hold serialized bytes, so the data table needs only QByteArray; refusals() parses them
    // back.
    auto bytes = [](const MsgProcedureSet &m) { return QByteArray::fromStdString(m.SerializeAsString()); };
    QTest::newRow("no procedureSetId") << bytes(makeSet("", {"p1"})) << QStringList{kNoSetId};
    QTest::newRow("no alertHandlerId") << bytes(makeSet("S", {"p1"}, "")) << QStringList{kNoHandler};
    // Both ids missing yields both errors, so validation does not stop at the first missing field.
    QTest::newRow("no id at all") << bytes(makeSet("", {"p1"}, ""))
                                  << QStringList{kNoSetId, kNoHandler};
    QTest::newRow("no procedure") << bytes(makeSet("S", {})) << QStringList{kNoProcedure};
    // With all three parts missing, all three lines are expected.
    QTest::newRow("nothing at all") << bytes(makeSet("", {}, ""))
                                    << QStringList{kNoSetId, kNoHandler, kNoProcedure};
}

void ProcedureSetTest::refusals()
{
    QFETCH(QByteArray, message);
    QFETCH(QStringList, errors);
    TOV::PluginFactory factory(kTestPlugins);
    TOV::ProcedureManager manager(&factory);
    MsgProcedureSet msg;
    QVERIFY(msg.ParseFromArray(message.constData(), message.size()));
    // The tail counts only lines written after it is made, so earlier rows' errors are not seen.
    const TovLogTail log;
    QVERIFY(!manager.createSet(&msg));
    QCOMPARE(manager.setCount(), 0);
    // No plug-in was created even for the valid "p1", so refusal happens before any procedure is
    // built.
    QCOMPARE(count(root(kTestPlugins, "testprocedure.so"), "createCount"), 0);
    // Each missing piece has its own error line, written once.
    for (const QString &line : {kNoSetId, kNoHandler, kNoProcedure})
        QCOMPARE(log.count(line), errors.contains(line) ? 1 : 0);
}

void ProcedureSetTest::proceduresOfASet()
{
    TOV::PluginFactory factory(kTestPlugins);
    TOV::ProcedureManager manager(&factory);
    QObject *plugins = root(kTestPlugins, "testprocedure.so");

    // The obsolete type ends the list: only the procedures before it run.
    TovLogTail log;
    // "p3" comes after the obsolete entry and is never built, which is why createCount is 1 and
    // not 2.
    TOV::ProcedureSet *set = create(manager, makeSet("A", {"p1", "p2/101", "p3"}), 0, "Scheduled");
    QVERIFY(set);
    // The plug-in map is keyed by procedure id.
    QCOMPARE(set->plugins().keys(), QStringList{"p1"});
    QCOMPARE(count(plugins, "createCount"), 1);
    QCOMPARE(log.count("Plugin type Python_Procedure2 is obsolete. Make sure to use "
                       "Python_Procedure(work as independent process)"),
             1);

    // Every procedure refused (no rule, no plug-in of the type, a second
    // one with the same id): the set stays, and a trigger runs nothing.
    log = TovLogTail();
    // "n" has no rule and "f" asks for type 7; neither yields a plug-in, yet the set is still
    // returned.
    TOV::ProcedureSet *empty = create(manager, makeSet("B", {"n/norule", "f/7"}), 1, "RunOver");
    QVERIFY(empty);
    QVERIFY(empty->plugins().isEmpty());
    // The test expects this line once for the set, although two procedures are refused.
    QCOMPARE(log.count("Procedure couldn't be initialized"), 1);
    TOV::ProcedureSet *dup = create(manager, makeSet("C", {"d", "d"}), 1, "RunOver");
    QCOMPARE(dup->plugins().size(), 1);
    // Two live plug-ins: "p1" from set A and the single "d" from set C; set B holds none.
    QCOMPARE(count(plugins, "liveCount"), 2);

    ReplySink sink;
    sink.watch(empty->procedureEventObject());
    log = TovLogTail();
    trigger(empty->procedureEventObject());
    // An empty set still signals that its trigger finished, so runsDone reaches 1 with no start
    // and no reply.
    QTRY_COMPARE(sink.runsDone, 1);
    QCOMPARE(count(plugins, "startCount"), 0);
    QVERIFY(sink.replies.empty());
    QCOMPARE(log.count("procedureset was triggered"), 1);

    // The first call finds "C" and returns 0; the second finds nothing and returns 1.
    QCOMPARE(manager.removeSet("C"), 0);
    QCOMPARE(manager.removeSet("C"), 1);
    // Removing "C" released the "d" plug-in, leaving only "p1" of set A.
    QCOMPARE(count(plugins, "liveCount"), 1);
}

void ProcedureSetTest::stamping_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("launchType");
    QTest::addColumn<bool>("autoRemediation");

    // monitorsetid always carries the text; launchType equals the text for kinds 0 and 1 but is
    // fixed to "Auto Remediation" for kind 2.
    QTest::newRow("scheduled") << 0 << "Scheduled" << "Scheduled" << false;
    QTest::newRow("on demand") << 1 << "RunOver" << "RunOver" << false;
    QTest::newRow("remediation") << 2 << "monitor-set-7" << "Auto Remediation" << true;
}

void ProcedureSetTest::stamping()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QString, launchType);
    QFETCH(bool, autoRemediation);

    TOV::PluginFactory factory(kTestPlugins);
    TOV::ProcedureManager manager(&factory);
    TOV::ProcedureSet *set = create(manager, makeSet("S", {"p1", "p2"}, "the-handler"), kind, text);
    QVERIFY(set);
    ReplySink sink;
    sink.watch(set->procedureEventObject());
    trigger(set->procedureEventObject());
    // Two procedures give four replies, two each; they may arrive in any order, hence the sort
    // below.
    QTRY_COMPARE(sink.replies.size(), size_t(4));

    QStringList procedures;
    for (const auto &reply : sink.replies) {
        QCOMPARE(QString::fromStdString(reply->launchtype()), launchType);
        QCOMPARE(QString::fromStdString(reply->monitorsetid()), text);
        // The field must be present even when false, not just left at its default.
        QVERIFY(reply->has_autoremediation());
        QCOMPARE(reply->autoremediation(), autoRemediation);
        QCOMPARE(reply->alerthandlerid(), "the-handler");
        QCOMPARE(reply->runnerusername(), "LocalSystem User");   // the plug-in's own fields pass
        procedures << QString::fromStdString(reply->procedureid());
    }
    procedures.sort();
    QCOMPARE(procedures, QStringList({"p1", "p1", "p2", "p2"}));
}

void ProcedureSetTest::remediationRunsOnOnAlerts()
{
    TOV::PluginFactory factory(kTestPlugins);
    TOV::ProcedureManager manager(&factory);
    // A kind-2 set whose linked text is "M".
    TOV::ProcedureSet *set = create(manager, makeSet("R", {"fix"}), 2, "M");
    QVERIFY(set);
    ReplySink sink;
    sink.watch(set->procedureEventObject());
    const TovLogTail log;
    for (TovStatus status : {STATUS_OFF, STATUS_ON, STATUS_ON, STATUS_UNKNOWN})
        sendAlert(set->procedureEventObject(), status);
    // Only the two STATUS_ON alerts run the set: two runs, two starts, and two replies per run
    // make four.
    QTRY_COMPARE(sink.replies.size(), size_t(4));
    QCOMPARE(sink.runsDone, 2);
    QCOMPARE(count(root(kTestPlugins, "testprocedure.so"), "startCount"), 2);
    // Every alert is noted, whether it runs the set or not.
    QTRY_COMPARE(log.count("procedureset was triggered by monitor alert"), 4);
}

void ProcedureSetTest::linkedAndScheduledSets()
{
    TOV::PluginFactory factory(kTestPlugins);
    TOV::ProcedureManager manager(&factory);
    // Kept so the same content can be checked against an unknown text below.
    const MsgProcedureSet linked = makeSet("R1", {"fix"});
    QVERIFY(create(manager, linked, 2, "M"));
    QVERIFY(create(manager, makeSet("R2", {"fix"}), 2, "N"));
    QVERIFY(create(manager, makeSet("S1", {"job"}), 0, "Scheduled"));
    QVERIFY(create(manager, makeSet("S2", {"job"}), 0, "Scheduled"));
    QVERIFY(create(manager, makeSet("O", {"job"}), 1, "RunOver"));

    // Lookup is by the text of kind-2 sets: "M" matches R1, "X" matches nothing.
    QVERIFY(manager.hasLinkedSet("M"));
    QVERIFY(!manager.hasLinkedSet("X"));
    // Only remediation sets are linked, whatever the other kinds' texts.
    QVERIFY(!manager.hasLinkedSet("Scheduled"));
    QVERIFY(!manager.hasLinkedSet("RunOver"));

    // A fresh procedure-set id alone is no update; other content is.
    const TovLogTail log;
    QVERIFY(!manager.isLinkedSetUpdated("M", makeSet("{fresh-id}", {"fix"})));
    QCOMPARE(log.count("Remediation action update OFF / Current set message and new one are "
                       "identical."),
             1);
    // An added procedure changes the content, so this counts as an update.
    QVERIFY(manager.isLinkedSetUpdated("M", makeSet("{fresh-id}", {"fix", "more"})));
    QCOMPARE(log.count("Remediation action update ON / New set message is different than "
                       "previously deployed one"),
             1);
    // A different alert handler also counts as an update.
    QVERIFY(manager.isLinkedSetUpdated("M", makeSet("R1", {"fix"}, "other-handler")));
    // With no set linked to "X", the answer is that an update is needed.
    QVERIFY(manager.isLinkedSetUpdated("X", linked));

    // Removes only the kind-0 sets, leaving remediation and on-demand sets.
    manager.removeScheduledSets();
    QVERIFY(!manager.hasSet("S1") && !manager.hasSet("S2"));
    QVERIFY(manager.hasSet("R1") && manager.hasSet("R2") && manager.hasSet("O"));
    // Removes only R1; R2 is linked to "N".
    manager.removeLinkedSets("M");
    QVERIFY(!manager.hasSet("R1"));
    QVERIFY(manager.hasSet("R2") && manager.hasSet("O"));
    // Left alive: "fix" in R2 and "job" in O.
    QCOMPARE(count(root(kTestPlugins, "testprocedure.so"), "liveCount"), 2);
}

void ProcedureSetTest::removalWhileRunning_data()
{
    QTest::addColumn<bool>("destroyManager");
    QTest::newRow("removeSet") << false;
    QTest::newRow("manager destroyed") << true;
}

void ProcedureSetTest::removalWhileRunning()
{
    QFETCH(bool, destroyManager);
    TOV::PluginFactory factory(kFixturePlugins);
    QObject *plugins = root(kFixturePlugins, "slowprocedure.so");
    QVERIFY(plugins);
    // Held in a unique_ptr so one row can destroy the manager while a run is in progress.
    auto manager = std::make_unique<TOV::ProcedureManager>(&factory);
    TOV::ProcedureSet *set = create(*manager, makeSet("S", {"slow"}), 1, "RunOver");
    QVERIFY(set);
    ReplySink sink;
    sink.watch(set->procedureEventObject());

    // Two triggers: the first runs (and blocks), the second waits in the
    // set thread's queue.
    trigger(set->procedureEventObject());
    trigger(set->procedureEventObject());
    // Waits until the first run has reported PROCEDURE_STARTED.
    QTRY_COMPARE(sink.replies.size(), size_t(1));
    QCOMPARE(sink.replies.front()->status(), MsgProcedureReply::PROCEDURE_STARTED);

    // Both paths must stop the blocked run synchronously, since the counts are checked right
    // after.
    if (destroyManager)
        manager.reset();
    else
        QCOMPARE(manager->removeSet("S"), 0);

    // The run was stopped and returned before its plug-in was released; the
    // queued trigger started nothing, and the stopped run's reply is dropped.
    QCOMPARE(count(plugins, "stopCount"), 1);
    QCOMPARE(count(plugins, "liveCount"), 0);
    QCOMPARE(count(plugins, "startCount"), 1);
    // Gives any late queued reply time to arrive; the count must stay at one.
    QTest::qWait(300);
    QCOMPARE(sink.replies.size(), size_t(1));
}

// QtTest's main without a GUI, still running a core event loop for the queued calls; the moc
// include is needed because the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(ProcedureSetTest)
#include "proceduresettest.moc"
