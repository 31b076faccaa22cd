// The processor-load layer against a scripted /proc/stat.

#include "procstat.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using Platform::ProcStat;

// Each row writes a fixture stat file, opens on it, rewrites it and checks the load derived from
// the two readings.
class ProcStatTest : public QObject
{
    Q_OBJECT

private:
    // Truncate lets one file be rewritten between samples. The cpu0 and intr lines after it mean
    // the aggregate "cpu" line has to be picked out from the others.
    static void writeStat(const QString &root, const QByteArray &cpuLine)
    {
        QFile file(root + QStringLiteral("/stat"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(cpuLine + "\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 12345\n");
    }

private slots:
    void loadBetweenSamples_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<double>("load");

        // user nice system idle iowait irq softirq steal guest guest_nice
        QTest::newRow("half busy")
            << QByteArray("cpu  100 0 100 800 0 0 0 0 0 0")
            << QByteArray("cpu  350 0 350 1300 0 0 0 0 0 0") << 50.0;
        // Busy 495 of 1000 gives 49.5, so fractions are kept, not rounded.
        QTest::newRow("49.5 percent")
            << QByteArray("cpu  0 0 0 1000 0 0 0 0 0 0")
            << QByteArray("cpu  495 0 0 1505 0 0 0 0 0 0") << 49.5;
        // Idle is 200 plus iowait 700, so 900 of 1000; busy 100 gives 10%.
        QTest::newRow("iowait is idle")
            << QByteArray("cpu  0 0 0 0 0 0 0 0 0 0")
            << QByteArray("cpu  100 0 0 200 700 0 0 0 0 0") << 10.0;
        // Irq, softirq and steal add 300 busy against 700 idle, giving 30%.
        QTest::newRow("irq softirq steal are busy")
            << QByteArray("cpu  0 0 0 0 0 0 0 0 0 0")
            << QByteArray("cpu  0 0 0 700 0 100 100 100 0 0") << 30.0;
        // Guest 400 is already inside user 500. Adding it again would give 900 of 1400, but the
        // expected value is 500 of 1000.
        QTest::newRow("guest is not counted twice")
            << QByteArray("cpu  0 0 0 0 0 0 0 0 0 0")
            << QByteArray("cpu  500 0 0 500 0 0 0 0 400 0") << 50.0;
        QTest::newRow("fully busy")
            << QByteArray("cpu  0 0 0 10 0 0 0 0")
            << QByteArray("cpu  100 0 0 10 0 0 0 0") << 100.0;
        QTest::newRow("idle")
            << QByteArray("cpu  10 0 0 10 0 0 0 0")
            << QByteArray("cpu  10 0 0 110 0 0 0 0") << 0.0;
        // With only four fields, busy 10+10=20 against idle 60 gives 25%.
        QTest::newRow("older kernel, four fields")
            << QByteArray("cpu 10 0 10 80")
            << QByteArray("cpu 20 0 20 140") << 25.0;
        // The counters exceed 2^32 and the deltas are 250 busy and 750 idle, so 25% holds only if
        // the counters are kept in 64 bits.
        QTest::newRow("counters past 32 bits")
            << QByteArray("cpu  5000000000 0 0 5000000000 0 0 0 0")
            << QByteArray("cpu  5000000250 0 0 5000000750 0 0 0 0") << 25.0;
    }

    void loadBetweenSamples()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(double, load);

        QTemporaryDir root;
        writeStat(root.path(), first);
        ProcStat stat(root.path());
        // open takes the first reading as the base, and sample() reports the load across the
        // rewrite.
        QVERIFY2(stat.open(), qPrintable(stat.lastError()));
        writeStat(root.path(), second);
        QCOMPARE(stat.sample(), load);
    }

    void failures()
    {
        QTemporaryDir root;
        ProcStat stat(root.path());
        QVERIFY(!stat.open());                 // no stat file
        // -1.0 is the value whenever no percentage can be given.
        QCOMPARE(stat.sample(), -1.0);         // not open
        QVERIFY(!stat.lastError().isEmpty());
        QCOMPARE(stat.lastFailure(), ProcStat::Unreadable);

        writeStat(root.path(), "cpu  10 0 0 10 0 0 0 0");
        QVERIFY(stat.open());
        // The same counters again give a zero delta, reported as NotAdvanced and not as
        // Unreadable.
        QCOMPARE(stat.sample(), -1.0);         // no time passed
        QCOMPARE(stat.lastFailure(), ProcStat::NotAdvanced);

        writeStat(root.path(), "cpu  x y z");
        QCOMPARE(stat.sample(), -1.0);         // unparsable
        QCOMPARE(stat.lastFailure(), ProcStat::Unreadable);
        writeStat(root.path(), "intr 1 2 3");
        QCOMPARE(stat.sample(), -1.0);         // no aggregate line
        QFile::remove(root.path() + QStringLiteral("/stat"));
        QCOMPARE(stat.sample(), -1.0);         // vanished
        QCOMPARE(stat.lastFailure(), ProcStat::Unreadable);

        // After the failures the last good reading is still the base.
        writeStat(root.path(), "cpu  20 0 0 20 0 0 0 0");
        // Against the base 10/10, the reading 20/20 gives busy 10 of 20, which is 50%.
        QCOMPARE(stat.sample(), 50.0);
        QCOMPARE(stat.lastFailure(), ProcStat::NoFailure);

        // Counters that ran backwards give no value but a new base.
        writeStat(root.path(), "cpu  5 0 0 5 0 0 0 0");
        // Counters that dropped become the new base, so the next reading 15/5 against 5/5 gives
        // busy 10 of 10, which is 100%.
        QCOMPARE(stat.sample(), -1.0);
        QCOMPARE(stat.lastFailure(), ProcStat::NotAdvanced);
        writeStat(root.path(), "cpu  15 0 0 5 0 0 0 0");
        QCOMPARE(stat.sample(), 100.0);
    }

    void rootFromEnvironment()
    {
        QTemporaryDir root;
        writeStat(root.path(), "cpu  1 0 0 1 0 0 0 0");
        qputenv("AGENT_PROC_ROOT", root.path().toLocal8Bit());
        ProcStat fromEnv;
        qunsetenv("AGENT_PROC_ROOT");
        QCOMPARE(fromEnv.statPath(), root.path() + QStringLiteral("/stat"));
        // After the unset, procRoot() answers /proc, while fromEnv kept the root it saw at
        // construction.
        QCOMPARE(ProcStat::procRoot(), QStringLiteral("/proc"));
    }

    void realMachine()
    {
        ProcStat stat;
        QVERIFY2(stat.open(), qPrintable(stat.lastError()));
        QThread::msleep(50);
        const double load = stat.sample();
        // A 50 ms gap may see no tick; when it does, the value is a percentage.
        QVERIFY(load == -1.0 || (load >= 0.0 && load <= 100.0));
    }
};

QTEST_GUILESS_MAIN(ProcStatTest)
#include "procstattest.moc"
