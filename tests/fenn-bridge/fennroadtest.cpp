// The patch side's whole road with the real programs, each in a folder of
// its own: the agent service stand-in starts the patch bridge fenn, which
// files a task, runs it through the installer plug-in over the update
// agent's emulation and posts its reports to the portal stand-in. The bridge
// is ended at every moment of a run (SIGTERM, SIGINT, the service closing
// the connection; with the file held by another process past the busy
// time-out too), or killed with SIGKILL right after each commit of the run
// and at moments of its install; then the service starts it again and the
// run goes to its end. Counted once every process has exited: each update is
// installed once (by the normal stops: a second install only under an
// execution of its own, where the result could not be stored, or after a
// kill), and each execution the portal heard of has exactly one final report
// (each update's end, or the procedure's end; a run a kill left open is
// reported failed after the start, before the run made again). A profile
// task parked behind a running profile procedure as the bridge ends is
// reported failed once.
//
// The moments of a commit are held by tests/fenn-bridge/commitmoment.cpp,
// loaded into the bridge: it stops the process (SIGSTOP), or kills it, right
// after a commit that leaves the rows so, before a statement, or at a write
// of the kept reports.

#include "bridgestopcase.h"
#include "fakeportal.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "heldsqlitefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace FENNProtoMessage;

namespace {

const char kUpdate[] = "6f1e2a3b-1c2d-4e5f-8a9b-0c1d2e3f4a52";
const char kTask[] = "road-task";
const char kProcedure[] = "road-procedure";

// How a moment of the run is reached. A commit's moment is named by the
// rows' states just after it; "before:" names a statement about to run.
struct Moment
{
    const char *name;
    const char *patch;     // for a patch operation; nullptr: none
    const char *procedure; // for a procedure; nullptr: none
    bool writeFollows;     // a write of the run comes after it: the held file makes it wait
};

const Moment kMoments[] = {
    {"task just sent", "sent", nullptr, true},
    {"stored", "IN_QUEUE,IN_QUEUE", nullptr, true},
    {"armed", "SCHEDULED,IN_QUEUE", nullptr, true},
    {"start stored", "STARTED,IN_QUEUE", nullptr, true},
    {"resolving via discovery", nullptr, "portal:discovery", true},
    {"installing", "portal:in progress", "portal:in progress", true},
    {"installer replied", "before:'FINISHED_SUCCESS'", "before:'FINISHED_SUCCESS'", true},
    {"result stored", "STARTED,FINISHED_SUCCESS", "PROCEDURE_OP_IN_PROGRESS,FINISHED_SUCCESS", true},
    {"report posted", "portal:final", "portal:final", false},
    {"end stored", "FINISHED_SUCCESS,FINISHED_SUCCESS", "PROCEDURE_OP_SUCCESS,FINISHED_SUCCESS", false},
};

// Every commit of a run, for the kills.
const char *const kPatchCommits[] = {"IN_QUEUE,IN_QUEUE", "SCHEDULED,IN_QUEUE", "STARTED,IN_QUEUE",
                                     "STARTED,FINISHED_SUCCESS", "FINISHED_SUCCESS,FINISHED_SUCCESS"};
const char *const kProcedureCommits[] = {"IN_QUEUE",
                                         "SCHEDULED",
                                         "PROCEDURE_RESOLVE_STARTED",
                                         "PROCEDURE_RESOLVE_SUCCESS",
                                         "PROCEDURE_OP_IN_PROGRESS,IN_QUEUE",
                                         "PROCEDURE_OP_IN_PROGRESS,FINISHED_SUCCESS",
                                         "PROCEDURE_OP_SUCCESS,FINISHED_SUCCESS",
                                         "none"};

// Every moment of a run (once the install is under way) that a kill may
// come at, by way of what the test watches: the portal's report of the
// install in progress, a second later; a statement about to store the
// install's result; the portal's answer to the run's first report; the
// bridge's write of its file of kept reports once the portal has answered.
const char *const kKillsInTheRun[][2] = {{"1 s into the install", "portal:in progress+1000"},
                                         {"as the install ends", "before:'FINISHED_SUCCESS'"},
                                         {"as the portal answered", "answered"},
                                         {"at the kept file's write", "kept"}};

QByteArray taskBytes(bool procedure, const char *procedureId = kProcedure, quint32 profile = 0,
                     const char *taskId = kTask)
{
    MsgFENN task;
    task.set_taskid(taskId);
    task.set_tasktype(MsgFENN::TASK_DEPLOY);
    task.set_launcherid(7);
    if (procedure) {
        MsgScheduledProcedure *p = task.add_procedures();
        p->set_procedureid(procedureId);
        if (profile)
            p->set_profileid(profile);
        p->set_approvestatus(ALL);
        p->set_launchtype(RUNOVER);
        p->set_alerthandlerid("road-alert");
        p->mutable_procedureschedule()->set_repeat(MsgSchedule::NEVER);
    } else {
        MsgScheduledPatchOperation *operation = task.mutable_patchoperation();
        operation->set_launchtype(RUNOVER);
        MsgPatchOperationData *update = operation->add_patchoperationdatalist();
        update->set_updateid(kUpdate);
        update->set_patchtype(OS_PATCH);
        update->set_patchoperationtype(MsgPatchOperationData::PATCH_INSTALL);
    }
    return QByteArray::fromStdString(task.SerializeAsString());
}

// The agent service stand-in with fenn beside nothing else, its output kept.
class Service
{
public:
    ~Service()
    {
        if (m_process.state() != QProcess::NotRunning) {
            if (m_bridge > 0) {
                ::kill(pid_t(m_bridge), SIGCONT);
                ::kill(pid_t(m_bridge), SIGKILL);
            }
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    void start(const QString &bridges, const QProcessEnvironment &env, int readyWithinMs = 20000)
    {
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, &m_process,
                         [this] { m_output += m_process.readAll(); });
        m_process.start(QStringLiteral(AGENT_BIN_DIR "/agentservice"),
                        {QStringLiteral("--bridges"), bridges, QStringLiteral("--plugin-path"),
                         QStringLiteral(AGENT_BIN_DIR), QStringLiteral("--token"),
                         QStringLiteral("road-device-token-0123"), QStringLiteral("--subdomain"),
                         QStringLiteral("road.portal.localhost")});
        QVERIFY(m_process.waitForStarted());
        QTRY_VERIFY2_WITH_TIMEOUT(m_output.contains("fenn: READY_FOR_WORK"), m_output.constData(), readyWithinMs);
        const int at = m_output.indexOf("fenn started, pid ");
        QVERIFY(at >= 0);
        m_bridge = m_output.mid(at + 18, m_output.indexOf('\n', at) - at - 18).toLongLong();
        QVERIFY(m_bridge > 0);
    }
    void command(const QByteArray &line) { m_process.write(line + '\n'); }
    qint64 bridge() const { return m_bridge; }
    const QByteArray &output() const { return m_output; }
    // The bridge has exited: its exit line.
    QByteArray bridgeEnd() const
    {
        const int at = m_output.indexOf("fenn ended with ");
        return at < 0 ? QByteArray() : m_output.mid(at, m_output.indexOf('\n', at) - at);
    }
    void quit()
    {
        command("quit");
        QTRY_VERIFY_WITH_TIMEOUT(m_process.state() == QProcess::NotRunning, 60000);
    }

private:
    QProcess m_process;
    QByteArray m_output;
    qint64 m_bridge = 0;
};

// The service's stop and restart, with an install under way: they run in
// a test of their own (FENN_ROAD_ENDS=service).
bool serviceRoad()
{
    return qEnvironmentVariable("FENN_ROAD_ENDS").split(',').contains(QLatin1String("service"));
}

// The portal resolves every procedure to the one update, its answer sent
// after delayMs.
void resolveToTheUpdate(FakePortal &portal, int delayMs = 0)
{
    portal.setResponder("/patch/discovery", [delayMs](const FakePortal::Request &request) {
        MsgFENNDiscoveryRequest asked;
        asked.ParseFromArray(request.body.constData(), request.body.size());
        MsgFENNDiscoveryReply reply;
        reply.set_procedureid(asked.proceduretoresolve().procedureid());
        MsgPatchOperationData *update = reply.add_patchoperationdatalist();
        update->set_updateid(kUpdate);
        update->set_patchtype(OS_PATCH);
        update->set_patchoperationtype(MsgPatchOperationData::PATCH_INSTALL);
        FakePortal::Answer answer;
        answer.body = QByteArray::fromStdString(reply.SerializeAsString());
        answer.delayMs = delayMs;
        return answer;
    });
}

// A road for the service's stop and restart in root: bin/ with fenn, the
// agent's folder, the update agent's catalogue with the one update, whose
// install takes installMs, and the task file. The portal takes every report
// at once and resolves the procedure to the update.
bool makeServiceRoad(const QDir &root, FakePortal &portal, bool procedure, int installMs)
{
    for (const char *sub : {"bin", "app", "updates"}) {
        if (!root.mkpath(QLatin1String(sub)))
            return false;
    }
    if (::link(AGENT_BIN_DIR "/fenn", QFile::encodeName(root.filePath("bin/fenn")).constData()) != 0
        && !QFile::copy(QStringLiteral(AGENT_BIN_DIR "/fenn"), root.filePath("bin/fenn")))
        return false;
    QFile catalogue(root.filePath("updates/catalogue.json"));
    QFile task(root.filePath("task.fenn"));
    if (!catalogue.open(QIODevice::WriteOnly) || !task.open(QIODevice::WriteOnly))
        return false;
    catalogue.write(QStringLiteral("{\"updates\": [{\"id\": \"%1\", \"title\": \"Servicing stack update\", "
                                   "\"kb\": [\"5034232\"], \"categories\": [\"Updates\"], "
                                   "\"severity\": \"Critical\", \"fault\": {\"installDelayMs\": %2}}]}")
                        .arg(QLatin1String(kUpdate))
                        .arg(installMs)
                        .toUtf8());
    task.write(taskBytes(procedure));
    if (!portal.start())
        return false;
    FakePortal::Answer accepted;
    accepted.body = "OK";
    portal.setAnswer("*", accepted);
    resolveToTheUpdate(portal);
    return true;
}

QProcessEnvironment serviceRoadEnvironment(const QDir &root, const FakePortal &portal)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(AGENT_BIN_DIR));
    env.insert(QStringLiteral("AGENT_IPC_PORT"), QStringLiteral("0"));
    env.insert(QStringLiteral("AGENT_APP_DIR"), root.filePath("app"));
    env.insert(QStringLiteral("AGENT_UPDATE_ROOT"), root.filePath("updates"));
    env.insert(QStringLiteral("AGENT_PORTAL_URL"), portal.baseUrl());
    env.insert(QStringLiteral("AGENT_PATCH_SEARCH_TIMEOUT_MS"), QStringLiteral("20000"));
    // the service waits this long (and a little more) for a bridge ending its install
    env.insert(QStringLiteral("AGENT_INSTALL_TIMEOUT_MS"), QStringLiteral("120000"));
    return env;
}

// What the bridges of the road logged.
QByteArray adapterLog(const QDir &root)
{
    QFile log(root.filePath("bin/fennlogs/FennAdapter.log"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

// The report that the install is under way.
bool isInstalling(const FakePortal::Request &request, bool procedure)
{
    MsgFENNReply reply;
    if (request.path != "/patches/log" || !reply.ParseFromArray(request.body.constData(), request.body.size()))
        return false;
    const auto status = procedure ? reply.procedurereply().patchoperationreply().patchoperationstatus()
                                  : reply.patchoperationreply().patchoperationstatus();
    return status == MsgScheduledPatchOperationReply::PATCHOPERATION_INPROGRESS;
}

// A final report's status (the update's end, or the procedure's); empty for
// any other request.
QString finalStatus(const FakePortal::Request &request, bool procedure)
{
    MsgFENNReply reply;
    if (request.path != "/patches/log" || !reply.ParseFromArray(request.body.constData(), request.body.size()))
        return QString();
    if (procedure) {
        const auto status = reply.procedurereply().procedurestatus();
        if (status == MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS
            || status == MsgScheduledProcedureReply::PROCEDURE_OP_FAIL
            || status == MsgScheduledProcedureReply::PROCEDURE_RESOLVE_FAIL)
            return QString::fromStdString(MsgScheduledProcedureReply::ProcedureStatus_Name(status));
        return QString();
    }
    const auto status = reply.patchoperationreply().patchoperationstatus();
    if (status == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS
        || status == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL)
        return QString::fromStdString(MsgScheduledPatchOperationReply::PatchOperationStatus_Name(status));
    return QString();
}

// The final reports the portal heard, by execution (every execution it
// heard of, with none where it had no final), and the installs the update
// agent ran to their end.
struct Outcome
{
    QMap<QString, QStringList> finals;
    int installs = 0;
};

Outcome outcomeOf(const QDir &root, const FakePortal &portal, bool procedure)
{
    Outcome outcome;
    for (const FakePortal::Request &request : portal.requestsTo("/patches/log")) {
        MsgFENNReply reply;
        if (!reply.ParseFromArray(request.body.constData(), request.body.size()))
            continue;
        QStringList &ends = outcome.finals[QString::fromStdString(reply.executionid())];
        const QString status = finalStatus(request, procedure);
        if (!status.isEmpty())
            ends << status;
    }
    QFile journal(root.filePath("updates/journal.log"));
    if (journal.open(QIODevice::ReadOnly))
        outcome.installs = journal.readAll().count(QByteArray("install ") + kUpdate + " -> result");
    return outcome;
}

// Each execution the portal heard of ended by one final report (a success
// where asked): empty, or what is amiss.
QString notEndedOnce(const Outcome &outcome, bool success)
{
    if (outcome.finals.isEmpty())
        return QStringLiteral("the portal heard of no execution");
    for (auto it = outcome.finals.cbegin(); it != outcome.finals.cend(); ++it) {
        if (it.value().size() != 1 || (success && !it.value().first().contains(QLatin1String("SUCCESS"))))
            return QStringLiteral("execution %1: final reports %2").arg(it.key(), it.value().join(','));
    }
    return QString();
}

} // namespace

class FennRoadTest : public QObject
{
    Q_OBJECT
private slots:
    void everyUpdateOnceAndEveryExecutionReportedOnce_data();
    void everyUpdateOnceAndEveryExecutionReportedOnce();
    void aTaskParkedAtAStopIsReportedOnce_data();
    void aTaskParkedAtAStopIsReportedOnce();
    void aServiceStopWaitsForTheInstallUnderWay_data();
    void aServiceStopWaitsForTheInstallUnderWay();
    void aServiceRestartedAtOnceInstallsOnce_data();
    void aServiceRestartedAtOnceInstallsOnce();

private:
    QString m_folder;
};

void FennRoadTest::everyUpdateOnceAndEveryExecutionReportedOnce_data()
{
    QTest::addColumn<bool>("procedure");
    QTest::addColumn<QString>("end"); // SIGTERM, SIGINT, closed, SIGKILL
    QTest::addColumn<QString>("moment");
    QTest::addColumn<bool>("held");
    const QString only = qEnvironmentVariable("FENN_ROAD_ENDS");
    for (const char *end : {"SIGTERM", "SIGINT", "closed"}) {
        if (!only.isEmpty() && !only.split(',').contains(QLatin1String(end)))
            continue;
        for (const bool held : {false, true}) {
            for (const Moment &m : kMoments) {
                for (const bool procedure : {false, true}) {
                    const char *how = procedure ? m.procedure : m.patch;
                    if (!how || (held && !m.writeFollows))
                        continue;
                    QTest::addRow("%s, %s, %s%s", procedure ? "procedure" : "patch operation", end, m.name,
                                  held ? ", the file held" : "")
                        << procedure << QString::fromLatin1(end) << QString::fromLatin1(how) << held;
                }
            }
        }
    }
    if (only.isEmpty() || only.split(',').contains(QLatin1String("SIGKILL"))) {
        for (const char *commit : kPatchCommits)
            QTest::addRow("patch operation, SIGKILL right after the commit to %s", commit)
                << false << QStringLiteral("SIGKILL") << QString::fromLatin1(commit) << false;
        for (const char *commit : kProcedureCommits)
            QTest::addRow("procedure, SIGKILL right after the commit to %s", commit)
                << true << QStringLiteral("SIGKILL") << QString::fromLatin1(commit) << false;
        for (const auto &kill : kKillsInTheRun) {
            for (const bool procedure : {false, true})
                QTest::addRow("%s, SIGKILL %s", procedure ? "procedure" : "patch operation", kill[0])
                    << procedure << QStringLiteral("SIGKILL") << QString::fromLatin1(kill[1]) << false;
        }
    }
}

void FennRoadTest::everyUpdateOnceAndEveryExecutionReportedOnce()
{
    QFETCH(bool, procedure);
    QFETCH(QString, end);
    QFETCH(QString, moment);
    QFETCH(bool, held);
    const bool kill = end == QLatin1String("SIGKILL");

    QTemporaryDir folder(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("road-XXXXXX")));
    QVERIFY(folder.isValid());
    folder.setAutoRemove(qEnvironmentVariableIsEmpty("FENN_ROAD_KEEP"));
    const QDir root(folder.path());
    for (const char *sub : {"bin", "app", "updates"})
        QVERIFY(root.mkpath(QLatin1String(sub)));
    QVERIFY(::link(AGENT_BIN_DIR "/fenn", QFile::encodeName(root.filePath("bin/fenn")).constData()) == 0
            || QFile::copy(QStringLiteral(AGENT_BIN_DIR "/fenn"), root.filePath("bin/fenn")));
    {
        // the install takes a while where the moment is the install itself:
        // its report may wait behind the first report's late answer
        QFile catalogue(root.filePath("updates/catalogue.json"));
        QVERIFY(catalogue.open(QIODevice::WriteOnly));
        catalogue.write(QStringLiteral("{\"updates\": [{\"id\": \"%1\", \"title\": \"Servicing stack update\", "
                                       "\"kb\": [\"5034232\"], \"categories\": [\"Updates\"], "
                                       "\"severity\": \"Critical\", \"fault\": {\"installDelayMs\": %2}}]}")
                            .arg(QLatin1String(kUpdate))
                            .arg(moment.startsWith(QLatin1String("portal:in progress")) || moment == "answered"
                                         || moment == "kept"
                                     ? 5000
                                     : 0)
                            .toUtf8());
        QFile task(root.filePath("task.fenn"));
        QVERIFY(task.open(QIODevice::WriteOnly));
        task.write(taskBytes(procedure));
    }

    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer accepted;
    accepted.body = "OK";
    portal.setAnswer("*", accepted);
    // The portal answers the first report late: the bridge holds the
    // reports that come meanwhile in its queue, as with a slow portal.
    FakePortal::Answer late = accepted;
    late.delayMs = 1500;
    portal.queueAnswers("/patches/log", {late, accepted});
    // where the moment is the portal's answer to the run's first report:
    // the answer goes at once, and then the moment has come
    const QString keptMarker = root.filePath("kept-moment");
    qint64 bridgePid = 0;
    if (moment == QLatin1String("answered") || moment == QLatin1String("kept")) {
        const auto answered = std::make_shared<int>(0);
        portal.setResponder("/patches/log", [&moment, &keptMarker, &bridgePid, accepted,
                                             answered](const FakePortal::Request &) {
            if ((*answered)++ == 0) {
                if (moment == QLatin1String("kept"))
                    QFile(keptMarker).open(QIODevice::WriteOnly);
                else
                    QTimer::singleShot(50, [&bridgePid] { ::kill(pid_t(bridgePid), SIGKILL); });
            }
            return accepted;
        });
    }
    const int discoveryDelay = moment == QLatin1String("portal:discovery") ? 1500 : 0;
    resolveToTheUpdate(portal, discoveryDelay);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // fenn, linked into a folder of its own, finds its libraries in bin/
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(AGENT_BIN_DIR));
    env.insert(QStringLiteral("AGENT_IPC_PORT"), QStringLiteral("0"));
    env.insert(QStringLiteral("AGENT_APP_DIR"), root.filePath("app"));
    env.insert(QStringLiteral("AGENT_UPDATE_ROOT"), root.filePath("updates"));
    env.insert(QStringLiteral("AGENT_PORTAL_URL"), portal.baseUrl());
    env.insert(QStringLiteral("AGENT_PATCH_SEARCH_TIMEOUT_MS"), QStringLiteral("20000"));
    QProcessEnvironment first = env;
    const QString note = root.filePath("moment");
    const bool atCommit = !moment.startsWith(QLatin1String("portal:")) && moment != QLatin1String("sent")
        && moment != QLatin1String("answered");
    if (atCommit) {
        first.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(FENN_COMMIT_MOMENT));
        // under the sanitizers the shim comes ahead of their runtime
        first.insert(QStringLiteral("ASAN_OPTIONS"),
                     env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        if (moment == QLatin1String("kept"))
            first.insert(QStringLiteral("AGENT_TEST_KEPT_WRITE"), keptMarker);
        else
            first.insert(moment.startsWith(QLatin1String("before:")) ? QStringLiteral("AGENT_TEST_COMMIT_BEFORE")
                                                                     : QStringLiteral("AGENT_TEST_COMMIT_AFTER"),
                         moment.startsWith(QLatin1String("before:")) ? moment.mid(7) : moment);
        first.insert(QStringLiteral("AGENT_TEST_COMMIT_DO"), kill ? QStringLiteral("kill") : QStringLiteral("stop"));
        first.insert(QStringLiteral("AGENT_TEST_COMMIT_NOTE"), note);
    }
    const QString log = root.filePath("bin/fennlogs/FennHost.log");
    const auto retryLines = [&log] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? file.readAll().count("; the step is tried again in") : 0;
    };

    {
        Service service;
        BRIDGE_STOP_STEP(service.start(root.filePath("bin"), first));
        const qint64 pid = service.bridge();
        bridgePid = pid;
        // a report the portal receives: the bridge is stopped (or killed,
        // after the delay given) as it comes
        QObject context;
        if (moment.startsWith(QLatin1String("portal:"))) {
            const QString which = moment.mid(7).section(QLatin1Char('+'), 0, 0);
            const int after = moment.section(QLatin1Char('+'), 1).toInt();
            const int signal = kill ? SIGKILL : SIGSTOP;
            QObject::connect(&portal, &FakePortal::requestReceived, &context,
                             [which, pid, procedure, after, signal](const FakePortal::Request &r) {
                bool now = which == QLatin1String("discovery") && r.path == "/patch/discovery";
                MsgFENNReply reply;
                if (r.path == "/patches/log" && reply.ParseFromArray(r.body.constData(), r.body.size())) {
                    const auto status = procedure ? reply.procedurereply().patchoperationreply().patchoperationstatus()
                                                  : reply.patchoperationreply().patchoperationstatus();
                    now = now
                        || (which == QLatin1String("in progress")
                            && status == MsgScheduledPatchOperationReply::PATCHOPERATION_INPROGRESS)
                        || (which == QLatin1String("final")
                            && (procedure ? reply.procedurereply().procedurestatus()
                                        == MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS
                                          : status == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS));
                }
                if (now)
                    QTimer::singleShot(after, [pid, signal] { ::kill(pid_t(pid), signal); });
            });
        }
        std::unique_ptr<HeldSqliteFile> other;
        if (held && moment == QLatin1String("sent")) {
            // another process holds the file as the task comes: its intake
            // waits for it, past the busy time-out
            other = std::make_unique<HeldSqliteFile>(root.filePath("app/fenn.db"), QStringLiteral("road-held"));
            QVERIFY(other->hold(HeldSqliteFile::Lock::Write));
        }
        service.command("send " + QFile::encodeName(root.filePath("task.fenn")));
        if (moment == QLatin1String("sent")) {
            QTRY_VERIFY_WITH_TIMEOUT(service.output().contains("fenn: FENN_COMMAND sent"), 20000);
            QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        }
        if (kill) {
            QTRY_VERIFY_WITH_TIMEOUT(!service.bridgeEnd().isEmpty(), 60000);
            QVERIFY2(atCommit ? QFile::exists(note) : service.bridgeEnd().contains("crashed"),
                     "the moment never came");
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(BridgeStop::processState(pid), 'T', 60000);
            if (held && !other) {
                // another process holds the file: the run's next write waits
                // for it, past the busy time-out. A bridge stopped as the
                // portal heard it may be inside a write: it ends that first.
                other = std::make_unique<HeldSqliteFile>(root.filePath("app/fenn.db"), QStringLiteral("road-held"));
                for (int tries = 0; !other->hold(HeldSqliteFile::Lock::Write) && tries < 100; ++tries) {
                    QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
                    QTest::qWait(10);
                    QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
                    QTRY_COMPARE_WITH_TIMEOUT(BridgeStop::processState(pid), 'T', 10000);
                }
                QVERIFY(other->isHeld());
            }
            if (held) {
                const int before = retryLines();
                QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
                QTRY_VERIFY_WITH_TIMEOUT(retryLines() > before, 30000);
                QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
                QTRY_COMPARE_WITH_TIMEOUT(BridgeStop::processState(pid), 'T', 10000);
            }
            if (end == QLatin1String("closed"))
                service.command("close fenn");
            else
                QCOMPARE(::kill(pid_t(pid), end == QLatin1String("SIGINT") ? SIGINT : SIGTERM), 0);
            if (end == QLatin1String("closed"))
                QTRY_VERIFY_WITH_TIMEOUT(service.output().contains("fenn: connection closed"), 10000);
            QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
            QTRY_VERIFY_WITH_TIMEOUT(!service.bridgeEnd().isEmpty(), 60000);
            QCOMPARE(service.bridgeEnd(), QByteArray("fenn ended with exit code 0"));
        }
        BRIDGE_STOP_STEP(service.quit());
    }

    // what the portal had not taken is kept without the device's token
    QFile kept(root.filePath("app/fennreports.queue"));
    if (kept.open(QIODevice::ReadOnly))
        QVERIFY(!kept.readAll().contains("road-device-token-0123"));

    // Started again: the run goes to its end (its rows ended: a procedure's
    // go), then the service quits and the bridge ends with it.
    QStringList states; // the rows as the run left them
    const auto runEnded = [&root, procedure, &states] {
        states.clear();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("road-rows"));
            db.setDatabaseName(root.filePath("app/fenn.db"));
            QSqlQuery query(db);
            if (db.open() && query.exec(QStringLiteral("SELECT OPERATION_STATE FROM PATCH_MANAGEMENT"))) {
                while (query.next())
                    states << query.value(0).toString();
            } else {
                states << QStringLiteral("unread");
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("road-rows"));
        // a task never stored leaves no rows
        return procedure ? states.isEmpty()
                         : std::all_of(states.cbegin(), states.cend(),
                                       [](const QString &s) { return s.startsWith(QLatin1String("FINISHED_")); });
    };
    {
        Service service;
        BRIDGE_STOP_STEP(service.start(root.filePath("bin"), env));
        QTRY_VERIFY_WITH_TIMEOUT(runEnded(), 60000);
        BRIDGE_STOP_STEP(service.quit());
        QCOMPARE(service.bridgeEnd(), QByteArray("fenn ended with exit code 0"));
    }

    // Every process has exited: what the portal heard, what was installed.
    QHash<QString, QStringList> finals; // the final reports' statuses, by execution
    QHash<QString, int> finalAt;        // where the first of them came among the reports
    QHash<QString, int> firstAt;        // where the execution's first report came
    QStringList heard;
    QStringList failures; // the results of the final reports that say a run failed
    const QList<FakePortal::Request> reports = portal.requestsTo("/patches/log");
    for (int at = 0; at < reports.size(); ++at) {
        MsgFENNReply reply;
        QVERIFY(reply.ParseFromArray(reports.at(at).body.constData(), reports.at(at).body.size()));
        const QString execution = QString::fromStdString(reply.executionid());
        if (!heard.contains(execution)) {
            heard << execution;
            firstAt.insert(execution, at);
        }
        QString end;
        std::string result;
        if (procedure) {
            const auto status = reply.procedurereply().procedurestatus();
            if (status == MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS
                || status == MsgScheduledProcedureReply::PROCEDURE_OP_FAIL
                || status == MsgScheduledProcedureReply::PROCEDURE_RESOLVE_FAIL)
                end = QString::fromStdString(MsgScheduledProcedureReply::ProcedureStatus_Name(status));
            if (status != MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS)
                result = reply.procedurereply().procedureresult();
        } else {
            QCOMPARE(reply.patchoperationreply().updateid(), std::string(kUpdate));
            const auto status = reply.patchoperationreply().patchoperationstatus();
            if (status == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_SUCCESS
                || status == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL)
                end = QString::fromStdString(MsgScheduledPatchOperationReply::PatchOperationStatus_Name(status));
            if (status == MsgScheduledPatchOperationReply::PATCHOPERATION_FINISHED_FAIL)
                result = reply.patchoperationreply().patchoperationresult();
        }
        if (end.isEmpty())
            continue;
        if (!finalAt.contains(execution))
            finalAt.insert(execution, at);
        finals[execution] << end;
        if (!result.empty())
            failures << QString::fromStdString(result);
    }
    // Each execution the portal heard of has exactly one final report: the
    // run's end, or, where the run was cut, its failure (at the stop, or at
    // the start after a kill).
    for (const QString &execution : qAsConst(heard)) {
        const QStringList ends = finals.value(execution);
        QVERIFY2(ends.size() == 1,
                 qPrintable(QStringLiteral("execution %1: final reports %2").arg(execution, ends.join(','))));
    }
    if (kill) {
        // A run the kill left open is reported failed at the start, with the
        // reason, before anything of the run made again.
        for (const QString &result : qAsConst(failures))
            QVERIFY2(result.contains(QLatin1String("process ended during")), qPrintable(result));
        for (int i = 1; i < heard.size(); ++i)
            QVERIFY2(finalAt.value(heard.at(i - 1)) < firstAt.value(heard.at(i)),
                     qPrintable(QStringLiteral("execution %1 was heard of before %2 ended")
                                    .arg(heard.at(i), heard.at(i - 1))));
    }
    // A run whose end was stored has its end at the portal: a patch
    // operation's rows are left ended; a procedure's go once it ended.
    const bool endStored = procedure ? moment.startsWith(QLatin1String("PROCEDURE_OP_SUCCESS"))
            || moment == QLatin1String("none") || moment == QLatin1String("portal:final")
                                     : !states.isEmpty();
    if (endStored)
        QVERIFY2(std::any_of(finals.cbegin(), finals.cend(), [](const QStringList &ends) { return !ends.isEmpty(); }),
                 "the run's end never reached the portal");
    QFile journal(root.filePath("updates/journal.log"));
    const int installs = journal.open(QIODevice::ReadOnly)
        ? journal.readAll().count(QByteArray("install ") + kUpdate + " -> result")
        : 0;
    if (installs == 0) {
        // never run: reported failed, or named in an error line (a
        // procedure by its id: the portal's task id is not stored with it)
        QFile manager(log);
        const QString text = manager.open(QIODevice::ReadOnly) ? QString::fromUtf8(manager.readAll()) : QString();
        const bool named = text.contains(QRegularExpression(
            QStringLiteral("^\\[ERROR\\].*%1").arg(procedure ? kProcedure : kTask),
            QRegularExpression::MultilineOption));
        QVERIFY2(!finals.isEmpty() || named, "the task was neither run, nor reported failed, nor named");
    }
    if (!held && !kill)
        QVERIFY2(installs <= 1, qPrintable(QStringLiteral("installed %1 times").arg(installs)));
    else
        QVERIFY2(installs <= qMax(1, heard.size()), qPrintable(QStringLiteral("installed %1 times under %2 executions")
                                                                  .arg(installs)
                                                                  .arg(heard.size())));
}

void FennRoadTest::aTaskParkedAtAStopIsReportedOnce_data()
{
    QTest::addColumn<QString>("end");
    const QString only = qEnvironmentVariable("FENN_ROAD_ENDS");
    // each way of ending, with the group of FENN_ROAD_ENDS it runs in
    const char *const ends[][2] = {{"SIGTERM", "SIGTERM"}, {"SIGTERM twice", "SIGTERM"}, {"SIGINT", "SIGINT"},
                                   {"closed", "closed"},   {"quit", "closed"}};
    for (const auto &end : ends) {
        if (only.isEmpty() || only.split(',').contains(QLatin1String(end[1])))
            QTest::addRow("%s", end[0]) << QString::fromLatin1(end[0]);
    }
}

// A profile procedure installs (the install lasts 2.5 s: the stop waits for
// it, and its wait counts against the time the bridge gives the portal to
// take the reports) when procedures of the same profile come: they wait,
// parked, behind the run they replace. The bridge is ended then (SIGTERM,
// twice, SIGINT, the connection closed, the service quitting), and started
// again.
// The parked task is reported failed once, at the stop, with the reason,
// and never runs; the run under way gets one final report.
void FennRoadTest::aTaskParkedAtAStopIsReportedOnce()
{
    if (!QTest::currentDataTag())
        QSKIP("no way of ending of this part ends a bridge normally");
    QFETCH(QString, end);
    const char parked[] = "road-parked";
    QTemporaryDir folder(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("road-XXXXXX")));
    QVERIFY(folder.isValid());
    folder.setAutoRemove(qEnvironmentVariableIsEmpty("FENN_ROAD_KEEP"));
    const QDir root(folder.path());
    for (const char *sub : {"bin", "app", "updates"})
        QVERIFY(root.mkpath(QLatin1String(sub)));
    QVERIFY(::link(AGENT_BIN_DIR "/fenn", QFile::encodeName(root.filePath("bin/fenn")).constData()) == 0
            || QFile::copy(QStringLiteral(AGENT_BIN_DIR "/fenn"), root.filePath("bin/fenn")));
    const auto write = [&root](const char *name, const QByteArray &bytes) {
        QFile file(root.filePath(QLatin1String(name)));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    QVERIFY(write("updates/catalogue.json",
                  QStringLiteral("{\"updates\": [{\"id\": \"%1\", \"title\": \"Servicing stack update\", "
                                 "\"kb\": [\"5034232\"], \"categories\": [\"Updates\"], \"severity\": "
                                 "\"Critical\", \"fault\": {\"installDelayMs\": 2500}}]}")
                      .arg(QLatin1String(kUpdate))
                      .toUtf8()));
    QVERIFY(write("task.fenn", taskBytes(true, kProcedure, 5)));
    QVERIFY(write("parked.fenn", taskBytes(true, parked, 5, "road-parked-task")));

    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer accepted;
    accepted.body = "OK";
    portal.setAnswer("*", accepted);
    resolveToTheUpdate(portal);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(AGENT_BIN_DIR));
    env.insert(QStringLiteral("AGENT_IPC_PORT"), QStringLiteral("0"));
    env.insert(QStringLiteral("AGENT_APP_DIR"), root.filePath("app"));
    env.insert(QStringLiteral("AGENT_UPDATE_ROOT"), root.filePath("updates"));
    env.insert(QStringLiteral("AGENT_PORTAL_URL"), portal.baseUrl());
    env.insert(QStringLiteral("AGENT_PATCH_SEARCH_TIMEOUT_MS"), QStringLiteral("20000"));
    const QString log = root.filePath("bin/fennlogs/FennHost.log");
    const auto managerLog = [&log] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const auto installing = [&portal] {
        for (const FakePortal::Request &r : portal.requestsTo("/patches/log")) {
            MsgFENNReply reply;
            if (reply.ParseFromArray(r.body.constData(), r.body.size())
                && reply.procedurereply().patchoperationreply().patchoperationstatus()
                    == MsgScheduledPatchOperationReply::PATCHOPERATION_INPROGRESS)
                return true;
        }
        return false;
    };

    {
        Service service;
        BRIDGE_STOP_STEP(service.start(root.filePath("bin"), env));
        const qint64 pid = service.bridge();
        service.command("send " + QFile::encodeName(root.filePath("task.fenn")));
        QTRY_VERIFY_WITH_TIMEOUT(installing(), 30000);
        service.command("send " + QFile::encodeName(root.filePath("parked.fenn")));
        QTRY_VERIFY_WITH_TIMEOUT(managerLog().contains("We have PENDING update for profile procedures."), 20000);
        if (end == QLatin1String("quit")) {
            BRIDGE_STOP_STEP(service.quit());
        } else {
            if (end == QLatin1String("closed"))
                service.command("close fenn");
            else
                QCOMPARE(::kill(pid_t(pid), end == QLatin1String("SIGINT") ? SIGINT : SIGTERM), 0);
            if (end == QLatin1String("SIGTERM twice")) {
                QTest::qWait(100);
                ::kill(pid_t(pid), SIGTERM);
            }
            QTRY_VERIFY_WITH_TIMEOUT(!service.bridgeEnd().isEmpty(), 60000);
            BRIDGE_STOP_STEP(service.quit());
        }
        QCOMPARE(service.bridgeEnd(), QByteArray("fenn ended with exit code 0"));
    }
    {
        Service service;
        BRIDGE_STOP_STEP(service.start(root.filePath("bin"), env));
        // Its start-up's clean-up done, and nothing left to run: no job is
        // armed after it (a task the stop kept would be). What the start-up
        // led to besides is queued to the manager before the quit, and the
        // stop hands it on and posts it before the bridge ends.
        const auto idleAgain = [&managerLog] {
            int starts = 0;
            for (const QString &line : managerLog().split('\n')) {
                if (line.contains("databaseInit") && line.contains("completed"))
                    ++starts;
                else if (starts == 2 && line.contains("Neither running job nor scheduled job exist"))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(idleAgain(), 30000);
        BRIDGE_STOP_STEP(service.quit());
        QCOMPARE(service.bridgeEnd(), QByteArray("fenn ended with exit code 0"));
        QVERIFY2(!adapterLog(root).contains("The portal did not take"),
                 "a bridge ended before the portal had taken its reports");
    }

    // Every process has exited: what the portal heard.
    QHash<QString, QStringList> finals; // by execution
    QStringList heard;
    QStringList parkedFailures;
    for (const FakePortal::Request &request : portal.requestsTo("/patches/log")) {
        MsgFENNReply reply;
        QVERIFY(reply.ParseFromArray(request.body.constData(), request.body.size()));
        const QString execution = QString::fromStdString(reply.executionid());
        if (!heard.contains(execution))
            heard << execution;
        const MsgScheduledProcedureReply &p = reply.procedurereply();
        const auto status = p.procedurestatus();
        if (status != MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS
            && status != MsgScheduledProcedureReply::PROCEDURE_OP_FAIL
            && status != MsgScheduledProcedureReply::PROCEDURE_RESOLVE_FAIL)
            continue;
        finals[execution] << QString::fromStdString(p.procedureid() + " "
                                                    + MsgScheduledProcedureReply::ProcedureStatus_Name(status));
        if (p.procedureid() == parked)
            parkedFailures << QString::fromStdString(p.procedureresult());
    }
    for (const QString &execution : qAsConst(heard)) {
        const QStringList ends = finals.value(execution);
        QVERIFY2(ends.size() == 1,
                 qPrintable(QStringLiteral("execution %1: final reports %2").arg(execution, ends.join(','))));
    }
    // the parked task: never run; reported failed once, with the reason
    for (const FakePortal::Request &request : portal.requestsTo("/patch/discovery")) {
        MsgFENNDiscoveryRequest asked;
        QVERIFY(asked.ParseFromArray(request.body.constData(), request.body.size()));
        QVERIFY(asked.proceduretoresolve().procedureid() != parked);
    }
    // (at the stop: the start-up does not keep procedures)
    QVERIFY2(parkedFailures.size() == 1, qPrintable(QStringLiteral("the parked task: %1 failure reports (%2)")
                                                        .arg(parkedFailures.size())
                                                        .arg(parkedFailures.join(QStringLiteral("; ")))));
    QVERIFY2(parkedFailures.first().contains(QLatin1String("the profile it replaces")),
             qPrintable(parkedFailures.first()));
}

void FennRoadTest::aServiceStopWaitsForTheInstallUnderWay_data()
{
    QTest::addColumn<bool>("procedure");
    QTest::newRow("patch operation") << false;
    QTest::newRow("procedure") << true;
}

// The service quits while the bridge installs: the bridge's stop ends the
// install first, well past the 7 s after which the service used to kill it.
// The service waits for it, and says so; the install is reported once.
void FennRoadTest::aServiceStopWaitsForTheInstallUnderWay()
{
    if (!serviceRoad())
        QSKIP("the service's stop and restart run in fennroadtest-service");
    QFETCH(bool, procedure);
    QTemporaryDir folder(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("road-XXXXXX")));
    QVERIFY(folder.isValid());
    folder.setAutoRemove(qEnvironmentVariableIsEmpty("FENN_ROAD_KEEP"));
    const QDir root(folder.path());
    FakePortal portal;
    QVERIFY(makeServiceRoad(root, portal, procedure, 12000));
    bool installing = false;
    QObject context;
    QObject::connect(&portal, &FakePortal::requestReceived, &context,
                     [&installing, procedure](const FakePortal::Request &r) {
                         installing = installing || isInstalling(r, procedure);
                     });
    {
        Service service;
        BRIDGE_STOP_STEP(service.start(root.filePath("bin"), serviceRoadEnvironment(root, portal)));
        service.command("send " + QFile::encodeName(root.filePath("task.fenn")));
        QTRY_VERIFY_WITH_TIMEOUT(installing, 30000);
        BRIDGE_STOP_STEP(service.quit());
        QVERIFY2(service.output().contains("fenn is still stopping: it may be ending an install under way. "
                                           "The service waits for it up to 150 s."),
                 service.output().constData());
        QCOMPARE(service.bridgeEnd(), QByteArray("fenn ended with exit code 0"));
        QVERIFY2(!adapterLog(root).contains("The portal did not take"),
                 "the bridge ended before the portal had taken the run's last reports");
    }
    {
        // started again: what the stop left to the start-up goes to its end
        Service service;
        BRIDGE_STOP_STEP(service.start(root.filePath("bin"), serviceRoadEnvironment(root, portal)));
        QTRY_VERIFY2_WITH_TIMEOUT(notEndedOnce(outcomeOf(root, portal, procedure), true).isEmpty(),
                                  qPrintable(notEndedOnce(outcomeOf(root, portal, procedure), true)), 30000);
        BRIDGE_STOP_STEP(service.quit());
    }
    const Outcome outcome = outcomeOf(root, portal, procedure);
    QCOMPARE(outcome.installs, 1);
    const QString fault = notEndedOnce(outcome, true);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// The order of two bridges in their shared log, the second started as the
// first stops: the second connects (and so its manager opens the files)
// only after the first has ended, and where it started while the first
// still ran (always when the first was installing) it said that it waits
// for the lock. Empty, or what is amiss.
static QString secondWaitedForTheFirst(const QByteArray &log, bool firstInstalling)
{
    const QRegularExpression start(QStringLiteral("FennAdapter::start-\\d+\\] called"));
    const QRegularExpression end(QStringLiteral("FennAdapter::~FennAdapter-\\d+\\] ~ called"));
    const QRegularExpression connect(QStringLiteral("FennAdapter::slDoConnect-\\d+\\] called"));
    const QStringList lines = QString::fromUtf8(log).split(QLatin1Char('\n'));
    int starts = 0;
    int secondStart = -1;
    int firstEnd = -1;
    int secondConnect = -1;
    int wait = -1;
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (line.contains(start) && ++starts == 2)
            secondStart = i;
        else if (firstEnd < 0 && line.contains(end))
            firstEnd = i;
        // the first bridge connects before the second starts
        else if (secondStart >= 0 && secondConnect < 0 && line.contains(connect))
            secondConnect = i;
        else if (secondStart >= 0 && wait < 0 && line.contains(QLatin1String("Another fenn bridge works")))
            wait = i;
    }
    if (secondStart < 0 || firstEnd < 0 || secondConnect < 0)
        return QStringLiteral("the log does not show both bridges' start, the first's end and the second's connect");
    if (secondConnect < firstEnd)
        return QStringLiteral("the second bridge connected before the first had ended");
    if (secondStart < firstEnd && wait < 0)
        return QStringLiteral("the second bridge started while the first ran and did not say that it waits");
    if (firstInstalling && secondStart > firstEnd)
        return QStringLiteral("the first bridge, installing, had ended before the second started");
    return QString();
}

void FennRoadTest::aServiceRestartedAtOnceInstallsOnce_data()
{
    QTest::addColumn<bool>("procedure");
    // else as the portal has the final report and has not answered yet
    QTest::addColumn<bool>("installing");
    for (const bool procedure : {false, true}) {
        QTest::addRow("%s, installing", procedure ? "procedure" : "patch operation") << procedure << true;
        QTest::addRow("%s, the final report not yet taken", procedure ? "procedure" : "patch operation")
            << procedure << false;
    }
}

// The service quits and a new one starts at once, on the same folder, while
// the bridge of the first ends its stop (the install under way, the
// portal's answer to the final report): the new bridge waits for it, and
// opens the files only then. The update is installed once, and each
// execution ends with one final report.
void FennRoadTest::aServiceRestartedAtOnceInstallsOnce()
{
    if (!serviceRoad())
        QSKIP("the service's stop and restart run in fennroadtest-service");
    QFETCH(bool, procedure);
    QFETCH(bool, installing);
    QTemporaryDir folder(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("road-XXXXXX")));
    QVERIFY(folder.isValid());
    folder.setAutoRemove(qEnvironmentVariableIsEmpty("FENN_ROAD_KEEP"));
    const QDir root(folder.path());
    FakePortal portal;
    QVERIFY(makeServiceRoad(root, portal, procedure, installing ? 10000 : 0));
    // The final report is answered late, within the time a bridge's stop
    // gives the portal once its manager has stopped: after an install that
    // outlasts that time too, the report would otherwise still be on its way
    // as the bridge ends, and the next one would post it again.
    portal.setResponder("/patches/log", [procedure, installing](const FakePortal::Request &r) {
        FakePortal::Answer answer;
        answer.body = "OK";
        answer.delayMs = finalStatus(r, procedure).isEmpty() ? 0 : installing ? 1000 : 3000;
        return answer;
    });
    bool now = false;
    QObject context;
    QObject::connect(&portal, &FakePortal::requestReceived, &context,
                     [&now, installing, procedure](const FakePortal::Request &r) {
                         now = now || (installing ? isInstalling(r, procedure) : !finalStatus(r, procedure).isEmpty());
                     });
    const QProcessEnvironment env = serviceRoadEnvironment(root, portal);
    {
        Service first;
        BRIDGE_STOP_STEP(first.start(root.filePath("bin"), env));
        first.command("send " + QFile::encodeName(root.filePath("task.fenn")));
        QTRY_VERIFY_WITH_TIMEOUT(now, 30000);
        first.command("quit");
        Service second;
        // its bridge connects once the first has ended
        BRIDGE_STOP_STEP(second.start(root.filePath("bin"), env, 120000));
        QTRY_VERIFY_WITH_TIMEOUT(!first.bridgeEnd().isEmpty(), 60000);
        QCOMPARE(first.bridgeEnd(), QByteArray("fenn ended with exit code 0"));
        // the portal took the last reports before the first bridge ended
        QVERIFY2(!adapterLog(root).contains("The portal did not take"),
                 "the first bridge ended before the portal had taken the run's last reports");
        const QString waited = secondWaitedForTheFirst(adapterLog(root), installing);
        QVERIFY2(waited.isEmpty(), qPrintable(waited));
        // the run goes to its end (it may have been left to the second)
        QTRY_VERIFY2_WITH_TIMEOUT(notEndedOnce(outcomeOf(root, portal, procedure), true).isEmpty(),
                                  qPrintable(notEndedOnce(outcomeOf(root, portal, procedure), true)), 60000);
        BRIDGE_STOP_STEP(second.quit());
        QCOMPARE(second.bridgeEnd(), QByteArray("fenn ended with exit code 0"));
        BRIDGE_STOP_STEP(first.quit());
    }
    const Outcome outcome = outcomeOf(root, portal, procedure);
    QVERIFY2(outcome.installs == 1, qPrintable(QStringLiteral("installed %1 times").arg(outcome.installs)));
    const QString fault = notEndedOnce(outcome, true);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

QTEST_GUILESS_MAIN(FennRoadTest)
#include "fennroadtest.moc"
