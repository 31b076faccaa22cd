// The script plug-in end to end: loaded from the plug-in folder, driven in
// the order a procedure set drives it, running the real script runner as
// the system or as a test user in a (fake) logon session.

#include "pluginfactoryinterface.h"
#include "procedureexchange.h"
#include "procedureplugininterface.h"
#include "sessionlaunch.h"
#include "testuser.h"
#include "tovmetatypes.h"

#include "msgtypes.pb.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QPluginLoader>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using TovProtoMessage::MsgProcedure;
using TovProtoMessage::MsgProcedureReply;
using TovProtoMessage::MsgProcedureRule;
using ScriptPilotRunner = TovProtoMessage::MsgProcedureRule::MsgScriptPilot;

namespace {

const char kExitedUnexpectedly[] = "Procedure process exited unexpectedly";
const char kNoSession[] = "Procedure wasn't executed\nThere is no active logon session";
const QRegularExpression kBracedUuid("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$");

enum Runner { NoRunner = -2, RunnerWithoutType = -1 };

MsgProcedure procedure(const QByteArray &script, int runner = NoRunner,
                       const QStringList &users = {})
{
    MsgProcedure message;
    message.set_procedureid(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    message.set_plugintype(TovProtoMessage::Python_Procedure);
    MsgProcedureRule *rule = message.mutable_msgprocedurerule();
    rule->set_name("job");
    rule->set_script(script.toStdString());
    rule->set_launcherid(7);
    rule->set_profileid(9);
    if (runner != NoRunner) {
        auto *pilot = rule->mutable_runner();
        if (runner != RunnerWithoutType)
            pilot->set_type(ScriptPilotRunner::Type(runner));
        for (const QString &user : users)
            pilot->add_userlist(user.toStdString());
    }
    return message;
}

void addParameter(MsgProcedure *message, int type, const QString &value)
{
    auto *parameter = message->mutable_msgprocedurerule()->add_parameter();
    parameter->set_functionname("f");
    parameter->set_type(MsgProcedureRule::Variable::Type(type));
    parameter->set_value(value.toStdString());
}

QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

// Takes the replies (and their ownership) on the thread of the test.
class ReplyCollector : public QObject
{
    Q_OBJECT
public:
    int count()
    {
        QMutexLocker lock(&m_mutex);
        return int(m_replies.size());
    }
    const MsgProcedureReply &at(int i)
    {
        QMutexLocker lock(&m_mutex);
        return *m_replies.at(size_t(i));
    }

public Q_SLOTS:
    void slotReply(TovProtoMessage::MsgProcedureReply *reply)
    {
        QMutexLocker lock(&m_mutex);
        m_replies.emplace_back(reply);
    }

private:
    QMutex m_mutex;
    std::vector<std::unique_ptr<MsgProcedureReply>> m_replies;
};

// One plug-in object, made and wired the way a procedure set does it.
class ProcedureFixture
{
public:
    explicit ProcedureFixture(PluginFactoryInterface *factory) : m_factory(factory)
    {
        m_base = factory->createPlugin();
        plugin = dynamic_cast<TOV::ProcedurePluginInterface *>(m_base);
    }
    ~ProcedureFixture() { release(); }

    int prepare(const MsgProcedure &message)
    {
        MsgProcedure copy = message;
        plugin->setProcedureId(text(message.procedureid()));
        m_base->connectWorker();
        plugin->setProcedure(&copy);
        const int status = plugin->init();
        QObject::connect(plugin, SIGNAL(signalReply(TovProtoMessage::MsgProcedureReply*)),
                         &replies, SLOT(slotReply(TovProtoMessage::MsgProcedureReply*)));
        return status;
    }
    void release()
    {
        if (m_base)
            m_factory->releasePlugin(m_base);
        m_base = nullptr;
        plugin = nullptr;
    }

    TOV::ProcedurePluginInterface *plugin = nullptr;
    ReplyCollector replies;

private:
    PluginFactoryInterface *m_factory;
    TOV::PluginInterface *m_base = nullptr;
};

// Sessions of the fake logon table, for the life of the object.
class SessionTable
{
public:
    explicit SessionTable(const QByteArray &lines)
    {
        QFile file(m_dir.filePath("sessions"));
        file.open(QIODevice::WriteOnly);
        file.write(lines);
        qputenv("AGENT_SESSIONS_FILE", QFile::encodeName(file.fileName()));
    }
    ~SessionTable() { qunsetenv("AGENT_SESSIONS_FILE"); }

private:
    QTemporaryDir m_dir;
};

QStringList keyFilesIn(const QString &folder)
{
    return QDir(folder).entryList({"{*}"}, QDir::Files | QDir::System | QDir::Hidden);
}

// The private key folder beside the runner that the plug-in starts.
QString exchangeFolder()
{
    const QString runner = QFileInfo(QCoreApplication::applicationDirPath() + "/scriptpilot").canonicalFilePath();
    return ProcedureExchange::folderBesideRunner(QFileInfo(runner).path());
}

// Segments that another account makes under keys of its choosing, open to
// everyone; removed with the object, as they were made.
class PlantedSegments
{
public:
    PlantedSegments() = default;
    PlantedSegments(const PlantedSegments &) = delete;
    PlantedSegments &operator=(const PlantedSegments &) = delete;
    ~PlantedSegments()
    {
        for (const int id : m_ids)
            ::shmctl(id, IPC_RMID, nullptr);
    }

    // Made by a child process that runs as the account; false when it
    // could not become the account.
    bool plant(const std::vector<key_t> &keys, uid_t uid, gid_t gid)
    {
        const pid_t child = ::fork();
        if (child < 0)
            return false;
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(2);
            for (const key_t key : keys)
                ::shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0666);  // a key in use already stays as it is
            ::_exit(0);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return false;
        m_uid = uid;
        for (const key_t key : keys) {
            const int id = ::shmget(key, 0, 0);
            shmid_ds info {};
            if (id >= 0 && ::shmctl(id, IPC_STAT, &info) == 0 && info.shm_perm.uid == uid)
                m_ids.push_back(id);
        }
        return true;
    }

    int count() const { return int(m_ids.size()); }
    // Those still there as they were planted: the account's, never attached.
    int untouched() const
    {
        int n = 0;
        for (const int id : m_ids) {
            shmid_ds info {};
            if (::shmctl(id, IPC_STAT, &info) == 0 && info.shm_perm.uid == m_uid && info.shm_nattch == 0)
                ++n;
        }
        return n;
    }

private:
    uid_t m_uid = 0;
    std::vector<int> m_ids;
};

// A build tree inside a folder only its owner may enter (a clone in a
// "mktemp -d" folder) hides the runner from the test user. For the life of
// the object, every folder above the given ones that others cannot pass
// through gets search permission for others (no listing, no writing); the
// folders get their own modes back on restore().
class OpenedAncestors
{
public:
    OpenedAncestors() = default;
    OpenedAncestors(const OpenedAncestors &) = delete;
    OpenedAncestors &operator=(const OpenedAncestors &) = delete;
    ~OpenedAncestors() { restore(); }

    // False when a folder could not be opened.
    bool open(const QStringList &folders)
    {
        bool ok = true;
        for (const QString &folder : folders) {
            const QString canonical = QFileInfo(folder).canonicalFilePath();
            if (canonical.isEmpty()) {
                ok = false;
                continue;
            }
            QDir dir(canonical);
            while (true) {
                ok = openOne(dir.absolutePath()) && ok;
                if (dir.isRoot() || !dir.cdUp())
                    break;
            }
        }
        return ok;
    }

    void restore()
    {
        for (auto it = m_changed.crbegin(); it != m_changed.crend(); ++it)
            ::chmod(it->first.constData(), it->second);
        m_changed.clear();
    }

private:
    bool openOne(const QString &folder)
    {
        const QByteArray path = QFile::encodeName(folder);
        for (const auto &changed : m_changed) {
            if (changed.first == path)
                return true;
        }
        struct stat status;
        if (::stat(path.constData(), &status) != 0)
            return false;
        if (status.st_mode & S_IXOTH)
            return true;
        const mode_t mode = status.st_mode & 07777;
        if (::chmod(path.constData(), mode | S_IXOTH) != 0)
            return false;
        m_changed.emplace_back(path, mode);
        return true;
    }

    std::vector<std::pair<QByteArray, mode_t>> m_changed;
};

// plugin->start() on a thread of its own. However the case ends, the thread
// is joined before the plug-in object goes: a failed check first unblocks
// the run (ends it), so the join does not wait for the script.
class RunOnThread
{
public:
    RunOnThread(TOV::ProcedurePluginInterface *plugin, std::function<void()> unblock)
        : m_unblock(std::move(unblock))
    {
        m_thread = std::thread([this, plugin] {
            plugin->start();
            m_done = true;
        });
    }
    RunOnThread(const RunOnThread &) = delete;
    RunOnThread &operator=(const RunOnThread &) = delete;
    ~RunOnThread()
    {
        if (m_thread.joinable()) {
            m_unblock();
            m_thread.join();
        }
    }

    // Waits for start() to return; true when it has.
    bool join()
    {
        m_thread.join();
        return m_done.load();
    }

private:
    std::function<void()> m_unblock;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

} // namespace

class ScriptStepTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void factory();
    void procedureWithoutRule();
    void localSystemRun_data();
    void localSystemRun();
    void typedArgumentsReachFunction();
    void secondRunTakesFreshKeys();
    void localSystemFallbackFilesAreReadAndRemoved();
    void segmentsPlantedByAnotherUser();
    void runWithoutSegments_data();
    void runWithoutSegments();
    void runnerThatCannotStart();
    void loggedInUserRun();
    void listedUsers_data();
    void listedUsers();
    void stopDuringRun_data();
    void stopDuringRun();
    void releaseDuringRun();
    void plantedLinkAsOutputFileIsNotFollowed();
    void procedureSetThroughMonitoringHost_data();
    void procedureSetThroughMonitoringHost();
    void cleanupTestCase();

private:
    bool needsTestUser();
    void makeRunnerReachable();

    QPluginLoader m_loader;
    PluginFactoryInterface *m_factory = nullptr;
    QTemporaryDir m_home;
    Platform::UserToken m_user;
    QByteArray m_noUserReason = "needs root to make and switch to a test user";
    OpenedAncestors m_opened;
};

void ScriptStepTest::initTestCase()
{
    TOV::registerMetaTypes();
    // The runner of a system run writes its fallback files under HOME.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qunsetenv("XDG_DATA_HOME");
    QVERIFY(QFileInfo(QCoreApplication::applicationDirPath() + "/scriptpilot").isExecutable());
    m_loader.setFileName(AGENT_BIN_DIR "/plugindlls/scriptstep.so");
    QVERIFY2(m_loader.load(), qPrintable(m_loader.errorString()));
    m_factory = qobject_cast<PluginFactoryInterface *>(m_loader.instance());
    QVERIFY(m_factory);
    m_user = TestUser::ensure();
    if (m_user)
        makeRunnerReachable();
    // Like a host, the test runs system procedures from its own folder.
    QVERIFY(QDir::setCurrent(m_home.path()));
}

void ScriptStepTest::cleanupTestCase()
{
    qunsetenv("AGENT_SESSIONS_FILE");
    m_opened.restore();
}

bool ScriptStepTest::needsTestUser()
{
    return !m_user.isNull();
}

// The test user has to be able to run the runner beside the test (and the
// one beside the monitoring host), whatever folder the build tree is in.
// Checked by running it as the user without its keys: a runner that starts
// ends with its own code, one that cannot be run with NotStarted or 127.
void ScriptStepTest::makeRunnerReachable()
{
    const QString runner = QCoreApplication::applicationDirPath() + "/scriptpilot";
    const bool opened = m_opened.open({QCoreApplication::applicationDirPath(),
                                       QFileInfo(QFileInfo(runner).canonicalFilePath()).path(),
                                       QStringLiteral(AGENT_BIN_DIR)});
    Platform::LaunchRequest probe;
    probe.program = runner;
    probe.workingDirectory = m_user.homeDir();
    probe.user = m_user;
    const int code = Platform::ProcessLauncher::run(probe);
    if (code == Platform::ProcessLauncher::NotStarted || code == 127) {
        m_noUserReason = QStringLiteral("the test user cannot run %1%2")
                             .arg(runner, opened ? QString()
                                                 : QStringLiteral(" (a folder above it could not be opened to other users)"))
                             .toUtf8();
        m_user = Platform::UserToken();
    }
}

void ScriptStepTest::factory()
{
    QCOMPARE(m_factory->name(), QStringLiteral("ScriptStep"));
    QCOMPARE(m_factory->version(), QStringLiteral("1.0.0"));
    QCOMPARE(m_factory->type(), 100);
    const QJsonObject meta = m_loader.metaData();
    QVERIFY(meta.value("IID").toString().endsWith(".TOV.Plugin.PluginFactoryInterface"));
    QCOMPARE(meta.value("className").toString(), QStringLiteral("ScriptStepFactoryPlugin"));
    QVERIFY(QFile::exists(QCoreApplication::applicationDirPath() + "/tovlogs/ScriptStep.log"));

    ProcedureFixture first(m_factory), second(m_factory);
    QVERIFY(first.plugin && second.plugin);
    QVERIFY(first.plugin->getId() != second.plugin->getId());
    QCOMPARE(first.plugin->type(), 100);
    QVERIFY(first.plugin->qt_metacast("TOV::ProcedurePluginInterface"));
    QCOMPARE(first.plugin->stop(), false);
}

void ScriptStepTest::procedureWithoutRule()
{
    ProcedureFixture fixture(m_factory);
    MsgProcedure message = procedure("print(1)");
    message.clear_msgprocedurerule();
    QCOMPARE(fixture.prepare(message), 14);
    fixture.plugin->start();
    QCOMPARE(fixture.replies.count(), 1);
    QCOMPARE(fixture.replies.at(0).status(), MsgProcedureReply::PROCEDURE_FINISHED_FAIL);
    QCOMPARE(text(fixture.replies.at(0).procedureresult().procedureerrorout()),
             QStringLiteral("Procedure cannot be initialized successfully"));
}

void ScriptStepTest::localSystemRun_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("runner");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");
    const int success = MsgProcedureReply::PROCEDURE_FINISHED_SUCCESS;
    const int fail = MsgProcedureReply::PROCEDURE_FINISHED_FAIL;
    QTest::newRow("no runner") << QByteArray("print('hi')") << int(NoRunner) << success << "hi\n" << "";
    QTest::newRow("runner without type") << QByteArray("print('hi')") << int(RunnerWithoutType)
                                         << success << "hi\n" << "";
    QTest::newRow("system") << QByteArray("print('hi')") << int(ScriptPilotRunner::SYSTEM) << success
                            << "hi\n" << "";
    QTest::newRow("one byte of error text succeeds")
        << QByteArray("import sys\nsys.stderr.write('e')") << int(NoRunner) << success << "" << "e";
    QTest::newRow("two bytes of error text fail")
        << QByteArray("import sys\nsys.stderr.write('ee')") << int(NoRunner) << fail << "" << "ee";
    QTest::newRow("non-zero exit") << QByteArray("import sys\nsys.exit(5)") << int(NoRunner) << fail
                                   << "" << kExitedUnexpectedly;
    QTest::newRow("exception in a function")
        << QByteArray("raise RuntimeError('boom')") << int(NoRunner) << fail << ""
        << "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
           "RuntimeError: boom\n";
}

void ScriptStepTest::localSystemRun()
{
    QFETCH(QByteArray, script);
    QFETCH(int, runner);
    QFETCH(int, status);
    QFETCH(QString, output);
    QFETCH(QString, error);
    ProcedureFixture fixture(m_factory);
    const MsgProcedure message = procedure(script, runner);
    QCOMPARE(fixture.prepare(message), 0);
    fixture.plugin->start();

    QCOMPARE(fixture.replies.count(), 2);
    const MsgProcedureReply &started = fixture.replies.at(0);
    const MsgProcedureReply &finished = fixture.replies.at(1);
    QCOMPARE(started.status(), MsgProcedureReply::PROCEDURE_STARTED);
    QVERIFY(!started.has_procedureresult());
    QCOMPARE(int(finished.status()), status);
    QCOMPARE(text(finished.procedureresult().proceduredata()), output);
    QCOMPARE(text(finished.procedureresult().procedureerrorout()), error);
    for (const MsgProcedureReply *reply : {&started, &finished}) {
        QVERIFY(kBracedUuid.match(text(reply->executionid())).hasMatch());
        QCOMPARE(reply->executionid(), started.executionid());
        QCOMPARE(reply->procedureid(), message.procedureid());
        QCOMPARE(int(reply->plugintype()), 100);
        QCOMPARE(reply->launcherid(), 7);
        QCOMPARE(reply->profileid(), 9);
        QCOMPARE(text(reply->name()), QStringLiteral("job"));
        QCOMPARE(text(reply->runnerusername()), QStringLiteral("LocalSystem User"));
        QVERIFY(!reply->eventtime().eventtime().empty());
        QVERIFY(!reply->has_launchtype() && !reply->has_monitorsetid());
    }
}

void ScriptStepTest::typedArgumentsReachFunction()
{
    ProcedureFixture fixture(m_factory);
    MsgProcedure message = procedure("def f(n, s, x):\n    print(n + 1, s, x * 2)\n");
    addParameter(&message, MsgProcedureRule::Variable::INT, "41");
    addParameter(&message, MsgProcedureRule::Variable::STRING, "text with blanks");
    addParameter(&message, MsgProcedureRule::Variable::FLOAT, "1.25");
    QCOMPARE(fixture.prepare(message), 0);
    fixture.plugin->start();
    QCOMPARE(fixture.replies.count(), 2);
    QCOMPARE(text(fixture.replies.at(1).procedureresult().proceduredata()),
             QStringLiteral("42 text with blanks 2.5\n"));
    QCOMPARE(fixture.replies.at(1).status(), MsgProcedureReply::PROCEDURE_FINISHED_SUCCESS);
}

// Everything the plug-in has logged in this test program so far.
QString scriptStepLog()
{
    QString log;
    const QDir folder(QCoreApplication::applicationDirPath() + QStringLiteral("/tovlogs"));
    for (const QString &name : folder.entryList({QStringLiteral("ScriptStep.log*")}, QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            log += QString::fromUtf8(file.readAll());
    }
    return log;
}

// Every run has keys of its own (three braced UUIDs on the runner's command
// line), and no key reaches the log.
void ScriptStepTest::secondRunTakesFreshKeys()
{
    ProcedureFixture fixture(m_factory);
    QCOMPARE(fixture.prepare(procedure(
                 "print(' '.join(a.decode() for a in open('/proc/self/cmdline','rb').read().split(b'\\0')[1:4]))")),
             0);
    fixture.plugin->start();
    fixture.plugin->start();
    QCOMPARE(fixture.replies.count(), 4);
    const QStringList first = text(fixture.replies.at(1).procedureresult().proceduredata()).trimmed().split(' ');
    const QStringList second = text(fixture.replies.at(3).procedureresult().proceduredata()).trimmed().split(' ');
    QCOMPARE(first.size(), 3);
    QCOMPARE(second.size(), 3);
    for (const QString &key : first) {
        QVERIFY(kBracedUuid.match(key).hasMatch());
        QVERIFY(!second.contains(key));
    }
    QVERIFY(fixture.replies.at(0).executionid() != fixture.replies.at(2).executionid());
    const QString log = scriptStepLog();
    for (const QString &key : first + second)
        QVERIFY2(!log.contains(key.mid(1, 36)), qPrintable(key));
}

// The script takes the output segments' key files (in the private folder
// beside the runner) away, so the runner
// cannot attach them and writes its fallback files; the plug-in reads them
// from its own data location and removes them.
void ScriptStepTest::localSystemFallbackFilesAreReadAndRemoved()
{
    ProcedureFixture fixture(m_factory);
    QCOMPARE(fixture.prepare(procedure(
                 "import os, sys\n"
                 "keys = open('/proc/self/cmdline','rb').read().split(b'\\0')[2:4]\n"
                 "folder = os.path.join(os.path.dirname(os.path.realpath('/proc/self/exe')), 'procedure-exchange')\n"
                 "for k in keys:\n"
                 "    os.remove(os.path.join(folder, k.decode()))\n"
                 "print('through a file')\nsys.stderr.write('err')\n")),
             0);
    fixture.plugin->start();
    QCOMPARE(fixture.replies.count(), 2);
    QCOMPARE(text(fixture.replies.at(1).procedureresult().proceduredata()),
             QStringLiteral("through a file\n"));
    QCOMPARE(text(fixture.replies.at(1).procedureresult().procedureerrorout()), QStringLiteral("err"));
    QCOMPARE(keyFilesIn(m_home.path() + "/.local/share"), QStringList());
}

// Another local user takes, before any run, the keys that key files near
// the key folder's inode would give (ftok keeps the low 16 bits of the
// inode, and new files get the inodes after the folder's) and a few hundred
// random ones, with segments open to everyone. Procedures run as the system
// still finish with their real output, and none of those segments is
// attached or removed.
void ScriptStepTest::segmentsPlantedByAnotherUser()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to plant segments as another user");
    const Platform::UserToken planter = TestUser::ensure();
    if (planter.isNull())
        QSKIP("no second local user could be made");
    const QString folder = exchangeFolder();
    QVERIFY(ProcedureExchange::preparePrivateFolder(folder));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
    std::vector<key_t> keys;
    for (qint64 offset = -32; offset < 480; ++offset) {
        const quint64 inode = quint64(qint64(info.st_ino) + offset);
        keys.push_back(key_t((quint32('Q') << 24) | ((quint32(info.st_dev) & 0xff) << 16) | quint32(inode & 0xffff)));
    }
    while (keys.size() < 512 + 300) {
        const key_t key = key_t(QRandomGenerator::global()->generate());
        if (key != IPC_PRIVATE)
            keys.push_back(key);
    }
    PlantedSegments planted;
    QVERIFY(planted.plant(keys, planter.uid(), planter.gid()));
    QVERIFY2(planted.count() > int(keys.size()) * 9 / 10, qPrintable(QString::number(planted.count())));

    ProcedureFixture fixture(m_factory);
    QCOMPARE(fixture.prepare(procedure("print('real output')")), 0);
    const int runs = 3;
    for (int run = 0; run < runs; ++run)
        fixture.plugin->start();
    QCOMPARE(fixture.replies.count(), 2 * runs);
    for (int run = 0; run < runs; ++run) {
        const MsgProcedureReply &finished = fixture.replies.at(2 * run + 1);
        QCOMPARE(text(finished.procedureresult().procedureerrorout()), QString());
        QCOMPARE(text(finished.procedureresult().proceduredata()), QStringLiteral("real output\n"));
        QCOMPARE(finished.status(), MsgProcedureReply::PROCEDURE_FINISHED_SUCCESS);
    }
    QCOMPARE(planted.untouched(), planted.count());
}

void ScriptStepTest::runWithoutSegments_data()
{
    QTest::addColumn<bool>("asUser");
    QTest::newRow("system") << false;
    QTest::newRow("logged-in user") << true;
}

// No segment can be made at all (as when the system has no room for
// another; here through the exchange's own switch): the run goes through
// files instead, the rule reaches the runner and the whole output, longer
// than a segment holds, comes back. No file of the run stays behind.
void ScriptStepTest::runWithoutSegments()
{
    QFETCH(bool, asUser);
    if (asUser && !needsTestUser())
        QSKIP(m_noUserReason.constData());
    std::unique_ptr<SessionTable> sessions;
    if (asUser)
        sessions.reset(new SessionTable("1 " + TestUser::name().toUtf8() + " active seat0\n"));
    const QString folder = exchangeFolder();
    const QStringList before = QDir(folder).entryList(QDir::Files);
    qputenv(ProcedureExchange::kSegmentsSwitch, "off");
    struct Restore
    {
        ~Restore() { qunsetenv(ProcedureExchange::kSegmentsSwitch); }
    } restore;

    ProcedureFixture fixture(m_factory);
    QCOMPARE(fixture.prepare(procedure("import sys\nprint('a' * 20000, end='')\nsys.stderr.write('e')\n",
                                       asUser ? int(ScriptPilotRunner::LOGGED_IN) : int(NoRunner))),
             0);
    fixture.plugin->start();
    QCOMPARE(fixture.replies.count(), 2);
    QCOMPARE(fixture.replies.at(0).status(), MsgProcedureReply::PROCEDURE_STARTED);
    const MsgProcedureReply &finished = fixture.replies.at(1);
    QCOMPARE(text(finished.procedureresult().procedureerrorout()), QStringLiteral("e"));
    QCOMPARE(finished.procedureresult().proceduredata(), std::string(20000, 'a'));
    QCOMPARE(finished.status(), MsgProcedureReply::PROCEDURE_FINISHED_SUCCESS);
    QCOMPARE(QDir(folder).entryList(QDir::Files), before);
    QCOMPARE(keyFilesIn((asUser ? m_user.homeDir() : m_home.path()) + "/.local/share"), QStringList());
}

void ScriptStepTest::runnerThatCannotStart()
{
    const QString runner = QCoreApplication::applicationDirPath() + "/scriptpilot";
    const QString aside = runner + ".aside";
    if (!QFileInfo(QCoreApplication::applicationDirPath()).isWritable())
        QSKIP("the runner cannot be moved aside");
    QVERIFY(QFile::rename(runner, aside));
    ProcedureFixture fixture(m_factory);
    QCOMPARE(fixture.prepare(procedure("print(1)")), 0);
    fixture.plugin->start();
    QVERIFY(QFile::rename(aside, runner));
    QCOMPARE(fixture.replies.count(), 1);
    QCOMPARE(fixture.replies.at(0).status(), MsgProcedureReply::PROCEDURE_FINISHED_FAIL);
    QCOMPARE(text(fixture.replies.at(0).procedureresult().procedureerrorout()),
             QStringLiteral("Procedure process couldn't be started"));
}

// Runs as the session's user, in the user's data folder, where the module
// of a rule with parameters is written; no file of the run stays behind.
void ScriptStepTest::loggedInUserRun()
{
    if (!needsTestUser())
        QSKIP(m_noUserReason.constData());
    SessionTable sessions("1 " + TestUser::name().toUtf8() + " active seat0\n");
    ProcedureFixture fixture(m_factory);
    MsgProcedure message = procedure("import os\ndef f(a):\n    print(os.getuid(), os.getcwd(), a)\n",
                                     ScriptPilotRunner::LOGGED_IN);
    addParameter(&message, MsgProcedureRule::Variable::STRING, "arg");
    QCOMPARE(fixture.prepare(message), 0);
    fixture.plugin->start();

    QCOMPARE(fixture.replies.count(), 2);
    QCOMPARE(fixture.replies.at(0).status(), MsgProcedureReply::PROCEDURE_STARTED);
    const MsgProcedureReply &finished = fixture.replies.at(1);
    const QString dataFolder = QDir(m_user.homeDir() + "/.local/share").canonicalPath();
    QCOMPARE(text(finished.procedureresult().procedureerrorout()), QString());
    QCOMPARE(text(finished.procedureresult().proceduredata()),
             QStringLiteral("%1 %2 arg\n").arg(m_user.uid()).arg(dataFolder));
    QCOMPARE(finished.status(), MsgProcedureReply::PROCEDURE_FINISHED_SUCCESS);
    QCOMPARE(text(finished.runnerusername()), QStringLiteral("Logged in User"));
    QCOMPARE(finished.executionid(), fixture.replies.at(0).executionid());
    QCOMPARE(keyFilesIn(dataFolder), QStringList());
    QCOMPARE(QDir(dataFolder).entryList({"job*"}), QStringList());
}

void ScriptStepTest::listedUsers_data()
{
    QTest::addColumn<QStringList>("users");
    QTest::addColumn<QStringList>("expected"); // runner name, status, error per reply
    const QString user = TestUser::name();
    QTest::newRow("empty list acts as logged in")
        << QStringList() << QStringList{"Logged in User:1:", "Logged in User:3:"};
    QTest::newRow("first user without a session")
        << QStringList{"root", user}
        << QStringList{"root:1:", "root:4:" + QString(kNoSession) + " for root", user + ":1:",
                       user + ":3:"};
}

void ScriptStepTest::listedUsers()
{
    QFETCH(QStringList, users);
    QFETCH(QStringList, expected);
    if (!needsTestUser())
        QSKIP(m_noUserReason.constData());
    SessionTable sessions("1 " + TestUser::name().toUtf8() + " active seat0\n2 nobody disconnected\n");
    ProcedureFixture fixture(m_factory);
    QCOMPARE(fixture.prepare(procedure("print('ok')", ScriptPilotRunner::LISTED, users)), 0);
    fixture.plugin->start();
    QCOMPARE(fixture.replies.count(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const MsgProcedureReply &reply = fixture.replies.at(i);
        const QString seen = QStringLiteral("%1:%2:%3")
                                 .arg(text(reply.runnerusername()))
                                 .arg(int(reply.status()))
                                 .arg(text(reply.procedureresult().procedureerrorout()));
        QCOMPARE(seen, expected.at(i));
    }
    if (expected.size() == 4) {
        QCOMPARE(fixture.replies.at(0).executionid(), fixture.replies.at(1).executionid());
        QCOMPARE(fixture.replies.at(2).executionid(), fixture.replies.at(3).executionid());
        QVERIFY(fixture.replies.at(0).executionid() != fixture.replies.at(2).executionid());
    }
}

void ScriptStepTest::stopDuringRun_data()
{
    QTest::addColumn<bool>("asUser");
    QTest::newRow("system") << false;
    QTest::newRow("logged-in user") << true;
}

// The script sleeps while a marker file exists. A stop ends the runner at
// once and the run sends no finished reply; the next start runs normally.
void ScriptStepTest::stopDuringRun()
{
    QFETCH(bool, asUser);
    if (asUser && !needsTestUser())
        QSKIP(m_noUserReason.constData());
    std::unique_ptr<SessionTable> sessions;
    if (asUser)
        sessions.reset(new SessionTable("1 " + TestUser::name().toUtf8() + " active seat0\n"));
    QTemporaryDir shared;
    QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 0777) == 0);
    QFile marker(shared.filePath("sleep"));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    const QByteArray script = "import os, time\n"
                              "open(" + QByteArray("'") + shared.filePath("pid").toUtf8() + "', 'w').write(str(os.getpid()))\n"
                              "while os.path.exists('" + marker.fileName().toUtf8() + "'):\n"
                              "    time.sleep(0.05)\n"
                              "print('done')\n";
    ProcedureFixture fixture(m_factory);
    QCOMPARE(fixture.prepare(procedure(script, asUser ? int(ScriptPilotRunner::LOGGED_IN) : int(NoRunner))), 0);

    RunOnThread run(fixture.plugin, [&] {
        marker.remove();
        fixture.plugin->stop();
    });
    QTRY_COMPARE_WITH_TIMEOUT(fixture.replies.count(), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(shared.filePath("pid")), 20000);
    QTest::qWait(100);
    fixture.plugin->stop();
    // stop returns once the run has ended and reaped its runner
    QFile pidFile(shared.filePath("pid"));
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(pidFile.readAll().toInt());
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid, 0), -1);
    QVERIFY(run.join());
    QTest::qWait(200);
    QCOMPARE(fixture.replies.count(), 1);
    QCOMPARE(fixture.replies.at(0).status(), MsgProcedureReply::PROCEDURE_STARTED);

    QVERIFY(marker.remove());
    fixture.plugin->start();
    QTRY_COMPARE_WITH_TIMEOUT(fixture.replies.count(), 3, 20000);
    QCOMPARE(fixture.replies.at(2).status(), MsgProcedureReply::PROCEDURE_FINISHED_SUCCESS);
    QCOMPARE(text(fixture.replies.at(2).procedureresult().proceduredata()), QStringLiteral("done\n"));
}

// Releasing the plug-in object while its run goes on another thread ends
// the run first; nothing is used after it is freed.
void ScriptStepTest::releaseDuringRun()
{
    QTemporaryDir shared;
    const QString started = shared.filePath("started");
    ProcedureFixture fixture(m_factory);
    QCOMPARE(fixture.prepare(procedure("import time\nopen('" + started.toUtf8()
                                       + "', 'w').close()\ntime.sleep(60)\n")),
             0);
    RunOnThread run(fixture.plugin, [&] { fixture.release(); });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 20000);
    fixture.release();
    QVERIFY(run.join());
    QTest::qWait(100);
    QCOMPARE(fixture.replies.count(), 1);
}

// The user plants a link to a file only root may read where the runner's
// error file goes: the plug-in never reads through it, and the file is
// left untouched.
void ScriptStepTest::plantedLinkAsOutputFileIsNotFollowed()
{
    if (!needsTestUser())
        QSKIP(m_noUserReason.constData());
    SessionTable sessions("1 " + TestUser::name().toUtf8() + " active seat0\n");
    QTemporaryDir secretDir;
    const QString secret = secretDir.filePath("secret");
    {
        QFile file(secret);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("TOP SECRET");
    }
    QVERIFY(::chmod(QFile::encodeName(secret).constData(), 0600) == 0);
    QVERIFY(::chmod(QFile::encodeName(secretDir.path()).constData(), 0755) == 0);
    ProcedureFixture fixture(m_factory);
    QCOMPARE(fixture.prepare(procedure(
                 "import os\n"
                 "keys = open('/proc/self/cmdline','rb').read().split(b'\\0')[1:4]\n"
                 "os.symlink('" + secret.toUtf8() + "', os.path.expanduser('~/.local/share/') + keys[2].decode())\n"
                 "print('x')\n",
                 ScriptPilotRunner::LOGGED_IN)),
             0);
    fixture.plugin->start();
    QCOMPARE(fixture.replies.count(), 2);
    const MsgProcedureReply &finished = fixture.replies.at(1);
    QCOMPARE(text(finished.procedureresult().proceduredata()), QStringLiteral("x\n"));
    QVERIFY(!text(finished.procedureresult().procedureerrorout()).contains("SECRET"));
    QFile file(secret);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("TOP SECRET"));
    QCOMPARE(keyFilesIn(m_user.homeDir() + "/.local/share"), QStringList());
}

void ScriptStepTest::procedureSetThroughMonitoringHost_data()
{
    QTest::addColumn<QString>("runner");
    QTest::addColumn<QString>("runnerName");
    QTest::newRow("system") << "SYSTEM" << "LocalSystem User";
    QTest::newRow("logged-in user") << "LOGGED_IN" << "Logged in User";
}

// The monitoring host program hands the manager an on-demand procedure set;
// the manager runs it through this plug-in and the runner, and both replies
// come out of the host with the script's output.
void ScriptStepTest::procedureSetThroughMonitoringHost()
{
    QFETCH(QString, runner);
    QFETCH(QString, runnerName);
    const QString host = AGENT_BIN_DIR "/tovhost";
    if (!QFileInfo(host).isExecutable())
        QSKIP("the monitoring host program is not built");
    if (runner != "SYSTEM" && !needsTestUser())
        QSKIP(m_noUserReason.constData());
    QTemporaryDir dir;
    QFile message(dir.filePath("run.txt"));
    QVERIFY(message.open(QIODevice::WriteOnly));
    message.write("operationType: OPERATION_ONDEMAND\n"
                  "msgScheduledTaskList {\n"
                  "  scheduledTaskId: \"run-now\"\n"
                  "  msgSchedule { repeat: NEVER }\n"
                  "  msgProcedureSet {\n"
                  "    procedureSetId: \"set-1\"\n"
                  "    alertHandlerId: \"handler-1\"\n"
                  "    msgProcedureList {\n"
                  "      procedureId: \"procedure-1\"\n"
                  "      pluginType: Python_Procedure\n"
                  "      msgProcedureRule {\n"
                  "        name: \"add\"\n"
                  "        script: \"def add(a, b):\\n    print(a + b)\\n\"\n"
                  "        parameter { functionName: \"add\" name: \"a\" type: INT value: \"40\" }\n"
                  "        parameter { functionName: \"add\" name: \"b\" type: LONG value: \"2\" }\n"
                  "        runner { type: " + runner.toUtf8() + " }\n"
                  "      }\n"
                  "    }\n"
                  "  }\n"
                  "}\n");
    message.close();
    QTemporaryDir sessions;
    QFile table(sessions.filePath("sessions"));
    QVERIFY(table.open(QIODevice::WriteOnly));
    table.write("1 " + TestUser::name().toUtf8() + " active seat0\n");
    table.close();

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("AGENT_SESSIONS_FILE", table.fileName());
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(dir.path());
    process.start(host, {"-n", "2", "-d", "60", message.fileName()});
    QVERIFY(process.waitForFinished(90000));
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    QVERIFY2(process.exitCode() == 0, qPrintable(output + process.readAllStandardError()));
    const int started = output.indexOf("status: PROCEDURE_STARTED");
    const int finished = output.indexOf("status: PROCEDURE_FINISHED_SUCCESS");
    QVERIFY2(started > 0 && finished > started, qPrintable(output));
    QVERIFY2(output.contains("procedureData: \"42\\n\""), qPrintable(output));
    QCOMPARE(output.count("runnerUsername: \"" + runnerName + "\""), 2);
    QCOMPARE(output.count("launchType: \"RunOver\""), 2);
}

QTEST_GUILESS_MAIN(ScriptStepTest)
#include "scriptsteptest.moc"
