/*
 * Tests crash handling from outside and inside the process. Helper children, started by
 * runHelperCopy under a temporary folder, crash in several ways; the test checks the signal they
 * die by, a single uuid-named dump with its signal, address, backtrace and module sections, and
 * the lines of Crash.log. A batching child shows that kept lines reach their files before the
 * crash line. In process, the tests check that install sets handlers and an alternate signal
 * stack, and that uninstall restores them. They also check the CrashHandler singleton's one slot
 * and its log line.
 */
#include "crashdumpwriter.h"
#include "crashhandler.h"
#include "logger.h"
#include "loggingtestutil.h"

#include <QMetaMethod>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>
#include <QUuid>

#include <csignal>

class CrashHandlerTest : public QObject
{
    Q_OBJECT

private slots:
    void crashLeavesDumpAndLogLine_data();
    void crashLeavesDumpAndLogLine();
    void crashWritesTheLinesBatchesKeep();
    void installAndUninstall();
    void onClickFail();
};

void CrashHandlerTest::crashLeavesDumpAndLogLine_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("signalName");
    QTest::addColumn<bool>("secondInit");
    // Each kind is passed to the helper as its third argument; signalNumber and signalName are
    // what the dump's Signal line must show.
    QTest::newRow("null pointer") << "segv" << SIGSEGV << "SIGSEGV" << false;
    QTest::newRow("abort") << "abort" << SIGABRT << "SIGABRT" << false;
    QTest::newRow("trap") << "trap" << SIGTRAP << "SIGTRAP" << false;
    QTest::newRow("division by zero") << "fpe" << SIGFPE << "SIGFPE" << false;
    // Overflow still ends in SIGSEGV; the SA_ONSTACK flag checked in installAndUninstall lets a
    // handler run when the thread's own stack is used up.
    QTest::newRow("stack overflow") << "overflow" << SIGSEGV << "SIGSEGV" << false;
    QTest::newRow("other thread") << "thread" << SIGSEGV << "SIGSEGV" << false;
    // With secondInit the helper also gets otherDumps, and that folder must stay empty, so only
    // the first folder given is used.
    QTest::newRow("second init ignored") << "segv" << SIGSEGV << "SIGSEGV" << true;
}

// A child installs the handler and crashes: it still dies by its signal,
// leaves one "<uuid>.dmp" in the folder and the crash line in its log.
void CrashHandlerTest::crashLeavesDumpAndLogLine()
{
    QFETCH(QString, kind);
    QFETCH(int, signalNumber);
    QFETCH(QString, signalName);
    QFETCH(bool, secondInit);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dumps = tmp.filePath(QStringLiteral("dumps"));
    const QString otherDumps = tmp.filePath(QStringLiteral("other dumps"));
    QVERIFY(QDir().mkpath(dumps));
    QVERIFY(QDir().mkpath(otherDumps));
    QStringList arguments{QStringLiteral("crash"), dumps, kind};
    if (secondInit)
        arguments << otherDumps;

    // The log paths below are under tmp's bin folder, next to the helper copy.
    const auto process = runHelperCopy(tmp.path(), arguments);
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    // A normal exit fails here: the child must end with the same signal it crashed on, even after
    // the handler ran.
    QCOMPARE(process->exitCode(), signalNumber);

    const QFileInfoList files = QDir(dumps).entryInfoList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QCOMPARE(files.first().suffix(), QStringLiteral("dmp"));
    // A base name that is not a uuid gives a null QUuid, so any other file name fails the next
    // check.
    const QUuid uuid(files.first().completeBaseName());
    QVERIFY2(!uuid.isNull(), qPrintable(files.first().fileName()));
    QVERIFY(QDir(otherDumps).isEmpty());

    QFile dump(files.first().filePath());
    QVERIFY(dump.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(dump.readAll());
    // For the "abort" row the dump must hold a whole line "Signal: <SIGABRT number> SIGABRT"; the
    // newlines on both sides stop partial matches.
    QVERIFY2(content.contains(QStringLiteral("\nSignal: %1 %2\n").arg(signalNumber).arg(signalName)),
             qPrintable(content.left(400)));
    QVERIFY(content.contains(QStringLiteral("\nAddress: 0x")));
    const int backtrace = content.indexOf(QStringLiteral("\nBacktrace:\n"));
    const int modules = content.indexOf(QStringLiteral("\nModules:\n"));
    QVERIFY(backtrace > 0 && modules > backtrace);
    // At least a few frames, and the module map names the program.
    QVERIFY(content.mid(backtrace, modules - backtrace).count(QLatin1Char('\n')) > 3);
    // The map must hold a line ending in the helper's own path.
    QVERIFY(content.mid(modules).contains(QStringLiteral("/bin/logginghelper\n")));

    const QStringList lines = readLines(tmp.filePath(QStringLiteral("bin/tovlogs/Crash.log")));
    // Exactly two lines: the helper's "crashing" line, then the handler's crash line.
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(0).endsWith(QStringLiteral(" crashing: \"%1\" ").arg(kind)), qPrintable(lines.at(0)));
    const QRegularExpression crashLine(
        QStringLiteral(R"(^\[ERROR\] %1 Application is crashed! $)").arg(QLatin1String(timestampPattern())));
    QVERIFY2(crashLine.match(lines.at(1)).hasMatch(), qPrintable(lines.at(1)));

    // Dumps and logs of a root process are root's alone (the dump folder
    // may be the programs' own and keeps its mode).
    if (::geteuid() == 0) {
        // 0x0077 masks the group and other bits, so the dump, the log folder and the log file must
        // grant nothing beyond the owner; the dump folder is not checked.
        QCOMPARE(files.first().permissions() & 0x0077, QFileDevice::Permissions());
        QCOMPARE(QFileInfo(tmp.filePath(QStringLiteral("bin/tovlogs"))).permissions() & 0x0077,
                 QFileDevice::Permissions());
        QCOMPARE(QFileInfo(tmp.filePath(QStringLiteral("bin/tovlogs/Crash.log"))).permissions() & 0x0077,
                 QFileDevice::Permissions());
    }
}

// Lines kept in batches when a module crashes reach their files before the
// crash line: the program's, and those of the module, whose logger is not
// the one the crash handler writes to.
void CrashHandlerTest::crashWritesTheLinesBatchesKeep()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dumps = tmp.filePath(QStringLiteral("dumps"));
    QVERIFY(QDir().mkpath(dumps));
    const auto process = runHelperCopy(tmp.path(), {QStringLiteral("batchcrash"), dumps,
                                                    QStringLiteral(LOG_MODULE_A)});
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    const QStringList program = readLines(tmp.filePath(QStringLiteral("bin/tovlogs/Crash.log")));
    // The kept line must come before the crash line, so batches are written before the handler
    // logs.
    QCOMPARE(program.size(), 2);
    QVERIFY2(program.at(0).endsWith(QLatin1String(" kept by the program ")), qPrintable(program.at(0)));
    QVERIFY2(program.at(1).endsWith(QLatin1String(" Application is crashed! ")), qPrintable(program.at(1)));
    const QStringList module = readLines(tmp.filePath(QStringLiteral("bin/tovlogs/ModuleA.log")));
    QCOMPARE(module.size(), 1);
    QVERIFY2(module.at(0).endsWith(QLatin1String(" kept by the module ")), qPrintable(module.value(0)));
}

// Passing nullptr as the new action only reads the current disposition, so calling this changes
// nothing.
static struct sigaction currentAction(int signalNumber)
{
    struct sigaction action;
    sigaction(signalNumber, nullptr, &action);
    return action;
}

void CrashHandlerTest::installAndUninstall()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Saved so the handler and flags after uninstall can be compared with the ones from before
    // install.
    const struct sigaction before = currentAction(SIGSEGV);

    QVERIFY(CrashDumpWriter::install(tmp.path(), nullptr));
    QVERIFY(CrashDumpWriter::isInstalled());
    QCOMPARE(CrashDumpWriter::dumpDir(), QDir(tmp.path()).absolutePath());
    // All six signals must get a three-argument handler (SA_SIGINFO) that runs on the alternate
    // stack (SA_ONSTACK), different from the SIGSEGV handler in place before.
    for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) {
        const struct sigaction action = currentAction(signalNumber);
        QVERIFY(action.sa_flags & SA_SIGINFO);
        QVERIFY(action.sa_flags & SA_ONSTACK);
        QVERIFY(action.sa_sigaction != before.sa_sigaction);
    }
    stack_t altStack;
    // With a null new stack sigaltstack only reports; a clear SS_DISABLE means an alternate stack
    // is set up.
    QCOMPARE(sigaltstack(nullptr, &altStack), 0);
    QVERIFY(!(altStack.ss_flags & SS_DISABLE));

    // A second install changes nothing.
    QVERIFY(!CrashDumpWriter::install(tmp.filePath(QStringLiteral("other")), nullptr));
    QCOMPARE(CrashDumpWriter::dumpDir(), QDir(tmp.path()).absolutePath());

    CrashDumpWriter::uninstall();
    QVERIFY(!CrashDumpWriter::isInstalled());
    const struct sigaction after = currentAction(SIGSEGV);
    // Uninstall must put back exactly the SIGSEGV disposition seen before install.
    QVERIFY(after.sa_sigaction == before.sa_sigaction);
    QCOMPARE(after.sa_flags, before.sa_flags);

    // A folder path too long for the dump buffer is refused.
    QVERIFY(!CrashDumpWriter::install(QLatin1Char('/') + QString(5000, QLatin1Char('d')), nullptr));
    QVERIFY(!CrashDumpWriter::isInstalled());
}

void CrashHandlerTest::onClickFail()
{
    auto capture = std::make_shared<CaptureDestination>();
    Logger::instance().addDestination(capture);
    TOV::CrashHandler &handler = TOV::CrashHandler::instance();
    QCOMPARE(&handler, &TOV::CrashHandler::instance());

    // The slot is the class's only meta-method.
    const QMetaObject *meta = handler.metaObject();
    // methodCount includes inherited methods, so subtracting methodOffset leaves only the ones
    // this class declares.
    QCOMPARE(meta->methodCount() - meta->methodOffset(), 1);
    QCOMPARE(meta->method(meta->methodOffset()).methodSignature(), QByteArray("onClickFail()"));

    // Called by name through the meta-object, as a signal connection would call it; this returns
    // false if no such slot exists.
    QVERIFY(QMetaObject::invokeMethod(&handler, "onClickFail"));
    // The capture was added to the Logger first, so it receives every line the slot writes.
    QCOMPARE(capture->lines.size(), 1);
    const QRegularExpression line(
        QStringLiteral(R"(^\[ERROR\] %1 Aw snap! $)").arg(QLatin1String(timestampPattern())));
    QVERIFY2(line.match(capture->lines.first()).hasMatch(), qPrintable(capture->lines.first()));
    QCOMPARE(capture->levels.first(), int(Logger::Error));
}

QTEST_GUILESS_MAIN(CrashHandlerTest)
#include "crashhandlertest.moc"
