// The agent service program on loopback: bridge clients connect, their
// messages are printed, tasks from standard input and from the inbox folder
// reach the right bridge, and quitting sends the exit requests. A bridge
// that cannot work ends with an error the service prints; the service's
// stop waits for all its bridges at once.

#include "GpbVexaIpc.pb.h"
#include "fennipcmessages.h"
#include "ipctestsupport.h"
#include "ipcclient.h"
#include "kelipcmessages.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
template <class Message>
struct Recorder : AIpcMessageHandler<Message>
{
    void processMessage(Message *message) override { received.append(*message); }
    QList<Message> received;
};
} // namespace

class AgentServiceTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void exchangesWithBridges();
    void startsTheBridgePrograms();
    void aBridgeThatCannotWorkEndsWithAnError_data();
    void aBridgeThatCannotWorkEndsWithAnError();
    void theStopWaitsForAllBridgesAtOnce_data();
    void theStopWaitsForAllBridgesAtOnce();

private:
    // The service with its state (and the bridges' agent folder) under
    // root, m_dir when empty; extra is added to its environment.
    bool startService(const QStringList &arguments, const QString &root = QString(),
                      const QProcessEnvironment &extra = QProcessEnvironment());
    // The pid the service printed for a bridge it started, 0 before.
    qint64 bridgePid(const QString &name) const;
    QTemporaryDir m_dir;
    QList<qint64> m_standIns; // killed at the cleanup
    QProcess m_service;
    QByteArray m_output;
    quint16 m_port = 0;
};

void AgentServiceTest::initTestCase()
{
    connect(&m_service, &QProcess::readyReadStandardOutput, this,
            [this] { m_output += m_service.readAllStandardOutput(); });
}

void AgentServiceTest::init()
{
    m_output.clear();
    m_port = 0;
}

void AgentServiceTest::cleanup()
{
    for (const qint64 pid : qAsConst(m_standIns))
        ::kill(pid_t(pid), SIGKILL);
    m_standIns.clear();
    if (m_service.state() != QProcess::NotRunning) {
        m_service.kill();
        m_service.waitForFinished(5000);
    }
}

bool AgentServiceTest::startService(const QStringList &arguments, const QString &root,
                                    const QProcessEnvironment &extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("AGENT_IPC_PORT", "0");
    // The bridges' managers keep their state in folders of this test's own,
    // never beside the programs, where the demo's managers may be running.
    const QStringList roots{"AGENT_APP_DIR", "AGENT_REGISTRY_ROOT", "AGENT_UPDATE_ROOT",
                            "AGENT_WINDOWS_DIR", "AGENT_EVENTLOG_ROOT"};
    const QDir base(root.isEmpty() ? m_dir.path() : root);
    for (const QString &name : roots) {
        const QString folder = base.filePath(name.toLower());
        if (!QDir().mkpath(folder))
            return false;
        env.insert(name, folder);
    }
    env.insert(extra);
    m_service.setProcessEnvironment(env);
    m_service.start(AGENT_SERVICE, arguments);
    if (!m_service.waitForStarted(5000))
        return false;
    for (int i = 0; i < 100 && !m_output.contains('\n'); ++i)
        QTest::qWait(100);
    const QByteArray first = m_output.left(m_output.indexOf('\n'));
    if (!first.startsWith("Agent service listening on 127.0.0.1:"))
        return false;
    m_port = first.mid(first.lastIndexOf(':') + 1).toUShort();
    return m_port != 0;
}

void AgentServiceTest::exchangesWithBridges()
{
    const QString inbox = m_dir.filePath("inbox");
    QVERIFY(QDir().mkpath(inbox));
    QVERIFY(startService({"--inbox", inbox}));

    Recorder<FennIpc::IpcMessage> fennHandler;
    IpcClient<FennIpc::IpcMessage> fenn(FennIpc::FrameType, &fennHandler);
    Recorder<KelIpc::IpcMessage> kelHandler;
    IpcClient<KelIpc::IpcMessage> kel(KelIpc::FrameType, &kelHandler);
    QSignalSpy fennUp(&fenn, &IpcClientBase::sigConnected);
    QSignalSpy kelUp(&kel, &IpcClientBase::sigConnected);
    QSignalSpy fennDown(&fenn, &IpcClientBase::sigDisconected);
    QSignalSpy kelDown(&kel, &IpcClientBase::sigDisconected);
    QVERIFY(fenn.transport()->open("127.0.0.1", m_port));
    QVERIFY(kel.transport()->open("127.0.0.1", m_port));
    QTRY_COMPARE(fennUp.size(), 1);
    QTRY_COMPARE(kelUp.size(), 1);

    QVERIFY(fenn.send(FennIpc::readyForWork()));
    QVERIFY(kel.send(KelIpc::readyForWork()));
    QVERIFY(fenn.send(FennIpc::rebootRequest(300, "patches installed",
                                             FennIpc::RebootCommandQuery_Action_WARN_ABOUT_REBOOT)));
    QVERIFY(kel.send(KelIpc::logLine("MessageHandler::processMessage -> KelIpc::KEL_EXIT")));
    QTRY_VERIFY(m_output.contains("fenn: READY_FOR_WORK\n"));
    QTRY_VERIFY(m_output.contains("kel: READY_FOR_WORK\n"));
    QTRY_VERIFY(m_output.contains(
        "fenn: REBOOT timeout=300 reason=\"patches installed\" action=WARN_ABOUT_REBOOT\n"));
    QTRY_VERIFY(m_output.contains("kel: KEL_LOG [I] MessageHandler::processMessage -> KelIpc::KEL_EXIT\n"));

    // The tray's messages are named, its secrets never printed.
    TcpClient tray(10);
    RecordingDelegate trayEvents;
    tray.setDelegate(&trayEvents);
    QVERIFY(tray.open("127.0.0.1", m_port));
    QTRY_COMPARE(trayEvents.connects, 1);
    GpbVexaIpc::IpcMessage check;
    check.set_type(GpbVexaIpc::COMMAND);
    check.set_direction(GpbVexaIpc::QUERY);
    check.mutable_query()->mutable_command()->set_command(
        GpbVexaIpc::CommandQuery_Command_COMMAND_CHECK_COMMANDS);
    GpbVexaIpc::IpcMessage settings;
    settings.set_type(GpbVexaIpc::SETTINGS);
    settings.set_direction(GpbVexaIpc::QUERY);
    settings.mutable_query()->mutable_settings()->mutable_settings()->set_proxypassword("hunter2");
    for (const auto &message : {check, settings}) {
        const std::string bytes = message.SerializeAsString();
        QVERIFY(tray.send(bytes.data(), int(bytes.size()), 10) > 0);
    }
    QTRY_VERIFY(m_output.contains("orsktray: COMMAND QUERY COMMAND_CHECK_COMMANDS\n"));
    QTRY_VERIFY(m_output.contains("orsktray: SETTINGS QUERY with settings\n"));
    QVERIFY(!m_output.contains("hunter2"));

    // A task named on standard input goes to the patch bridge.
    const QByteArray task("\x0a\x03\x00\x01\x02", 5);
    QFile fennTask(m_dir.filePath("scan.fenn"));
    QVERIFY(fennTask.open(QIODevice::WriteOnly));
    fennTask.write(task);
    fennTask.close();
    m_service.write("send " + fennTask.fileName().toUtf8() + "\n");
    QTRY_COMPARE(fennHandler.received.size(), 1);
    QCOMPARE(fennHandler.received.first().type(), FennIpc::FENN_COMMAND);
    QCOMPARE(fennHandler.received.first().query().fenncommand().msg(), task.toStdString());

    // A task file dropped in the inbox goes to the package bridge.
    QFile kelTask(inbox + "/install.kel");
    QVERIFY(kelTask.open(QIODevice::WriteOnly));
    kelTask.write("package");
    kelTask.close();
    QTRY_COMPARE(kelHandler.received.size(), 1);
    QCOMPARE(kelHandler.received.first().type(), KelIpc::KEL_COMMAND);
    QCOMPARE(kelHandler.received.first().query().kelcommand().msg(), std::string("package"));
    QTRY_VERIFY(QFile::exists(inbox + "/install.kel.sent"));

    // Quitting: the exit requests, then the connections close.
    m_service.write("quit\n");
    QTRY_COMPARE(fennHandler.received.size(), 2);
    QCOMPARE(fennHandler.received.last().type(), FennIpc::FENN_EXIT);
    QTRY_COMPARE(kelHandler.received.size(), 2);
    QCOMPARE(kelHandler.received.last().type(), KelIpc::KEL_EXIT);
    QTRY_COMPARE(fennDown.size(), 1);
    QTRY_COMPARE(kelDown.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_service.state(), QProcess::NotRunning, 10000);
    QCOMPARE(m_service.exitCode(), 0);
    QVERIFY(m_output.contains("Agent service stopped\n"));
}

void AgentServiceTest::startsTheBridgePrograms()
{
    // The real fenn and kel, started with their three arguments: both report
    // ready, and both end with exit code 0 once the service quits.
    QVERIFY(startService({"--bridges", AGENT_BIN_DIR, "--plugin-path", AGENT_BIN_DIR "/plugindlls",
                          "--token", "test-token", "--subdomain", "localhost"}));
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("fenn: READY_FOR_WORK\n"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("kel: READY_FOR_WORK\n"), 20000);
    m_service.write("quit\n");
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("Agent service stopped\n"), 20000);
    QVERIFY(m_output.contains("fenn ended with exit code 0\n"));
    QVERIFY(m_output.contains("kel ended with exit code 0\n"));
    QVERIFY(!m_output.contains("test-token"));
    // Their shared database is the one in this test's app folder.
    QVERIFY(QFile::exists(m_dir.filePath("agent_app_dir/fenn.db")));
    QTRY_COMPARE_WITH_TIMEOUT(m_service.state(), QProcess::NotRunning, 10000);
    QCOMPARE(m_service.exitCode(), 0);
}

qint64 AgentServiceTest::bridgePid(const QString &name) const
{
    const QByteArray start = name.toUtf8() + " started, pid ";
    const int at = m_output.indexOf(start);
    if (at < 0)
        return 0;
    const int end = m_output.indexOf('\n', at);
    return end < 0 ? 0 : m_output.mid(at + start.size(), end - at - start.size()).toLongLong();
}

namespace {
// The log's line that holds every fragment, empty when none does.
QByteArray lineWith(const QString &logPath, const QByteArrayList &fragments)
{
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly))
        return QByteArray();
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (std::all_of(fragments.begin(), fragments.end(),
                        [&line](const QByteArray &fragment) { return line.contains(fragment); }))
            return line;
    }
    return QByteArray();
}
} // namespace

void AgentServiceTest::aBridgeThatCannotWorkEndsWithAnError_data()
{
    QTest::addColumn<QString>("agentFolder");
    QTest::addColumn<QByteArray>("why");
    QTest::newRow("an agent folder others may write in") << "open to others" << QByteArray("others may write in it");
    QTest::newRow("lock files that are no files of this account")
        << "lock files are pipes" << QByteArray("is not a file of this account");
    QTest::newRow("a wait for the lock that ran out") << "locks held" << QByteArray("still holds");
}

// The real fenn and kel, each refusing the lock beside fenn.db: each ends
// with exit code 1, the service's line shows it, and each bridge's log says
// why in an ERROR line (the patch bridge's own, the package manager's for
// kel). Nothing opened fenn.db. (The end without a connection ever made is
// in the bridges' own tests: it comes after ten refusals of 10 s.)
void AgentServiceTest::aBridgeThatCannotWorkEndsWithAnError()
{
    QFETCH(QString, agentFolder);
    QFETCH(QByteArray, why);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QDir dir(root.path());
    // the bridges log beside their programs: into a folder of this case's own
    QVERIFY(dir.mkpath("bridges") && dir.mkpath("agent_app_dir"));
    for (const char *name : {"fenn", "kel"}) {
        const QByteArray source = AGENT_BIN_DIR "/" + QByteArray(name);
        const QString target = dir.filePath(QStringLiteral("bridges/") + QLatin1String(name));
        QVERIFY(::link(source.constData(), QFile::encodeName(target).constData()) == 0
                || QFile::copy(QString::fromLocal8Bit(source), target));
    }
    const QString app = dir.filePath("agent_app_dir");
    QVERIFY(::chmod(QFile::encodeName(app).constData(), 0700) == 0);
    QList<int> held;
    const auto releaseLocks = qScopeGuard([&held] {
        for (const int fd : qAsConst(held))
            ::close(fd);
    });
    QProcessEnvironment extra;
    extra.insert("LD_LIBRARY_PATH", AGENT_BIN_DIR);
    for (const char *kind : {"fenn", "kel"}) {
        const QByteArray lock = QFile::encodeName(app) + "/" + kind + ".lock";
        if (agentFolder == "lock files are pipes") {
            QVERIFY(::mkfifo(lock.constData(), 0600) == 0);
        } else if (agentFolder == "locks held") {
            // as a bridge of the kind that never ends its stop would
            const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(fd >= 0);
            held << fd;
            QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
            // the wait's bound: the install time-out and the 30 s after it
            extra.insert("AGENT_INSTALL_TIMEOUT_MS", "1");
        }
    }
    if (agentFolder == "open to others")
        QVERIFY(::chmod(QFile::encodeName(app).constData(), 0775) == 0);

    QVERIFY(startService({"--bridges", dir.filePath("bridges"), "--plugin-path", AGENT_BIN_DIR "/plugindlls",
                          "--token", "test-token", "--subdomain", "localhost"},
                         root.path(), extra));
    for (const char *name : {"fenn", "kel"})
        QTRY_VERIFY_WITH_TIMEOUT(m_output.contains(QByteArray(name) + " ended with exit code"), 60000);
    QVERIFY2(m_output.contains("fenn ended with exit code 1\n"), m_output.constData());
    QVERIFY2(m_output.contains("kel ended with exit code 1\n"), m_output.constData());
    QVERIFY(!m_output.contains("READY_FOR_WORK"));
    const QByteArray fennLine = lineWith(dir.filePath("bridges/fennlogs/FennAdapter.log"),
                                         {why, "the fenn bridge ends without opening fenn.db"});
    QVERIFY2(fennLine.startsWith("[ERROR]"), fennLine.constData());
    const QByteArray kelLine = lineWith(dir.filePath("bridges/kellogs/KelHost.log"),
                                        {why, "the kel bridge ends without opening fenn.db"});
    QVERIFY2(kelLine.startsWith("[ERROR]"), kelLine.constData());
    QVERIFY(!QFile::exists(QDir(app).filePath("fenn.db")));
    m_service.write("quit\n");
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("Agent service stopped\n"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(m_service.state(), QProcess::NotRunning, 10000);
}

void AgentServiceTest::theStopWaitsForAllBridgesAtOnce_data()
{
    QTest::addColumn<bool>("released");
    QTest::newRow("both end once told, within the bound") << true;
    QTest::newRow("neither ends: both are killed at the bound") << false;
}

// Two bridges that hang in their stop (deaf to the exit request and to
// SIGTERM): the service waits for both at once. Both are named as still
// stopping together, 5 s + 2 s after the quit, long before one bound could
// pass; released, both end and the service stops without killing either.
// Never released, both are killed at the one bound (30 s here), and the
// service stops well before two bounds have passed.
void AgentServiceTest::theStopWaitsForAllBridgesAtOnce()
{
    QFETCH(bool, released);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QDir dir(root.path());
    QVERIFY(dir.mkpath("bridges"));
    for (const char *name : {"fenn", "kel"}) {
        QFile standIn(dir.filePath(QStringLiteral("bridges/") + QLatin1String(name)));
        QVERIFY(standIn.open(QIODevice::WriteOnly));
        // an ignored signal stays ignored in the program exec'd
        standIn.write("#!/bin/sh\ntrap '' TERM INT\nexec sleep 600\n");
        standIn.close();
        QVERIFY(standIn.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    QProcessEnvironment extra;
    // the bound: the install time-out and the 30 s after it
    extra.insert("AGENT_INSTALL_TIMEOUT_MS", released ? "600000" : "1");
    const int boundS = released ? 630 : 30;
    QVERIFY(startService({"--bridges", dir.filePath("bridges"), "--plugin-path", AGENT_BIN_DIR "/plugindlls",
                          "--token", "test-token", "--subdomain", "localhost"},
                         root.path(), extra));
    QTRY_VERIFY(bridgePid("fenn") > 0 && bridgePid("kel") > 0);
    m_standIns << bridgePid("fenn") << bridgePid("kel");

    QElapsedTimer clock;
    clock.start();
    m_service.write("quit\n");
    const QByteArray fennStopping = QStringLiteral("fenn is still stopping: it may be ending an install under way. "
                                                   "The service waits for it up to %1 s.\n")
                                        .arg(boundS)
                                        .toUtf8();
    const QByteArray kelStopping = QByteArray(fennStopping).replace("fenn is", "kel is");
    // one after the other, the second would come a whole bound after the first
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains(fennStopping) && m_output.contains(kelStopping), 25000);
    QVERIFY2(!m_output.contains("has not ended"), m_output.constData());
    if (released) {
        for (const qint64 pid : qAsConst(m_standIns))
            QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("Agent service stopped\n"), 20000);
        QVERIFY2(!m_output.contains("has not ended"), m_output.constData());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("Agent service stopped\n"), 2 * 37000);
        // 5 + 2 s, one bound, the kill: one after the other it would be twice
        QVERIFY2(clock.elapsed() < 55000, QByteArray::number(clock.elapsed()).constData());
        const int stopped = m_output.indexOf("Agent service stopped\n");
        for (const char *name : {"fenn", "kel"}) {
            const int killed = m_output.indexOf(QByteArray(name) + " has not ended within 30 s: it is killed.\n");
            QVERIFY2(killed > m_output.indexOf(kelStopping) && killed < stopped, m_output.constData());
        }
    }
    QVERIFY(m_output.contains("fenn ended with exit code"));
    QVERIFY(m_output.contains("kel ended with exit code"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service.state(), QProcess::NotRunning, 10000);
}

QTEST_GUILESS_MAIN(AgentServiceTest)
#include "agentservicetest.moc"
