// The kelinventory program on a package database in a temporary folder:
// the status file given with --status, the install dates from the file
// lists in info/ beside it (as dpkg-query --admindir reads a database).
// The program and its plug-in are linked into the test's folder so that
// their logs stay there; what the registry reports is in the plug-in's log.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool place(const char *from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    return ::link(from, QFile::encodeName(to).constData()) == 0 || QFile::copy(QString::fromLocal8Bit(from), to);
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool setModified(const QString &path, const QDateTime &time)
{
    const struct timespec times[2] = {{time_t(time.toSecsSinceEpoch()), 0}, {time_t(time.toSecsSinceEpoch()), 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

} // namespace

class KelInventoryTest : public QObject
{
    Q_OBJECT

private slots:
    void installDatesFromTheDatabaseFolder_data();
    void installDatesFromTheDatabaseFolder();
};

void KelInventoryTest::installDatesFromTheDatabaseFolder_data()
{
    QTest::addColumn<bool>("relative");
    QTest::newRow("status file by its full path") << false;
    QTest::newRow("status file relative to the working folder") << true;
}

void KelInventoryTest::installDatesFromTheDatabaseFolder()
{
    QFETCH(bool, relative);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString program = tmp.filePath(QStringLiteral("bin/kelinventory"));
    QVERIFY(place(KEL_INVENTORY_PROGRAM, program));
    QVERIFY(place(KEL_CENSUS_PLUGIN, tmp.filePath(QStringLiteral("bin/plugindlls/kelcensus.so"))));

    // Names no system has in its own database.
    const QString database = tmp.filePath(QStringLiteral("db"));
    QVERIFY(QDir().mkpath(database + QStringLiteral("/info")));
    QVERIFY(writeFile(database + QStringLiteral("/status"),
                      "Package: kelinv-tool\nStatus: install ok installed\nInstalled-Size: 12\n"
                      "Maintainer: Tool Team <tool@example.org>\nArchitecture: all\nVersion: 2.1-1\n"
                      "Description: a tool\n longer text\n\n"
                      "Package: kelinv-lib\nStatus: install ok installed\nInstalled-Size: 40\n"
                      "Maintainer: Lib Team <lib@example.org>\nArchitecture: i386\nMulti-Arch: same\nVersion: 0.9-3\n"
                      "Description: a library\n"));
    QVERIFY(writeFile(database + QStringLiteral("/info/kelinv-tool.list"), "/usr/bin/kelinv-tool\n"));
    QVERIFY(writeFile(database + QStringLiteral("/info/kelinv-lib:i386.list"), "/usr/lib/kelinv-lib.so\n"));
    QVERIFY(setModified(database + QStringLiteral("/info/kelinv-tool.list"), QDateTime(QDate(2021, 3, 4), QTime(12, 0))));
    QVERIFY(setModified(database + QStringLiteral("/info/kelinv-lib:i386.list"), QDateTime(QDate(2019, 11, 30), QTime(12, 0))));

    // A secret value typed by hand into the machine hive: moved to the
    // private store at the first write.
    const QString hive = tmp.filePath(QStringLiteral("registry/HKLM.reg"));
    QVERIFY(QDir().mkpath(QFileInfo(hive).absolutePath()));
    QVERIFY(writeFile(hive, "[SYSTEM\\Service]\n\"ProxyPassword\"=sz:\"typed-by-hand\"\n"));

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(AGENT_BIN_DIR));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(tmp.path());
    process.start(program, {QStringLiteral("--root"), tmp.filePath(QStringLiteral("registry")), QStringLiteral("--status"),
                            relative ? QStringLiteral("db/status") : database + QStringLiteral("/status")});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    QStringList rows;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("kelinv-")))
            rows.append(line.simplified());
    }
    rows.sort();
    // The foreign architecture's package carries it in its name (this
    // suite runs on 64-bit systems).
    QCOMPARE(rows, (QStringList{QStringLiteral("kelinv-lib:i386 0.9-3 ARCH_UNKNOWN 2019-11-30 40"),
                                QStringLiteral("kelinv-tool 2.1-1 ARCH_UNKNOWN 2021-03-04 12")}));
    QVERIFY2(output.contains(QLatin1String("\n2 programs; ")), qPrintable(output));
    QVERIFY(!readFile(hive).contains("typed-by-hand"));
    const QByteArray log = readFile(tmp.filePath(QStringLiteral("bin/kellogs/KelCensus.log")));
    QVERIFY2(log.contains("Registry: secret values found in") && log.contains("moved to the private store"),
             log.constData());
    QVERIFY(!log.contains("typed-by-hand"));
    const QByteArray errors = process.readAllStandardError();
    QVERIFY2(!errors.contains("Registry:"), errors.constData());
}

QTEST_GUILESS_MAIN(KelInventoryTest)
#include "kelinventorytest.moc"
