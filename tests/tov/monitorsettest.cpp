// Monitor sets built through the plug-in factory with the fixture plug-ins:
// creation, refusals, alerts across threads, removal order.

#include "interpreterinterface.h"
#include "monitoreventobject.h"
#include "monitormanager.h"
#include "monitorset.h"
#include "pluginfactory.h"
#include "tovlogtail.h"
#include "tovmetatypes.h"

#include <QPluginLoader>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

using namespace TovProtoMessage;

namespace {

// The test monitor plug-in lives under kTestPlugins; the recording monitors used for call order
// live under kFixturePlugins.
const QString kTestPlugins = QStringLiteral(AGENT_BUILD_DIR "/testplugins");
const QString kFixturePlugins = QStringLiteral(AGENT_BUILD_DIR "/tovcoreplugins");

QObject *root(const QString &path, const QString &file)
{
    // QPluginLoader shares the root object of a loaded library, so this returns the same object
    // the factory uses, and its properties show what the factory did.
    QPluginLoader loader(path + QStringLiteral("/plugindlls/") + file);
    return loader.instance();
}

// Without withRule no msgmonitorrule is set at all; with it only the interval is set, and the
// running type is left unset.
MsgMonitor *addMonitor(MsgMonitorSet *set, const std::string &id, TovPluginType type,
                       bool withRule = true)
{
    MsgMonitor *m = set->add_msgmonitorlist();
    m->set_monitorid(id);
    m->set_plugintype(type);
    if (withRule)
        m->mutable_msgmonitorrule()->set_interval(1000);
    return m;
}

// A negative interpreterType leaves the field unset; the handler id follows the set id, e.g.
// "handler-S".
MsgMonitorSet makeSet(const std::string &id, int interpreterType)
{
    MsgMonitorSet set;
    set.set_monitorsetid(id);
    set.set_alerthandlerid("handler-" + id);
    if (interpreterType >= 0)
        set.set_interpretertype(static_cast<TovInterpreterType>(interpreterType));
    return set;
}

// Alerts received on the test's (the manager's) thread; each receiver owns
// what it gets.
struct AlertSink
{
    // Alerts are owned here; threads keeps, for each alert, the thread it arrived on.
    std::vector<std::unique_ptr<MsgMonitorSetAlert>> alerts;
    QList<QThread *> threads;

    void take(MsgMonitorSetAlert *alert)
    {
        alerts.emplace_back(alert);
        threads << QThread::currentThread();
    }
};

int count(QObject *object, const char *name)
{
    // A missing or non-numeric property reads as 0.
    return object->property(name).toInt();
}

} // namespace

class MonitorSetTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusedAndEmptySets_data();
    void refusedAndEmptySets();
    void monitorsOfASet();
    void duplicateMonitorIdIsRefused();
    void alertsCrossThreadsInOrder();
    void eventObjectStampsAlerts();
    void onlineMonitorRemovalOrder();
    void destructionReleasesWithoutStop();

private:
    // The root object of the test monitor that the factory made (it lives
    // as long as the factory).
    QObject *testMonitor() { return root(kTestPlugins, QStringLiteral("testmonitor.so")); }
};

void MonitorSetTest::initTestCase()
{
    // Fails at once when a plug-in was not built, instead of every test failing later.
    QVERIFY2(QFile::exists(kTestPlugins + "/plugindlls/testmonitor.so"),
             "the test monitor plug-in is not built");
    QVERIFY(QFile::exists(kFixturePlugins + "/plugindlls/recordingmonitor13.so"));
    // Names the manager's log file that each TovLogTail reads.
    TovLogTail::setup(QStringLiteral("MonitorSetTest_tov.log"));
}

void MonitorSetTest::refusedAndEmptySets_data()
{
    QTest::addColumn<bool>("withId");
    QTest::addColumn<int>("interpreterType");
    QTest::addColumn<bool>("created");

    // A set without id is not created; a set with an absent or unknown interpreter type is created
    // but gets no monitors.
    QTest::newRow("no monitorSetId") << false << 1 << false;
    QTest::newRow("interpreter type absent") << true << -1 << true;
    QTest::newRow("interpreter type 3") << true << 3 << true;
}

void MonitorSetTest::refusedAndEmptySets()
{
    QFETCH(bool, withId);
    QFETCH(int, interpreterType);
    QFETCH(bool, created);

    TOV::PluginFactory factory(kTestPlugins);
    TOV::MonitorManager manager(&factory);
    MsgMonitorSet msg = makeSet("S", interpreterType);
    if (!withId)
        msg.clear_monitorsetid();
    addMonitor(&msg, "m1", CPU_Monitor);
    addMonitor(&msg, "m2", CPU_Monitor);
    // The counters grow across test functions, so only differences from these readings are
    // compared.
    const int creates = count(testMonitor(), "createCount");
    const int releases = count(testMonitor(), "releaseCount");

    // The tail is marked just before createSet, so the counts below cover only this creation.
    const TovLogTail log;
    TOV::SetInterface *set = manager.createSet(&msg);
    QCOMPARE(set != nullptr, created);
    QCOMPARE(manager.setCount(), created ? 1 : 0);
    if (!created) {
        QCOMPARE(count(testMonitor(), "createCount"), creates);
        return;
    }
    // Without interpreter every monitor is refused and released.
    QVERIFY(set->plugins().isEmpty());
    QVERIFY(!manager.set("S")->interpreter());
    // Both monitors were created and then released again because the set had no interpreter.
    QCOMPARE(count(testMonitor(), "createCount") - creates, 2);
    QCOMPARE(count(testMonitor(), "releaseCount") - releases, 2);
    // The text up to "id is m" matches the lines of both m1 and m2.
    QCOMPARE(log.count("Interpreter type is not defined for this monitor, id is m"), 2);
    QCOMPARE(log.count("Monitor could not added to the set, set id is S"), 2);
    // The first removal succeeds with 0; removing the same id again returns 1.
    QCOMPARE(manager.removeSet("S"), 0);
    QCOMPARE(manager.removeSet("S"), 1);
}

void MonitorSetTest::monitorsOfASet()
{
    TOV::PluginFactory factory(kTestPlugins);
    TOV::MonitorManager manager(&factory);
    MsgMonitorSet msg = makeSet("S", TYPE_ALL);
    addMonitor(&msg, "plain", CPU_Monitor);
    addMonitor(&msg, "realtime", CPU_Monitor)
        ->mutable_msgmonitorrule()
        ->set_runningtype(RUN_REALTIME);
    addMonitor(&msg, "norule", CPU_Monitor, false);       // init fails: no rule
    addMonitor(&msg, "folder", FolderSize_Monitor);       // no plug-in of this type
    addMonitor(&msg, "last", CPU_Monitor);

    const TovLogTail log;
    TOV::SetInterface *set = manager.createSet(&msg);
    QVERIFY(set);
    QStringList ids = set->plugins().keys();
    ids.sort();
    // Only three of the five monitors are kept; the keys are sorted because the order of plugins()
    // is not relied on.
    QCOMPARE(ids, QStringList({"last", "plain", "realtime"}));
    // A rule without running type reaches the plug-in as a monitoring rule;
    // a monitor without rule stays without one.
    QCOMPARE(msg.msgmonitorlist(0).msgmonitorrule().runningtype(), RUN_MONITOR);
    // createSet wrote RUN_MONITOR into the first monitor's rule, while the explicit RUN_REALTIME
    // is kept.
    QCOMPARE(msg.msgmonitorlist(1).msgmonitorrule().runningtype(), RUN_REALTIME);
    QVERIFY(!msg.msgmonitorlist(2).has_msgmonitorrule());
    // The interpreter tracks only the three accepted monitors.
    QCOMPARE(manager.set("S")->interpreter()->monitorStates().size(), 3);

    // One line per monitor: added, refused by its plug-in's init, or
    // without a plug-in of its type (named by the type's enumerator).
    QCOMPARE(log.count("Monitor was added to the set successfully, set id is S, monitor id is "), 3);
    // All three success lines, and exactly one of them for "last".
    QCOMPARE(log.count("Monitor was added to the set successfully, set id is S, monitor id is last"), 1);
    QCOMPARE(log.count("Monitor could not initialized correctly, id is norule"), 1);
    QCOMPARE(log.count("Monitor could not added to the set, set id is S"), 1);
    QCOMPARE(log.count("Monitor plugin couldn't be initialized. With type:"), 1);
    // The missing plug-in's line names the type by its enumerator, and it appears only once.
    QCOMPARE(log.count("FolderSize_Monitor"), 1);
}

void MonitorSetTest::duplicateMonitorIdIsRefused()
{
    TOV::PluginFactory factory(kTestPlugins);
    TOV::MonitorManager manager(&factory);
    MsgMonitorSet msg = makeSet("S", TYPE_ANY);
    addMonitor(&msg, "m1", CPU_Monitor);
    addMonitor(&msg, "m1", CPU_Monitor);
    // Live objects of the test monitor before the set takes any.
    const int live = count(testMonitor(), "liveCount");

    TOV::SetInterface *set = manager.createSet(&msg);
    QVERIFY(set);
    // Two monitors share the id m1; only the first stays in the set.
    QCOMPARE(set->plugins().size(), 1);
    // The second one went back to its factory at once, not leaked.
    QCOMPARE(count(testMonitor(), "liveCount") - live, 1);
    // Started before removal so that removing a running set is also exercised; afterwards the live
    // count is back where it began.
    set->startPlugins();
    QCOMPARE(manager.removeSet("S"), 0);
    QCOMPARE(count(testMonitor(), "liveCount"), live);
}

void MonitorSetTest::alertsCrossThreadsInOrder()
{
    TOV::PluginFactory factory(kTestPlugins);
    TOV::MonitorManager manager(&factory);
    MsgMonitorSet msg = makeSet("S", TYPE_ALL);
    addMonitor(&msg, "m1", CPU_Monitor);
    addMonitor(&msg, "m2", CPU_Monitor);
    // The cast reaches monitorEventObject and setThread and relies on createSet returning a
    // MonitorSet.
    auto *set = static_cast<TOV::MonitorSet *>(manager.createSet(&msg));
    QVERIFY(set);
    TOV::MonitorEventObject *eventObject = set->monitorEventObject();
    // The event object lives on the set's own thread, so its alerts reach this test's lambdas
    // through queued connections.
    QCOMPARE(eventObject->thread(), set->setThread());
    // The name is stamped into every alert, as checked below.
    eventObject->setName(QStringLiteral("task name"));

    // The manager and a remediation set, each with an alert of its own.
    AlertSink manager_, remediation;
    // With this as the context object each lambda runs on the test thread; the QTRY waits spin the
    // event loop that delivers them.
    connect(eventObject, &TOV::MonitorEventObject::signalAlert, this,
            [&](MsgMonitorSetAlert *a) { manager_.take(a); });
    connect(eventObject, &TOV::MonitorEventObject::signalRemediationAlert, this,
            [&](MsgMonitorSetAlert *a) { remediation.take(a); });
    set->startPlugins();

    // Traced for All over m1 and m2: m2 ON with m1 unreported is OFF, m1 ON makes both ON, m2 OFF
    // makes the set OFF again.
    const QList<QPair<QString, int>> steps{{"m2", 2}, {"m1", 2}, {"m2", 1}};
    for (const auto &step : steps) {
        const size_t before = manager_.alerts.size();
        int reached = 0;
        // emitEvent is called directly on the test monitor's root object; its int result must be 1
        // for each step.
        QVERIFY(QMetaObject::invokeMethod(testMonitor(), "emitEvent", Q_RETURN_ARG(int, reached),
                                          Q_ARG(QString, step.first), Q_ARG(int, step.second)));
        QCOMPARE(reached, 1);
        // Each step waits for its own alert before the next event, so alerts arrive in step order.
        QTRY_COMPARE(manager_.alerts.size(), before + 1);
    }
    // The remediation signal carries the same three alerts.
    QTRY_COMPARE(remediation.alerts.size(), size_t(3));

    const QList<int> statuses{STATUS_OFF, STATUS_ON, STATUS_OFF};
    for (int i = 0; i < 3; ++i) {
        const MsgMonitorSetAlert &a = *manager_.alerts.at(i);
        QCOMPARE(int(a.status()), statuses.at(i));
        QCOMPARE(a.monitorsetid(), "S");
        QCOMPARE(a.alerthandlerid(), "handler-S");
        QCOMPARE(a.name(), "task name");
        QVERIFY(a.has_eventtime());
        // The two receivers hold different objects with identical serialized content: each signal
        // hands out its own copy.
        QVERIFY(manager_.alerts.at(i).get() != remediation.alerts.at(i).get());
        QCOMPARE(remediation.alerts.at(i)->SerializeAsString(), a.SerializeAsString());
        // Every manager alert is handled on the test thread, not on the set's thread.
        QCOMPARE(manager_.threads.at(i), QThread::currentThread());
    }
    // Latest event per monitor, in the order of their first reports.
    const MsgMonitorSetAlert &last = *manager_.alerts.back();
    // Two entries with each monitor's latest status; m2 comes first because it reported first.
    QCOMPARE(last.monitorevent_size(), 2);
    QCOMPARE(last.monitorevent(0).monitorid(), "m2");
    QCOMPARE(last.monitorevent(0).status(), STATUS_OFF);
    QCOMPARE(last.monitorevent(1).monitorid(), "m1");
    QCOMPARE(last.monitorevent(1).status(), STATUS_ON);
    QCOMPARE(manager.removeSet("S"), 0);
}

void MonitorSetTest::eventObjectStampsAlerts()
{
    // The set id and the alert handler id given here are stamped over whatever an incoming alert
    // holds.
    TOV::MonitorEventObject eventObject(QStringLiteral("S"), QStringLiteral("H"));
    eventObject.setName(QStringLiteral("N"));
    QCOMPARE(eventObject.init(), TOV::TOV_SUCCESS);

    // Nobody listens: the alert is freed here (the sanitizer runs see it).
    eventObject.slotAlert(new MsgMonitorSetAlert);

    std::unique_ptr<MsgMonitorSetAlert> received;
    QStringList data;
    connect(&eventObject, &TOV::MonitorEventObject::signalAlert, this,
            [&](MsgMonitorSetAlert *a) { received.reset(a); });
    connect(&eventObject, &TOV::MonitorEventObject::signalMonitorData, this,
            [&](const QString &text) { data << text; });

    auto *alert = new MsgMonitorSetAlert;
    // This set id is overwritten with "S" by slotAlert.
    alert->set_monitorsetid("other");
    alert->set_status(STATUS_ON);
    eventObject.slotAlert(alert);
    QVERIFY(received);
    QCOMPARE(received->monitorsetid(), "S");
    QCOMPARE(received->alerthandlerid(), "H");
    QCOMPARE(received->name(), "N");
    // No time in the alert: the current local time.
    const QDateTime stamped = QDateTime::fromString(
        QString::fromStdString(received->eventtime().eventtime()),
        QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    QVERIFY(stamped.isValid());
    // The stamp must fall within a minute of the current local time.
    QVERIFY(qAbs(stamped.msecsTo(QDateTime::currentDateTime())) < 60000);
    QVERIFY(received->eventtime().has_timezone());

    // Monitor data goes out prefixed with the set id and a space.
    eventObject.slotMonitorData(QStringLiteral("42 %"));
    QCOMPARE(data, QStringList{"S 42 %"});
}

void MonitorSetTest::onlineMonitorRemovalOrder()
{
    TOV::PluginFactory factory(kFixturePlugins);
    TOV::MonitorManager manager(&factory);
    MsgMonitorSet msg = makeSet("S", TYPE_ANY);
    addMonitor(&msg, "online", Online_Monitor);
    addMonitor(&msg, "process", Process_Monitor);
    TOV::SetInterface *set = manager.createSet(&msg);
    QVERIFY(set);
    QCOMPARE(set->plugins().size(), 2);
    // A set holding an Online_Monitor is listed by onlineSetIds until it is removed.
    QCOMPARE(manager.onlineSetIds(), QStringList{"S"});
    set->startPlugins();

    QCOMPARE(manager.removeSet("S"), 0);
    QVERIFY(manager.onlineSetIds().isEmpty());
    QStringList online, process;
    // The recording monitors return their calls as "monitorId:call" lines; the filter keeps one
    // monitor's lines.
    QVERIFY(QMetaObject::invokeMethod(root(kFixturePlugins, "recordingmonitor13.so"), "calls",
                                      Q_RETURN_ARG(QStringList, online)));
    QVERIFY(QMetaObject::invokeMethod(root(kFixturePlugins, "recordingmonitor7.so"), "calls",
                                      Q_RETURN_ARG(QStringList, process)));
    // The online-activity monitor hears a second init before its stop.
    QCOMPARE(online.filter(QRegularExpression("^online:")),
             QStringList({"online:init", "online:start", "online:init", "online:stop",
                          "online:release"}));
    // An ordinary monitor gets a single init, then start, stop and release on removal.
    QCOMPARE(process.filter(QRegularExpression("^process:")),
             QStringList({"process:init", "process:start", "process:stop", "process:release"}));
}

void MonitorSetTest::destructionReleasesWithoutStop()
{
    TOV::PluginFactory factory(kFixturePlugins);
    QThread *setThread = nullptr;
    {
        TOV::MonitorManager manager(&factory);
        MsgMonitorSet msg = makeSet("T", TYPE_ALL);
        addMonitor(&msg, "quiet", Online_Monitor);
        TOV::SetInterface *set = manager.createSet(&msg);
        QVERIFY(set);
        setThread = set->setThread();
        // Waits until the set's thread is running, so the manager is destroyed with a live set.
        QTRY_VERIFY(setThread->isRunning());
    }
    // The manager is gone by now; the factory and its plug-ins are still loaded, so the record can
    // be read.
    QStringList online;
    QVERIFY(QMetaObject::invokeMethod(root(kFixturePlugins, "recordingmonitor13.so"), "calls",
                                      Q_RETURN_ARG(QStringList, online)));
    // Stopping the manager is not removing the set: no second init, no stop.
    QCOMPARE(online.filter(QRegularExpression("^quiet:")),
             QStringList({"quiet:init", "quiet:release"}));
}

QTEST_GUILESS_MAIN(MonitorSetTest)
#include "monitorsettest.moc"
