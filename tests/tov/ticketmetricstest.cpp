// The metrics of a reply: the texts from readings, the gateway lines and
// the check over them, the counter queries, and one whole gathering over a
// fixture /proc and a sessions file. Pings go to 127.0.0.1 or to a stub.

#include "icmpaccess.h"
#include "ticketmetrics.h"
#include "windowsperformancequery.h"

#include "msgtypes.pb.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <unistd.h>

using TOV::TicketMetrics;
using TOV::WindowsUtils::WindowsPerformanceQuery;

namespace {

// Creates the missing parent folders first, so paths such as "net/dev" work under a fresh
// temporary root. A failed open records the failure and returns from this helper only; the calling
// test goes on.
void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

// Lays out /proc/net/dev with its two header lines. The bytes received are the first number after
// "eth0:" and the bytes sent the ninth. The lo line is fixed and stays unchanged between calls.
QByteArray netDev(quint64 received, quint64 sent)
{
    return QStringLiteral("Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
                          "    lo: 99 1 0 0 0 0 0 0 99 1 0 0 0 0 0 0\n"
                          "  eth0: %1 1 0 0 0 0 0 0 %2 1 0 0 0 0 0 0\n")
        .arg(received)
        .arg(sent)
        .toLatin1();
}

// Durations for the up-time rows, in milliseconds.
constexpr qint64 kMinute = 60000;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;

} // namespace

class TicketMetricsTest : public QObject
{
    Q_OBJECT

private slots:
    // Set for the whole run: the default route text and the fixture gatherings rely on this
    // address as the gateway.
    void initTestCase()
    {
        qputenv("AGENT_GATEWAY", "127.0.0.1");
    }

    // Default-constructed functions put back the default route source and pinger, and unsetting
    // the variables sends later slots back to the real /proc and sessions.
    void cleanup()
    {
        TicketMetrics::setRouteSource(TicketMetrics::RouteSource());
        TicketMetrics::setPinger(TicketMetrics::Pinger());
        qunsetenv("AGENT_PROC_ROOT");
        qunsetenv("AGENT_SESSIONS_FILE");
    }

    void upTime_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        // 5 Minutes is 300000 ms; an hour part of zero is left out rather than shown as 0 Hours.
        QTest::newRow("3d 2h 5m") << 3 * kDay + 2 * kHour + 5 * kMinute << "3 Days / 2 Hours / 5 Minutes";
        QTest::newRow("3d 0h 5m") << 3 * kDay + 5 * kMinute << "3 Days / 5 Minutes";
        // The 59999 ms below a minute are dropped, and with them the empty hour and minute parts.
        QTest::newRow("3d") << 3 * kDay + 59999 << "3 Days";
        QTest::newRow("2h") << 2 * kHour << "2 Hours";
        QTest::newRow("2h 5m") << 2 * kHour + 5 * kMinute << "2 Hours / 5 Minutes";
        QTest::newRow("under a minute") << qint64(59999) << "0 Minutes";
        QTest::newRow("exactly a day") << kDay << "1 Days";
        QTest::newRow("a day and 3 minutes") << kDay + 3 * kMinute << "1 Days / 3 Minutes";
        // 60 days are more than 2^32 ms (about 49.7 days), so the value must not wrap at 32 bits.
        QTest::newRow("past 49.7 days") << 60 * kDay + kHour << "60 Days / 1 Hours";
        QTest::newRow("unknown") << qint64(-1) << "0 Minutes";
    }

    void upTime()
    {
        QFETCH(qint64, ms);
        QTEST(TicketMetrics::formatUpTime(ms), "text");
    }

    void cpu_data()
    {
        QTest::addColumn<double>("percent");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text");
        QTest::newRow("idle") << 0.0 << true << "0%";
        // Rounding goes half up, 12.5 to 13 and 99.5 to 100; a failed reading gives 0% whatever
        // the value, and a negative one gives 0% too.
        QTest::newRow("half rounds up") << 12.5 << true << "13%";
        QTest::newRow("below half") << 12.49 << true << "12%";
        QTest::newRow("almost all") << 99.5 << true << "100%";
        QTest::newRow("whole") << 37.0 << true << "37%";
        QTest::newRow("failed") << 55.0 << false << "0%";
        QTest::newRow("negative") << -1.0 << true << "0%";
    }

    void cpu()
    {
        QFETCH(double, percent);
        QFETCH(bool, ok);
        QTEST(TicketMetrics::formatCpuUsage(percent, ok), "text");
    }

    void memory_data()
    {
        QTest::addColumn<quint64>("available");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<QString>("text");
        // Free is available bytes in whole MiB and Used is total minus free: 8190 − 3012 = 5178.
        // Bytes short of a full MiB are dropped, as the second row shows.
        const quint64 MiB = 1 << 20;
        QTest::newRow("typical") << 3012 * MiB << 8190 * MiB << "Free 3012MB / Used 5178MB";
        QTest::newRow("rounded down") << 3012 * MiB + MiB - 1 << 8190 * MiB + MiB - 1 << "Free 3012MB / Used 5178MB";
        QTest::newRow("failed") << quint64(0) << quint64(0) << "Free 0MB / Used 0MB";
    }

    void memory()
    {
        QFETCH(quint64, available);
        QFETCH(quint64, total);
        QTEST(TicketMetrics::formatMemoryUsage(available, total), "text");
    }

    void disk()
    {
        const qint64 GiB = qint64(1) << 30;
        // Used is total minus free, 118.97 − 41.27 = 77.70 GB. A volume with its fourth field
        // false or its fifth true is left out, and the others keep their input order, joined with
        // " - ".
        TicketMetrics::Volume root{QStringLiteral("/"), qint64(41.27 * GiB), qint64(118.97 * GiB), true, false};
        TicketMetrics::Volume data{QStringLiteral("/data"), 100 * GiB, qint64(465.76 * GiB), true, false};
        TicketMetrics::Volume cdrom{QStringLiteral("/media/cdrom"), 0, GiB, true, true};
        TicketMetrics::Volume gone{QStringLiteral("/mnt/usb"), 0, 0, false, false};
        QCOMPARE(TicketMetrics::formatDiskUsage({root, cdrom, data, gone}),
                 QStringLiteral("/ Free 41.27GB Used 77.70GB - /data Free 100.00GB Used 365.76GB"));
        QCOMPARE(TicketMetrics::formatDiskUsage({cdrom, gone}), QString());
        QCOMPARE(TicketMetrics::formatDiskUsage({}), QString());
    }

    void network_data()
    {
        QTest::addColumn<double>("sent");
        QTest::addColumn<double>("received");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0.0 << 0.0 << "Upload Speed: 0Kbps - Download Speed: 0Kbps";
        // The rates are bytes per second turned into kilobits by × 8 / 1024 and rounded: 1536
        // gives 12, 29440 gives 230, and 100 gives 0.78, shown as 1.
        QTest::newRow("typical") << 1536.0 << 29440.0 << "Upload Speed: 12Kbps - Download Speed: 230Kbps";
        QTest::newRow("rounded") << 100.0 << 200.0 << "Upload Speed: 1Kbps - Download Speed: 2Kbps";
    }

    void network()
    {
        QFETCH(double, sent);
        QFETCH(double, received);
        QTEST(TicketMetrics::formatNetworkUsage(sent, received), "text");
    }

    void gatewayLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("gateways");
        // Only lines with "Default Gateway" in any letter case, a colon and an IPv4 address count,
        // in text order; an IPv6 address, a blank value or other wording gives nothing.
        QTest::newRow("one") << "   Default Gateway . . . . . . . . . : 127.0.0.1\r\n" << QStringList{"127.0.0.1"};
        QTest::newRow("nothing after the colon") << "   Default Gateway . . . . . . . . . :\r\n" << QStringList{};
        QTest::newRow("blank after the colon") << "   Default Gateway . . . . . . . . . : \r\n" << QStringList{};
        QTest::newRow("IPv6 first group") << "   Default Gateway . . . . : fe80::1%12\r\n" << QStringList{};
        QTest::newRow("letter case") << "default gateway : 127.0.0.5\n" << QStringList{"127.0.0.5"};
        QTest::newRow("two lines") << "Default Gateway : 127.0.0.2\r\n\r\nIPv4 Address : 127.0.0.9\r\n"
                                      "Default Gateway : 127.0.0.3\r\n"
                                   << QStringList{"127.0.0.2", "127.0.0.3"};
        QTest::newRow("other wording") << "Standardgateway . . . : 127.0.0.1\r\n" << QStringList{};
        QTest::newRow("empty") << "" << QStringList{};
    }

    void gatewayLines()
    {
        QFETCH(QString, text);
        QTEST(TicketMetrics::gatewaysFromConsoleText(text), "gateways");
    }

    // Every gateway is pinged; one that answers is enough.
    void gatewayCheck_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("answering");
        QTest::addColumn<QStringList>("pinged");
        QTest::addColumn<bool>("result");
        const QString two = QStringLiteral("Default Gateway : 127.0.0.2\nDefault Gateway : 127.0.0.3\n");
        QTest::newRow("second answers") << two << QStringList{"127.0.0.3"} << QStringList{"127.0.0.2", "127.0.0.3"} << true;
        QTest::newRow("first answers") << two << QStringList{"127.0.0.2"} << QStringList{"127.0.0.2", "127.0.0.3"} << true;
        QTest::newRow("none answers") << two << QStringList{} << QStringList{"127.0.0.2", "127.0.0.3"} << false;
        QTest::newRow("no gateway") << "" << QStringList{"127.0.0.1"} << QStringList{} << false;
    }

    void gatewayCheck()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, answering);
        QStringList pinged;
        // The text is captured by value and the pinged list by reference, which lives until the
        // end of this slot; cleanup() drops both stubs.
        TicketMetrics::setRouteSource([text] { return text; });
        TicketMetrics::setPinger([&](const QString &address) {
            pinged << address;
            return answering.contains(address);
        });
        QTEST(TicketMetrics::pingDefaultGateway(), "result");
        QTEST(pinged, "pinged");
    }

    // The default route source and pinger: AGENT_GATEWAY names the loopback
    // address, which the agent's own ICMP echo reaches; a gateway that is not
    // a numeric address is never looked up and gives false.
    void realPingOfLoopback()
    {
        // The default route text names the address from AGENT_GATEWAY, set in initTestCase.
        QCOMPARE(TicketMetrics::gatewaysFromConsoleText(TicketMetrics::defaultRouteText()),
                 QStringList{QStringLiteral("127.0.0.1")});
        TicketMetrics::setRouteSource([] {
            return QStringLiteral("   Default Gateway . . . . . . . . . : gateway.invalid\r\n");
        });
        QVERIFY(!TicketMetrics::pingDefaultGateway());
        TicketMetrics::setRouteSource(TicketMetrics::RouteSource());
        // Hosts where ICMP echo is not allowed skip only this last check.
        if (!IcmpAccess::allowed())
            QSKIP(IcmpAccess::kNoIcmpEcho);
        QVERIFY(TicketMetrics::pingDefaultGateway());
    }

    // A counter query takes its first sample in init and the rate since
    // then in value.
    void counterQueries()
    {
        QTemporaryDir root;
        writeFile(root.filePath("net/dev"), netDev(1000, 5000));
        // Every /proc read from here on goes to the fixture until the variable is unset.
        qputenv("AGENT_PROC_ROOT", root.path().toUtf8());

        WindowsPerformanceQuery received(QStringLiteral("\\Network Interface(eth0)\\Bytes Received/sec"));
        WindowsPerformanceQuery sent(QStringLiteral("\\Network Interface(eth0)\\Bytes Sent/sec"));
        QVERIFY(received.init());
        QVERIFY(sent.init());
        // One million bytes arrive over about 100 ms, so the rate must exceed 1e6 per second; the
        // upper bound of 1e7 requires at least 100 ms to have passed between the samples.
        QThread::msleep(100);
        writeFile(root.filePath("net/dev"), netDev(1000 + 1000000, 5000));
        double rate = -1;
        QVERIFY(received.value(rate));
        QVERIFY2(rate > 1000000.0 && rate <= 10000000.0, qPrintable(QString::number(rate)));
        QVERIFY(sent.value(rate));
        QCOMPARE(rate, 0.0);

        WindowsPerformanceQuery loopback(QStringLiteral("\\Network Interface(lo)\\Bytes Sent/sec"));
        // The loopback interface and counters outside the network set are refused at init, and a
        // query that failed init also fails value.
        QVERIFY(!loopback.init());
        WindowsPerformanceQuery unknown(QStringLiteral("\\Memory\\Available Bytes"));
        QVERIFY(!unknown.init());
        QVERIFY(!unknown.value(rate));

        // The interface goes away between the samples.
        writeFile(root.filePath("net/dev"), "Inter-|\n face |\n");
        QVERIFY(!received.value(rate));

        // With the variable unset, the processor counter reads the machine's own /proc, so only
        // its range is checked.
        qunsetenv("AGENT_PROC_ROOT");
        WindowsPerformanceQuery processor(QStringLiteral("\\Processor(_Total)\\% Processor Time"));
        QVERIFY(processor.init());
        QThread::msleep(50);
        QVERIFY(processor.value(rate));
        QVERIFY(rate >= 0.0 && rate <= 100.0);
    }

    void nullMessage()
    {
        QCOMPARE(TicketMetrics::fillTicketMetrics(nullptr), -1);
    }

    // One gathering over a fixture: every text from the fixture's readings,
    // the user of the console session, the gateway check; the fields the
    // gatherer never writes stay absent.
    void fillFromFixture_data()
    {
        QTest::addColumn<QByteArray>("sessions");
        QTest::addColumn<QString>("user");
        // The second field of a session line names the user; "-" stands for nobody logged on.
        QTest::newRow("console user") << QByteArray("4 daemon active seat0\n") << "daemon";
        QTest::newRow("nobody logged on") << QByteArray("4 - active seat0\n") << "";
    }

    void fillFromFixture()
    {
        QFETCH(QByteArray, sessions);
        QFETCH(QString, user);
        QTemporaryDir root;
        // 8386560 kB / 1024 = 8190 MB total and 3084288 kB / 1024 = 3012 MB free. The 270300 s of
        // up time are 3 days (259200 s) plus 11100 s, which make 3 hours and 5 minutes.
        writeFile(root.filePath("meminfo"), "MemTotal: 8386560 kB\nMemAvailable: 3084288 kB\n");
        writeFile(root.filePath("uptime"), "270300.00 1.0\n");
        writeFile(root.filePath("stat"), "cpu  100 0 100 800 0 0 0 0 0 0\n");
        writeFile(root.filePath("net/dev"), netDev(1000, 2000));
        writeFile(root.filePath("sessions"), sessions);
        qputenv("AGENT_PROC_ROOT", root.path().toUtf8());
        qputenv("AGENT_SESSIONS_FILE", root.filePath("sessions").toUtf8());
        QStringList pinged;
        // The stub answers every address; the gateway it gets is the one from AGENT_GATEWAY.
        TicketMetrics::setPinger([&](const QString &address) {
            pinged << address;
            return true;
        });

        TovProtoMessage::MsgAdditionalInfo info;
        QCOMPARE(TicketMetrics::fillTicketMetrics(&info), 0);
        QCOMPARE(QString::fromStdString(info.cpuusage()), QStringLiteral("0%"));  // the counters did not move
        QCOMPARE(QString::fromStdString(info.ramusage()), QStringLiteral("Free 3012MB / Used 5178MB"));
        QVERIFY(info.has_diskusage());
        QCOMPARE(QString::fromStdString(info.networkusage()),
                 QStringLiteral("Upload Speed: 0Kbps - Download Speed: 0Kbps"));
        QCOMPARE(QString::fromStdString(info.uptime()), QStringLiteral("3 Days / 3 Hours / 5 Minutes"));
        QVERIFY(info.has_pinggateway());
        QVERIFY(info.pinggateway());
        QCOMPARE(pinged, QStringList{QStringLiteral("127.0.0.1")});
        QVERIFY(!info.has_devicetype());
        QVERIFY(!info.has_pendingreboot());
        QVERIFY(!info.has_externalip());
        QVERIFY(!info.has_pinggoogle());
        QVERIFY(!info.has_lastcommunicationtime());
        // Only the service's account may take the token of another user's
        // session, which names the user.
        if (!user.isEmpty() && ::geteuid() != 0)
            QSKIP("the console session's user is read through its token, which needs the service's account (root)");
        // The skip comes after the other checks, so those still count when the user cannot be
        // read.
        QCOMPARE(info.has_loggedinuser(), !user.isEmpty());
        QCOMPARE(QString::fromStdString(info.loggedinuser()), user);
    }

    // A stream of readings: the rates run over the time since the previous
    // reading when that is half a second to ten seconds old, a younger one
    // is waited out for what is missing only, an older one (or a change of
    // the network interfaces) costs a fresh half-second sample.
    void samplerWaitsOnlyForWhatIsMissing()
    {
        QTemporaryDir root;
        writeFile(root.filePath("meminfo"), "MemTotal: 8386560 kB\nMemAvailable: 3084288 kB\n");
        writeFile(root.filePath("uptime"), "60.00 1.0\n");
        writeFile(root.filePath("stat"), "cpu  100 0 100 800 0 0 0 0 0 0\n");
        writeFile(root.filePath("net/dev"), netDev(1000, 2000));
        qputenv("AGENT_PROC_ROOT", root.path().toUtf8());
        TicketMetrics::setPinger([](const QString &) { return true; });

        // The fake clock starts at 1000 ms and the fake sleep advances it, so every wait is
        // recorded and costs no real time.
        qint64 now = 1000;
        QList<qint64> sleeps;
        TOV::TicketMetricsSampler sampler;
        sampler.setClock([&] { return now; }, [&](qint64 ms) {
            sleeps << ms;
            now += ms;
        });
        int filled = 0;
        const auto reading = [&]() -> TovProtoMessage::MsgAdditionalInfo {
            TovProtoMessage::MsgAdditionalInfo info;
            filled += sampler.fillTicketMetrics(&info) == 0;
            return info;
        };

        // A first reading has nothing before it, so it takes a full 500 ms sample.
        reading();
        QCOMPARE(sleeps, QList<qint64>{500});
        // The previous reading is 300 ms old, so only the missing 200 ms are waited.
        now += 300;
        reading();
        QCOMPARE(sleeps, (QList<qint64>{500, 200}));

        // Two seconds on: no wait, the load since the previous reading.
        writeFile(root.filePath("stat"), "cpu  125 0 100 875 0 0 0 0 0 0\n");
        now += 2000;
        QCOMPARE(QString::fromStdString(reading().cpuusage()), QStringLiteral("25%"));
        QCOMPARE(sleeps, (QList<qint64>{500, 200}));
        // Exactly ten seconds still counts as recent, and 10001 ms no longer does.
        now += 10000;
        reading();
        QCOMPARE(sleeps, (QList<qint64>{500, 200}));

        now += 10001;
        reading();
        QCOMPARE(sleeps, (QList<qint64>{500, 200, 500}));

        // A new eth1 line changes the set of interfaces, so a fresh 500 ms sample is taken
        // although the previous reading is only one second old.
        writeFile(root.filePath("net/dev"), netDev(1000, 2000) + "  eth1: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
        now += 1000;
        const TovProtoMessage::MsgAdditionalInfo info = reading();
        QCOMPARE(sleeps, (QList<qint64>{500, 200, 500, 500}));
        QCOMPARE(QString::fromStdString(info.networkusage()),
                 QStringLiteral("Upload Speed: 0Kbps - Download Speed: 0Kbps"));
        QCOMPARE(QString::fromStdString(info.ramusage()), QStringLiteral("Free 3012MB / Used 5178MB"));
        QVERIFY(info.pinggateway());
        // Each of the six readings returned 0.
        QCOMPARE(filled, 6);
    }

    // This machine: every text has its shape.
    void thisMachine()
    {
        // Only the shape of each text is checked, since the values depend on this machine; the
        // disk text may be empty.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{1,3}%$")).match(TicketMetrics::cpuUsageText()).hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^Free \\d+MB / Used \\d+MB$"))
                    .match(TicketMetrics::memoryUsageText()).hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^Upload Speed: \\d+Kbps - Download Speed: \\d+Kbps$"))
                    .match(TicketMetrics::networkUsageText()).hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("(Days|Hours|Minutes)$")).match(TicketMetrics::upTimeText()).hasMatch());
        const QString disks = TicketMetrics::diskUsageText();
        QVERIFY2(disks.isEmpty() || QRegularExpression(QStringLiteral("^/\\S* Free \\d+\\.\\d\\dGB Used -?\\d+\\.\\d\\dGB"))
                                        .match(disks).hasMatch(), qPrintable(disks));
    }
};

// Runs the slots under a core application, without a GUI.
QTEST_GUILESS_MAIN(TicketMetricsTest)
#include "ticketmetricstest.moc"
