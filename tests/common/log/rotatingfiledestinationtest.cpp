#include "rotatingfiledestination.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <vector>

class RotatingFileDestinationTest : public QObject
{
    Q_OBJECT

private slots:
    void rotation_data();
    void rotation();
    void appendsToExistingFile();
    void tornLastLineIsEnded_data();
    void tornLastLineIsEnded();
    void fileEmptiedElsewhereIsNotRotated();
    void signalHandlerLineGoesToCurrentFile();
    void unopenableFileIsSkipped();
    void plantedLinkIsNotFollowed();
    void rootLogsArePrivate();
};

static QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

static QString numberedLine(int number)
{
    return QStringLiteral("line %1 ").arg(number, 6, 10, QLatin1Char('0')) + QString(80, QLatin1Char('x'));
}

void RotatingFileDestinationTest::rotation_data()
{
    QTest::addColumn<int>("maxSize");
    QTest::addColumn<int>("maxBackups");
    QTest::addColumn<int>("bytesWritten");
    QTest::addColumn<int>("block");
    QTest::newRow("log files: 32 KiB, ten backups") << 32768 << 10 << 14 * 32768 << 1;
    QTest::newRow("small, three backups") << 1024 << 3 << 10 * 1024 << 1;
    QTest::newRow("no backups") << 1024 << 0 << 5 * 1024 << 1;
    // Blocks of lines (a batch) rotate between the same lines.
    QTest::newRow("blocks of 7 lines") << 1024 << 3 << 10 * 1024 << 7;
    QTest::newRow("blocks larger than a file") << 1024 << 2 << 10 * 1024 << 40;
}

// Hands the lines to the destination one by one, or in blocks through
// writeLines.
static void writeNumbered(RotatingFileDestination &destination, int first, int count, int block)
{
    if (block <= 1) {
        for (int i = first; i < first + count; ++i)
            destination.write(numberedLine(i), 2);
        return;
    }
    for (int start = first; start < first + count; start += block) {
        QByteArray bytes;
        std::vector<LogLineEnd> ends;
        for (int i = start; i < qMin(start + block, first + count); ++i) {
            bytes += numberedLine(i).toUtf8() + '\n';
            ends.push_back({std::size_t(bytes.size()), 2});
        }
        destination.writeLines(bytes.constData(), ends.data(), ends.size());
    }
}

// Whatever is written, at most the current file and maxBackups old ones
// remain, none past the limit, and together they hold the newest lines
// without a gap, oldest in the highest-numbered backup.
void RotatingFileDestinationTest::rotation()
{
    QFETCH(int, maxSize);
    QFETCH(int, maxBackups);
    QFETCH(int, bytesWritten);
    QFETCH(int, block);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("Test.log"));

    const int count = bytesWritten / (numberedLine(0).size() + 1) + 1;
    {
        RotatingFileDestination destination(path, maxSize, maxBackups);
        writeNumbered(destination, 0, count, block);
    }

    QStringList expectedFiles{QStringLiteral("Test.log")};
    for (int i = 1; i <= maxBackups; ++i)
        expectedFiles << QStringLiteral("Test.log.%1").arg(i);
    QStringList files = QDir(tmp.path()).entryList(QDir::Files);
    std::sort(files.begin(), files.end());
    std::sort(expectedFiles.begin(), expectedFiles.end());
    QCOMPARE(files, expectedFiles);

    QStringList all;
    for (int i = maxBackups; i >= 0; --i) {
        const QString file = i == 0 ? path : path + QStringLiteral(".%1").arg(i);
        const qint64 size = QFileInfo(file).size();
        QVERIFY2(size > 0 && size <= maxSize, qPrintable(file));
        // Each old file was filled up to the limit before it was rotated.
        if (i > 0)
            QVERIFY2(size > maxSize - 100, qPrintable(file));
        all << fileLines(file);
    }
    QVERIFY(!all.isEmpty());
    for (int i = 0; i < all.size(); ++i)
        QCOMPARE(all.at(i), numberedLine(count - all.size() + i));
}

void RotatingFileDestinationTest::appendsToExistingFile()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("Test.log"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(900, 'o') + '\n');
    }
    RotatingFileDestination destination(path, 1024, 2);
    destination.write(QStringLiteral("short"), 2);
    QCOMPARE(fileLines(path), (QStringList{QString(900, QLatin1Char('o')), QStringLiteral("short")}));
    // The existing content counts towards the limit.
    destination.write(QString(200, QLatin1Char('n')), 2);
    QCOMPARE(fileLines(path), QStringList{QString(200, QLatin1Char('n'))});
    QCOMPARE(fileLines(path + QStringLiteral(".1")).size(), 2);
}

void RotatingFileDestinationTest::tornLastLineIsEnded_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("block");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("new file") << QByteArray() << false << QByteArray("next\n");
    QTest::newRow("whole last line") << QByteArray("whole\n") << false << QByteArray("whole\nnext\n");
    QTest::newRow("torn last line") << QByteArray("[INFO]  2024-05-01T10:00:00.000 LINE 19543 \"<p")
                                    << false << QByteArray("[INFO]  2024-05-01T10:00:00.000 LINE 19543 \"<p\nnext\n");
    QTest::newRow("torn, then a block") << QByteArray("torn") << true << QByteArray("torn\nnext\n");
}

// A program killed in the middle of a write leaves a torn last line; the
// next run's first line starts on a line of its own.
void RotatingFileDestinationTest::tornLastLineIsEnded()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, block);
    QFETCH(QByteArray, after);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("Test.log"));
    if (!before.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(before);
    }
    {
        RotatingFileDestination destination(path, 1024, 2);
        if (block) {
            const LogLineEnd end{5, 2};
            destination.writeLines("next\n", &end, 1);
        } else {
            destination.write(QStringLiteral("next"), 2);
        }
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), after);
}

// The size is counted, not asked for at each line; a file emptied by
// someone else (a rotation tool that truncates) starts again from zero
// rather than being rotated.
void RotatingFileDestinationTest::fileEmptiedElsewhereIsNotRotated()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("Test.log"));
    RotatingFileDestination destination(path, 1024, 2);
    writeNumbered(destination, 0, 10, 1);
    QVERIFY(QFile::resize(path, 0));
    writeNumbered(destination, 10, 3, 1);
    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".1")));
    QCOMPARE(fileLines(path).size(), 3);
}

void RotatingFileDestinationTest::signalHandlerLineGoesToCurrentFile()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("Test.log"));
    RotatingFileDestination destination(path, 1024, 2);
    for (int i = 0; i < 30; ++i)
        destination.write(numberedLine(i), 2);
    QVERIFY(QFileInfo::exists(path + QStringLiteral(".1")));
    const char crashLine[] = "crash line\n";
    destination.writeFromSignalHandler(crashLine, sizeof crashLine - 1);
    QCOMPARE(fileLines(path).last(), QStringLiteral("crash line"));
    // Normal lines keep following it, and the crash line counts towards
    // the limit.
    destination.write(QStringLiteral("after"), 2);
    QCOMPARE(fileLines(path).last(), QStringLiteral("after"));
    for (int i = 0; i < 30; ++i) {
        destination.write(numberedLine(i), 2);
        if (i == 0)
            destination.writeFromSignalHandler(crashLine, sizeof crashLine - 1);
        QVERIFY(QFileInfo(path).size() <= 1024);
    }
}

void RotatingFileDestinationTest::unopenableFileIsSkipped()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("missing/Test.log"));
    RotatingFileDestination destination(path, 1024, 2);
    for (int i = 0; i < 30; ++i)
        destination.write(numberedLine(i), 2);
    QVERIFY(!QFileInfo::exists(path));
}

// A link planted where the log file goes is not written through, by the
// normal path nor by the signal handler's.
void RotatingFileDestinationTest::plantedLinkIsNotFollowed()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString target = tmp.filePath(QStringLiteral("target"));
    const QString path = tmp.filePath(QStringLiteral("Test.log"));
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep\n");
    }
    QVERIFY(QFile::link(target, path));
    RotatingFileDestination destination(path, 1024, 2);
    destination.write(QStringLiteral("through the link"), 2);
    destination.writeFromSignalHandler("crash line\n", 11);
    QCOMPARE(fileLines(target), QStringList{QStringLiteral("keep")});
}

// As root, a new log file and one left readable by an earlier version are
// both 0600; rotation keeps it so.
void RotatingFileDestinationTest::rootLogsArePrivate()
{
    if (::geteuid() != 0)
        QSKIP("the private modes are for root's logs");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString fresh = tmp.filePath(QStringLiteral("Fresh.log"));
    const QString old = tmp.filePath(QStringLiteral("Old.log"));
    {
        QFile file(old);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                    | QFileDevice::ReadOther));
    }
    RotatingFileDestination first(fresh, 64, 2);
    RotatingFileDestination second(old, 64, 2);
    for (int i = 0; i < 10; ++i)
        first.write(numberedLine(i), 2);
    second.write(QStringLiteral("line"), 2);
    for (const QString &path : {fresh, fresh + QStringLiteral(".1"), old})
        QCOMPARE(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
}

QTEST_GUILESS_MAIN(RotatingFileDestinationTest)
#include "rotatingfiledestinationtest.moc"
