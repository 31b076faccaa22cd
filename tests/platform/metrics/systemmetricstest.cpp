// The readers behind the machine metrics: parsers fed with the texts of
// the real sources, a fixture /proc, and this machine.

#include "systemmetrics.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Platform::SystemMetrics;

namespace {

// Creates the parent folders first, so "net/dev" and "net/route" can be written under the fixture
// root. A failed open returns only from this helper.
void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

// Four data lines, of which the parser keeps two. "lo" and the unreadable "bad0" are left out.
// "wlan0" has no blank after its colon, yet it is still read, with 7 bytes received and 9 sent.
const char kNetDev[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0       0          0\n"
    "  eth0: 1000000    5000    0    0    0     0          0         0   250000    2000    0    0    0     0       0          0\n"
    "wlan0:7       1    0    0    0     0          0         0        9       1    0    0    0     0       0          0\n"
    "  bad0: x y\n";

const char kRoute[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
    "eth1\t00000000\t0200007F\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth2\t00000000\t0100007F\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
    "eth3\t00000000\t0300007F\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth4\t00000000\t0400007F\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";

} // namespace

class SystemMetricsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Whatever happens, nothing here may look at the real gateway.
        qputenv("AGENT_GATEWAY", "127.0.0.1");
    }

    void meminfo_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<quint64>("available");
        // Meminfo values are in kB, so the expected bytes are the values times 1024.
        QTest::newRow("real layout")
            << "MemTotal:       24579912 kB\nMemFree:        20000000 kB\nMemAvailable:   22000000 kB\n"
            << true << quint64(24579912) * 1024 << quint64(22000000) * 1024;
        // Without MemAvailable the result is not ok, and both sizes are 0.
        QTest::newRow("no MemAvailable") << "MemTotal: 100 kB\nMemFree: 50 kB\n" << false << quint64(0) << quint64(0);
        // An available amount above the total is rejected, not clamped.
        QTest::newRow("available above total") << "MemTotal: 100 kB\nMemAvailable: 200 kB\n"
                                               << false << quint64(0) << quint64(0);
        QTest::newRow("garbage") << "MemTotal: lots\nMemAvailable: some\n" << false << quint64(0) << quint64(0);
    }

    void meminfo()
    {
        QFETCH(QString, text);
        const Memory memory = parseMeminfo(text);
        QTEST(memory.ok, "ok");
        QTEST(memory.totalBytes, "total");
        QTEST(memory.availableBytes, "available");
    }

    void uptime_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("ms");
        // Uptime in seconds becomes milliseconds: 488.61 gives 488610. The second field is
        // ignored.
        QTest::newRow("real") << "488.61 3686.24\n" << qint64(488610);
        // 4500000 seconds is 4500000000 ms, beyond 32 bits, so the result must not wrap.
        QTest::newRow("past 49.7 days") << "4500000.00 1.0\n" << qint64(4500000000LL);
        // Empty and negative input both give -1.
        QTest::newRow("empty") << "" << qint64(-1);
        QTest::newRow("negative") << "-5 1\n" << qint64(-1);
    }

    void uptime()
    {
        QFETCH(QString, text);
        QTEST(parseUptime(text), "ms");
    }

    void netDev()
    {
        const QList<InterfaceCounters> list = parseNetDev(QString::fromLatin1(kNetDev));
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).name, QStringLiteral("eth0"));
        QCOMPARE(list.at(0).receivedBytes, quint64(1000000));
        QCOMPARE(list.at(0).sentBytes, quint64(250000));
        QCOMPARE(list.at(1).name, QStringLiteral("wlan0"));
        QCOMPARE(list.at(1).receivedBytes, quint64(7));
        QCOMPARE(list.at(1).sentBytes, quint64(9));
    }

    // Default routes with a gateway, in table order, once each; routes
    // without the gateway or up flag and other destinations are not
    // default gateways.
    void routeTable()
    {
        QCOMPARE(parseProcNetRoute(QString::fromLatin1(kRoute)),
                 (QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}));
        // Empty text yields no gateways.
        QVERIFY(parseProcNetRoute(QString()).isEmpty());
    }

    void ipRoute()
    {
        const QString text = QStringLiteral("default via 127.0.0.9 dev eth0 proto dhcp metric 100\n"
                                            "127.0.0.0/8 dev lo scope link\n"
                                            "default via fe80::1 dev eth0\n"
                                            "default dev tun0 scope link\n");
        QCOMPARE(parseIpRouteDefault(text), QStringList{QStringLiteral("127.0.0.9")});
    }

    void gatewayList_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("gateways");
        QTest::newRow("one") << "127.0.0.1" << QStringList{"127.0.0.1"};
        // Commas and runs of blanks both separate entries, and the order is kept.
        QTest::newRow("two") << "127.0.0.1, 127.0.0.2" << QStringList{"127.0.0.1", "127.0.0.2"};
        QTest::newRow("blanks") << " 127.0.0.3  127.0.0.1 " << QStringList{"127.0.0.3", "127.0.0.1"};
        QTest::newRow("not addresses") << "gateway;rm -rf /, 256.1.1.1, 0.0.0.0, 1.2.3" << QStringList{};
        QTest::newRow("empty") << "" << QStringList{};
    }

    void gatewayList()
    {
        QFETCH(QString, value);
        QTEST(parseGatewayList(value), "gateways");
    }

    // The readers take their files from AGENT_PROC_ROOT; AGENT_GATEWAY wins
    // over the routing table.
    void fixtureProcRoot()
    {
        QTemporaryDir root;
        writeFile(root.filePath("meminfo"), "MemTotal: 8388608 kB\nMemAvailable: 3084288 kB\n");
        writeFile(root.filePath("uptime"), "90061.50 10.0\n");
        writeFile(root.filePath("net/dev"), kNetDev);
        writeFile(root.filePath("net/route"), kRoute);
        // `AGENT_PROC_ROOT` stays set until the end of this test, so every reader below uses the
        // fixture files.
        qputenv("AGENT_PROC_ROOT", root.path().toUtf8());

        const Memory mem = memory();
        QVERIFY(mem.ok);
        QCOMPARE(mem.totalBytes, quint64(8388608) * 1024);
        // 90061.50 seconds gives 90061500 ms.
        QCOMPARE(uptimeMilliseconds(), qint64(90061500));
        QList<InterfaceCounters> interfaces;
        QVERIFY(networkInterfaces(&interfaces));
        QCOMPARE(interfaces.size(), 2);

        // `AGENT_GATEWAY`, set in `initTestCase`, is used instead of the fixture's route table.
        QCOMPARE(defaultGateways(), QStringList{QStringLiteral("127.0.0.1")});
        qunsetenv("AGENT_GATEWAY");
        QCOMPARE(defaultGateways(), (QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}));
        // The variable is set again straight away, so no later call reads a real route table.
        qputenv("AGENT_GATEWAY", "127.0.0.1");

        // A fixture without the files: no interfaces, no gateway, and the
        // memory and uptime of the machine itself.
        QTemporaryDir empty;
        qputenv("AGENT_PROC_ROOT", empty.path().toUtf8());
        // Without "net/dev" the interface read fails.
        QVERIFY(!networkInterfaces(&interfaces));
        qunsetenv("AGENT_GATEWAY");
        QVERIFY(defaultGateways().isEmpty());
        qputenv("AGENT_GATEWAY", "127.0.0.1");
        // With no fixture files, memory and uptime still succeed.
        QVERIFY(memory().ok);
        QVERIFY(uptimeMilliseconds() > 0);
        // The root is removed so `thisMachine` reads the machine's own files.
        qunsetenv("AGENT_PROC_ROOT");
    }

    // Depends on the machine the test runs on. Only the checks that hold on any machine are made,
    // and loopback must never be listed.
    void thisMachine()
    {
        const Memory mem = memory();
        QVERIFY(mem.ok);
        QVERIFY(mem.totalBytes > 0);
        QVERIFY(mem.availableBytes <= mem.totalBytes);
        QVERIFY(uptimeMilliseconds() > 0);
        QList<InterfaceCounters> interfaces;
        QVERIFY(networkInterfaces(&interfaces));
        for (const InterfaceCounters &counters : interfaces)
            QVERIFY(counters.name != QLatin1String("lo"));
    }
};

QTEST_GUILESS_MAIN(SystemMetricsTest)
#include "systemmetricstest.moc"
