// The process-list layer: a fixture /proc with the kinds of entries a real
// one holds, and a real child process on this machine.

#include "processlist.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using Platform::ProcessList;

// Each slot builds its own fixture root in a temporary folder, or uses the live /proc, so no slot
// depends on state another one left behind.
class ProcessListTest : public QObject
{
    Q_OBJECT

private:
    // Writes the bytes exactly as given, with no newline added, so callers pass whole file
    // contents such as a complete stat line.
    static void writeFile(const QString &path, const QByteArray &data)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

    // One process folder: an "exe" link when exe is given, "comm" and
    // "cmdline" when given.
    static void addProcess(const QString &root, const QString &pid, const QString &exe,
                           const QByteArray &comm, const QByteArray &cmdline = QByteArray())
    {
        // The folder is named by the pid, as in /proc, where numeric folders are the processes.
        const QString folder = root + QLatin1Char('/') + pid;
        QVERIFY(QDir().mkpath(folder));
        // An empty exe leaves out the link, as for kernel threads or processes whose executable
        // cannot be read.
        if (!exe.isEmpty())
            QVERIFY(QFile::link(exe, folder + QStringLiteral("/exe")));
        // A null comm writes no file at all. A given comm gets the trailing newline that the
        // kernel's comm file carries.
        if (!comm.isNull())
            writeFile(folder + QStringLiteral("/comm"), comm + '\n');
        if (!cmdline.isNull())
            writeFile(folder + QStringLiteral("/cmdline"), cmdline);
    }

private slots:
    void namesFromFixture()
    {
        QTemporaryDir root;
        const QString r = root.path();
        addProcess(r, "1", "/usr/lib/systemd/systemd", "systemd");
        // The link target ends in " (deleted)", the form shown for a replaced executable; the
        // expected name drops both that suffix and the folder.
        addProcess(r, "22", "/opt/app/Notepad.exe (deleted)", "Notepad.exe");
        addProcess(r, "2", QString(), "kthreadd");
        // The comm is cut at 15 characters, as the kernel cuts it. The expected full name is the
        // file part of the first NUL-separated argument; the explicit length of 38 keeps the
        // embedded NULs.
        addProcess(r, "300", QString(), "averyveryverylo",
                   QByteArray("/usr/bin/averyveryverylongname\0--flag\0", 38));
        // Here cmdline holds a title the process set rather than a path, and the expected name
        // stays the 15-character comm.
        addProcess(r, "301", QString(), "sshd: user@pts/",
                   QByteArray("sshd: user@pts/0\0", 17));
        // No comm file, as when a process exits between the listing and the read, so pid 400 is
        // absent from the expected map.
        addProcess(r, "400", QString(), QByteArray());         // ended while read
        addProcess(r, "401", QString(), "defunct");            // ended, not reaped
        // The name in parentheses itself holds a ')', so the state letter lies after the last one.
        // State Z leaves 401 out of the expected map.
        writeFile(r + "/401/stat", "401 (defunct (x)) Z 1 401 401 0 -1\n");
        addProcess(r, "402", QString(), "kworker/0:1");
        // State I, an idle kernel worker, is still expected in the list, unlike Z.
        writeFile(r + "/402/stat", "402 (kworker/0:1) I 2 0 0 0 -1\n");
        QVERIFY(QDir().mkpath(r + "/self"));                   // not a process
        QVERIFY(QDir().mkpath(r + "/sys"));
        writeFile(r + "/stat", "cpu 1 2 3 4\n");

        ProcessList list(r);
        QList<ProcessList::Entry> entries;
        QVERIFY(list.snapshot(&entries));
        // Keying by pid makes the comparison independent of the order in which snapshot returns
        // its entries.
        QMap<qint64, QString> names;
        for (const auto &entry : entries)
            names.insert(entry.pid, entry.exeName);
        const QMap<qint64, QString> expected{
            {1, "systemd"},
            {22, "Notepad.exe"},
            {2, "kthreadd"},
            {402, "kworker/0:1"},
            {300, "averyveryverylongname"},
            {301, "sshd: user@pts/"},
        };
        QCOMPARE(names, expected);
    }

    void contains_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("found");
        // The rows show that matching is on the bare name, exact and case-sensitive: no folder,
        // prefix or trailing blank matches, and an empty name finds nothing.
        QTest::newRow("exact") << "notepad.exe" << true;
        QTest::newRow("case differs") << "Notepad.exe" << false;
        QTest::newRow("with folder") << "/opt/notepad.exe" << false;
        QTest::newRow("prefix only") << "notepad" << false;
        QTest::newRow("trailing blank") << "notepad.exe " << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("second process") << "bash" << true;
    }

    void contains()
    {
        QFETCH(QString, name);
        QFETCH(bool, found);
        QTemporaryDir root;
        addProcess(root.path(), "10", "/opt/notepad.exe", "notepad.exe");
        addProcess(root.path(), "11", "/usr/bin/bash", "bash");
        ProcessList list(root.path());
        bool ok = false;
        // ok tells whether the list could be read, apart from whether the name was found, so false
        // with ok true means not running.
        QCOMPARE(list.contains(name, &ok), found);
        QVERIFY(ok);
    }

    void unreadableList()
    {
        ProcessList list(QStringLiteral("/nonexistent/proc-root"));
        // The list starts non-empty to show that a failed snapshot empties it instead of leaving
        // stale entries.
        QList<ProcessList::Entry> entries{ProcessList::Entry()};
        QVERIFY(!list.snapshot(&entries));
        QVERIFY(entries.isEmpty());
        QVERIFY(!list.lastError().isEmpty());
        // ok starts true so the test sees contains set it to false.
        bool ok = true;
        QVERIFY(!list.contains(QStringLiteral("init"), &ok));
        QVERIFY(!ok);
    }

    void rootFromEnvironment()
    {
        QTemporaryDir root;
        // The comm is cut short and only the exe link carries the full name, so a match proves the
        // fixture root was read, not the live /proc.
        addProcess(root.path(), "7", "/usr/bin/fixture-only-name", "fixture-only-na");
        qputenv("AGENT_PROC_ROOT", root.path().toLocal8Bit());
        ProcessList fromEnv;
        // Unset right after construction, so later slots never see the variable; the object has
        // already taken its root.
        qunsetenv("AGENT_PROC_ROOT");
        bool ok = false;
        QVERIFY(fromEnv.contains(QStringLiteral("fixture-only-name"), &ok));
        QVERIFY(ok);
    }

    // A started and stopped program with a long name, on the real /proc.
    void realChildProcess()
    {
        QTemporaryDir dir;
        const QString program = dir.filePath(QStringLiteral("plist-probe-sleeper"));
        // A copy of sleep under a 19-character name, longer than a comm holds, so a match must
        // come from the full executable name.
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));

        ProcessList list;
        bool ok = false;
        QVERIFY(!list.contains(QStringLiteral("plist-probe-sleeper"), &ok));
        QVERIFY(ok);

        QProcess child;
        // Thirty seconds keeps the child alive through every check below; it is killed explicitly.
        child.start(program, {QStringLiteral("30")});
        QVERIFY(child.waitForStarted());
        QVERIFY(list.contains(QStringLiteral("plist-probe-sleeper"), &ok));
        QVERIFY(ok);
        // One character short of the real name must not match, so truncated or prefix names are
        // not accepted.
        QVERIFY(!list.contains(QStringLiteral("plist-probe-sleepe"), &ok));

        QList<ProcessList::Entry> entries;
        QVERIFY(list.snapshot(&entries));
        bool self = false;
        for (const auto &entry : entries)
            self = self || entry.pid == QCoreApplication::applicationPid();
        QVERIFY(self);

        child.kill();
        // waitForFinished reaps the child, so it leaves /proc instead of lingering as a zombie,
        // and contains must report it gone.
        QVERIFY(child.waitForFinished());
        QVERIFY(!list.contains(QStringLiteral("plist-probe-sleeper"), &ok));
        QVERIFY(ok);
    }
};

QTEST_GUILESS_MAIN(ProcessListTest)
#include "processlisttest.moc"
