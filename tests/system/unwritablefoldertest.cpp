// Every program that works the agent's files starts where nothing can be
// written in the agent's folder: the patch bridge fenn and the package
// bridge kel under the agent service stand-in, and the manager hosts
// fennhostbridge and kelhostrun, each in a folder of its own. The agent's
// folder is a small file system of the test's own: a first life stores a
// task due far ahead, then the folder is made read-only (a disk remounted
// read-only after errors; with the bridges' lock file made before, and
// without) or full, and a second life is handed a task to run now. It is
// reported failed once, the manager's log names SQLite's reason, a write
// that keeps failing is tried again ever more slowly, and the row stored
// before stays (nothing is set aside). Where no lock file exists and none
// can be made, a warning says that the program goes on without the lock.
// Mounting needs root; where it is refused the test skips.

#include "fakeportal.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "kel_msgtypes.pb.h"
#include "logtail.h"
#include "sqlitevalues.h"
#include "storagefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <google/protobuf/text_format.h>

#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

constexpr int kWait = 30000;
const char kLater[] = "stored-before";
const char kNow[] = "run-now";

// A task of the program's kind: due far ahead (stored, it waits in the
// file), or to run now.
QByteArray taskBytes(bool fenn, const char *id, bool later)
{
    if (fenn) {
        FENNProtoMessage::MsgFENN task;
        task.set_taskid(id);
        task.set_tasktype(FENNProtoMessage::MsgFENN::TASK_DEPLOY);
        task.set_launcherid(21);
        FENNProtoMessage::MsgScheduledPatchOperation *operation = task.mutable_patchoperation();
        operation->set_launchtype(later ? FENNProtoMessage::SCHEDULED : FENNProtoMessage::RUNOVER);
        if (later) {
            FENNProtoMessage::MsgSchedule *schedule = operation->mutable_patchoperationschedule();
            schedule->set_repeat(FENNProtoMessage::MsgSchedule::NEVER);
            schedule->set_start(4102444800u); // 2100-01-01
            schedule->set_time("10:00");
        }
        FENNProtoMessage::MsgPatchOperationData *update = operation->add_patchoperationdatalist();
        update->set_updateid(std::string(id) + "-update");
        update->set_patchtype(FENNProtoMessage::OS_PATCH);
        update->set_patchoperationtype(FENNProtoMessage::MsgPatchOperationData::PATCH_INSTALL);
        return QByteArray::fromStdString(task.SerializeAsString());
    }
    KELProtoMessage::MsgKEL task;
    task.set_tasktype(KELProtoMessage::MsgKEL::TASK_DEPLOY);
    task.set_launcherid(5);
    KELProtoMessage::MsgSoftwareProcedure *procedure = task.add_softwareprocedure();
    procedure->set_procedureid(id);
    procedure->set_alerthandlerid("alert-1");
    procedure->set_procedureexecutionoption(KELProtoMessage::ALL);
    procedure->set_launchtype(later ? KELProtoMessage::SCHEDULED : KELProtoMessage::RUNOVER);
    KELProtoMessage::MsgSchedule *schedule = procedure->mutable_schedule();
    schedule->set_repeat(KELProtoMessage::MsgSchedule::NEVER);
    schedule->set_start(later ? 4102444800u : quint32(QDateTime::currentSecsSinceEpoch() - 86400));
    schedule->set_time(later ? "10:00" : "00:00");
    return QByteArray::fromStdString(task.SerializeAsString());
}

// A report of a task: "<id> <status>: <result>".
QString reportOf(bool fenn, const QByteArray &serialized)
{
    if (fenn) {
        FENNProtoMessage::MsgFENNReply reply;
        if (!reply.ParseFromArray(serialized.constData(), serialized.size()) || !reply.has_patchoperationreply())
            return QString();
        const auto &operation = reply.patchoperationreply();
        return QStringLiteral("%1 %2: %3")
            .arg(QString::fromStdString(reply.taskid()),
                 QString::fromStdString(FENNProtoMessage::MsgScheduledPatchOperationReply::PatchOperationStatus_Name(
                     operation.patchoperationstatus())),
                 QString::fromStdString(operation.patchoperationresult()));
    }
    KELProtoMessage::MsgKELReply reply;
    if (!reply.ParseFromArray(serialized.constData(), serialized.size()) || !reply.has_softwareprocedurereply())
        return QString();
    const auto &procedure = reply.softwareprocedurereply();
    return QStringLiteral("%1 %2: %3")
        .arg(QString::fromStdString(procedure.procedureid()),
             QString::fromStdString(
                 KELProtoMessage::MsgSoftwareProcedureReply::ProcedureStatus_Name(procedure.procedurestatus())),
             QString::fromStdString(procedure.procedureresult()));
}

// One program on one agent's folder: its lives, what it printed or posted.
class Program
{
public:
    Program(const QString &name, const QString &root, const QString &app)
        : m_name(name), m_fenn(name.startsWith(QLatin1String("fenn"))),
          m_service(name == QLatin1String("fenn") || name == QLatin1String("kel")), m_root(root), m_app(app)
    {
    }
    ~Program()
    {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "output:\n" << m_out << "\nstandard error:\n" << m_errors << "\nthe manager's log:\n"
                                 << managerLog().right(20000);
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    bool fenn() const { return m_fenn; }
    QString kind() const { return m_fenn ? QStringLiteral("fenn") : QStringLiteral("kel"); }
    QString path(const QString &name) const { return QDir(m_root).filePath(name); }
    QString managerLog() const
    {
        QFile log(path(m_fenn ? QStringLiteral("bin/fennlogs/FennHost.log") : QStringLiteral("bin/kellogs/KelHost.log")));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }
    // Where the program's warnings go: the patch bridge's log, else the
    // standard error (the bridges', through the service's).
    QString warnings() const
    {
        // the bridges' lines go to their logs, the tools' to standard error
        const bool fenn = m_name == QLatin1String("fenn");
        if (!fenn && m_name != QLatin1String("kel"))
            return QString::fromUtf8(m_errors);
        QFile log(path(fenn ? QStringLiteral("bin/fennlogs/FennAdapter.log") : QStringLiteral("bin/kellogs/KelHost.log")));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    void prepare()
    {
        for (const char *folder : {"bin", "service", "registry", "windows", "updates", "eventlog"})
            QVERIFY(QDir(m_root).mkpath(QString::fromLatin1(folder)));
        QVERIFY(place(QStringLiteral(AGENT_BIN_DIR "/") + m_name, path(QStringLiteral("bin/")) + m_name));
        if (m_service)
            QVERIFY(place(QStringLiteral(AGENT_BIN_DIR "/agentservice"), path(QStringLiteral("service/agentservice"))));
        QVERIFY(m_portal.start());
        FakePortal::Answer accepted;
        if (m_fenn)
            accepted.body = "OK";
        m_portal.setAnswer("*", accepted);
        for (const bool later : {true, false}) {
            QFile task(path(QLatin1String(later ? kLater : kNow) + QLatin1Char('.') + kind()));
            QVERIFY(task.open(QIODevice::WriteOnly));
            task.write(taskBytes(m_fenn, later ? kLater : kNow, later));
        }
    }

    // A life, handed the task; it has started once this returns.
    void start(const char *task)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(AGENT_BIN_DIR));
        env.insert(QStringLiteral("AGENT_IPC_PORT"), QStringLiteral("0"));
        env.insert(QStringLiteral("AGENT_APP_DIR"), m_app);
        env.insert(QStringLiteral("AGENT_PORTAL_URL"), m_portal.baseUrl());
        for (const char *name : {"AGENT_REGISTRY_ROOT", "AGENT_WINDOWS_DIR", "AGENT_UPDATE_ROOT", "AGENT_EVENTLOG_ROOT"})
            env.insert(QString::fromLatin1(name),
                       path(QString::fromLatin1(name).section(QLatin1Char('_'), 1, 1).toLower()));
        const QString taskFile = path(QLatin1String(task) + QLatin1Char('.') + kind());
        m_out.clear();
        m_errors.clear();
        m_process.setProcessEnvironment(env);
        QObject::disconnect(&m_process, nullptr, nullptr, nullptr);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { m_out += m_process.readAllStandardOutput(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                         [this] { m_errors += m_process.readAllStandardError(); });
        if (m_service) {
            m_process.start(path(QStringLiteral("service/agentservice")),
                            {QStringLiteral("--bridges"), path(QStringLiteral("bin")), QStringLiteral("--plugin-path"),
                             QStringLiteral(AGENT_BIN_DIR), QStringLiteral("--token"),
                             QStringLiteral("unwritable-device-token-0000"), QStringLiteral("--subdomain"),
                             QStringLiteral("unwritable.portal.localhost")});
            QVERIFY(m_process.waitForStarted());
            QTRY_VERIFY2_WITH_TIMEOUT(m_out.contains(kind().toLatin1() + ": READY_FOR_WORK"), m_out.constData(),
                                      kWait);
            m_process.write("send " + QFile::encodeName(taskFile) + '\n');
            QTRY_VERIFY_WITH_TIMEOUT(m_out.contains(" sent ("), kWait);
            return;
        }
        // no plug-ins: a task is only stored, or reported failed
        QStringList arguments{QStringLiteral("-p"), path(QStringLiteral("bin"))};
        if (m_fenn)
            arguments << QStringLiteral("-d") << QStringLiteral("600");
        else
            arguments << QStringLiteral("--run-for") << QStringLiteral("600");
        m_process.start(path(QStringLiteral("bin/")) + m_name, arguments << taskFile);
        QVERIFY(m_process.waitForStarted());
    }

    // The life ends normally (the service's quit, or SIGTERM) with 0.
    void stop()
    {
        if (m_service)
            m_process.write("quit\n");
        else
            QCOMPARE(::kill(pid_t(m_process.processId()), SIGTERM), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_process.state() == QProcess::NotRunning, kWait);
        QCOMPARE(m_process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_process.exitCode(), 0);
        if (m_service)
            QVERIFY2(m_out.contains(kind().toLatin1() + " ended with exit code 0\n"), m_out.constData());
    }
    // The program has ended (a bridge: the service says so).
    bool ended() const
    {
        if (m_service)
            return m_out.contains(kind().toLatin1() + " ended with");
        return m_process.state() == QProcess::NotRunning;
    }

    // The reports of tasks: posted to the portal (the bridges), or printed
    // (the manager hosts).
    QStringList reports() const
    {
        QStringList reports;
        if (m_service) {
            for (const FakePortal::Request &r : m_portal.requestsTo(m_fenn ? "/patches/log" : "/kels/log")) {
                const QString report = reportOf(m_fenn, r.body);
                if (!report.isEmpty())
                    reports << report;
            }
            return reports;
        }
        for (const QString &block : QString::fromUtf8(m_out).split(QRegularExpression(QStringLiteral("^# "),
                                                                                      QRegularExpression::MultilineOption),
                                                                   Qt::SkipEmptyParts)) {
            const QString text = block.mid(block.indexOf(QLatin1Char('\n')) + 1).remove(QStringLiteral("---\n"));
            std::unique_ptr<google::protobuf::Message> reply;
            if (m_fenn)
                reply = std::make_unique<FENNProtoMessage::MsgFENNReply>();
            else
                reply = std::make_unique<KELProtoMessage::MsgKELReply>();
            if (google::protobuf::TextFormat::ParseFromString(text.toStdString(), reply.get())) {
                const QString report = reportOf(m_fenn, QByteArray::fromStdString(reply->SerializeAsString()));
                if (!report.isEmpty())
                    reports << report;
            }
        }
        return reports;
    }

private:
    static bool place(const QString &source, const QString &target)
    {
        return ::link(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0
            || QFile::copy(source, target);
    }

    const QString m_name;
    const bool m_fenn;
    const bool m_service;
    const QString m_root;
    const QString m_app;
    FakePortal m_portal;
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_errors;
};

} // namespace

class UnwritableFolderTest : public QObject
{
    Q_OBJECT
private slots:
    void everyProgramStartsAndReportsTheTaskFailed_data();
    void everyProgramStartsAndReportsTheTaskFailed();
};

void UnwritableFolderTest::everyProgramStartsAndReportsTheTaskFailed_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("fault"); // "read-only", "read-only, no lock file", "full"
    for (const char *program : {"fenn", "kel", "fennhostbridge", "kelhostrun"}) {
        for (const char *fault : {"read-only", "read-only, no lock file", "full"})
            QTest::addRow("%s, %s", program, fault) << QString::fromLatin1(program) << QString::fromLatin1(fault);
    }
}

void UnwritableFolderTest::everyProgramStartsAndReportsTheTaskFailed()
{
    QFETCH(QString, program);
    QFETCH(QString, fault);
    StorageFaults::ScratchFileSystem scratch;
    if (!scratch.ok())
        QSKIP(qPrintable(QStringLiteral("no file system of the test's own: ") + scratch.error()));
    QTemporaryDir root(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("unwritable-XXXXXX")));
    QVERIFY(root.isValid());
    const QString app = QDir(scratch.path()).filePath(QStringLiteral("app"));
    QVERIFY(QDir().mkpath(app));
    QVERIFY(QFile::setPermissions(app, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString file = QDir(app).filePath(QStringLiteral("fenn.db"));
    Program run(program, root.path(), app);
    run.prepare();
    if (QTest::currentTestFailed())
        return;
    const QString lockFile = QDir(app).filePath(run.kind() + QStringLiteral(".lock"));
    const QString rows = run.fenn() ? QStringLiteral("SELECT TASK_ID FROM PATCH_MANAGEMENT")
                                    : QStringLiteral("SELECT procedureId FROM \"kel::moperation\"");
    const QStringList stored = run.fenn() ? QStringList{kLater, kLater} : QStringList{kLater};

    // the first life stores a task due far ahead
    run.start(kLater);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(valuesIn(file, rows, QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000")), stored, kWait);
    run.stop();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QFile::exists(lockFile));
    if (fault.endsWith(QLatin1String("no lock file")))
        QVERIFY(QFile::remove(lockFile));
    const bool readOnly = fault.startsWith(QLatin1String("read-only"));
    if (readOnly)
        QVERIFY(scratch.makeReadOnly());
    else
        QVERIFY(scratch.fill());
    const QString reason = readOnly ? QStringLiteral("attempt to write a readonly database")
                                    : QStringLiteral("database or disk is full");

    // the second life starts, and reports the task to run now failed
    LogTail log(QDir(root.path()).filePath(run.fenn() ? QStringLiteral("bin/fennlogs/FennHost.log")
                                                      : QStringLiteral("bin/kellogs/KelHost.log")));
    run.start(kNow);
    if (QTest::currentTestFailed())
        return;
    const QString failed = QLatin1String(kNow)
        + (run.fenn() ? QStringLiteral(" PATCHOPERATION_FINISHED_FAIL") : QStringLiteral(" PROCEDURE_OP_FAIL"));
    QTRY_VERIFY_WITH_TIMEOUT(!run.reports().filter(failed).isEmpty() || run.ended(), kWait);
    QVERIFY2(!run.ended(), "the program has ended");
    QVERIFY(!run.reports().filter(failed).isEmpty());
    // A failing write is tried again, ever more slowly, each try naming why:
    // on the read-only file the start-up clean-up's.
    const QString again = QStringLiteral("; the step is tried again in");
    if (readOnly)
        QTRY_VERIFY_WITH_TIMEOUT(log.text().contains(again + QStringLiteral(" 6000 ms")), kWait);
    const QStringList tries = log.text().split(QLatin1Char('\n')).filter(again);
    if (readOnly)
        QVERIFY2(tries.size() == 2 && tries.first().contains(again + QStringLiteral(" 3000 ms")),
                 qPrintable(tries.join(QLatin1Char('\n'))));
    for (const QString &line : tries)
        QVERIFY2(line.contains(QStringLiteral("The reason: ") + reason), qPrintable(line));
    run.stop();
    if (QTest::currentTestFailed())
        return;

    // reported failed once, with the reason in the manager's log; nothing
    // else heard of
    QCOMPARE(run.reports().size(), 1);
    QVERIFY2(run.reports().first().startsWith(failed), qPrintable(run.reports().first()));
    const QStringList errors = log.text().split(QLatin1Char('\n')).filter(QStringLiteral("[ERROR]"));
    QVERIFY2(errors.filter(QStringLiteral("could not be stored and is reported failed")).size() == 1,
             qPrintable(errors.join(QLatin1Char('\n'))));
    QVERIFY2(log.text().contains(reason), qPrintable(log.text()));
    // where no lock file exists and none can be made, a warning says so
    const QStringList unlocked = run.warnings().split(QLatin1Char('\n')).filter(QStringLiteral("goes on without the lock"));
    if (fault.endsWith(QLatin1String("no lock file"))) {
        QCOMPARE(unlocked.size(), 1);
        QVERIFY2(unlocked.first().contains(lockFile), qPrintable(unlocked.first()));
        QVERIFY2(unlocked.first().contains(QStringLiteral("[WARN]")), qPrintable(unlocked.first()));
        QVERIFY(!QFile::exists(lockFile));
    } else {
        QCOMPARE(unlocked, QStringList());
    }
    // the row stored before stays, and nothing is set aside
    QCOMPARE(valuesIn(file, rows, QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000")), stored);
    QCOMPARE(StorageFaults::damagedCopies(app), QStringList());
}

QTEST_GUILESS_MAIN(UnwritableFolderTest)
#include "unwritablefoldertest.moc"
