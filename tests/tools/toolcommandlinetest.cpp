// The command lines of the tool and benchmark programs and of the script
// runner: --help and --version answer and exit 0, an unknown option or a
// missing or bad argument is refused with the usage and exit status 2, and
// nothing is written before the arguments are known good.

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// A table-driven test: table_data gives one row per case, and table runs that row's program once
// and checks its exit code, its two output streams and that its working folder stays empty.
class ToolCommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    // Each of the 25 named programs gets three rows (help, version and unknown option), so 75 rows
    // come from the loop. The rows after it check single programs' own argument rules.
    void table_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        // An empty text means this stream is not checked for the row, because table tests each
        // column only when it is non-empty.
        QTest::addColumn<QString>("out");  // expected in standard output
        QTest::addColumn<QString>("err");  // expected in standard error

        const QString usage = QStringLiteral("Usage:");
        for (const char *name : {"guigallery", "tovhost", "proclistbench", "dirsizebench", "scriptpilot", "agentservice",
                                  "fennhostbridge", "kelhostrun", "kelinventory", "keldeploydemo", "patchdemo",
                                  "replyburstbench", "procmonitorsbench", "webfetchbench", "scheduledeploybench",
                                  "keldownloadbench", "kelqueuebench", "ipcroundtripbench", "kelscanbench",
                                  "portalstandin", "uninstallerhost", "uploadbackoffbench", "inventorybench",
                                  "loglinebench", "patchsearchbench"}) {
            const QString program = QLatin1String(name);
            QTest::addRow("%s help", name) << program << QStringList{"--help"} << 0 << usage << "";
            // The version line is the program's own name and " 1.0", for example "kelinventory
            // 1.0".
            QTest::addRow("%s version", name) << program << QStringList{"--version"} << 0
                                              << program + QStringLiteral(" 1.0") << "";
            // The trailing "x" is a plain argument given next to the bad option. The expected
            // message quotes the option's name without its dashes.
            QTest::addRow("%s unknown option", name) << program << QStringList{"--no-such-option", "x"} << 2
                                                     << "" << "Unknown option 'no-such-option'";
        }
        QTest::newRow("guigallery without folder") << "guigallery" << QStringList{} << 2 << ""
                                                   << "missing argument";
        QTest::newRow("guigallery, two folders") << "guigallery" << QStringList{"a", "b"} << 2 << ""
                                                 << "unexpected argument \"b\"";
        QTest::newRow("tovhost option without value") << "tovhost" << QStringList{"--interval"} << 2 << ""
                                                      << "Missing value after '--interval'";
        QTest::newRow("tovhost value not a number") << "tovhost" << QStringList{"--interval", "soon"} << 2 << ""
                                                    << "--interval needs a number";
        QTest::newRow("proclistbench runs not a number") << "proclistbench" << QStringList{"many"} << 2 << ""
                                                         << "runs must be a positive number";
        QTest::newRow("proclistbench, two arguments") << "proclistbench" << QStringList{"3", "4"} << 2 << ""
                                                      << "unexpected argument";
        // The message names both rounds and entries, so the same text covers either value being
        // zero.
        QTest::newRow("dirsizebench rounds zero") << "dirsizebench" << QStringList{"--folder", "/nonexistent", "0"}
                                                  << 2 << "" << "rounds and entries must be positive numbers";
        QTest::newRow("uploadbackoffbench unit zero") << "uploadbackoffbench" << QStringList{"0"} << 2 << ""
                                                      << "unit-ms must be a number from 1 to 60000";
        QTest::newRow("portalstandin without certificate") << "portalstandin" << QStringList{} << 2 << ""
                                                           << "--cert and --key must name readable PEM files";
        QTest::newRow("portalstandin, an argument") << "portalstandin" << QStringList{"a"} << 2 << ""
                                                    << "unexpected argument \"a\"";
        // The uninstaller stand-in never takes an option for its folder.
        QTest::newRow("uninstallerhost without folder") << "uninstallerhost" << QStringList{} << 2 << ""
                                                        << "missing argument";
        QTest::newRow("uninstallerhost, two folders") << "uninstallerhost" << QStringList{"/a", "/b"} << 2 << ""
                                                      << "unexpected argument \"/b\"";
        // The runner's own exit codes for missing keys stay what the
        // script plug-in reads (-4 and -5 as exit statuses 252 and 251).
        QTest::newRow("scriptpilot without keys") << "scriptpilot" << QStringList{} << 252 << "" << "";
        // Two keys give exit status 251 and one none gives 252. Both stream columns are empty for
        // these rows, so neither stream is checked and no usage text is demanded.
        QTest::newRow("scriptpilot without error key") << "scriptpilot" << QStringList{"a", "b"} << 251 << ""
                                                       << "";
        // Everything after "--" is taken as a key, so three keys pass this point and the fourth,
        // "d", is refused.
        QTest::newRow("scriptpilot, four keys after --") << "scriptpilot" << QStringList{"--", "a", "b", "c", "d"}
                                                         << 2 << "" << "unexpected argument \"d\"";
    }

    void table()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);

        // A new empty folder for each row, used as the working folder, so the final check sees
        // only what this one run wrote.
        QTemporaryDir work;
        QVERIFY(work.isValid());
        QProcess process;
        process.setWorkingDirectory(work.path());
        // The program is started straight from the build's binary folder by its absolute path.
        process.start(QDir(QStringLiteral(AGENT_BIN_DIR)).filePath(program), arguments);
        // errorString shows why the wait failed, for example a program that never started or ran
        // past 60 s.
        QVERIFY2(process.waitForFinished(60000), qPrintable(process.errorString()));
        // Both streams are read before any check so that a failing check can print what the
        // program said.
        const QString stdOut = QString::fromLocal8Bit(process.readAllStandardOutput());
        const QString stdErr = QString::fromLocal8Bit(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        // QVERIFY2 is used instead of QCOMPARE so that a wrong exit code is shown together with
        // the program's error output.
        QVERIFY2(process.exitCode() == exitCode, qPrintable(QString::number(process.exitCode()) + "\n" + stdErr));
        if (!out.isEmpty())
            QVERIFY2(stdOut.contains(out), qPrintable(stdOut));
        // A row that expects an error message also demands the usage text in standard error and an
        // empty standard output. Rows with only an output text leave standard error unchecked.
        if (!err.isEmpty()) {
            QVERIFY2(stdErr.contains(err), qPrintable(stdErr));
            QVERIFY2(stdErr.contains(QLatin1String("Usage:")), qPrintable(stdErr));  // with the usage
            QVERIFY(stdOut.isEmpty());
        }
        // Nothing written: no output folder named after an option, no
        // file of any kind in the working folder.
        QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
    }
};

// Runs the test under a QCoreApplication, with no GUI application.
QTEST_GUILESS_MAIN(ToolCommandLineTest)
#include "toolcommandlinetest.moc"
