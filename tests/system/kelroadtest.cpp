// The package side's whole road with the real programs, each in a folder of
// its own: the agent service stand-in starts the package bridge kel (its
// real manager and plug-ins), the test's loopback portal answers discovery
// and serves the package, the installer stand-in runs it. A moment of a
// package task's run is held (sqlitehold.cpp, preloaded into the programs:
// a moment of a write transaction on "fenn.db"; or what the run waits for:
// the portal, the installer), and there the bridge ends (SIGTERM, SIGINT,
// the service closing the connection), or the file is held by another
// process past the busy time-out, or the other manager sets it aside. Then
// the service and kel start again on the same folder and run what was
// stored. Everything is counted once every program has exited: each
// execution the portal heard of has exactly one final report, each install
// that ran to its end is reported as such, nothing is installed twice
// where its result could be stored, a task never stored is reported failed
// and named in an ERROR line, and no row is left. The bridge is also killed
// (SIGKILL) during a run, or while its stop waits for the portal's answer
// to its report of the run it cut (and the next start killed before the
// portal has answered its report of that run), and a normal stop comes
// while the first of two configurations is installed.

#include "fakeportal.h"
#include "heldsqlitefile.h"
#include "kel_msgtypes.pb.h"
#include "sqliteguard.h"
#include "sqlitevalues.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QMap>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace KELProtoMessage;

namespace {

// A step of a case; a failed check in it ends the case.
#define ROAD_STEP(call)                                                                                                \
    do {                                                                                                               \
        call;                                                                                                          \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

const char kPackagePath[] = "/files/road-editor.msi";
const char kSecondPackagePath[] = "/files/road-viewer.msi";
const QByteArray kPackage("road editor package\n");
const char kTable[] = "kel::moperation";
constexpr quint32 kLauncher = 4242;
const char kProcedure[] = "road-procedure";
constexpr int kWait = 30000;

MsgKELReply replyOf(const FakePortal::Request &request)
{
    MsgKELReply reply;
    reply.ParseFromArray(request.body.constData(), request.body.size());
    return reply;
}

bool isFinal(const MsgKELReply &reply)
{
    if (reply.has_softwareprocedurereply()) {
        const auto status = reply.softwareprocedurereply().procedurestatus();
        return status == MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS
            || status == MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL;
    }
    const auto status = reply.softwareoperationreply().operationstatus();
    return reply.has_softwareoperationreply()
        && (status == MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS
            || status == MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL);
}

// The result text of a run's report.
QString resultOf(const MsgKELReply &reply)
{
    return QString::fromStdString(reply.has_softwareprocedurereply() ? reply.softwareprocedurereply().procedureresult()
                                                                    : reply.softwareoperationreply().operationresult());
}

bool isSuccess(const MsgKELReply &reply)
{
    return reply.softwareprocedurereply().procedurestatus() == MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS
        || reply.softwareoperationreply().operationstatus() == MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS;
}

MsgKEL task(bool procedure)
{
    MsgKEL message;
    message.set_tasktype(MsgKEL::TASK_DEPLOY);
    message.set_launcherid(kLauncher);
    if (procedure) {
        MsgSoftwareProcedure *run = message.add_softwareprocedure();
        run->set_procedureid(kProcedure);
        run->set_alerthandlerid("road-alert");
        run->set_procedureexecutionoption(ALL);
        run->set_launchtype(RUNOVER);
        MsgSchedule *schedule = run->mutable_schedule();
        schedule->set_repeat(MsgSchedule::NEVER);
        schedule->set_start(quint32(QDateTime::currentSecsSinceEpoch() - 86400));
        schedule->set_time("00:00");
    } else {
        MsgSoftwareOperation *operation = message.mutable_softwareoperation();
        operation->set_launchtype(RUNOVER);
        MsgSoftwareOperationData *data = operation->add_softwareoperationdata();
        data->set_softwareid("road-editor");
        data->set_softwareoperationtype(SOFTWARE_INSTALL);
    }
    return message;
}

// A process's parent and name, from /proc.
bool parentAndName(const QString &pid, qint64 *parent, QByteArray *name)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int open = text.indexOf('(');
    const int close = text.lastIndexOf(')');
    if (open < 0 || close < open)
        return false;
    *name = text.mid(open + 1, close - open - 1);
    *parent = text.mid(close + 2).split(' ').value(1).toLongLong();
    return true;
}

// The loopback TCP socket whose peer port is given (the bridge's end of its
// connection to the service): its state ("01" established, "08" closed by
// the peer) and the bytes the system holds unread for it.
bool socketTo(quint16 remotePort, QByteArray *state, qint64 *unread)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    table.readLine();
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() < 5)
            continue;
        const QByteArray remote = fields.at(2);
        if (remote.mid(remote.indexOf(':') + 1).toUInt(nullptr, 16) != remotePort)
            continue;
        *state = fields.at(3);
        *unread = fields.at(4).mid(fields.at(4).indexOf(':') + 1).toLongLong(nullptr, 16);
        return true;
    }
    return false;
}

// One case: its folder, portal and the lives of its programs.
class Road
{
public:
    explicit Road(bool procedure)
        : m_procedure(procedure),
          m_folder(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kelroad-XXXXXX")))
    {
    }
    ~Road()
    {
        if (QTest::currentTestFailed() || qEnvironmentVariableIsSet("KEL_ROAD_VERBOSE"))
            qWarning().noquote() << "service:\n" << m_out << "\nstandard error:\n" << m_errors
                                 << "\nthe manager's logs:\n" << managerLogs().right(20000);
        if (m_service.state() != QProcess::NotRunning) {
            if (m_bridge > 0) {
                ::kill(pid_t(m_bridge), SIGCONT);
                ::kill(pid_t(m_bridge), SIGKILL);
            }
            m_service.kill();
            m_service.waitForFinished();
        }
    }

    // What the portal does with the run's requests.
    bool hangDiscovery = false;
    // the task's configurations: road-editor, and road-viewer after it
    int configurations = 1;
    bool hangDownload = false;
    // A final report the portal holds that long is never answered while
    // the bridge lives.
    int finalReportDelayMs = 0;
    // kel is stopped (SIGSTOP) as such a report reaches the portal: held
    // there, waiting for its answer.
    bool pauseAtAHeldFinal = false;

    QString path(const QString &name) const { return QDir(m_folder.path()).filePath(name); }
    QString file() const { return path(QStringLiteral("app/fenn.db")); }

    void prepare()
    {
        QVERIFY(m_folder.isValid());
        for (const char *folder : {"bridges", "service", "app", "windows", "registry"})
            QVERIFY(QDir(m_folder.path()).mkpath(QString::fromLatin1(folder)));
        ROAD_STEP(place(QStringLiteral("kel"), QStringLiteral("bridges")));
        ROAD_STEP(place(QStringLiteral("agentservice"), QStringLiteral("service")));
        QVERIFY(::mkfifo(QFile::encodeName(path(QStringLiteral("release"))).constData(), 0600) == 0);
        QVERIFY(m_portal.start());
        const QByteArray md5 = QCryptographicHash::hash(kPackage, QCryptographicHash::Md5).toHex();
        const QString url = m_portal.baseUrl() + QLatin1String(kPackagePath);
        m_portal.setResponder("/kel/discovery", [this, md5, url](const FakePortal::Request &r) {
            MsgDiscoveryRequest request;
            request.ParseFromArray(r.body.constData(), r.body.size());
            FakePortal::Answer answer;
            answer.hang = hangDiscovery && request.requesttype() != SCAN_CONF_DISCOVERY;
            MsgDiscoveryReply reply;
            reply.set_requestid(request.requestid());
            reply.set_replytype(request.requesttype());
            for (int i = 0; i < configurations; ++i) {
                const std::string name = i == 0 ? "editor" : "viewer";
                MsgSoftwareConfiguration *c = reply.add_softwareconfiguration();
                c->set_softwareid("road-" + name);
                c->set_softwarename("Road " + name);
                c->set_publisher("Road Publisher");
                c->add_softwareregex()->set_displaynameregex("Road " + name + ".*");
                c->set_latestversion32("2.0");
                c->set_latestversion64("2.0");
                c->set_softwareoperationtype(SOFTWARE_INSTALL);
                c->set_status(MsgSoftwareConfiguration::FOUND);
                MsgInstallConfiguration *install = c->mutable_installconfiguration();
                install->set_packageid("road-package-" + name);
                install->set_version("2.0");
                install->set_downloadurl(i == 0 ? url.toStdString()
                                                : (m_portal.baseUrl() + QLatin1String(kSecondPackagePath)).toStdString());
                install->set_md5hash(md5.toStdString());
            }
            answer.body = QByteArray::fromStdString(reply.SerializeAsString());
            return answer;
        });
        for (const char *package : {kPackagePath, kSecondPackagePath}) {
            m_portal.setResponder(package, [this](const FakePortal::Request &) {
                FakePortal::Answer answer;
                answer.hang = hangDownload;
                answer.body = kPackage;
                answer.headers << qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream"));
                return answer;
            });
        }
        m_portal.setResponder("/kels/log", [this](const FakePortal::Request &r) {
            FakePortal::Answer answer;
            if (isFinal(replyOf(r)) && finalReportDelayMs > 0) {
                answer.delayMs = finalReportDelayMs;
                m_unanswered << r.body;
                if (pauseAtAHeldFinal && m_bridge > 0)
                    ::kill(pid_t(m_bridge), SIGSTOP);
            }
            return answer;
        });
        FakePortal::Answer accepted;
        m_portal.setAnswer("*", accepted);
    }

    // A life of the service and kel: with a moment held (sqlitehold.cpp)
    // and the installer hanging for that many seconds.
    void start(const QByteArray &hold = QByteArray(), const QByteArray &installerSleeps = QByteArray())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const auto set = [&env](const char *name, const QString &value) {
            env.insert(QString::fromLatin1(name), value);
        };
        set("LD_LIBRARY_PATH", QStringLiteral(AGENT_BIN_DIR));
        set("LD_PRELOAD", QStringLiteral(SQLITE_HOLD));
        // the preloaded library comes before the sanitizers' runtime
        set("ASAN_OPTIONS", env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        set("AGENT_IPC_PORT", QStringLiteral("0"));
        set("AGENT_APP_DIR", path(QStringLiteral("app")));
        set("AGENT_PORTAL_URL", m_portal.baseUrl());
        set("AGENT_WINDOWS_DIR", path(QStringLiteral("windows")));
        set("AGENT_REGISTRY_ROOT", path(QStringLiteral("registry")));
        set("AGENT_MSIEXEC", QStringLiteral(AGENT_BIN_DIR "/standins/msiexec"));
        set("MSIEXEC_JOURNAL", path(QStringLiteral("journal")));
        set("MSIEXEC_DONE", path(QStringLiteral("installed")));
        set("AGENT_TEST_SQLITE_RELEASE", path(QStringLiteral("release")));
        for (const char *name : {"AGENT_TEST_SQLITE_HOLD", "MSIEXEC_SLEEP"})
            env.remove(QString::fromLatin1(name));
        if (!hold.isEmpty())
            set("AGENT_TEST_SQLITE_HOLD", QString::fromLatin1(hold));
        if (!installerSleeps.isEmpty())
            set("MSIEXEC_SLEEP", QString::fromLatin1(installerSleeps));
        m_out.clear();
        m_errors.clear();
        m_bridge = 0;
        m_port = 0;
        m_service.setProcessEnvironment(env);
        QObject::disconnect(&m_service, nullptr, nullptr, nullptr);
        QObject::connect(&m_service, &QProcess::readyReadStandardOutput, &m_service,
                         [this] { m_out += m_service.readAllStandardOutput(); });
        QObject::connect(&m_service, &QProcess::readyReadStandardError, &m_service,
                         [this] { m_errors += m_service.readAllStandardError(); });
        m_service.start(path(QStringLiteral("service/agentservice")),
                        {QStringLiteral("--bridges"), path(QStringLiteral("bridges")), QStringLiteral("--plugin-path"),
                         QStringLiteral(AGENT_BIN_DIR), QStringLiteral("--token"),
                         QStringLiteral("road-device-token-0000"), QStringLiteral("--subdomain"),
                         QStringLiteral("road.portal.localhost")});
        QVERIFY(m_service.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(m_out.contains("Agent service listening on 127.0.0.1:"), kWait);
        const int at = m_out.indexOf("127.0.0.1:") + 10;
        m_port = quint16(m_out.mid(at, m_out.indexOf('\n', at) - at).toUInt());
        QVERIFY(m_port != 0);
        QTRY_VERIFY_WITH_TIMEOUT((m_bridge = bridgePid()) > 0, kWait);
    }

    void waitReady() { QTRY_VERIFY_WITH_TIMEOUT(m_out.contains("kel: READY_FOR_WORK"), kWait); }

    void send()
    {
        QFile taskFile(path(QStringLiteral("task.kel")));
        QVERIFY(taskFile.open(QIODevice::WriteOnly));
        const std::string bytes = task(m_procedure).SerializeAsString();
        taskFile.write(bytes.data(), qint64(bytes.size()));
        taskFile.close();
        m_service.write("send " + QFile::encodeName(taskFile.fileName()) + '\n');
        QTRY_VERIFY_WITH_TIMEOUT(m_out.contains("kel: KEL_COMMAND sent"), kWait);
    }

    // The frame reaches the bridge, stopped, and waits unread there.
    void sendUnread()
    {
        ROAD_STEP(pause());
        ROAD_STEP(send());
        QByteArray state;
        qint64 unread = 0;
        QTRY_VERIFY_WITH_TIMEOUT(socketTo(m_port, &state, &unread) && unread > 0, kWait);
    }

    void waitHeld(const QByteArray &hold)
    {
        QTRY_VERIFY_WITH_TIMEOUT(m_errors.contains("held at " + hold + '\n'), kWait);
    }
    void release()
    {
        const int fifo = ::open(QFile::encodeName(path(QStringLiteral("release"))).constData(), O_WRONLY | O_NONBLOCK);
        QVERIFY(fifo >= 0);
        QCOMPARE(::write(fifo, "\n", 1), ssize_t(1));
        ::close(fifo);
    }

    // The bridge's end, as the service or a signal brings it; the bridge
    // has it once this returns.
    void end(const QString &how)
    {
        if (how != QLatin1String("closed")) {
            QCOMPARE(::kill(pid_t(m_bridge), how == QLatin1String("SIGINT") ? SIGINT : SIGTERM), 0);
            return;
        }
        m_service.write("quit\n");
        // closed by the service: waiting for the bridge to close its end,
        // or closed by both
        QByteArray state;
        qint64 unread = 0;
        QTRY_VERIFY_WITH_TIMEOUT(!socketTo(m_port, &state, &unread) || state != "01", kWait);
    }
    void pause() { QCOMPARE(::kill(pid_t(m_bridge), SIGSTOP), 0); }
    void resume() { QCOMPARE(::kill(pid_t(m_bridge), SIGCONT), 0); }

    // kel ends by itself (its stop); then the service is told to quit.
    void waitEnded()
    {
        QTRY_VERIFY_WITH_TIMEOUT(m_out.contains("kel ended with exit code"), kWait);
        QVERIFY2(m_out.contains("kel ended with exit code 0\n"), m_out.constData());
        if (m_service.state() != QProcess::NotRunning)
            m_service.write("quit\n");
        QTRY_VERIFY_WITH_TIMEOUT(m_service.state() == QProcess::NotRunning, kWait);
        QCOMPARE(m_service.exitCode(), 0);
        m_bridge = 0;
        QFile::rename(managerLogPath(), managerLogPath() + QStringLiteral(".") + QString::number(++m_lives));
    }
    // The service quits, kel with it.
    void quit()
    {
        m_service.write("quit\n");
        ROAD_STEP(waitEnded());
    }
    // kel is killed (SIGKILL), the installer it started with it (the
    // installer's whole process group: what it left is killed, never let
    // run to its end); then the service is told to quit.
    void kill()
    {
        QCOMPARE(::kill(pid_t(m_bridge), SIGKILL), 0);
        const QStringList runs = lines(QStringLiteral("journal")).filter(QRegularExpression(QStringLiteral("^--- ")));
        if (!runs.isEmpty())
            ::kill(-pid_t(runs.last().mid(4).toLongLong()), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(m_out.contains("kel ended with exit code"), kWait);
        m_service.write("quit\n");
        QTRY_VERIFY_WITH_TIMEOUT(m_service.state() == QProcess::NotRunning, kWait);
        m_bridge = 0;
        QFile::rename(managerLogPath(), managerLogPath() + QStringLiteral(".") + QString::number(++m_lives));
    }

    QByteArray managerLog() const
    {
        QFile log(managerLogPath());
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }
    // Every life's log.
    QByteArray managerLogs() const
    {
        QByteArray all;
        for (int life = 1; life <= m_lives; ++life) {
            QFile log(managerLogPath() + QStringLiteral(".") + QString::number(life));
            if (log.open(QIODevice::ReadOnly))
                all += log.readAll();
        }
        return all + managerLog();
    }
    QStringList lines(const QString &name) const
    {
        QFile file(path(name));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    qint64 installerChild() const
    {
        const QStringList child = lines(QStringLiteral("journal")).filter(QStringLiteral("child "));
        return child.isEmpty() ? 0 : child.last().mid(6).toLongLong();
    }
    // The installer's runs of a package (by its file's name), from its journal.
    int installerRuns(const char *packagePath) const
    {
        const QString name = QString::fromLatin1(packagePath).section(QLatin1Char('/'), -1);
        int runs = 0;
        for (const QString &line : lines(QStringLiteral("journal")))
            runs += line.endsWith(QLatin1Char('/') + name) || line.endsWith(QLatin1Char('\\') + name) ? 1 : 0;
        return runs;
    }
    QStringList ownRows() const
    {
        return valuesIn(file(), QStringLiteral("SELECT operationState FROM \"%1\"").arg(QLatin1String(kTable)));
    }
    QList<MsgKELReply> runReports() const
    {
        QList<MsgKELReply> reports;
        for (const FakePortal::Request &r : m_portal.requestsTo("/kels/log")) {
            const MsgKELReply reply = replyOf(r);
            if (reply.has_softwareoperationreply() || reply.has_softwareprocedurereply())
                reports << reply;
        }
        return reports;
    }
    // The final reports of each execution the portal heard of. A report of
    // a stop (the run it cut short), or of a start (a run left open), that
    // the portal never answered is left out: the bridge ended before it was
    // taken, and the next start owes that execution its final again. (A
    // run's own final that the portal never answered counts: nothing stored
    // can tell it again.)
    QMap<std::string, int> finals() const
    {
        QMap<std::string, int> finals;
        // a report posted again, as it was, is another post of the same body
        QList<QByteArray> unanswered = m_unanswered;
        for (const FakePortal::Request &r : m_portal.requestsTo("/kels/log")) {
            const MsgKELReply reply = replyOf(r);
            if (!reply.has_softwareoperationreply() && !reply.has_softwareprocedurereply())
                continue;
            const bool owed = (resultOf(reply).contains(QLatin1String("the task runs again at the next start"))
                               || resultOf(reply).contains(QLatin1String("The process ended during the run")))
                && unanswered.removeOne(r.body);
            finals[reply.executionid()] += isFinal(reply) && !owed ? 1 : 0;
        }
        return finals;
    }
    FakePortal &portal() { return m_portal; }
    QByteArray errors() const { return m_errors; }
    QByteArray out() const { return m_out; }
    bool procedure() const { return m_procedure; }

private:
    void place(const QString &program, const QString &folder)
    {
        const QByteArray source = QFile::encodeName(QStringLiteral(AGENT_BIN_DIR "/") + program);
        const QString target = QDir(path(folder)).filePath(program);
        QVERIFY(::link(source.constData(), QFile::encodeName(target).constData()) == 0
                || QFile::copy(QString::fromLocal8Bit(source), target));
    }
    QString managerLogPath() const { return path(QStringLiteral("bridges/kellogs/KelHost.log")); }
    qint64 bridgePid() const
    {
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            qint64 parent = 0;
            QByteArray name;
            if (entry.toLongLong() > 0 && parentAndName(entry, &parent, &name) && name == "kel"
                && parent == m_service.processId())
                return entry.toLongLong();
        }
        return 0;
    }

    const bool m_procedure;
    QTemporaryDir m_folder;
    FakePortal m_portal;
    QProcess m_service;
    QByteArray m_out;
    QByteArray m_errors;
    qint64 m_bridge = 0;
    quint16 m_port = 0;
    int m_lives = 0;
    // the bodies of the final reports the portal never answered, one for
    // each post
    QList<QByteArray> m_unanswered;
};

// The run's write transactions on "fenn.db", counted from the bridge's
// start: the start-up clean-up, then the task's intake, its arming, its
// resolve started, the discovery answer taken, the installer's result (a
// procedure's end with it), and the removal of the finished rows.
const char *const kWrites[] = {"", "the start-up clean-up", "the intake", "the arming", "the resolve started",
                               "the discovery answer", "the installer's result", "the removal of the finished rows"};
constexpr int kLastWrite = 7;

} // namespace

class KelRoadTest : public QObject
{
    Q_OBJECT
private slots:
    void aNormalStopAtEveryMomentOfARun_data();
    void aNormalStopAtEveryMomentOfARun();
    void theOtherManagerSetsTheFileAsideAtEveryWrite_data();
    void theOtherManagerSetsTheFileAsideAtEveryWrite();
    void aKillDuringARunIsReportedAtTheStart_data();
    void aKillDuringARunIsReportedAtTheStart();
    void aStopStartsNoInstaller_data();
    void aStopStartsNoInstaller();
};

void KelRoadTest::aNormalStopAtEveryMomentOfARun_data()
{
    QTest::addColumn<bool>("procedure");
    QTest::addColumn<QString>("end");    // SIGTERM, SIGINT, closed (the service quits)
    QTest::addColumn<QString>("moment"); // see below
    QTest::addColumn<int>("write");      // "stored": after this write; "held": at this write
    QTest::addColumn<int>("installs");   // the most installs that may run to their end
    // KEL_ROAD_ENDS: the ends to run ("SIGTERM,closed"); all unless set
    const QStringList only = qEnvironmentVariable("KEL_ROAD_ENDS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (bool procedure : {false, true}) {
        for (const char *end : {"SIGTERM", "SIGINT", "closed"}) {
            if (!only.isEmpty() && !only.contains(QLatin1String(end)))
                continue;
            const auto row = [&](const QString &name, const char *moment, int write, int installs) {
                QTest::addRow("%s, %s, %s", procedure ? "procedure" : "operation", end, qPrintable(name))
                    << procedure << QString::fromLatin1(end) << QString::fromLatin1(moment) << write << installs;
            };
            row(QStringLiteral("the task just sent"), "sent", 0, 1);
            for (int write = 2; write <= kLastWrite; ++write)
                row(QStringLiteral("%1 stored").arg(QLatin1String(kWrites[write])), "stored", write, 1);
            row(QStringLiteral("waiting for the discovery answer"), "discovery", 0, 1);
            row(QStringLiteral("downloading"), "download", 0, 1);
            row(QStringLiteral("installing"), "installing", 0, 1);
            row(QStringLiteral("the installer returned as the end comes"), "returned", 0, 1);
            row(QStringLiteral("installing, the installer ending during the stop's wait"), "outlasting", 0, 1);
            row(QStringLiteral("the final report posted"), "reported", 0, 1);
            // Held by another process past the busy time-out at a write;
            // a result never stored runs again after the start.
            for (int write = 2; write <= kLastWrite; ++write)
                row(QStringLiteral("the file held at %1").arg(QLatin1String(kWrites[write])), "held", write,
                    write == 6 ? 2 : 1);
        }
    }
}

void KelRoadTest::aNormalStopAtEveryMomentOfARun()
{
    QFETCH(bool, procedure);
    QFETCH(QString, end);
    QFETCH(QString, moment);
    QFETCH(int, write);
    QFETCH(int, installs);
    Road road(procedure);
    ROAD_STEP(road.prepare());
    std::unique_ptr<HeldSqliteFile> other;

    // The first life, ended at the moment.
    const QByteArray hold = moment == QLatin1String("stored") ? "after-commit " + QByteArray::number(write)
        : moment == QLatin1String("held")                     ? "after-commit " + QByteArray::number(write - 1)
                                                              : QByteArray();
    road.hangDiscovery = moment == QLatin1String("discovery");
    road.hangDownload = moment == QLatin1String("download");
    road.finalReportDelayMs = moment == QLatin1String("reported") ? 600000 : 0;
    const bool installerWaits = moment == QLatin1String("installing") || moment == QLatin1String("returned")
        || moment == QLatin1String("outlasting");
    ROAD_STEP(road.start(hold, installerWaits ? "600" : ""));
    if (moment == QLatin1String("held")) {
        // held at the start-up's clean-up when the intake is to meet it
        if (write > 2) {
            ROAD_STEP(road.waitReady());
            ROAD_STEP(road.send());
        }
        ROAD_STEP(road.waitHeld(hold));
        other = std::make_unique<HeldSqliteFile>(road.file(), QStringLiteral("road-held"));
        QVERIFY(other->hold(HeldSqliteFile::Lock::Write));
        ROAD_STEP(road.release());
        if (write == 2) {
            ROAD_STEP(road.waitReady());
            ROAD_STEP(road.send());
        }
        QTRY_VERIFY_WITH_TIMEOUT(road.managerLog().contains("could not be stored; the step is tried again"), kWait);
        ROAD_STEP(road.end(end));
    } else if (moment == QLatin1String("sent")) {
        ROAD_STEP(road.waitReady());
        ROAD_STEP(road.sendUnread());
        ROAD_STEP(road.end(end));
        ROAD_STEP(road.resume());
    } else if (moment == QLatin1String("stored")) {
        ROAD_STEP(road.waitReady());
        ROAD_STEP(road.send());
        ROAD_STEP(road.waitHeld(hold));
        ROAD_STEP(road.end(end));
        ROAD_STEP(road.release());
    } else {
        ROAD_STEP(road.waitReady());
        ROAD_STEP(road.send());
        if (moment == QLatin1String("discovery")) {
            QTRY_VERIFY_WITH_TIMEOUT(road.runReports().size() == 1, kWait); // resolve started
        } else if (moment == QLatin1String("download")) {
            QTRY_VERIFY_WITH_TIMEOUT(!road.portal().requestsTo(kPackagePath).isEmpty(), kWait);
        } else if (moment == QLatin1String("reported")) {
            QTRY_VERIFY_WITH_TIMEOUT(!road.runReports().isEmpty() && isFinal(road.runReports().last()), kWait);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(road.installerChild() > 0, kWait);
        }
        if (moment == QLatin1String("returned")) {
            // the installer runs to its end while the bridge is stopped;
            // the bridge then meets both at once
            ROAD_STEP(road.pause());
            QCOMPARE(::kill(pid_t(road.installerChild()), SIGKILL), 0);
            QTRY_COMPARE_WITH_TIMEOUT(road.lines(QStringLiteral("installed")).size(), 1, kWait);
            ROAD_STEP(road.end(end));
            ROAD_STEP(road.resume());
        } else if (moment == QLatin1String("outlasting")) {
            // The stop waits for the portal's answer to its final report;
            // the installer, if it still runs then, ends meanwhile.
            road.finalReportDelayMs = 600000;
            const int before = road.runReports().size();
            ROAD_STEP(road.end(end));
            QTRY_VERIFY_WITH_TIMEOUT(road.runReports().size() > before && isFinal(road.runReports().last()), kWait);
            ::kill(pid_t(road.installerChild()), SIGKILL);
        } else {
            ROAD_STEP(road.end(end));
        }
    }
    ROAD_STEP(road.waitEnded());
    if (other)
        other->release();
    const QStringList doneInTheFirstLife = road.lines(QStringLiteral("installed"));

    // The second life runs what was stored, to its end.
    road.hangDiscovery = road.hangDownload = false;
    road.finalReportDelayMs = 0;
    ROAD_STEP(road.start());
    QTRY_VERIFY_WITH_TIMEOUT(road.managerLog().contains("Initial cleanup completed."), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(road.ownRows(), QStringList(), kWait);
    ROAD_STEP(road.quit());

    // Nothing more comes: every program has exited.
    const QList<MsgKELReply> reports = road.runReports();
    const QMap<std::string, int> finals = road.finals();
    QMap<std::string, int> successes;
    for (const MsgKELReply &reply : reports)
        successes[reply.executionid()] += isFinal(reply) && isSuccess(reply) ? 1 : 0;
    QString told;
    for (const MsgKELReply &reply : reports)
        told += QString::fromStdString(reply.ShortDebugString()).left(300) + QLatin1Char('\n');
    // each execution the portal heard of: exactly one final report
    for (auto it = finals.cbegin(); it != finals.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(QStringLiteral("%1 final reports of execution %2:\n%3")
                                                 .arg(it.value())
                                                 .arg(QString::fromStdString(it.key()), told)));
    // each install that ran to its end, reported as one; none twice where
    // its result could be stored
    const int done = road.lines(QStringLiteral("installed")).size();
    int reportedDone = 0;
    for (int count : qAsConst(successes))
        reportedDone += count;
    QVERIFY2(done == reportedDone,
             qPrintable(QStringLiteral("%1 installs ran to their end (%2 in the first life), %3 reported:\n%4")
                            .arg(done)
                            .arg(doneInTheFirstLife.size())
                            .arg(reportedDone)
                            .arg(told)));
    QVERIFY2(done <= installs, qPrintable(QStringLiteral("%1 installs:\n%2").arg(done).arg(told)));
    if (done == 0) {
        // never stored: reported failed, and named in an ERROR line
        QCOMPARE(finals.size(), 1);
        const QByteArray launcher = "launcherId: \"" + QByteArray::number(kLauncher) + '"';
        bool named = false;
        for (const QByteArray &line : road.managerLogs().split('\n'))
            named = named || (line.startsWith("[ERROR]") && line.contains(launcher));
        QVERIFY2(named, "no ERROR line names the task");
    } else {
        QVERIFY(isFinal(reports.last()) && isSuccess(reports.last()));
    }
    QCOMPARE(road.ownRows(), QStringList());
}

void KelRoadTest::theOtherManagerSetsTheFileAsideAtEveryWrite_data()
{
    QTest::addColumn<bool>("procedure");
    QTest::addColumn<QByteArray>("hold");
    for (bool procedure : {false, true}) {
        for (int write = 2; write <= kLastWrite; ++write) {
            for (const char *at : {"after-begin", "before-commit"})
                QTest::addRow("%s, %s, %s", procedure ? "procedure" : "operation", kWrites[write],
                              at == QByteArray("after-begin") ? "at its first statement" : "at its commit")
                    << procedure << (QByteArray(at) + ' ' + QByteArray::number(write));
        }
    }
}

// The patch manager, another process, sets "fenn.db" aside as it does a
// file it finds damaged (renamed with its companions, a fresh file made)
// and makes its own table in the fresh file, in the middle of one of the
// package manager's write transactions (its journal made by then, at its
// commit). Whichever write it meets, the task runs once: one execution
// reported once, one install, with no stall; the other manager's row stays.
void KelRoadTest::theOtherManagerSetsTheFileAsideAtEveryWrite()
{
    QFETCH(bool, procedure);
    QFETCH(QByteArray, hold);
    Road road(procedure);
    ROAD_STEP(road.prepare());
    ROAD_STEP(road.start(hold));
    ROAD_STEP(road.waitReady());
    ROAD_STEP(road.send());
    ROAD_STEP(road.waitHeld(hold));
    const Platform::SqliteGuard::Outcome aside = Platform::SqliteGuard::setAside(road.file());
    QVERIFY(aside.setAside);
    QCOMPARE(valuesIn(road.file(), QStringLiteral("CREATE TABLE PATCH_MANAGEMENT (entry_ID INTEGER PRIMARY KEY, "
                                                  "TASK_ID TEXT)")),
             QStringList());
    QCOMPARE(valuesIn(road.file(), QStringLiteral("INSERT INTO PATCH_MANAGEMENT (TASK_ID) VALUES ('patch-task')")),
             QStringList());
    ROAD_STEP(road.release());
    // no stall: the run ends without a restart
    const auto finals = [&road] {
        int count = 0;
        for (const MsgKELReply &reply : road.runReports())
            count += isFinal(reply) ? 1 : 0;
        return count;
    };
    QTRY_VERIFY_WITH_TIMEOUT(finals() > 0, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(road.ownRows(), QStringList(), kWait);
    ROAD_STEP(road.quit());

    // Nothing more comes: every program has exited.
    const QList<MsgKELReply> reports = road.runReports();
    QString told;
    for (const MsgKELReply &reply : reports)
        told += QString::fromStdString(reply.ShortDebugString()).left(300) + QLatin1Char('\n');
    std::set<std::string> executions;
    for (const MsgKELReply &reply : reports)
        executions.insert(reply.executionid());
    QVERIFY2(executions.size() == 1 && finals() == 1 && isSuccess(reports.last()), qPrintable(told));
    QCOMPARE(road.lines(QStringLiteral("installed")).size(), 1);
    QCOMPARE(valuesIn(road.file(), QStringLiteral("SELECT TASK_ID FROM PATCH_MANAGEMENT")),
             QStringList({"patch-task"}));
    QVERIFY(QFile::exists(aside.damagedPath));
    QCOMPARE(road.ownRows(), QStringList());
}

void KelRoadTest::aKillDuringARunIsReportedAtTheStart_data()
{
    QTest::addColumn<bool>("procedure");
    QTest::addColumn<QString>("moment");
    QTest::addColumn<QString>("again"); // the next start is killed too: at that moment of its clean-up
    for (bool procedure : {false, true}) {
        const char *kind = procedure ? "procedure" : "operation";
        QTest::addRow("%s, the resolve stored and reported", kind) << procedure << "resolve" << "";
        QTest::addRow("%s, the installer at work", kind) << procedure << "installing" << "";
        QTest::addRow("%s, as the install ends", kind) << procedure << "ends" << "";
        QTest::addRow("%s, in a normal stop's wait for the portal", kind) << procedure << "stop's wait" << "";
        QTest::addRow("%s, the installer at work; the next start killed at its clean-up's commit", kind)
            << procedure << "installing" << "commit";
        QTest::addRow("%s, the installer at work; the next start killed once its clean-up is stored", kind)
            << procedure << "installing" << "stored";
        QTest::addRow("%s, the installer at work; the next start killed as its report waits for the portal", kind)
            << procedure << "installing" << "report's wait";
    }
}

// kel is killed (SIGKILL) during a run the portal has heard of: its resolve
// started (the discovery answer not come yet), the installer at work, or
// the installer at its end (its result not taken); or in a normal stop
// (SIGTERM) that cut the run short, as its report of the run waits for the
// portal's answer (the portal holding it unanswered). The next start reports
// that execution failed, once, saying that the process ended during the
// run, before the task runs again under an execution of its own, which
// ends it. Every execution has exactly one final report. That report is
// owed until the portal answers it: the next start may be killed too, as
// its clean-up (which returns the run's row to the queue) commits, once it
// is stored (the report not posted yet), or as the report waits for the
// portal's answer; the start after it reports the execution then.
void KelRoadTest::aKillDuringARunIsReportedAtTheStart()
{
    QFETCH(bool, procedure);
    QFETCH(QString, moment);
    QFETCH(QString, again);
    Road road(procedure);
    ROAD_STEP(road.prepare());
    const bool installing = moment != QLatin1String("resolve");
    road.hangDiscovery = !installing;
    ROAD_STEP(road.start(QByteArray(), installing ? "600" : ""));
    ROAD_STEP(road.waitReady());
    ROAD_STEP(road.send());
    if (!installing) {
        QTRY_VERIFY_WITH_TIMEOUT(road.runReports().size() == 1, kWait); // resolve started
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(road.installerChild() > 0, kWait);
        // and the portal has the resolve's success: nothing more comes
        // until the installer answers
        QTRY_COMPARE_WITH_TIMEOUT(road.runReports().size(), 2, kWait);
        if (moment == QLatin1String("ends")) {
            // the installer runs to its end while kel is stopped: kel never
            // takes its answer
            ROAD_STEP(road.pause());
            QCOMPARE(::kill(pid_t(road.installerChild()), SIGKILL), 0);
            QTRY_COMPARE_WITH_TIMEOUT(road.lines(QStringLiteral("installed")).size(), 1, kWait);
        } else if (moment == QLatin1String("stop's wait")) {
            // held (stopped) as the stop's report reaches the portal
            road.finalReportDelayMs = 600000;
            road.pauseAtAHeldFinal = true;
            ROAD_STEP(road.end(QStringLiteral("SIGTERM")));
            QTRY_VERIFY_WITH_TIMEOUT(!road.runReports().isEmpty() && isFinal(road.runReports().last()), kWait);
        }
    }
    const int heard = road.runReports().size();
    QVERIFY(heard > 0);
    const std::string first = road.runReports().first().executionid();
    ROAD_STEP(road.kill());
    const int doneInTheFirstLife = road.lines(QStringLiteral("installed")).size();
    QCOMPARE(road.runReports().size(), heard);

    road.hangDiscovery = false;
    road.finalReportDelayMs = 0;
    road.pauseAtAHeldFinal = false;
    if (!again.isEmpty()) {
        // the clean-up is the first write of a life
        const QByteArray hold = again == QLatin1String("commit") ? "before-commit 1" : "after-commit 1";
        ROAD_STEP(road.start(hold));
        ROAD_STEP(road.waitHeld(hold));
        if (again == QLatin1String("report's wait")) {
            road.finalReportDelayMs = 600000;
            road.pauseAtAHeldFinal = true;
            ROAD_STEP(road.release());
            QTRY_VERIFY_WITH_TIMEOUT(road.runReports().size() > heard, kWait);
        }
        ROAD_STEP(road.kill());
        road.finalReportDelayMs = 0;
        road.pauseAtAHeldFinal = false;
    }
    ROAD_STEP(road.start());
    QTRY_VERIFY_WITH_TIMEOUT(road.managerLog().contains("Initial cleanup completed."), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(road.ownRows(), QStringList(), kWait);
    ROAD_STEP(road.quit());

    // Nothing more comes: every program has exited.
    const QList<MsgKELReply> reports = road.runReports();
    QString told;
    for (const MsgKELReply &reply : reports)
        told += QString::fromStdString(reply.ShortDebugString()).left(300) + QLatin1Char('\n');
    const QMap<std::string, int> finals = road.finals();
    QVERIFY2(finals.size() == 2, qPrintable(told));
    for (auto it = finals.cbegin(); it != finals.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(told));
    // the first execution's final: failed, with the reason, the first report
    // of the second life, before the task runs again
    const MsgKELReply closing = reports.at(heard);
    QVERIFY2(closing.executionid() == first && isFinal(closing) && !isSuccess(closing), qPrintable(told));
    const std::string result = procedure ? closing.softwareprocedurereply().procedureresult()
                                         : closing.softwareoperationreply().operationresult();
    QVERIFY2(QString::fromStdString(result).contains(QLatin1String("The process ended during the run")),
             qPrintable(told));
    QVERIFY2(isFinal(reports.last()) && isSuccess(reports.last()) && reports.last().executionid() != first,
             qPrintable(told));
    // a line names the execution left open
    bool named = false;
    for (const QByteArray &line : road.managerLogs().split('\n'))
        named = named || (line.startsWith("[WARN]") && line.contains("left in the middle")
                          && line.contains(QByteArray::fromStdString(first)));
    QVERIFY2(named, "no line names the execution left open");
    // what ran to its end after the start is reported so
    QCOMPARE(road.lines(QStringLiteral("installed")).size() - doneInTheFirstLife, 1);
    QCOMPARE(road.ownRows(), QStringList());
}

void KelRoadTest::aStopStartsNoInstaller_data()
{
    QTest::addColumn<bool>("procedure");
    QTest::newRow("operation") << false;
    QTest::newRow("procedure") << true;
}

// A task of two configurations; the bridge ends normally (SIGTERM) as the
// first one's installer ends, its answer not taken yet: the stop takes it,
// and starts no installer for the second. The run is reported cut short;
// after the start the task runs again under an execution of its own with
// the second configuration only. Each package is installed once; each
// execution ends with one final report, the last of its reports.
void KelRoadTest::aStopStartsNoInstaller()
{
    QFETCH(bool, procedure);
    Road road(procedure);
    road.configurations = 2;
    ROAD_STEP(road.prepare());
    ROAD_STEP(road.start(QByteArray(), "600"));
    ROAD_STEP(road.waitReady());
    ROAD_STEP(road.send());
    QTRY_VERIFY_WITH_TIMEOUT(road.installerChild() > 0, kWait);
    ROAD_STEP(road.pause());
    QCOMPARE(::kill(pid_t(road.installerChild()), SIGKILL), 0);
    QTRY_COMPARE_WITH_TIMEOUT(road.lines(QStringLiteral("installed")).size(), 1, kWait);
    ROAD_STEP(road.end(QStringLiteral("SIGTERM")));
    ROAD_STEP(road.resume());
    ROAD_STEP(road.waitEnded());
    QCOMPARE(road.installerRuns(kPackagePath), 1);
    // None started inside the stop (its download asked for, or its
    // installer run). The stop meets the first installer's answer on its
    // way (as a rule: kel takes its stop first), or kel takes the answer
    // before the stop begins and starts the second then, which the stop ends.
    if (road.installerRuns(kSecondPackagePath) > 0 || !road.portal().requestsTo(kSecondPackagePath).isEmpty())
        QVERIFY2(road.managerLogs().contains("The installer had not answered when the manager stopped"),
                 "the second configuration's installer started inside the stop");
    const int firstLife = road.runReports().size();

    ROAD_STEP(road.start());
    QTRY_VERIFY_WITH_TIMEOUT(road.managerLog().contains("Initial cleanup completed."), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(road.ownRows(), QStringList(), kWait);
    ROAD_STEP(road.quit());

    // Nothing more comes: every program has exited.
    const QList<MsgKELReply> reports = road.runReports();
    QString told;
    for (const MsgKELReply &reply : reports)
        told += QString::fromStdString(reply.ShortDebugString()).left(300) + QLatin1Char('\n');
    QVERIFY2(firstLife > 0 && firstLife < reports.size(), qPrintable(told));
    // the first package once, and the second run to its end once
    QCOMPARE(road.installerRuns(kPackagePath), 1);
    QCOMPARE(road.lines(QStringLiteral("installed")).size(), 2);
    // two executions, one in each life, each ended by its last report
    const std::string first = reports.first().executionid();
    const std::string second = reports.last().executionid();
    QVERIFY2(first != second, qPrintable(told));
    for (int i = 0; i < reports.size(); ++i)
        QVERIFY2(reports.at(i).executionid() == (i < firstLife ? first : second), qPrintable(told));
    const MsgKELReply cut = reports.at(firstLife - 1);
    QVERIFY2(isFinal(cut) && !isSuccess(cut), qPrintable(told));
    QVERIFY2(isFinal(reports.last()) && isSuccess(reports.last()), qPrintable(told));
    if (procedure) {
        int finals = 0;
        for (const MsgKELReply &reply : reports)
            finals += isFinal(reply) ? 1 : 0;
        QVERIFY2(finals == 2, qPrintable(told));
    }
    QCOMPARE(road.ownRows(), QStringList());
}

QTEST_GUILESS_MAIN(KelRoadTest)
#include "kelroadtest.moc"
