// The online-activity monitor's worker against a loopback server: the
// registration PUT until 201, and the removal DELETE when its set goes.

#include "busywatchworker.h"
#include "monitorplugin.h"
#include "monitortestsupport.h"
#include "testhttpserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QtTest>

using namespace TovProtoMessage;
using TOV::BusyWatchWorker;

namespace {

// Builds a valid Online_Monitor rule; every field the worker copies into its body or query gets a
// distinct value, so each can be found in the output.
MsgMonitor activityMonitor(const QString &serverAddress, const char *monitorId = "mon-7")
{
    MsgMonitor monitor = MonitorTest::monitor(Online_Monitor, monitorId);
    MsgOnlineMonitorRule *rule = monitor.mutable_msgmonitorrule()->mutable_msgonlinemonitorrule();
    rule->set_onlinestatus(MsgOnlineMonitorRule::OFFLINE);
    rule->set_period(15);
    rule->set_mdmtoken("tok-SECRET-1234");
    rule->set_subdomain("acme.example.test");
    rule->set_alerthandlerid("ah-1");
    rule->set_monitorsetid("set-9");
    rule->set_serveraddress(serverAddress.toStdString());
    rule->set_name("Offline watch");
    return monitor;
}

// An answer with an empty JSON body, so only the status code differs between replies.
HttpAnswer status(int code)
{
    HttpAnswer answer;
    answer.status = code;
    answer.body = "{}";
    return answer;
}

} // namespace

// Tests other than removal run the worker on the test thread and check the server right after each
// slotTimeOut, so each call finishes its request before it returns.
class BusyWatchTest : public QObject
{
    Q_OBJECT

private:
    // One loopback server for the whole test case; init resets what it answers and what it
    // recorded.
    TestHttpServer m_server;

    // The server address as the manager hands it on: the base and three
    // characters that the worker cuts off.
    QString serverAddress() const { return m_server.url("/api/v1/"); }

private slots:
    // Creates the log capture once, before the first test logs anything.
    void initTestCase() { LogCapture::instance(); }
    void init()
    {
        // A default answer for every request, then empty request and log records, so no test sees
        // another's traffic.
        m_server.answerAlways(HttpAnswer());
        m_server.clearRequests();
        LogCapture::instance().clear();
    }

    void bodyAndUrls()
    {
        MsgMonitor monitor = activityMonitor(serverAddress());
        BusyWatchWorker worker;
        worker.setMonitor(&monitor);
        QCOMPARE(int(worker.init()), 0);
        QVERIFY(!worker.isReady()); // the worker keeps its own flag
        QVERIFY(worker.isInitialized());
        // The interval is 5000 ms although the rule's period is 15; the period appears in the body
        // as duration.
        QCOMPARE(worker.interval(), 5000u);
        // Worked example: the address ends in /api/v1/, the worker drops its last three characters
        // v1/ and appends activity/configuration, giving /api/activity/configuration.
        QCOMPARE(worker.putUrl().toString(), m_server.url("/api/activity/configuration"));
        // The DELETE URL is the PUT URL plus four query items in a fixed order: token, subdomain,
        // monitor id and set id.
        QCOMPARE(worker.deleteUrl().toString(QUrl::FullyEncoded),
                 m_server.url("/api/activity/configuration?mdmToken=tok-SECRET-1234"
                              "&subdomain=acme.example.test&monitorId=mon-7&monitorSetId=set-9"));
        // The body is indented JSON with keys in alphabetical order, as QJsonObject keeps them;
        // period becomes duration and the rule's name becomes monitorSetName.
        QCOMPARE(worker.body(),
                 QByteArray("{\n"
                            "    \"alertHandlerId\": \"ah-1\",\n"
                            "    \"duration\": 15,\n"
                            "    \"mdmToken\": \"tok-SECRET-1234\",\n"
                            "    \"monitorId\": \"mon-7\",\n"
                            "    \"monitorSetId\": \"set-9\",\n"
                            "    \"monitorSetName\": \"Offline watch\",\n"
                            "    \"subdomain\": \"acme.example.test\",\n"
                            "    \"type\": 2\n"
                            "}\n"));
        // The token never reaches the log in the clear.
        QVERIFY(LogCapture::instance().contains("delete URL:"));
        QVERIFY(LogCapture::instance().contains("mdmToken=***"));
        QVERIFY(!LogCapture::instance().contains("SECRET"));
        QVERIFY(LogCapture::instance().contains("Activity Monitor is initialized"));
    }

    void queryValuesAreEncoded()
    {
        // The monitor id and, below, the token and set id hold characters that would split or end
        // a query if left raw.
        MsgMonitor monitor = activityMonitor(serverAddress(), "{a&b=c#d}");
        MsgOnlineMonitorRule *rule = monitor.mutable_msgmonitorrule()->mutable_msgonlinemonitorrule();
        rule->set_mdmtoken("t+k/=&");
        rule->set_monitorsetid("set 9?x=1");
        BusyWatchWorker worker;
        worker.setMonitor(&monitor);
        QCOMPARE(int(worker.init()), 0);
        const QUrlQuery query(worker.deleteUrl());
        // Decoding the query gives back each value exactly, so &, =, #, +, ? and spaces were all
        // percent-encoded.
        QCOMPARE(query.queryItems(QUrl::FullyDecoded),
                 (QList<QPair<QString, QString>>{{"mdmToken", "t+k/=&"},
                                                 {"subdomain", "acme.example.test"},
                                                 {"monitorId", "{a&b=c#d}"},
                                                 {"monitorSetId", "set 9?x=1"}}));
        // The masked log must not leak even part of the unusual token.
        QVERIFY(!LogCapture::instance().contains("t+k"));
    }

    // An address of three characters or fewer leaves nothing once the worker cuts three off, so
    // only the path remains.
    void shortServerAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("putUrl");
        QTest::newRow("exactly three") << "abc" << "activity/configuration";
        QTest::newRow("shorter") << "ab" << "activity/configuration";
        QTest::newRow("empty") << "" << "activity/configuration";
        // The cut takes any last three characters, not just v1/: xyz goes and the host and port
        // stay.
        QTest::newRow("any three characters") << "http://127.0.0.1:1/xyz"
                                              << "http://127.0.0.1:1/activity/configuration";
    }

    void shortServerAddress()
    {
        QFETCH(QString, address);
        QFETCH(QString, putUrl);
        MsgMonitor monitor = activityMonitor(address);
        BusyWatchWorker worker;
        worker.setMonitor(&monitor);
        QCOMPARE(int(worker.init()), 0);
        QCOMPARE(worker.putUrl().toString(), putUrl);
        worker.slotTimeOut(); // a relative address fails and is tried again later
        QVERIFY(!worker.isRegistered());
    }

    // PUT on every tick until the answer is 201, then nothing more.
    void registersUntilCreated()
    {
        int answered = 0;
        m_server.setResponder([&answered](const HttpRequest &) {
            return status(++answered < 3 ? 200 : 201);
        });
        MsgMonitor monitor = activityMonitor(serverAddress());
        BusyWatchWorker worker;
        worker.setMonitor(&monitor);
        QCOMPARE(int(worker.init()), 0);
        for (int tick = 0; tick < 5; ++tick)
            worker.slotTimeOut();
        // Five ticks but three requests: ticks one and two get 200 and retry, tick three gets 201,
        // and ticks four and five send nothing.
        QCOMPARE(m_server.requestCount(), 3);
        QVERIFY(worker.isRegistered());
        const HttpRequest put = m_server.requests().last();
        QCOMPARE(put.method, QByteArray("PUT"));
        QCOMPARE(put.target, QByteArray("/api/activity/configuration"));
        // The PUT declares a JSON content type and sends exactly the body the worker built.
        QCOMPARE(put.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(put.body, worker.body());
        // Both outcomes are logged, and the success line includes the code.
        QVERIFY(LogCapture::instance().contains("Put request is unsuccessfull. Error string:"));
        QVERIFY(LogCapture::instance().contains("Put request is successfull"));
        QVERIFY(LogCapture::instance().contains("return code: 201"));
    }

    void failedRegistrations_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("stall");
        QTest::addColumn<QString>("logged");
        // Only 201 counts as registered: 200 and 204 are successful HTTP codes yet still fail
        // here.
        QTest::newRow("200") << 200 << false << "Put request is unsuccessfull. Error string:";
        QTest::newRow("204") << 204 << false << "Put request is unsuccessfull. Error string:";
        QTest::newRow("400") << 400 << false << "Put request is unsuccessfull. Error string:";
        QTest::newRow("500") << 500 << false << "Put request is unsuccessfull. Error string:";
        // A stalled server never answers, so the worker gives up on a timeout and logs a retry.
        QTest::newRow("no answer") << 0 << true << "Put request is timeout, will be tried again";
    }

    void failedRegistrations()
    {
        QFETCH(int, code);
        QFETCH(bool, stall);
        QFETCH(QString, logged);
        HttpAnswer answer = status(code);
        answer.stall = stall;
        m_server.answerAlways(answer);
        MsgMonitor monitor = activityMonitor(serverAddress());
        BusyWatchWorker worker;
        worker.setMonitor(&monitor);
        QCOMPARE(int(worker.init()), 0);
        worker.slotTimeOut();
        QVERIFY(!worker.isRegistered());
        // The whole captured log is printed when the expected line is missing.
        QVERIFY2(LogCapture::instance().contains(logged), qPrintable(LogCapture::instance().text()));
        m_server.answerAlways(status(201));
        worker.slotTimeOut();
        QVERIFY(worker.isRegistered());
        // The second tick retries and succeeds, so exactly one failed and one good PUT reached the
        // server.
        QCOMPARE(m_server.requestCount(), 2);
    }

    void initCodes()
    {
        MsgMonitor monitor = activityMonitor(serverAddress());
        // With the rule kept but its online part cleared, init fails with 12; with no rule at all,
        // below, it fails with 11.
        monitor.mutable_msgmonitorrule()->clear_msgonlinemonitorrule();
        BusyWatchWorker noKind;
        noKind.setMonitor(&monitor);
        QCOMPARE(int(noKind.init()), 12);
        QVERIFY(LogCapture::instance().contains("Activity monitor rule could not found."));
        // A tick after a failed init must send nothing; the request count of zero below checks
        // both workers.
        noKind.slotTimeOut();
        monitor.clear_msgmonitorrule();
        BusyWatchWorker noRule;
        noRule.setMonitor(&monitor);
        QCOMPARE(int(noRule.init()), 11);
        QVERIFY(LogCapture::instance().contains("Monitor rule could not found"));
        noRule.slotTimeOut();
        QCOMPARE(m_server.requestCount(), 0);

        MsgMonitor good = activityMonitor(serverAddress());
        BusyWatchWorker twice;
        twice.setMonitor(&good);
        QCOMPARE(int(twice.init()), 0);
        // The first init leaves removal off; each later init returns 5 and turns it on, and it
        // stays on.
        QVERIFY(!twice.deletesOnStop());
        QCOMPARE(int(twice.init()), 5);
        QVERIFY(twice.deletesOnStop());
        QCOMPARE(int(twice.init()), 5);
    }

    // The plug-in on its own thread: removal of its set (a second init)
    // sends exactly one DELETE as it stops, registered or not; a plain stop
    // sends none.
    void removal_data()
    {
        QTest::addColumn<bool>("remove");
        QTest::addColumn<int>("putAnswer");
        QTest::addColumn<int>("deleteAnswer");
        QTest::newRow("registered, set removed") << true << 201 << 200;
        QTest::newRow("never registered, set removed") << true << 500 << 200;
        // Qt's error text of the failed DELETE repeats the URL: the token in
        // it is masked like every other.
        QTest::newRow("set removed, delete fails") << true << 201 << 500;
        QTest::newRow("registered, manager stops") << false << 201 << 200;
    }

    void removal()
    {
        QFETCH(bool, remove);
        QFETCH(int, putAnswer);
        QFETCH(int, deleteAnswer);
        // Answers by method so PUT and DELETE can fail independently.
        m_server.setResponder([putAnswer, deleteAnswer](const HttpRequest &request) {
            return status(request.method == "PUT" ? putAnswer : deleteAnswer);
        });
        MsgMonitor monitor = activityMonitor(serverAddress());
        monitor.mutable_msgmonitorrule()->set_interval(10); // not read: the interval stays 5000 ms
        TOV::MonitorPlugin<BusyWatchWorker> plugin("BusyWatch", "1.0.0", Online_Monitor);
        EventRecorder recorder;
        QCOMPARE(int(MonitorTest::initPlugin(plugin, "mon-7", monitor, recorder)), 0);
        QCOMPARE(plugin.worker()->interval(), 5000u);
        plugin.start();
        QVERIFY(m_server.waitForRequests(1)); // the first PUT runs at once
        // The second init is what marks the set as removed; its 5 is the already-initialized code.
        if (remove)
            QCOMPARE(int(plugin.init()), 5);

        // Stop is timed: with a removal the test requires it to take at least 3000 ms before
        // returning true.
        QElapsedTimer clock;
        clock.start();
        QVERIFY(plugin.stop());
        const qint64 stopTime = clock.elapsed();

        const QList<HttpRequest> requests = m_server.requests();
        // Exactly one PUT was sent first, then a DELETE only when the set was removed.
        QCOMPARE(requests.size(), remove ? 2 : 1);
        QCOMPARE(requests.first().method, QByteArray("PUT"));
        if (remove) {
            QVERIFY(stopTime >= 3000);
            QCOMPARE(requests.last().method, QByteArray("DELETE"));
            // The DELETE carries the same query items as deleteUrl in bodyAndUrls, unmasked on the
            // wire.
            QCOMPARE(requests.last().target,
                     QByteArray("/api/activity/configuration?mdmToken=tok-SECRET-1234"
                                "&subdomain=acme.example.test&monitorId=mon-7&monitorSetId=set-9"));
            QCOMPARE(requests.last().headers.value("content-type"), QByteArray("application/json"));
            QVERIFY(LogCapture::instance().contains(
                "Activity Monitor is about to be deleted along with Server Configuration"));
            QVERIFY(LogCapture::instance().contains(deleteAnswer == 200 ? "Delete request is successfull"
                                                                        : "Delete request is unsuccessfull"));
        } else {
            QVERIFY(LogCapture::instance().contains("Activity Monitor is about to be deleted"));
        }
        // The raw token appears in requests yet in no log line, including Qt's error text of a
        // failed DELETE.
        QVERIFY(!LogCapture::instance().contains("SECRET"));
        // Waits briefly for queued events; the worker reports no monitor events in any of these
        // rows.
        QTest::qWait(50);
        QCOMPARE(recorder.count(), 0);
    }
};

// Runs with a QCoreApplication, since no widget is needed.
QTEST_GUILESS_MAIN(BusyWatchTest)
#include "busywatchtest.moc"
