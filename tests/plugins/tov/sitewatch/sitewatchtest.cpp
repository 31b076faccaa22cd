// The web-page monitor's worker against a loopback HTTP server.

#include "monitorplugin.h"
#include "monitortestsupport.h"
#include "sitewatchworker.h"
#include "testhttpserver.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QtTest>

using namespace TovProtoMessage;
using TOV::SiteWatchWorker;
using Content = SiteWatchWorker::WebPageContent;

namespace {

MsgMonitor pageMonitor(const QString &url, int condition, const QByteArray &content, quint32 duration = 5)
{
    MsgMonitor monitor = MonitorTest::monitor(WebPage_Monitor, "web-1");
    MsgSiteWatchRule *rule = monitor.mutable_msgmonitorrule()->mutable_msgsitewatchrule();
    rule->set_url(url.toStdString());
    rule->set_duration(duration);
    // A negative condition skips the setter, so the rule has no string condition at all; the "no
    // condition" row of compare relies on this, while 0 sets an explicit unknown value.
    if (condition >= 0)
        rule->set_stringcondition(MsgSiteWatchRule::StringCondition(condition));
    rule->set_content(content.toStdString());
    return monitor;
}

} // namespace

class SiteWatchTest : public QObject
{
    Q_OBJECT

private:
    // One loopback server serves every test function; init puts it back to a default answer and an
    // empty request list before each one, so requestCount always starts at zero.
    TestHttpServer m_server;

private slots:
    // Creating the capture before any worker runs means later log lines are caught; initCodes
    // clears it and then looks for exact messages with contains().
    void initTestCase() { LogCapture::instance(); }
    void init()
    {
        m_server.answerAlways(HttpAnswer());
        m_server.clearRequests();
    }

    // Condition numbers follow conditionWords: 1 EQUAL, 2 NOT EQUAL, 3 CONTAIN, 4 NOT CONTAIN. The
    // rows pin down that EQUAL ignores case but not white space, while CONTAIN is case-sensitive.
    void compare_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("condition");
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("match");
        QTest::newRow("equal ignores case") << "ok" << 1 << "OK" << true;
        // "ok\n" against "OK" does not match, so the body is compared as it arrives, without
        // trimming.
        QTest::newRow("equal, trailing line feed") << "ok\n" << 1 << "OK" << false;
        QTest::newRow("not equal, same text") << "Ok" << 2 << "oK" << false;
        QTest::newRow("not equal, other text") << "down" << 2 << "up" << true;
        QTest::newRow("contain is case-sensitive") << "an error here" << 3 << "Error" << false;
        QTest::newRow("contain") << "an Error here" << 3 << "Error" << true;
        // An empty content string is found in any non-empty body, as "x" shows.
        QTest::newRow("empty content is in every body") << "x" << 3 << "" << true;
        // An empty body decides every condition as false, even NOT EQUAL and the CONTAIN of "" in
        // the next row.
        QTest::newRow("empty body never matches") << "" << 2 << "x" << false;
        QTest::newRow("empty body, empty content") << "" << 3 << "" << false;
        QTest::newRow("not contain") << "all fine" << 4 << "Error" << true;
        QTest::newRow("not contain, present") << "an Error" << 4 << "Error" << false;
        QTest::newRow("no condition") << "ok" << -1 << "ok" << false;
        QTest::newRow("unknown condition") << "ok" << 0 << "ok" << false;
        // Case is folded one character at a time: the sharp s has no single upper-case letter
        // equal to "SS", so "Grüße" and "GRÜSSE" differ, while in the next row ö and Ö fold
        // together and ß equals itself.
        QTest::newRow("UTF-8 text") << QString::fromUtf8("Grüße") << 1 << QString::fromUtf8("GRÜSSE") << false;
        QTest::newRow("UTF-8 case") << QString::fromUtf8("größe") << 1 << QString::fromUtf8("GRÖßE") << true;
    }

    // compare is static and needs no network, so the URL is never fetched; the content goes into
    // the rule as UTF-8 bytes and is compared against the QString body.
    void compare()
    {
        QFETCH(QString, body);
        QFETCH(int, condition);
        QFETCH(QString, content);
        QFETCH(bool, match);
        const MsgMonitor monitor = pageMonitor("http://127.0.0.1/", condition, content.toUtf8());
        QCOMPARE(Content::compare(body, monitor.msgmonitorrule().msgsitewatchrule()), match);
    }

    // A 404 under NOT EQUAL and a 500 under CONTAIN would both match on text alone, yet both
    // expect false: an error status is a failed fetch whatever the body holds.
    void fetch_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("condition");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("match");
        QTest::newRow("200 equal") << 200 << QByteArray("OK") << 1 << QByteArray("ok") << true;
        QTest::newRow("200 contain") << 200 << QByteArray("<p>Status: green</p>") << 3 << QByteArray("green") << true;
        QTest::newRow("200 no match") << 200 << QByteArray("red") << 1 << QByteArray("green") << false;
        QTest::newRow("204 empty body") << 204 << QByteArray() << 2 << QByteArray("x") << false;
        QTest::newRow("404 with not equal") << 404 << QByteArray("missing") << 2 << QByteArray("ok") << false;
        QTest::newRow("500 with contain") << 500 << QByteArray("ok") << 3 << QByteArray("ok") << false;
        // The literal is split after the hex escape so that the "e" is not read as a further hex
        // digit of that escape.
        QTest::newRow("UTF-8 body") << 200 << QByteArray("Stra\xc3\x9f" "e") << 3 << QByteArray("\xc3\x9f") << true;
    }

    // Every request gets the same answer; besides the result, the test checks that exactly one GET
    // went out and that the path and query reached the server unchanged.
    void fetch()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, condition);
        QFETCH(QByteArray, content);
        QFETCH(bool, match);
        HttpAnswer answer;
        answer.status = status;
        answer.body = body;
        m_server.answerAlways(answer);
        const MsgMonitor monitor = pageMonitor(m_server.url("/page?x=1"), condition, content);
        QCOMPARE(Content().fetch(monitor.msgmonitorrule().msgsitewatchrule()),
                 match ? Content::Match : Content::NoMatch);
        QCOMPARE(m_server.requestCount(), 1);
        const HttpRequest request = m_server.requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/page?x=1"));
    }

    // A redirect is not followed: the answer of the first address counts.
    void redirectNotFollowed()
    {
        // The responder answers "/old" with a 301, the body "moved" and a Location pointing to
        // "/new", and any other target with the body "fresh".
        m_server.setResponder([this](const HttpRequest &request) {
            HttpAnswer answer;
            if (request.target == "/old") {
                answer.status = 301;
                answer.body = "moved";
                answer.headers.append({"Location", m_server.url("/new").toLatin1()});
            } else {
                answer.body = "fresh";
            }
            return answer;
        });
        const MsgMonitor fresh = pageMonitor(m_server.url("/old"), 3, "fresh");
        // Had the redirect been followed, "fresh" would be found; NoMatch after a single request
        // shows that only the 301 answer was judged.
        QCOMPARE(Content().fetch(fresh.msgmonitorrule().msgsitewatchrule()), Content::NoMatch);
        QCOMPARE(m_server.requestCount(), 1);
        const MsgMonitor moved = pageMonitor(m_server.url("/old"), 3, "moved");
        // Unlike 404 and 500, the 301 still has its body compared, so "moved" matches; the second
        // fetch adds exactly one request.
        QCOMPARE(Content().fetch(moved.msgmonitorrule().msgsitewatchrule()), Content::Match);
        QCOMPARE(m_server.requestCount(), 2);
    }

    void timeOuts()
    {
        HttpAnswer stall;
        // A stalled answer keeps the connection open without replying, so only the rule's duration
        // can end the fetch.
        stall.stall = true;
        m_server.answerAlways(stall);
        const MsgMonitor slow = pageMonitor(m_server.url("/slow"), 2, "x", 1);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(Content().fetch(slow.msgmonitorrule().msgsitewatchrule()), Content::NoMatch);
        // With a duration of 1 the fetch waits about a second; the 900 ms floor leaves room for
        // timer granularity.
        QVERIFY(clock.elapsed() >= 900);

        // A duration of 0 gives the fetch no time at all.
        m_server.answerAlways(HttpAnswer());
        const MsgMonitor none = pageMonitor(m_server.url("/"), 2, "x", 0);
        // The server would answer at once here, so NoMatch can only come from the zero duration.
        QCOMPARE(Content().fetch(none.msgmonitorrule().msgsitewatchrule()), Content::NoMatch);
    }

    // Only http and https: any other scheme is a failed fetch, whatever the
    // local file holds.
    void otherSchemes_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("file") << "file://%1";
        QTest::newRow("file, upper case") << "FILE://%1";
        QTest::newRow("resource") << "qrc:/x";
        QTest::newRow("data") << "data:text/plain,secret";
        QTest::newRow("ftp") << "ftp://127.0.0.1/x";
        QTest::newRow("no scheme") << "%1";
        QTest::newRow("empty") << "";
    }

    void otherSchemes()
    {
        QFETCH(QString, url);
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write("secret");
        // The rule below asks to CONTAIN "secret", so a fetch that read this file would give
        // Match; flushing puts the bytes on disk before the fetch could look at them.
        file.flush();
        const QString target = url.contains("%1") ? url.arg(file.fileName()) : url;
        const MsgMonitor monitor = pageMonitor(target, 3, "secret");
        QCOMPARE(Content().fetch(monitor.msgmonitorrule().msgsitewatchrule()), Content::NoMatch);
    }

    void refusedConnection()
    {
        // Listening and then closing yields a local port that is known to have no listener, so the
        // fetch meets a refused connection and must return NoMatch.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        const MsgMonitor monitor = pageMonitor(QStringLiteral("http://127.0.0.1:%1/").arg(port), 2, "x");
        QCOMPARE(Content().fetch(monitor.msgmonitorrule().msgsitewatchrule()), Content::NoMatch);
    }

    // ON and OFF only on change, with the exact texts.
    void eventsOnChange()
    {
        HttpAnswer page;
        page.body = "all good";
        m_server.answerAlways(page);
        const QString url = m_server.url("/health");
        MsgMonitor monitor = pageMonitor(url, 3, "good");
        SiteWatchWorker worker;
        EventRecorder recorder;
        connect(&worker, &TOV::MonitorWorker::signalEvent, &recorder, &EventRecorder::takeEvent);
        worker.setMonitor(&monitor);
        // init returns 0 on success; initCodes covers the failure codes 11 and 12.
        QCOMPARE(int(worker.init()), 0);

        // The first tick reports ON at once; an identical result on the next tick sends nothing,
        // although the page is fetched again.
        worker.slotTimeOut();
        QCOMPARE(recorder.count(), 1);
        QCOMPARE(recorder.last().status(), STATUS_ON);
        QCOMPARE(recorder.last().plugintype(), WebPage_Monitor);
        // The event text is "Condition for <url> content is <condition word>-<verdict>".
        QCOMPARE(MonitorTest::eventText(recorder.last()),
                 QStringLiteral("Condition for %1 content is CONTAIN-Content matches the condition").arg(url));
        worker.slotTimeOut();
        QCOMPARE(recorder.count(), 1);

        page.body = "all bad";
        m_server.answerAlways(page);
        worker.slotTimeOut();
        QCOMPARE(recorder.count(), 2);
        QCOMPARE(recorder.last().status(), STATUS_OFF);
        QCOMPARE(MonitorTest::eventText(recorder.last()),
                 QStringLiteral("Condition for %1 content is CONTAIN-Content does not match the condition").arg(url));
        worker.slotTimeOut();
        QCOMPARE(recorder.count(), 2);
        // Four ticks make four requests, including the two that produced no event.
        QCOMPARE(m_server.requestCount(), 4);
    }

    // Stopping the plug-in while a fetch waits ends the fetch at once and
    // gives no event: the unfinished page is no result.
    void stopDuringFetch()
    {
        m_server.answerAlways(HttpAnswer());
        // A 60-second duration means a stalled fetch could hold the worker for a minute, so a stop
        // well under 5 s shows the wait was cut short rather than timed out.
        MsgMonitor monitor = pageMonitor(m_server.url("/"), 1, "ok", 60);
        monitor.mutable_msgmonitorrule()->set_interval(100);
        TOV::MonitorPlugin<SiteWatchWorker> plugin("SiteWatch", "1.0.0", WebPage_Monitor);
        EventRecorder recorder;
        QCOMPARE(int(MonitorTest::initPlugin(plugin, "web-1", monitor, recorder)), 0);
        plugin.start();
        QTRY_COMPARE(recorder.count(), 1);
        QCOMPARE(recorder.last().status(), STATUS_ON);

        HttpAnswer stall;
        stall.stall = true;
        m_server.answerAlways(stall);
        const int before = m_server.requestCount();
        // Waiting for one more request makes sure a stalled fetch is in progress before stop is
        // called.
        QVERIFY(m_server.waitForRequests(before + 1));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(plugin.stop());
        QVERIFY(clock.elapsed() < 5000);
        // The pause gives any late result time to arrive as an event; the count must stay at the
        // first ON.
        QTest::qWait(100);
        QCOMPARE(recorder.count(), 1);
    }

    // One network access manager for the worker's life: later fetches go
    // over the first one's connection, and a failed fetch (an error
    // status, a time-out) leaves the manager in place for the next one.
    void fetchesReuseTheManager()
    {
        HttpAnswer page;
        page.body = "all good";
        // keepAlive lets the server keep each connection open, so the connection field shows which
        // socket carried each request.
        page.keepAlive = true;
        m_server.answerAlways(page);
        MsgMonitor monitor = pageMonitor(m_server.url("/health"), 3, "good", 1);
        SiteWatchWorker worker;
        EventRecorder recorder;
        connect(&worker, &TOV::MonitorWorker::signalEvent, &recorder, &EventRecorder::takeEvent);
        worker.setMonitor(&monitor);
        QCOMPARE(int(worker.init()), 0);
        // init does not create the manager; the first tick does.
        QVERIFY(!worker.networkManager());

        worker.slotTimeOut();
        QNetworkAccessManager *manager = worker.networkManager();
        QVERIFY(manager);
        worker.slotTimeOut();
        page.status = 404;
        m_server.answerAlways(page);
        worker.slotTimeOut();
        QCOMPARE(worker.networkManager(), manager);
        QCOMPARE(recorder.count(), 2);
        // The 404 turns the earlier ON into OFF: the second event, while the two 200 answers
        // before it produced only the first.
        QCOMPARE(recorder.last().status(), STATUS_OFF);
        QList<HttpRequest> requests = m_server.requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests.at(1).connection, requests.at(0).connection);
        QCOMPARE(requests.at(2).connection, requests.at(0).connection);

        HttpAnswer stall;
        stall.stall = true;
        m_server.answerAlways(stall);
        // The fourth request stalls and is given up after the 1-second duration; it brings no
        // event because the state is already OFF.
        worker.slotTimeOut();  // times out after 1 s
        page.status = 200;
        m_server.answerAlways(page);
        worker.slotTimeOut();
        worker.slotTimeOut();
        QCOMPARE(worker.networkManager(), manager);
        // The fifth request matches again and sends ON; the sixth sends nothing, and it shares the
        // fifth one's connection.
        QCOMPARE(recorder.count(), 3);
        QCOMPARE(recorder.last().status(), STATUS_ON);
        requests = m_server.requests();
        QCOMPARE(requests.size(), 6);
        QCOMPARE(requests.at(5).connection, requests.at(4).connection);
    }

    // On the plug-in's thread: the manager is made there, kept across
    // ticks, gone when the thread stops, and made again after a restart.
    void managerLivesWithTheThread()
    {
        HttpAnswer page;
        // With a 50 interval, three requests come quickly in each run; after stop the worker must
        // have no manager, and within a run the first and third requests share one connection.
        page.keepAlive = true;
        m_server.answerAlways(page);
        MsgMonitor monitor = pageMonitor(m_server.url("/"), 1, "ok", 5);
        monitor.mutable_msgmonitorrule()->set_interval(50);
        TOV::MonitorPlugin<SiteWatchWorker> plugin("SiteWatch", "1.0.0", WebPage_Monitor);
        EventRecorder recorder;
        QCOMPARE(int(MonitorTest::initPlugin(plugin, "web-1", monitor, recorder)), 0);
        for (int run = 0; run < 2; ++run) {
            m_server.clearRequests();
            plugin.start();
            QVERIFY(m_server.waitForRequests(3));
            QVERIFY(plugin.stop());
            QVERIFY(!plugin.worker()->networkManager());
            const QList<HttpRequest> requests = m_server.requests();
            QCOMPARE(requests.at(2).connection, requests.at(0).connection);
        }
        // Across both runs only one event arrives, so the second run's matching page repeats no
        // ON.
        QCOMPARE(recorder.count(), 1);
    }

    void initCodes()
    {
        LogCapture::instance().clear();
        MsgMonitor monitor = pageMonitor("http://127.0.0.1/", 1, "x");
        // A rule without a running type still initialises with 0 but logs a message, and the
        // interval then comes out as 300000.
        monitor.mutable_msgmonitorrule()->clear_runningtype();
        SiteWatchWorker ready;
        ready.setMonitor(&monitor);
        QCOMPARE(int(ready.init()), 0);
        QVERIFY(LogCapture::instance().contains("Monitor rule does not have a running type variable."));
        QCOMPARE(ready.interval(), 300000u);

        // The same monitor is stripped step by step: without the site-watch rule init returns 12,
        // and without the whole monitor rule it returns 11.
        monitor.mutable_msgmonitorrule()->clear_msgsitewatchrule();
        SiteWatchWorker noKind;
        noKind.setMonitor(&monitor);
        QCOMPARE(int(noKind.init()), 12);
        QVERIFY(LogCapture::instance().contains("Web monitor rule could not found."));
        monitor.clear_msgmonitorrule();
        SiteWatchWorker noRule;
        noRule.setMonitor(&monitor);
        QCOMPARE(int(noRule.init()), 11);
    }

    void conditionWords()
    {
        QCOMPARE(SiteWatchWorker::conditionWord(1), QStringLiteral("EQUAL"));
        QCOMPARE(SiteWatchWorker::conditionWord(2), QStringLiteral("NOT EQUAL"));
        QCOMPARE(SiteWatchWorker::conditionWord(3), QStringLiteral("CONTAIN"));
        QCOMPARE(SiteWatchWorker::conditionWord(4), QStringLiteral("NOT CONTAIN"));
        // An unknown condition gives an empty word.
        QCOMPARE(SiteWatchWorker::conditionWord(0), QString());
    }
};

QTEST_GUILESS_MAIN(SiteWatchTest)
#include "sitewatchtest.moc"
