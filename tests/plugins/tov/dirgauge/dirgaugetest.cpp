// The folder-size monitor's worker against temporary folder trees.

#include "dirgaugeworker.h"
#include "folderwalk.h"
#include "monitortestsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TovProtoMessage;
using TOV::DirGaugeWorker;

namespace {

void writeFile(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        qFatal("cannot write %s", qPrintable(path));
}

// Builds a folder-size monitor with id "dir-1" whose rule names the folder, the threshold in KB
// and the operator. By the comparison rows, relation 1 is equals, 2 greater, 3 less, 4 greater or
// equal, 5 less or equal, and 7 is no operator.
MsgMonitor folderMonitor(const QString &path, qint64 thresholdKb, int relation)
{
    MsgMonitor monitor = MonitorTest::monitor(FolderSize_Monitor, "dir-1");
    MsgDirGaugeRule *rule = monitor.mutable_msgmonitorrule()->mutable_msgdirgaugerule();
    rule->set_folderpath(path.toStdString());
    rule->set_foldersizethreshold(thresholdKb);
    rule->set_relationaloperator(TovRelationalOperator(relation));
    return monitor;
}

} // namespace

class DirGaugeTest : public QObject
{
    Q_OBJECT

private:
    // Held as a member so it stays alive after makeWorker returns. Each makeWorker call hands it
    // to MonitorTest::initWorker together with m_recorder, which then receives the worker's
    // events.
    std::unique_ptr<DirGaugeWorker> m_worker;
    EventRecorder m_recorder;

    void makeWorker(const MsgMonitor &monitor)
    {
        // 0 is the status init reports on success, as initCodes shows. A failure here returns only
        // from this helper, not from the calling slot.
        QCOMPARE(int(MonitorTest::initWorker(m_worker, m_recorder, monitor)), 0);
    }

private slots:
    // Touches the LogCapture singleton once, before the first slot runs, so it exists before any
    // worker logs.
    void initTestCase() { LogCapture::instance(); }

    // Each row picks a tree that sizeWalk builds, and gives the byte sum expected for it. File
    // sizes add up and folders add nothing, so row 3 is 1 + 20 + 300 + 4000 = 4321 even with its
    // empty folders. Names that begin with a dot count like any others.
    void sizeWalk_data()
    {
        QTest::addColumn<int>("tree");
        QTest::addColumn<quint64>("bytes");
        QTest::newRow("empty folder") << 0 << quint64(0);
        QTest::newRow("one file") << 1 << quint64(1000);
        QTest::newRow("hidden file and folder count") << 2 << quint64(1000 + 24 + 10);
        QTest::newRow("nested folders") << 3 << quint64(1 + 20 + 300 + 4000);
        QTest::newRow("links are not followed") << 4 << quint64(1000);
        // Measuring a path that is a file, not a folder, gives 0 rather than the file's 1000
        // bytes.
        QTest::newRow("a file, not a folder") << 5 << quint64(0);
        QTest::newRow("unreadable subfolder counts 0") << 6 << quint64(1000);
        // 150 folders nested one in another, each with a 10-byte file, give 1500. The walk must
        // reach the deepest one despite its limit on folders held open.
        QTest::newRow("deeper than the open-folder limit") << 7 << quint64(150 * 10);
        QTest::newRow("pipes are not files") << 8 << quint64(1000);
    }

    void sizeWalk()
    {
        QFETCH(int, tree);
        QFETCH(quint64, bytes);
        QTemporaryDir dir;
        // Holds the link targets for row 4. If either link were followed, the 1 << 20 =
        // 1048576-byte file would show in the sum.
        QTemporaryDir outside;
        const QString r = dir.path();
        // The root is measured, except in row 5, which points this at a file.
        QString measured = r;
        switch (tree) {
        case 1:
            writeFile(r + "/a.bin", 1000);
            break;
        case 2:
            writeFile(r + "/a.bin", 1000);
            writeFile(r + "/.hidden", 24);
            writeFile(r + "/.hiddendir/b", 10);
            break;
        case 3:
            writeFile(r + "/a", 1);
            writeFile(r + "/x/b", 20);
            writeFile(r + "/x/y/c", 300);
            writeFile(r + "/x/y/z/d", 4000);
            QDir().mkpath(r + "/empty/deeper");
            break;
        case 4:
            writeFile(r + "/a.bin", 1000);
            writeFile(outside.path() + "/big.bin", 1 << 20);
            QVERIFY(QFile::link(outside.path() + "/big.bin", r + "/link-to-file"));
            QVERIFY(QFile::link(outside.path(), r + "/link-to-folder"));
            // A link to a path that does not exist must add nothing to the 1000 expected.
            QVERIFY(QFile::link(r + "/nowhere", r + "/broken-link"));
            break;
        case 5:
            writeFile(r + "/a.bin", 1000);
            measured = r + "/a.bin";
            break;
        case 6:
            writeFile(r + "/a.bin", 1000);
            writeFile(r + "/locked/b.bin", 5000);
            // The root keeps read and search rights for others, so it can still be listed when
            // access is checked as nobody below. The locked subfolder gets no rights at all, which
            // leaves its 5000 bytes out of the 1000 expected.
            QVERIFY(QFile::setPermissions(r, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                 | QFile::ReadOther | QFile::ExeOther));
            QVERIFY(QFile::setPermissions(r + "/locked", QFile::Permissions()));
            break;
        case 7: {
            QString deep = r;
            // Each pass goes one level deeper, so the files lie at depths 1 to 150 and sum to 150
            // × 10 bytes.
            for (int level = 0; level < 150; ++level) {
                deep += QStringLiteral("/d");
                writeFile(deep + "/f", 10);
            }
            break;
        }
        case 8:
            writeFile(r + "/a.bin", 1000);
            // A named pipe in the tree; the expected 1000 shows it adds nothing. mkfifo must
            // return 0, so a pipe that could not be made fails the row.
            QCOMPARE(::mkfifo(QFile::encodeName(r + "/pipe").constData(), 0600), 0);
            break;
        }
        // Root reads every folder: this thread checks access as nobody.
        const bool asNobody = tree == 6 && ::geteuid() == 0;
        // setfsuid and setfsgid change only the identity used for file access, and only for the
        // calling thread, so the rest of the process keeps root.
        if (asNobody) {
            ::setfsgid(65534);
            ::setfsuid(65534);
        }
        const quint64 measuredBytes = DirGaugeWorker::FolderSize().bytes(measured);
        // Root is given back before any check, so a failing QCOMPARE below cannot leave the thread
        // reading files as nobody.
        if (asNobody) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
        // The locked folder gets its owner's rights back before the comparison, so QTemporaryDir
        // can delete it even when the row fails.
        if (tree == 6)
            QFile::setPermissions(r + "/locked", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(measuredBytes, bytes);
    }

    // The tree changes between the reading of a folder's entries and their
    // measuring: what is gone counts 0, a folder that became a link is not
    // entered, and the rest is counted.
    void walkWhileTreeChanges_data()
    {
        // The sums start from a.bin 1000, gone.bin 20, keep/b.bin 300 and sub/c.bin 4000, and drop
        // what each change takes away. A link put in place of sub reaches a 1 MiB file, which must
        // not appear.
        QTest::addColumn<QString>("change");
        QTest::addColumn<quint64>("bytes");
        QTest::newRow("a file vanishes") << "file" << quint64(1000 + 300 + 4000);
        QTest::newRow("a folder vanishes") << "folder" << quint64(1000 + 20 + 4000);
        QTest::newRow("a folder becomes a link") << "link" << quint64(1000 + 20 + 300);
        QTest::newRow("nothing changes") << "none" << quint64(1000 + 20 + 300 + 4000);
    }

    void walkWhileTreeChanges()
    {
        QFETCH(QString, change);
        QFETCH(quint64, bytes);
        QTemporaryDir dir;
        QTemporaryDir outside;
        const QString r = dir.path();
        writeFile(r + "/a.bin", 1000);
        writeFile(r + "/gone.bin", 20);
        writeFile(r + "/keep/b.bin", 300);
        writeFile(r + "/sub/c.bin", 4000);
        writeFile(outside.path() + "/big.bin", 1 << 20);
        // FolderWalk works on byte paths. The callback compares against the encoded root, so the
        // tree changes only once, right after the root's entries are read.
        const QByteArray root = QFile::encodeName(r);
        QStringList read;
        // Runs for each folder the walk reads, with its path, before that folder's entries are
        // measured. Every path is kept, which shows which folders were entered.
        TOV::FolderWalk walk([&](const char *folder) {
            read << QFile::decodeName(folder);
            if (root != folder)
                return;
            if (change == QLatin1String("file")) {
                QVERIFY(QFile::remove(r + "/gone.bin"));
            } else if (change == QLatin1String("folder")) {
                QVERIFY(QDir(r + "/keep").removeRecursively());
            } else if (change == QLatin1String("link")) {
                QVERIFY(QDir(r + "/sub").removeRecursively());
                QVERIFY(QFile::link(outside.path(), r + "/sub"));
            }
        });
        QCOMPARE(walk.bytes(root.constData()), bytes);
        // The root is the first folder read.
        QCOMPARE(read.first(), r);
        // keep is entered unless it was removed, and sub unless it became a link.
        QCOMPARE(read.contains(r + "/keep"), change != QLatin1String("folder"));
        QCOMPARE(read.contains(r + "/sub"), change != QLatin1String("link"));
    }

    void usage_data()
    {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<qint64>("hundredths");
        // Usage is bytes × 100 / 1024, rounded down, in hundredths of a KB. 1000 bytes give 97
        // (from 97.66) and 1 byte gives 0 (from 0.098).
        QTest::newRow("0") << quint64(0) << qint64(0);
        QTest::newRow("1000 bytes is 0.97") << quint64(1000) << qint64(97);
        QTest::newRow("1024 bytes is 1.00") << quint64(1024) << qint64(100);
        QTest::newRow("1 byte rounds down") << quint64(1) << qint64(0);
        // 2147483647 × 1024 / 100 rounds down to 21990232545 bytes. That gives 2147483646, one
        // under the largest 32-bit signed value.
        QTest::newRow("largest for 32 bits") << quint64(2147483647ull * 1024 / 100) << qint64(2147483646);
        // 25 GiB gives 25 × 2^20 × 100 = 2621440000, which is past the 32-bit signed range, so the
        // result must be 64-bit.
        QTest::newRow("25 GiB") << (quint64(25) << 30) << qint64(2621440000);
        // 2^63 × 100 does not fit in 64 bits, yet the exact 2^53 × 100 is expected, so nothing may
        // overflow along the way.
        QTest::newRow("8 EiB") << (quint64(1) << 63) << qint64((quint64(1) << 53) * 100);
    }

    void usage()
    {
        QFETCH(quint64, bytes);
        QFETCH(qint64, hundredths);
        QCOMPARE(DirGaugeWorker::usageHundredths(bytes), hundredths);
    }

    void comparison_data()
    {
        QTest::addColumn<qint64>("fileBytes");
        QTest::addColumn<qint64>("threshold");
        QTest::addColumn<int>("relation");
        QTest::addColumn<bool>("met");
        QTest::addColumn<QString>("text");
        // The operator compares usage in hundredths of a KB with threshold × 100. 1000 bytes give
        // 97, which is not 100. 2049 bytes give 200.09, rounded down to 200, so less or equal to
        // 200 holds, while 2060 bytes give 201 and fail.
        QTest::newRow("equals, exactly 1 KB") << qint64(1024) << qint64(1) << 1 << true
            << "Threshold is equals to 1.00 kb - Usage is 1.00 kb";
        QTest::newRow("equals, 1000 bytes") << qint64(1000) << qint64(1) << 1 << false
            << "Threshold is equals to 1.00 kb - Usage is 0.97 kb";
        QTest::newRow("greater") << qint64(935497) << qint64(900) << 2 << true
            << "Threshold is greater than 900.00 kb - Usage is 913.57 kb";
        QTest::newRow("less") << qint64(935497) << qint64(900) << 3 << false
            << "Threshold is less than 900.00 kb - Usage is 913.57 kb";
        QTest::newRow("greater or equal") << qint64(2048) << qint64(2) << 4 << true
            << "Threshold is greater than or equal to 2.00 kb - Usage is 2.00 kb";
        QTest::newRow("less or equal") << qint64(2060) << qint64(2) << 5 << false
            << "Threshold is less than or equal to 2.00 kb - Usage is 2.01 kb";
        QTest::newRow("less or equal, 2049 bytes") << qint64(2049) << qint64(2) << 5 << true
            << "Threshold is less than or equal to 2.00 kb - Usage is 2.00 kb";
        // Operator 7 is not met and leaves the text empty.
        QTest::newRow("unknown operator") << qint64(2048) << qint64(1) << 7 << false << QString();
        // A 25 GiB file made by resize alone is counted at its full length: 2621440000 hundredths,
        // or 26214400.00 kb, which is above the 2000000000 hundredths of 20000000 KB.
        QTest::newRow("past 20 GiB (sparse file)") << (qint64(25) << 30) << qint64(20000000) << 2 << true
            << "Threshold is greater than 20000000.00 kb - Usage is 26214400.00 kb";
    }

    void comparison()
    {
        QFETCH(qint64, fileBytes);
        QFETCH(qint64, threshold);
        QFETCH(int, relation);
        QFETCH(bool, met);
        QFETCH(QString, text);
        QTemporaryDir dir;
        // This one file of fileBytes makes up the folder's whole size.
        writeFile(dir.filePath("data.bin"), fileBytes);
        const MsgMonitor monitor = folderMonitor(dir.path(), threshold, relation);
        makeWorker(monitor);
        QString result;
        // compare measures the folder and writes the text through the pointer. It returns whether
        // the operator holds.
        QCOMPARE(m_worker->compare(monitor.msgmonitorrule().msgdirgaugerule(), &result), met);
        QCOMPARE(result, text);
    }

    // ON and OFF on change only, with the texts of the change; a vanished
    // folder turns the monitor OFF.
    void eventsOnChange()
    {
        QTemporaryDir parent;
        const QString folder = parent.filePath("watched");
        writeFile(folder + "/a.bin", 512);
        // The threshold is 1 KB with greater than or equal, and the worker starts OFF.
        makeWorker(folderMonitor(folder, 1, OP_GREATER_THAN_OR_EQUAL_TO));

        m_worker->slotTimeOut();
        QCOMPARE(m_recorder.count(), 0); // 0.50 KB: stays OFF
        // A second 512-byte file makes 1024 bytes, exactly 1.00 KB. That meets >= 1 and turns the
        // monitor ON.
        writeFile(folder + "/b.bin", 512);
        m_worker->slotTimeOut();
        QCOMPARE(m_recorder.count(), 1);
        QCOMPARE(m_recorder.last().status(), STATUS_ON);
        QCOMPARE(m_recorder.last().plugintype(), FolderSize_Monitor);
        QCOMPARE(m_recorder.last().monitorid(), std::string("dir-1"));
        QCOMPARE(MonitorTest::eventText(m_recorder.last()),
                 QStringLiteral("Threshold is greater than or equal to 1.00 kb - Usage is 1.00 kb"));
        // Same usage and same state, so no second event.
        m_worker->slotTimeOut();
        QCOMPARE(m_recorder.count(), 1);

        // Without its folder the monitor goes OFF, with a text of its own instead of a usage text,
        // and only once.
        QVERIFY(QDir(folder).removeRecursively());
        m_worker->slotTimeOut();
        QCOMPARE(m_recorder.count(), 2);
        QCOMPARE(m_recorder.last().status(), STATUS_OFF);
        QCOMPARE(MonitorTest::eventText(m_recorder.last()), QStringLiteral("Folder can not be found!"));
        m_worker->slotTimeOut();
        QCOMPARE(m_recorder.count(), 2);
    }

    void realTimeStillRaisesEvents()
    {
        QTemporaryDir dir;
        // An empty folder measures 0.00 KB, which equals a threshold of 0, so the first tick turns
        // the monitor ON even in real-time mode.
        MsgMonitor monitor = folderMonitor(dir.path(), 0, OP_EQUALS_TO);
        monitor.mutable_msgmonitorrule()->set_runningtype(RUN_REALTIME);
        makeWorker(monitor);
        QVERIFY(m_worker->isRealTime());
        m_worker->slotTimeOut();
        QCOMPARE(m_recorder.count(), 1);
        QCOMPARE(MonitorTest::eventText(m_recorder.last()),
                 QStringLiteral("Threshold is equals to 0.00 kb - Usage is 0.00 kb"));
    }

    void initCodes()
    {
        LogCapture::instance().clear();
        // A rule without its folder-size part makes init return 12. A monitor without any rule
        // makes it return 11. Each case logs its own text.
        MsgMonitor monitor = folderMonitor("/tmp", 1, 1);
        monitor.mutable_msgmonitorrule()->clear_msgdirgaugerule();
        DirGaugeWorker noKind;
        noKind.setMonitor(&monitor);
        QCOMPARE(int(noKind.init()), 12);
        QVERIFY(LogCapture::instance().contains("Folder size monitor rule could not found."));
        // The same message with the whole rule cleared goes to a fresh worker, since the first
        // worker holds a copy of its own.
        monitor.clear_msgmonitorrule();
        DirGaugeWorker noRule;
        noRule.setMonitor(&monitor);
        QCOMPARE(int(noRule.init()), 11);
        QVERIFY(LogCapture::instance().contains("Monitor rule could not found."));
        // A tick on a worker whose init failed logs that it is not initialized.
        noRule.slotTimeOut();
        QVERIFY(LogCapture::instance().contains("Monitor is not initialized correctly."));

        // The interval of the rule replaces the default, 0 included.
        DirGaugeWorker defaults;
        // 300000 is the default, before any init.
        QCOMPARE(defaults.interval(), 300000u);
        MsgMonitor withInterval = folderMonitor("/tmp", 1, 1);
        withInterval.mutable_msgmonitorrule()->set_interval(0);
        defaults.setMonitor(&withInterval);
        QCOMPARE(int(defaults.init()), 0);
        QCOMPARE(defaults.interval(), 0u);
    }
};

// Runs the slots under a QCoreApplication without a GUI.
QTEST_GUILESS_MAIN(DirGaugeTest)
#include "dirgaugetest.moc"
