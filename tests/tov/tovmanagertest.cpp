// Scenarios through the real manager library, hosted in this process as the
// monitoring host hosts it: the test plug-ins (a monitor of type 1 that the
// test drives, a procedure of type 100 that answers at once) are loaded
// from the build's test plug-in folder, messages go in through
// slotReceiveFromPYLO and replies come out of signalSendToPYLO.
// The metrics of every reply ping 127.0.0.1 (AGENT_GATEWAY).

#include "icmpaccess.h"
#include "messagebounds.h"
#include "msgtypes.pb.h"
#include "peakmemory.h"
#include "ticketmetrics.h"
#include "tovmanager.h"
#include "tovlogtail.h"
#include "tovmanagerrunner.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QPluginLoader>
#include <QPointer>
#include <QtTest>

#include <google/protobuf/text_format.h>

#include <atomic>
#include <memory>

#include <sys/resource.h>

using namespace TovProtoMessage;

namespace {

const QString kPluginPath = QStringLiteral(AGENT_BUILD_DIR "/testplugins");
const QString kToken = QStringLiteral("token-abcdef-123456");
const QString kSubDomain = QStringLiteral("acme.portal.localhost");

MsgTOV fromText(const QString &text)
{
    MsgTOV message;
    if (!google::protobuf::TextFormat::ParseFromString(text.toStdString(), &message))
        qFatal("bad test message: %s", qPrintable(text));
    return message;
}

QByteArray bytesOf(const google::protobuf::Message &message)
{
    return QByteArray::fromStdString(message.SerializeAsString());
}

// One monitor task with one test monitor; interval changes the bytes.
QString monitorTask(const QString &setId, const QString &monitorId, int interval = 5, const QString &taskId = QString())
{
    return QStringLiteral(R"msg(msgMonitorTaskList {
  %1
  name: "task %2"
  msgMonitorSet {
    monitorSetId: "%2" alertHandlerId: "handler-%2" interpreterType: TYPE_ANY
    msgMonitorList { monitorId: "%3" pluginType: CPU_Monitor
                     msgMonitorRule { interval: %4 msgLoadGaugeRule { duration: 1 } } }
  }
})msg")
        .arg(taskId.isNull() ? QStringLiteral("monitorTaskId: \"task-%1\"").arg(setId) : taskId, setId,
             monitorId)
        .arg(interval);
}

QString deploy(const QStringList &tasks)
{
    return QStringLiteral("operationType: OPERATION_DEPLOY\n") + tasks.join(QLatin1Char('\n'));
}

QString procedureSet(const QString &id)
{
    return QStringLiteral(R"msg(msgProcedureSet {
    procedureSetId: "%1" alertHandlerId: "handler-%1"
    msgProcedureList { procedureId: "proc-%1" pluginType: Python_Procedure
                       msgProcedureRule { name: "run %1" script: "print(1)" launcherId: 4 } }
  })msg").arg(id);
}

QString scheduledTask(const QString &taskId, const QString &setId)
{
    return QStringLiteral("msgScheduledTaskList { scheduledTaskId: \"%1\" msgSchedule { repeat: NEVER }\n  %2\n}")
        .arg(taskId, procedureSet(setId));
}

// A deploy of two monitor tasks (A with monitors mA1 and mA2, B with mB)
// and two scheduled tasks (S1 with procedures p1 and p2, S2 with p3), due
// in a year; tag makes its ids its own.
MsgTOV boundsMessage(const std::string &tag)
{
    MsgTOV message;
    message.set_operationtype(MsgTOV::OPERATION_DEPLOY);
    const auto addTask = [&](const std::string &name, const std::vector<std::string> &monitors) {
        MsgMonitorTask *task = message.add_msgmonitortasklist();
        task->set_monitortaskid("task-" + name + tag);
        task->set_name("task " + name);
        MsgMonitorSet *set = task->mutable_msgmonitorset();
        set->set_monitorsetid(name + tag);
        set->set_alerthandlerid("handler");
        set->set_interpretertype(TYPE_ANY);
        for (const std::string &id : monitors) {
            MsgMonitor *monitor = set->add_msgmonitorlist();
            monitor->set_monitorid(id);
            monitor->set_plugintype(CPU_Monitor);
            monitor->mutable_msgmonitorrule()->set_interval(5);
            monitor->mutable_msgmonitorrule()->mutable_msgloadgaugerule()->set_duration(1);
        }
    };
    addTask("A", {"mA1", "mA2"});
    addTask("B", {"mB"});
    const auto now = uint32_t(QDateTime::currentSecsSinceEpoch());
    const auto addScheduled = [&](const std::string &name, const std::vector<std::string> &procedures) {
        MsgScheduledTask *task = message.add_msgscheduledtasklist();
        task->set_scheduledtaskid(name + tag);
        task->mutable_msgschedule()->set_repeat(MsgSchedule::NEVER);
        task->mutable_msgschedule()->set_start(now + 365 * 86400);
        task->mutable_msgschedule()->set_finish(now + 2 * 365 * 86400);
        MsgProcedureSet *set = task->mutable_msgprocedureset();
        set->set_proceduresetid("ps-" + name + tag);
        set->set_alerthandlerid("handler");
        for (const std::string &id : procedures) {
            MsgProcedure *procedure = set->add_msgprocedurelist();
            procedure->set_procedureid(id);
            procedure->set_plugintype(Python_Procedure);
            procedure->mutable_msgprocedurerule()->set_script("print(1)");
        }
    };
    addScheduled("S1", {"p1", "p2"});
    addScheduled("S2", {"p3"});
    return message;
}

} // namespace

// The host side: hands messages over, answers the time query when told to,
// keeps every reply with its arrival time.
class Host : public QObject
{
    Q_OBJECT
public:
    TOV::TovManagerRunner runner;
    QList<MsgTOVReply> replies;
    QList<qint64> arrivals;
    QElapsedTimer clock;
    QByteArray lctAnswer;  // empty: the query is not answered
    int queries = 0;

    Host()
    {
        clock.start();
        runner.init(kPluginPath, kToken, kSubDomain, QStringLiteral("http://127.0.0.1:9/api/"));
        const TOV::TovManager *manager = runner.getManager();
        connect(manager, SIGNAL(signalSendToPYLO(QByteArray)), this, SLOT(onReply(QByteArray)));
        connect(manager, SIGNAL(signalQueryLCT()), this, SLOT(onQuery()));
        connect(this, SIGNAL(toManager(QByteArray)), manager, SLOT(slotReceiveFromPYLO(QByteArray)));
        connect(this, SIGNAL(lct(QByteArray)), manager, SLOT(slotReceiveLCT(QByteArray)));
        runner.startManager();
    }

    void send(const QString &text) { sendBytes(bytesOf(fromText(text))); }
    void sendBytes(const QByteArray &bytes)
    {
        emit toManager(bytes);
        barrier();
    }
    // Returns once the manager's thread has handled everything queued for
    // it so far, and what it sent back meanwhile has arrived here.
    void barrier()
    {
        QMetaObject::invokeMethod(const_cast<TOV::TovManager *>(runner.getManager()), [] {},
                                  Qt::BlockingQueuedConnection);
        QCoreApplication::processEvents();
    }

    QList<MsgTOVReply> procedureReplies(const QString &launchType) const
    {
        QList<MsgTOVReply> list;
        for (const MsgTOVReply &reply : replies) {
            if (reply.has_procedureresult() && reply.procedureresult().launchtype() == launchType.toStdString())
                list << reply;
        }
        return list;
    }

signals:
    void toManager(QByteArray data);
    void lct(QByteArray text);

public slots:
    void onReply(QByteArray data)
    {
        MsgTOVReply reply;
        QVERIFY(reply.ParseFromArray(data.constData(), data.size()));
        replies << reply;
        arrivals << clock.elapsed();
    }
    void onQuery()
    {
        ++queries;
        if (!lctAnswer.isEmpty())
            emit lct(lctAnswer);
    }
};

class TovManagerTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QPluginLoader> m_monitorLoader;
    std::unique_ptr<QPluginLoader> m_procedureLoader;
    // The plug-ins' root objects: the ones the manager loaded, gone with it.
    QPointer<QObject> m_monitors;
    QPointer<QObject> m_procedures;
    std::unique_ptr<Host> m_host;

    int monitorCount(const char *name) const { return m_monitors->property(name).toInt(); }
    int procedureCount(const char *name) const { return m_procedures->property(name).toInt(); }
    int emitEvent(const QString &monitorId, TovProtoMessage::TovStatus status)
    {
        int reached = -1;
        QMetaObject::invokeMethod(m_monitors, "emitEvent", Q_RETURN_ARG(int, reached), Q_ARG(QString, monitorId),
                                  Q_ARG(int, int(status)));
        return reached;
    }

private slots:
    void initTestCase()
    {
        qputenv("AGENT_GATEWAY", "127.0.0.1");
        // Each set runs a thread whose event loop holds a descriptor: the
        // monitoring host raises its open-files limit as far as it may
        // before it starts the manager, and so does this test (a normal
        // user's soft limit is often 1024).
        rlimit files{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &files), 0);
        files.rlim_cur = files.rlim_max;
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &files), 0);
        m_monitorLoader.reset(new QPluginLoader(kPluginPath + QStringLiteral("/plugindlls/testmonitor.so")));
        m_procedureLoader.reset(new QPluginLoader(kPluginPath + QStringLiteral("/plugindlls/testprocedure.so")));
    }

    void init()
    {
        m_host.reset(new Host);
        m_monitors = m_monitorLoader->instance();
        m_procedures = m_procedureLoader->instance();
        QVERIFY2(m_monitors, qPrintable(m_monitorLoader->errorString()));
        QVERIFY2(m_procedures, qPrintable(m_procedureLoader->errorString()));
        QCOMPARE(monitorCount("liveCount"), 0);
        QCOMPARE(procedureCount("liveCount"), 0);
    }

    void cleanup() { m_host.reset(); }

    // The full-state sync: a deploy message names every set to keep.
    void deployKeepsNamedSetsOnly()
    {
        const int created = monitorCount("createCount");
        const int released = monitorCount("releaseCount");
        m_host->send(deploy({monitorTask("A", "mA"), monitorTask("B", "mB")}));
        QCOMPARE(monitorCount("createCount"), created + 2);
        QCOMPARE(monitorCount("liveCount"), 2);

        // {A} alone: B goes, A stays as it runs.
        m_host->send(deploy({monitorTask("A", "mA")}));
        QCOMPARE(monitorCount("createCount"), created + 2);
        QCOMPARE(monitorCount("releaseCount"), released + 1);
        QCOMPARE(emitEvent("mB", STATUS_ON), 0);
        QCOMPARE(emitEvent("mA", STATUS_ON), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->replies.size(), 1, 10000);
        QCOMPARE(m_host->replies.first().alert().monitorsetid(), std::string("A"));
        QCOMPARE(m_host->replies.first().alert().name(), std::string("task A"));

        // A deploy message without monitor tasks removes nothing.
        m_host->send(QStringLiteral("operationType: OPERATION_DEPLOY"));
        QCOMPARE(monitorCount("liveCount"), 1);
        QCOMPARE(monitorCount("releaseCount"), released + 1);

        // Changed bytes rebuild the set.
        m_host->send(deploy({monitorTask("A", "mA", 7)}));
        QCOMPARE(monitorCount("createCount"), created + 3);
        QCOMPARE(monitorCount("releaseCount"), released + 2);
        QCOMPARE(monitorCount("liveCount"), 1);
    }

    // Bytes that do not parse change nothing: neither garbage nor a deploy
    // message cut short (which would otherwise read as "keep only C").
    void unparsableMessagesChangeNothing()
    {
        m_host->send(deploy({monitorTask("A", "mA"), monitorTask("B", "mB")}));
        const int created = monitorCount("createCount");
        const int released = monitorCount("releaseCount");
        const int queries = m_host->queries;

        const QByteArray full = bytesOf(fromText(deploy({monitorTask("C", "mC")})));
        m_host->sendBytes(full.left(full.size() - 3));
        m_host->sendBytes(QByteArray("\xff\xff\xff\xff garbage \x01\x02", 16));
        QCOMPARE(monitorCount("createCount"), created);
        QCOMPARE(monitorCount("releaseCount"), released);
        QCOMPARE(monitorCount("liveCount"), 2);
        QCOMPARE(m_host->queries, queries + 2);  // the time is still asked for
        QCOMPARE(emitEvent("mA", STATUS_ON), 1);
        QCOMPARE(emitEvent("mB", STATUS_ON), 1);
    }

    // A task that fails its checks ends the loop; the sets named by the
    // tasks after it are kept, the others go.
    void brokenTaskKeepsTheSetsOfLaterTasks()
    {
        m_host->send(deploy({monitorTask("A", "mA"), monitorTask("B", "mB"), monitorTask("C", "mC")}));
        const int released = monitorCount("releaseCount");
        m_host->send(deploy({monitorTask("A", "mA"), monitorTask("X", "mX", 5, QStringLiteral("# no id")),
                             monitorTask("B", "mB")}));
        QCOMPARE(monitorCount("releaseCount"), released + 1);  // C only
        QCOMPARE(emitEvent("mA", STATUS_ON), 1);
        QCOMPARE(emitEvent("mB", STATUS_ON), 1);
        QCOMPARE(emitEvent("mC", STATUS_ON), 0);
        QCOMPARE(emitEvent("mX", STATUS_ON), 0);
    }

    // Monitor tasks in a message that is not a deploy are not deployed, and
    // the sync then removes every running set.
    void monitorTasksOutsideDeployRemoveAll()
    {
        m_host->send(deploy({monitorTask("A", "mA"), monitorTask("B", "mB")}));
        m_host->send(QStringLiteral("operationType: OPERATION_ONDEMAND\n") + monitorTask("A", "mA"));
        QCOMPARE(monitorCount("liveCount"), 0);
    }

    // Remediation runs on ON alerts only; its replies say so.
    void remediationRunsOnOnAlerts()
    {
        const QString task = QStringLiteral(R"msg(msgMonitorTaskList {
  monitorTaskId: "task-R" name: "remedied" autoRemediationState: true
  msgMonitorSet { monitorSetId: "R" alertHandlerId: "handler-R" interpreterType: TYPE_ALL
    msgMonitorList { monitorId: "mR" pluginType: CPU_Monitor msgMonitorRule { interval: 5 msgLoadGaugeRule { duration: 1 } } } }
  %1
})msg").arg(procedureSet("remedy"));
        m_host->send(deploy({task}));
        const int starts = procedureCount("startCount");
        QCOMPARE(procedureCount("liveCount"), 1);

        QCOMPARE(emitEvent("mR", STATUS_OFF), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->replies.size(), 1, 10000);
        QCOMPARE(m_host->replies.at(0).alert().status(), STATUS_OFF);
        QTest::qWait(300);
        QCOMPARE(procedureCount("startCount"), starts);

        QCOMPARE(emitEvent("mR", STATUS_ON), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->replies.size(), 4, 15000);
        QCOMPARE(procedureCount("startCount"), starts + 1);
        const QList<MsgTOVReply> runs = m_host->procedureReplies(QStringLiteral("Auto Remediation"));
        QCOMPARE(runs.size(), 2);
        QCOMPARE(runs.at(0).procedureresult().status(), MsgProcedureReply::PROCEDURE_STARTED);
        QCOMPARE(runs.at(1).procedureresult().status(), MsgProcedureReply::PROCEDURE_FINISHED_SUCCESS);
        for (const MsgTOVReply &run : runs) {
            QCOMPARE(run.procedureresult().monitorsetid(), std::string("R"));
            QVERIFY(run.procedureresult().autoremediation());
            QCOMPARE(run.procedureresult().alerthandlerid(), std::string("handler-remedy"));
        }

        // The same task again keeps the set and its remediation; without
        // remediation the set is rebuilt and the linked set goes.
        const int released = procedureCount("releaseCount");
        m_host->send(deploy({task}));
        QCOMPARE(procedureCount("releaseCount"), released);
        m_host->send(deploy({monitorTask("R", "mR")}));
        QCOMPARE(procedureCount("releaseCount"), released + 1);
        QCOMPARE(procedureCount("liveCount"), 0);

        // Removing the monitor set by the sync takes its remediation along.
        m_host->send(deploy({task}));
        QCOMPARE(procedureCount("liveCount"), 1);
        m_host->send(deploy({monitorTask("A", "mA")}));
        QCOMPARE(procedureCount("liveCount"), 0);
    }

    // A remediation set without an id: the monitor set still runs.
    void remediationWithoutIdStillStartsTheMonitors()
    {
        m_host->send(deploy({QStringLiteral(R"msg(msgMonitorTaskList {
  monitorTaskId: "task-Z" autoRemediationState: true
  msgMonitorSet { monitorSetId: "Z" alertHandlerId: "hz" interpreterType: TYPE_ANY
    msgMonitorList { monitorId: "mZ" pluginType: CPU_Monitor msgMonitorRule { msgLoadGaugeRule { duration: 1 } } } }
  msgProcedureSet { alertHandlerId: "hz" msgProcedureList { procedureId: "p" pluginType: Python_Procedure msgProcedureRule { script: "" } } }
})msg"), monitorTask("Y", "mY")}));
        QCOMPARE(emitEvent("mZ", STATUS_ON), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->replies.size(), 1, 10000);
        QCOMPARE(m_host->replies.at(0).alert().monitorsetid(), std::string("Z"));
        QCOMPARE(procedureCount("liveCount"), 0);
        // The loop ended at Z; Y, named after it, was not deployed.
        QCOMPARE(emitEvent("mY", STATUS_ON), 0);
    }

    // A scheduled and an on-demand run report with their launch texts; each
    // set goes once its one run is over. The deploy of scheduled tasks that
    // follows the on-demand request does not cancel it.
    void scheduledAndOnDemandRuns()
    {
        const int released = procedureCount("releaseCount");
        m_host->send(QStringLiteral("operationType: OPERATION_ONDEMAND\n") + scheduledTask("now", "O"));
        m_host->send(QStringLiteral("operationType: OPERATION_DEPLOY\n") + scheduledTask("daily", "S"));
        QCOMPARE(procedureCount("liveCount"), 2);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->replies.size(), 4, 20000);

        const struct {
            const char *launch;
        } launches[] = {{"Scheduled"}, {"RunOver"}};
        for (const auto &launch : launches) {
            const QList<MsgTOVReply> runs = m_host->procedureReplies(QString::fromLatin1(launch.launch));
            QCOMPARE(runs.size(), 2);
            QCOMPARE(runs.at(0).procedureresult().status(), MsgProcedureReply::PROCEDURE_STARTED);
            QCOMPARE(runs.at(1).procedureresult().status(), MsgProcedureReply::PROCEDURE_FINISHED_SUCCESS);
            for (const MsgTOVReply &run : runs) {
                QCOMPARE(run.procedureresult().monitorsetid(), std::string(launch.launch));
                QVERIFY(run.procedureresult().has_autoremediation());
                QVERIFY(!run.procedureresult().autoremediation());
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(procedureCount("liveCount"), 0, 5000);
        QCOMPARE(procedureCount("releaseCount"), released + 2);
    }

    // A deploy with scheduled tasks replaces the earlier scheduled sets;
    // one without keeps them; on-demand sets are not touched.
    void scheduledSetsReplacedByTheNextDeploy()
    {
        const QString later = QStringLiteral(
            "msgScheduledTaskList { scheduledTaskId: \"%1\" msgSchedule { repeat: DAILY time: \"%2\" }\n %3 }");
        const QString time = QTime::currentTime().addSecs(-3600).toString(QStringLiteral("hh:mm"));
        m_host->send(QStringLiteral("operationType: OPERATION_DEPLOY\n") + later.arg("t1", time, procedureSet("S1")));
        QCOMPARE(procedureCount("liveCount"), 1);
        m_host->send(deploy({monitorTask("A", "mA")}));
        QCOMPARE(procedureCount("liveCount"), 1);
        m_host->send(QStringLiteral("operationType: OPERATION_DEPLOY\n") + later.arg("t2", time, procedureSet("S2")));
        QCOMPARE(procedureCount("liveCount"), 1);
        QCOMPARE(m_host->replies.size(), 0);
    }

    // Two alerts a second apart leave together when the timer fires; the
    // replies carry the token, the sub-domain and the metrics, an empty
    // last-communication time, and no message type. The gateway, 127.0.0.1,
    // answers the ping where this user may send one.
    void alertsLeaveTogether()
    {
        m_host->send(deploy({monitorTask("A", "mA")}));
        QElapsedTimer since;
        since.start();
        QCOMPARE(emitEvent("mA", STATUS_ON), 1);
        QTest::qWait(1000);
        QCOMPARE(m_host->replies.size(), 0);
        QCOMPARE(emitEvent("mA", STATUS_OFF), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->replies.size(), 2, 10000);
        QVERIFY(since.elapsed() >= 2000);
        QVERIFY2(m_host->arrivals.at(1) - m_host->arrivals.at(0) < 200, "the two replies left apart");
        QCOMPARE(m_host->replies.at(0).alert().status(), STATUS_ON);
        QCOMPARE(m_host->replies.at(1).alert().status(), STATUS_OFF);
        const bool icmp = IcmpAccess::allowed();
        for (const MsgTOVReply &reply : qAsConst(m_host->replies)) {
            QCOMPARE(QString::fromStdString(reply.mdmtoken()), kToken);
            QCOMPARE(QString::fromStdString(reply.subdomain()), kSubDomain);
            QVERIFY(!reply.has_messagetype());
            const MsgAdditionalInfo &info = reply.sdticketinfo();
            QVERIFY(info.has_lastcommunicationtime());
            QVERIFY(info.lastcommunicationtime().empty());
            QVERIFY(info.has_cpuusage() && info.has_ramusage() && info.has_diskusage() && info.has_networkusage()
                    && info.has_uptime() && info.has_pinggateway());
            if (icmp)
                QVERIFY(info.pinggateway());
        }
        if (!icmp)
            QSKIP(IcmpAccess::kNoIcmpEcho);
    }

    // Alerts raised together leave in one burst that shares one reading of
    // the machine (one gateway ping for all of them, the same metrics in
    // every reply), each set's alerts in the order they were raised.
    void burstSharesOneReading()
    {
        std::atomic<int> pings{0};
        TOV::TicketMetrics::setPinger([&pings](const QString &) {
            ++pings;
            return true;
        });
        QStringList tasks;
        for (int i = 0; i < 10; ++i)
            tasks << monitorTask(QStringLiteral("burst-%1").arg(i), QStringLiteral("mb%1").arg(i));
        m_host->send(deploy(tasks));
        for (int i = 0; i < 10; ++i)
            QCOMPARE(emitEvent(QStringLiteral("mb%1").arg(i), STATUS_ON), 1);
        QCOMPARE(emitEvent("mb0", STATUS_OFF), 1);
        QCOMPARE(emitEvent("mb0", STATUS_ON), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->replies.size(), 12, 10000);
        QTest::qWait(100);
        QCOMPARE(m_host->replies.size(), 12);
        TOV::TicketMetrics::setPinger(TOV::TicketMetrics::Pinger());

        QCOMPARE(pings.load(), 1);
        const std::string metrics = m_host->replies.first().sdticketinfo().SerializeAsString();
        QList<TovStatus> first;
        for (const MsgTOVReply &reply : qAsConst(m_host->replies)) {
            QCOMPARE(reply.sdticketinfo().SerializeAsString(), metrics);
            if (reply.alert().monitorsetid() == "burst-0")
                first << reply.alert().status();
        }
        QCOMPARE(first, (QList<TovStatus>{STATUS_ON, STATUS_OFF, STATUS_ON}));
    }

    // The answer to the time query sends the queue at once, stamped with
    // it; the token set through the runner goes into later replies.
    void lastCommunicationTimeFlushesAtOnce()
    {
        m_host->send(deploy({monitorTask("A", "mA")}));
        m_host->lctAnswer = "2026-05-04 03:02:01";
        m_host->runner.setOrskToken(QStringLiteral("token-2"));
        QCOMPARE(m_host->runner.getOrskToken(), QStringLiteral("token-2"));
        m_host->runner.setSubDomain(QStringLiteral("other.portal.localhost"));
        QElapsedTimer since;
        since.start();
        QCOMPARE(emitEvent("mA", STATUS_ON), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->replies.size(), 1, 10000);
        QVERIFY2(since.elapsed() < 1900, "the reply waited for the timer");
        const MsgTOVReply &reply = m_host->replies.first();
        QCOMPARE(reply.sdticketinfo().lastcommunicationtime(), std::string("2026-05-04 03:02:01"));
        QCOMPARE(reply.mdmtoken(), std::string("token-2"));
        QCOMPARE(reply.subdomain(), std::string("other.portal.localhost"));
    }

    // What the log says about a sync and a dropped message (the log file
    // of the library, beside this program; every rotated file is read).
    void logLines()
    {
        const QString a = QStringLiteral("log-%1").arg(QCoreApplication::applicationPid());
        const QString b = a + QStringLiteral("-b");
        m_host->send(deploy({monitorTask(a, "m1"), monitorTask(b, "m2")}));
        m_host->send(deploy({monitorTask(a, "m1")}));
        m_host->sendBytes(QByteArray("\xff\xff\xff", 3));
        m_host.reset();

        const QString log = TovLogTail::wholeLog();
        const QStringList expected = {
            QStringLiteral("Monitor  %1  was defined.").arg(b),
            QStringLiteral("MonitorSet was deployed, set id is  %1").arg(b),
            QStringLiteral("Monitor  %1  has been already deployed.").arg(a),
            QStringLiteral("Monitor set id  \"%1\"  was deleted.").arg(b),
            QStringLiteral("TovManager message could not be parsed, it was dropped. Size: 3"),
            QStringLiteral("orskToken: \"%1").arg(kToken.left(4)),
            QStringLiteral("TOVManager has been deleted."),
        };
        for (const QString &line : expected)
            QVERIFY2(log.contains(line), qPrintable(line));
        QVERIFY(!log.contains(kToken));
    }

    // More monitors in one message than descriptors are left: each monitor
    // that cannot have its thread is refused with its log line, the process
    // goes on, and the next deploy works.
    void manyMonitorsNeverAbort()
    {
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int open = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size();
        rlimit low = saved;
        low.rlim_cur = rlim_t(open + 120);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);

        const QString setId = QStringLiteral("many-%1").arg(QCoreApplication::applicationPid());
        // Ids of this run alone: the log folder outlives it.
        const QString idPrefix = QStringLiteral("m%1-").arg(QCoreApplication::applicationPid());
        QString monitors;
        for (int i = 0; i < 300; ++i) {
            monitors += QStringLiteral("msgMonitorList { monitorId: \"%1%2\" pluginType: CPU_Monitor "
                                       "msgMonitorRule { interval: 5 msgLoadGaugeRule { duration: 1 } } }\n")
                            .arg(idPrefix)
                            .arg(i);
        }
        m_host->send(QStringLiteral("operationType: OPERATION_DEPLOY\nmsgMonitorTaskList { monitorTaskId: \"t\" "
                                    "name: \"many\" msgMonitorSet { monitorSetId: \"%1\" alertHandlerId: \"h\" "
                                    "interpreterType: TYPE_ANY\n%2 } }")
                         .arg(setId, monitors));
        QCOMPARE(monitorCount("liveCount"), 300);
        // The set goes again, its threads and descriptors with it.
        m_host->send(deploy({monitorTask("after", "m-after")}));
        QCOMPARE(monitorCount("liveCount"), 1);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
        QCOMPARE(emitEvent("m-after", STATUS_ON), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->replies.size(), 1, 10000);
        m_host.reset();

        const QString log = TovLogTail::wholeLog();
        // The set's monitors go in hash order, so which ones are refused
        // varies; about 50 fit under the limit.
        const int refused = log.count(QStringLiteral("Monitor could not be started, no file descriptors left, id is ")
                                      + idPrefix);
        QVERIFY2(refused >= 200 && refused < 300, qPrintable(QString::number(refused)));
    }

    // A message takes at most 1000 scheduled tasks; the rest are refused
    // with one line naming how many, and the manager answers right after.
    // Every task taken is made, or named in a line of its own.
    void largeScheduleListsAreBounded_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("taken");
        QTest::newRow("one") << 1 << 1;
        QTest::newRow("at the bound") << 1000 << 1000;
        QTest::newRow("one over") << 1001 << 1000;
        QTest::newRow("many over") << 20000 << 1000;
    }

    void largeScheduleListsAreBounded()
    {
        QFETCH(int, count);
        QFETCH(int, taken);
        // Each task made holds a descriptor (its thread's event loop): all
        // of them are made only where the open-files limit leaves room.
        rlimit files{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &files), 0);
        const int open = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size();
        const qulonglong needed = qulonglong(open) + qulonglong(taken) + 64;
        if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed)
            QSKIP(qPrintable(QStringLiteral("%1 tasks need about %2 open files, and this host's hard limit is %3")
                                 .arg(taken)
                                 .arg(needed)
                                 .arg(qulonglong(files.rlim_max))));
        // Task ids of this run and row alone.
        const std::string prefix = QStringLiteral("bound-%1-%2-").arg(QCoreApplication::applicationPid()).arg(count).toStdString();
        // Due in a year: armed, never fired here.
        MsgTOV message;
        message.set_operationtype(MsgTOV::OPERATION_DEPLOY);
        const auto now = uint32_t(QDateTime::currentSecsSinceEpoch());
        for (int i = 0; i < count; ++i) {
            auto *task = message.add_msgscheduledtasklist();
            task->set_scheduledtaskid(prefix + std::to_string(i));
            task->mutable_msgschedule()->set_repeat(MsgSchedule::NEVER);
            task->mutable_msgschedule()->set_start(now + 365 * 86400);
            task->mutable_msgschedule()->set_finish(now + 2 * 365 * 86400);
            auto *set = task->mutable_msgprocedureset();
            set->set_proceduresetid("set-" + std::to_string(i));
            set->set_alerthandlerid("handler");
            auto *procedure = set->add_msgprocedurelist();
            procedure->set_procedureid("procedure-" + std::to_string(i));
            procedure->set_plugintype(Python_Procedure);
            procedure->mutable_msgprocedurerule()->set_script("print(1)");
        }
        const int created = procedureCount("createCount");
        const int queries = m_host->queries;
        m_host->sendBytes(bytesOf(message));
        const int made = procedureCount("createCount") - created;
        // The next message is handled.
        m_host->send(deploy({monitorTask(QStringLiteral("after"), "mk")}));
        QCOMPARE(m_host->queries, queries + 2);

        const QString log = TovLogTail::wholeLog();
        const int notMade =
            log.count(QStringLiteral("ProcedureSet couldn't be created, task id is  \"") + QString::fromStdString(prefix));
        QCOMPARE(made + notMade, taken);
        QVERIFY2(notMade == 0, qPrintable(QStringLiteral("%1 of %2 tasks not made, the open-files limit at %3")
                                              .arg(notMade)
                                              .arg(taken)
                                              .arg(qulonglong(files.rlim_cur))));
        const QString refused = QStringLiteral("%1 of %2 scheduled tasks were refused, at most 1000 are taken from one "
                                               "message; the first refused task id is %3%4")
                                    .arg(count - taken)
                                    .arg(count)
                                    .arg(QString::fromStdString(prefix))
                                    .arg(taken);
        QCOMPARE(log.contains(refused), count > taken);
        QCOMPARE(log.contains(QStringLiteral("the first refused task id is ") + QString::fromStdString(prefix)),
                 count > taken);
    }

    // What each failure of a message leaves in the log. A deploy of a set
    // named after the row goes first and marks where the row's lines begin.
    void failureLogLines_data()
    {
        QTest::addColumn<QString>("message");  // "null alert", "null reply" or a message text
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("logged");

        const QString deployOp = QStringLiteral("operationType: OPERATION_DEPLOY\n");
        const QString remedied = QStringLiteral(R"msg(msgMonitorTaskList { monitorTaskId: "task-G" autoRemediationState: true
  msgMonitorSet { monitorSetId: "G" alertHandlerId: "hg" interpreterType: TYPE_ANY
    msgMonitorList { monitorId: "mG" pluginType: CPU_Monitor msgMonitorRule { interval: 5 msgLoadGaugeRule { duration: 1 } } } }
  %1 })msg");
        const QString scheduled = QStringLiteral("msgScheduledTaskList { %1 }");
        const QString proceduresOf = QStringLiteral(
            "msgProcedureSet { %1 msgProcedureList { procedureId: \"p\" pluginType: Python_Procedure } }");

        QTest::newRow("no operation type") << monitorTask("N", "mN")
                                           << "TovManager operation type field is empty." << true;
        QTest::newRow("monitor task without id") << deploy({monitorTask("X", "mX", 5, QStringLiteral("# no id"))})
                                                 << "MsgMonitorTask field is empty or wrong." << true;
        QTest::newRow("monitor set without id") << deployOp + "msgMonitorTaskList { monitorTaskId: \"t\" }"
                                                << "MsgMonitorSet field is empty or wrong." << true;
        QTest::newRow("not a deploy") << "operationType: OPERATION_ONDEMAND\n" + monitorTask("U", "mU")
                                      << "Unknown operation type" << true;
        QTest::newRow("remediation without procedure set")
            << deployOp + remedied.arg(QString())
            << "Auto-remediation is set but there is no valid ProcedureSet to link with" << true;
        QTest::newRow("remediation set without id") << deployOp + remedied.arg(proceduresOf.arg("alertHandlerId: \"h\""))
                                                    << "MsgProcedureSet field is empty or wrong." << true;
        QTest::newRow("remediation set not created")
            << deployOp + remedied.arg(proceduresOf.arg("procedureSetId: \"r\""))
            << "ProcedureSet couldn't be created, task id is  task-G" << true;
        QTest::newRow("scheduled task without id")
            << deployOp + scheduled.arg("msgSchedule { repeat: NEVER } " + procedureSet("s"))
            << "MsgScheduledTask field is empty or wrong." << true;
        QTest::newRow("scheduled procedure set without id")
            << deployOp + scheduled.arg("scheduledTaskId: \"s\" msgSchedule { repeat: NEVER } " + proceduresOf.arg(""))
            << "MsgProcedureSet field is empty or wrong." << true;
        QTest::newRow("scheduled task without schedule")
            << deployOp + scheduled.arg("scheduledTaskId: \"s\" " + procedureSet("s"))
            << "MsgSchedule field is empty or wrong." << true;
        QTest::newRow("schedule refused")
            << deployOp + scheduled.arg("scheduledTaskId: \"s\" msgSchedule { } " + procedureSet("s"))
            << "Schedule was empty,  procedure set was not connected, task id is  \"s\"" << true;
        QTest::newRow("on-demand schedule refused")
            << "operationType: OPERATION_ONDEMAND\n" + scheduled.arg("scheduledTaskId: \"s\" msgSchedule { } " + procedureSet("s"))
            << "Schedule was empty" << false;
        QTest::newRow("scheduled set not created")
            << deployOp + scheduled.arg("scheduledTaskId: \"s\" msgSchedule { repeat: NEVER } "
                                        + proceduresOf.arg("procedureSetId: \"s\""))
            << "ProcedureSet couldn't be created, task id is  \"s\"" << true;
        QTest::newRow("null alert") << "null alert" << "MsgMonitorSetAlert message is null." << true;
        QTest::newRow("null reply") << "null reply" << "MsgProcedureReply message is null." << true;
    }

    void failureLogLines()
    {
        QFETCH(QString, message);
        QFETCH(QString, line);
        QFETCH(bool, logged);
        const QString marker = QStringLiteral("mark-%1-%2")
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), '-'));
        m_host->send(deploy({monitorTask(marker, "mk")}));
        auto *manager = const_cast<TOV::TovManager *>(m_host->runner.getManager());
        if (message == QLatin1String("null alert")) {
            QVERIFY(QMetaObject::invokeMethod(manager, "slotAlert", Qt::BlockingQueuedConnection,
                                              Q_ARG(TovProtoMessage::MsgMonitorSetAlert*, nullptr)));
        } else if (message == QLatin1String("null reply")) {
            QVERIFY(QMetaObject::invokeMethod(manager, "slotProcedureSetResult", Qt::BlockingQueuedConnection,
                                              Q_ARG(TovProtoMessage::MsgProcedureReply*, nullptr)));
        } else {
            m_host->send(message);
        }

        // The log files, oldest first; the row's lines follow its marker.
        const QString log = TovLogTail::wholeLog();
        const int from = log.lastIndexOf(QStringLiteral("Monitor  %1  was defined.").arg(marker));
        QVERIFY(from >= 0);
        QCOMPARE(log.indexOf(line, from) >= 0, logged);
        QCOMPARE(m_host->replies.size(), 0);
    }

    // What one message may hold: a message over 16 MiB is refused unread,
    // with one line; a monitor, task or procedure whose identifier or name
    // is over 4 KiB is refused with its line, and the rest of the message
    // is taken. Memory stays within a few times the message.
    void oversizedMessagesAndIdentifiers_data()
    {
        QTest::addColumn<QString>("where");     // which identifier is made long
        QTest::addColumn<int>("length");        // its length; 0: as long as messageBytes asks
        QTest::addColumn<int>("messageBytes");  // 0: as it comes
        QTest::addColumn<QString>("line");      // expected in the log ("@": the row's tag); empty: no refusal
        QTest::addColumn<int>("monitors");      // live afterwards
        QTest::addColumn<int>("procedures");    // created

        const int bound = MessageBounds::kMaxIdentifierBytes;
        const int message = MessageBounds::kMaxMessageBytes;
        const QString over = QStringLiteral(" is %1 bytes, over the bound of %2 bytes").arg(bound + 1).arg(bound);
        QTest::newRow("monitor id at the bound") << "mA2" << bound << 0 << QString() << 3 << 3;
        QTest::newRow("monitor id over") << "mA2" << bound + 1 << 0
                                         << "Monitor refused: monitorId" + over + ", monitor set id is A@" << 2 << 3;
        QTest::newRow("task name over") << "task B" << bound + 1 << 0
                                        << "Monitor task refused: name" + over + ", task id is task-B@" << 2 << 3;
        QTest::newRow("monitor set id over") << "set B" << bound + 1 << 0
                                             << "Monitor task refused: monitorSetId" + over + ", task id is task-B@"
                                             << 2 << 3;
        QTest::newRow("scheduled task id at the bound") << "S2" << bound << 0 << QString() << 3 << 3;
        QTest::newRow("scheduled task id over") << "S2" << bound + 1 << 0
                                                << "Scheduled task refused: scheduledTaskId" + over << 3 << 2;
        QTest::newRow("procedure id over") << "p2" << bound + 1 << 0
                                           << "Procedure refused: procedureId" + over + ", procedure set id is ps-S1@"
                                           << 3 << 2;
        QTest::newRow("message at the bound") << "mA2" << 0 << message
                                              << "Monitor refused: monitorId is " << 2 << 3;
        // The one live monitor is the marker's: nothing of the message runs.
        QTest::newRow("message over the bound")
            << "mA2" << 0 << message + 1
            << QStringLiteral("TovManager message of %1 bytes is over the bound of %2 bytes, it was dropped unread.")
                   .arg(message + 1)
                   .arg(message)
            << 1 << 0;
    }

    void oversizedMessagesAndIdentifiers()
    {
        QFETCH(QString, where);
        QFETCH(int, length);
        QFETCH(int, messageBytes);
        QFETCH(QString, line);
        QFETCH(int, monitors);
        QFETCH(int, procedures);

        // The row's lines follow its marker set in the log.
        const QString marker = QStringLiteral("bounds-%1-%2")
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), '-'));
        m_host->send(deploy({monitorTask(marker, "mk")}));
        const std::string tag = "-" + marker.toStdString();

        QByteArray bytes;
        {
            MsgTOV message = boundsMessage(tag);
            std::string *text = nullptr;
            if (where == QLatin1String("mA2"))
                text = message.mutable_msgmonitortasklist(0)->mutable_msgmonitorset()->mutable_msgmonitorlist(1)
                           ->mutable_monitorid();
            else if (where == QLatin1String("task B"))
                text = message.mutable_msgmonitortasklist(1)->mutable_name();
            else if (where == QLatin1String("set B"))
                text = message.mutable_msgmonitortasklist(1)->mutable_msgmonitorset()->mutable_monitorsetid();
            else if (where == QLatin1String("S2"))
                text = message.mutable_msgscheduledtasklist(1)->mutable_scheduledtaskid();
            else
                text = message.mutable_msgscheduledtasklist(0)->mutable_msgprocedureset()->mutable_msgprocedurelist(1)
                           ->mutable_procedureid();
            text->assign(size_t(length), 'x');
            // Grown to the byte: the length prefix may take a byte more.
            for (int i = 0; messageBytes > 0 && i < 4; ++i)
                text->resize(size_t(qint64(text->size()) + messageBytes - qint64(message.ByteSizeLong())), 'x');
            if (messageBytes > 0)
                QCOMPARE(qint64(message.ByteSizeLong()), qint64(messageBytes));
            bytes = QByteArray::fromStdString(message.SerializeAsString());
        }
        const int created = procedureCount("createCount");
        const bool windowed = PeakMemory::reset();
        const qint64 before = PeakMemory::peakBytes();
        m_host->sendBytes(bytes);
        const qint64 grown = PeakMemory::peakBytes() - before;
        bytes.clear();

        QCOMPARE(monitorCount("liveCount"), monitors);
        QCOMPARE(procedureCount("createCount") - created, procedures);
        if (monitors > 1)
            QCOMPARE(emitEvent("mA1", STATUS_ON), 1);
        if (messageBytes > 0 && windowed)
            QVERIFY2(grown < 4 * qint64(MessageBounds::kMaxMessageBytes), qPrintable(QString::number(grown)));

        const QString log = TovLogTail::wholeLog();
        const int from = log.lastIndexOf(QStringLiteral("Monitor  %1  was defined.").arg(marker));
        QVERIFY(from >= 0);
        const QString rowLog = log.mid(from);
        if (line.isEmpty()) {
            QVERIFY(!rowLog.contains(QLatin1String("refused")));
            QVERIFY(!rowLog.contains(QLatin1String("over the bound")));
        } else {
            line.replace(QLatin1Char('@'), QString::fromStdString(tag));
            QVERIFY2(rowLog.contains(line), qPrintable(line));
            QCOMPARE(rowLog.count(QLatin1String("refused")) + rowLog.count(QLatin1String("dropped unread")), 1);
        }
        // No line holds an identifier over the bound: the log stays small.
        QVERIFY(rowLog.size() < 64 * 1024);
    }

    // A task refused for its identifiers still names its set: the set keeps
    // running as it was, and the sets the message does not name go.
    void refusedTaskKeepsItsRunningSet()
    {
        m_host->send(deploy({monitorTask("A", "mA"), monitorTask("B", "mB"), monitorTask("C", "mC")}));
        MsgTOV message = fromText(deploy({monitorTask("A", "mA"), monitorTask("B", "mB-new")}));
        const size_t tooLong = size_t(MessageBounds::kMaxIdentifierBytes) + 1;
        message.mutable_msgmonitortasklist(1)->set_name(std::string(tooLong, 'n'));
        m_host->sendBytes(bytesOf(message));
        QCOMPARE(emitEvent("mA", STATUS_ON), 1);
        QCOMPARE(emitEvent("mB", STATUS_ON), 1);
        QCOMPARE(emitEvent("mB-new", STATUS_ON), 0);
        QCOMPARE(emitEvent("mC", STATUS_ON), 0);
        QCOMPARE(monitorCount("liveCount"), 2);
    }

    // The host and the sets connect by these signatures, in this order.
    void signalsAndSlots()
    {
        const QMetaObject &meta = TOV::TovManager::staticMetaObject;
        const QStringList expected = {
            "signalSendToPYLO(QByteArray)", "signalQueryLCT()", "signalKillTov()",
            "slotReceiveFromPYLO(QByteArray)", "slotKillMe()", "slotReceiveLCT(QByteArray)",
            "slotInitializeTimer()", "slotAlert(TovProtoMessage::MsgMonitorSetAlert*)",
            "slotMonitorData(QString)", "slotProcedureSetResult(TovProtoMessage::MsgProcedureReply*)",
            "slotDeleteProcedureSet(QString)", "slotSendQueuedReplies()"};
        QStringList actual;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
            actual << QString::fromLatin1(meta.method(i).methodSignature());
        QCOMPARE(actual, expected);
        QCOMPARE(meta.method(meta.methodOffset()).returnType(), int(QMetaType::Int));
    }

    void tokenIsMaskedForTheLog()
    {
        const QString masked = TOV::TovManager::maskedToken(kToken);
        QVERIFY(!masked.contains(kToken.mid(4)));
        QVERIFY(masked.startsWith(kToken.left(4)));
        QVERIFY(!TOV::TovManager::maskedToken(QStringLiteral("short")).contains(QStringLiteral("short")));
    }
};

QTEST_GUILESS_MAIN(TovManagerTest)
#include "tovmanagertest.moc"
