// Agent-core logging through a child program run from a temporary folder:
// line format and prefix, the one-shot set-up, rotation at 1 MiB with three
// old files, one file per module, and the crash handler.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

// Pattern of a log line's time stamp: date, "T", time and three digits of milliseconds.
const char kTime[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})";

// A file that cannot be opened gives no lines, and a final newline adds no empty line: "a\nb\n"
// gives two lines.
QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Runs a copy of the helper from <folder>/bin.
std::unique_ptr<QProcess> runHelper(const QString &folder, const QStringList &arguments)
{
    // The helper runs from <folder>/bin, and every log path the tests check lies under that bin
    // folder.
    const QString binDir = QDir(folder).filePath(QStringLiteral("bin"));
    QDir().mkpath(binDir);
    const QString copy = QDir(binDir).filePath(QStringLiteral("kelloghelper"));
    // The copy is made once per temporary folder, and later runs reuse it.
    if (!QFile::exists(copy))
        QFile::copy(QStringLiteral(KEL_LOG_HELPER), copy);
    auto process = std::make_unique<QProcess>();
    // The child's own output appears in the test's output.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(copy, arguments);
    // Waits up to 60 seconds without checking the result, so a hung helper shows up only as
    // failing exit checks.
    process->waitForFinished(60000);
    return process;
}

} // namespace

class AgentCoreLogTest : public QObject
{
    Q_OBJECT
private slots:
    void formatAndOneShotSetup();
    void rotationKeepsThreeOldFilesAndEveryLine();
    void eachModuleWritesItsOwnFile();
    void crashWritesDumpAndLogLine();
};

// Sets up logging twice: only the first folder and file may take effect.
void AgentCoreLogTest::formatAndOneShotSetup()
{
    QTemporaryDir tmp;
    const auto process = runHelper(
        tmp.path(), {QStringLiteral("setup"), QStringLiteral("kellogs/nested"), QStringLiteral("First.log"),
                     QStringLiteral("other"), QStringLiteral("Second.log")});
    // a fatal line does not end the process
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);
    // The second set-up must not have created its folder.
    QVERIFY(!QDir(tmp.filePath(QStringLiteral("bin/other"))).exists());
    const QStringList lines = readLines(tmp.filePath(QStringLiteral("bin/kellogs/nested/First.log")));
    // Three lines, the last one at fatal level, and the process still exits normally with code 0.
    QCOMPARE(lines.size(), 3);
    // Each line carries the writing function's name and a number after a dash.
    const QString prefix = QStringLiteral(R"(\[\{anonymous\}::setup-\d+\])");
    const QStringList patterns{
        QStringLiteral(R"(^\[INFO\]  %1 %2 first $)"),
        QStringLiteral(R"(^\[ERROR\] %1 %2 second "quoted" 5 $)"),
        QStringLiteral(R"(^\[FATAL\] %1 %2 still running $)"),
    };
    for (int i = 0; i < 3; ++i) {
        const QRegularExpression re(patterns.at(i).arg(QLatin1String(kTime), prefix));
        QVERIFY2(re.match(lines.at(i)).hasMatch(), qPrintable(lines.at(i)));
    }
}

void AgentCoreLogTest::rotationKeepsThreeOldFilesAndEveryLine()
{
    QTemporaryDir tmp;
    // about 70 bytes a line: 90000 lines fill more than four files
    const int count = 90000;
    const auto process = runHelper(tmp.path(), {QStringLiteral("rotate"), QString::number(count)});
    QCOMPARE(process->exitCode(), 0);
    const QDir logs(tmp.filePath(QStringLiteral("bin/kellogs")));
    const QStringList files = logs.entryList(QDir::Files, QDir::Name);
    // Exactly four files: a fourth old file must not exist.
    QCOMPARE(files, QStringList({"Rotate.log", "Rotate.log.1", "Rotate.log.2", "Rotate.log.3"}));
    QStringList lines;
    // Read from oldest to newest so the line numbers should ascend.
    for (const char *name : {"Rotate.log.3", "Rotate.log.2", "Rotate.log.1", "Rotate.log"}) {
        QVERIFY(QFileInfo(logs.filePath(name)).size() <= 1048576);
        lines += readLines(logs.filePath(name));
    }
    // The kept lines are the newest ones, consecutive, none lost at a boundary.
    const QRegularExpression number(QStringLiteral(R"( line (\d+) $)"));
    // A first kept number above 0 shows that the oldest lines were dropped rather than kept.
    int expected = number.match(lines.first()).captured(1).toInt();
    QVERIFY(expected > 0);
    for (const QString &line : qAsConst(lines)) {
        QCOMPARE(number.match(line).captured(1).toInt(), expected);
        ++expected;
    }
    // Ending at count shows that the newest line, number count-1, was kept.
    QCOMPARE(expected, count);
}

void AgentCoreLogTest::eachModuleWritesItsOwnFile()
{
    QTemporaryDir tmp;
    // Two module libraries, each expected to log into its own file in the same folder.
    const auto process = runHelper(tmp.path(), {QStringLiteral("modules"), QStringLiteral(KEL_LOG_MODULE_A),
                                                 QStringLiteral(KEL_LOG_MODULE_B)});
    QCOMPARE(process->exitCode(), 0);
    const QString logs = tmp.filePath(QStringLiteral("bin/kellogs/"));
    // The host's file keeps its own two lines, the second written after the modules logged.
    const QStringList host = readLines(logs + QStringLiteral("KelHost.log"));
    QCOMPARE(host.size(), 2);
    QVERIFY(host.at(1).endsWith(QStringLiteral("host after ")));
    for (const QString &name : {QStringLiteral("KelCensus.log"), QStringLiteral("KelDeploy.log")}) {
        const QStringList lines = readLines(logs + name);
        QCOMPARE(lines.size(), 1);
        // Module lines carry the module's writing function as their prefix.
        QVERIFY2(lines.at(0).contains(QStringLiteral("[kellogmodule_write-")), qPrintable(lines.at(0)));
        QVERIFY(lines.at(0).endsWith(QStringLiteral("line from ") + name + QLatin1Char(' ')));
    }
}

void AgentCoreLogTest::crashWritesDumpAndLogLine()
{
    QTemporaryDir tmp;
    const QString dumps = tmp.filePath(QStringLiteral("dumps"));
    const QString otherDumps = tmp.filePath(QStringLiteral("other"));
    QVERIFY(QDir().mkpath(dumps));
    QVERIFY(QDir().mkpath(otherDumps));
    // Two dump folders are given: the dump must land in the first one, and the second must stay
    // empty.
    const auto process = runHelper(tmp.path(), {QStringLiteral("crash"), dumps, otherDumps});
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    // The test expects the helper's crash to be reported with SIGSEGV as its exit code.
    QCOMPARE(process->exitCode(), int(SIGSEGV));
    const QFileInfoList files = QDir(dumps).entryInfoList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QCOMPARE(files.first().suffix(), QStringLiteral("dmp"));
    // The dump's base name must parse as a UUID.
    QVERIFY(!QUuid(files.first().completeBaseName()).isNull());
    QVERIFY(QDir(otherDumps).isEmpty());
    const QStringList lines = readLines(tmp.filePath(QStringLiteral("bin/kellogs/KelHost.log")));
    // The crash handler adds the second host line, written from DumpCallback at error level.
    QCOMPARE(lines.size(), 2);
    const QRegularExpression crashLine(
        QStringLiteral(R"(^\[ERROR\] %1 \[DumpCallback-\d+\] Application is crashed! $)").arg(QLatin1String(kTime)));
    QVERIFY2(crashLine.match(lines.at(1)).hasMatch(), qPrintable(lines.at(1)));
}

QTEST_MAIN(AgentCoreLogTest)
#include "agentcorelogtest.moc"
