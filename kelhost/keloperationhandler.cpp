#include "keloperationhandler.h"
#include "databasemanager.h"
#include "moperation.h"
#include "pluginfactory.h"

#include "agentcorelog.h"
#include "appdir.h"
#include "kelserviceplugininterface.h"
#include "osinfo.h"
#include "procedureexchange.h"
#include "sqliteguard.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaProperty>
#include <QSet>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KEL {

using KELProtoMessage::MsgSoftwareOperationReply;
using KELProtoMessage::MsgSoftwareProcedureReply;

namespace {

const char kOnDemand[] = "ONDEMAND";
const char kProfile[] = "PROFILE";
const char kProcedure[] = "PROCEDURE";
const char kScheduled[] = "SCHEDULED";
const char kFinishedId[] = "999";
const char kConnectionName[] = "SOFTWARE_PACKAGE_MANAGEMENT";
constexpr int kDefaultPluginTimeout = 2 * 60 * 60 * 1000;
constexpr int kDefaultRetryDelay = 3000;
// A row armed to start further ahead than this leaves the handler idle.
constexpr qint64 kIdleHorizonMs = 10000;
// Beside "fenn.db" while the manager runs: made as it starts, removed by
// its normal stop once the portal has answered the stop's reports. Found as
// the manager starts, it tells that the process before it ended without its
// stop (killed, or crashed), or before those answers came: a run it left in
// the middle may have been reported by no one.
const char kRunningMark[] = "kelhost.running";
// What a mark holds when it keeps failure reports: this line, one line for
// each report (its serialized message in base64, without the device
// token), and a line with the SHA-256 of the lines before it.
const char kOwedHeader[] = "kel owed reports 1\n";
const char kOwedSum[] = "sha256 ";

struct LogStatus
{
    int code;
    int status;
    const char *text;
};

// The report codes of sendLogMessage(): 2xx software operations, 3xx
// procedures. The two "failed" codes close a run that failed (a failure is
// never reported as a success).
constexpr int kOperationResolveStarted = 202;
constexpr int kOperationResolveSuccess = 203;
constexpr int kOperationResolveFailed = 204;
constexpr int kOperationFinishedSuccess = 206;
constexpr int kOperationFailed = 207;
constexpr int kProcedureResolveStarted = 302;
constexpr int kProcedureResolveSuccess = 303;
constexpr int kProcedureResolveFailed = 304;
constexpr int kProcedureFinishedSuccess = 306;
constexpr int kProcedureFailed = 307;

const LogStatus kLogStatuses[] = {
    {kOperationResolveStarted, MsgSoftwareOperationReply::OPERATION_RESOLVE_STARTED, "Resolving Operation is started."},
    {kOperationResolveSuccess, MsgSoftwareOperationReply::OPERATION_RESOLVE_SUCCESS,
     "Resolving Operation is completed."},
    {kOperationResolveFailed, MsgSoftwareOperationReply::OPERATION_RESOLVE_FAIL, "Resolving Operation is failed."},
    {kOperationFinishedSuccess, MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS, "Operation is completed."},
    {kOperationFailed, MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL, "Operation is failed."},
    {kProcedureResolveStarted, MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_STARTED,
     "Resolving Software Procedure is started."},
    {kProcedureResolveSuccess, MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_SUCCESS,
     "Resolving Software Procedure is completed."},
    {kProcedureResolveFailed, MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_FAIL,
     "Resolving Software Procedure is failed."},
    {kProcedureFinishedSuccess, MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS,
     "Software Procedure Operation is completed."},
    {kProcedureFailed, MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL, "Software Procedure Operation is failed."},
};

QString opState(MsgSoftwareOperationReply::OperationStatus status)
{
    return enumName(status);
}

QString procState(MsgSoftwareProcedureReply::ProcedureStatus status)
{
    return enumName(status);
}

// Every column of the row, its number (pk) included.
void copyRow(MOperation &to, const MOperation &from)
{
    const QMetaObject *meta = from.metaObject();
    for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const char *name = meta->property(i).name();
        to.setProperty(name, from.property(name));
    }
}

// A step's write or read that failed, with SQLite's error (or the error of
// a write not applied because the file changed): the queue's line names its
// reason, and a fault that comes back for the same reason waits longer.
Platform::StepQueue::Outcome writeFailed()
{
    return Platform::StepQueue::Outcome(Platform::StepQueue::WriteFailed, DatabaseManager::lastWriteFailure());
}

Platform::StepQueue::Outcome readFailed()
{
    return Platform::StepQueue::Outcome(Platform::StepQueue::ReadFailed, DatabaseManager::lastReadFailure());
}

// SQLite's words for why the latest write failed, for a log line.
QString writeReason()
{
    return Platform::StepQueue::Outcome(Platform::StepQueue::WriteFailed, DatabaseManager::lastWriteFailure()).reason();
}

// The row was read in the file readIn (DatabaseManager::fileGeneration()).
bool removeRow(MOperation &row, quint64 readIn)
{
    if (DatabaseManager::remove(row, readIn))
        return true;
    ACLOG_ERROR() << "Removing the operation row failed, taskId:" << row.taskId() << "The reason:" << writeReason();
    return false;
}

// The configurations of a run that ran to their end (each as its software,
// operation type and whether it failed) are kept with the task's stored
// data, in a field of their own outside the task's message, until the run
// ends: a run cut short (the manager stopped, or the process ended) runs
// again after the start without them, so that nothing they installed is
// installed again. Data stored without them reads as none; the task's
// message as the portal sent it has none of them (taskData()).
constexpr int kEndedConfigurationField = 1000;

std::unique_ptr<google::protobuf::Message> storedTask(const MOperation &row)
{
    std::unique_ptr<google::protobuf::Message> task;
    if (row.operationType() == QLatin1String(kOnDemand))
        task = std::make_unique<KELProtoMessage::MsgSoftwareOperation>();
    else
        task = std::make_unique<KELProtoMessage::MsgSoftwareProcedure>();
    const QByteArray data = row.operationData();
    task->ParseFromArray(data.constData(), data.size());
    return task;
}

void storeTask(MOperation &row, const google::protobuf::Message &task)
{
    row.setOperationData(QByteArray::fromStdString(task.SerializeAsString()));
}

QList<MsgSoftwareOperationReply> endedConfigurations(const MOperation &row)
{
    QList<MsgSoftwareOperationReply> ended;
    const std::unique_ptr<google::protobuf::Message> task = storedTask(row);
    const google::protobuf::UnknownFieldSet &fields = task->GetReflection()->GetUnknownFields(*task);
    for (int i = 0; i < fields.field_count(); ++i) {
        const google::protobuf::UnknownField &field = fields.field(i);
        MsgSoftwareOperationReply configuration;
        if (field.number() == kEndedConfigurationField
            && field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED
            && configuration.ParseFromString(field.length_delimited()))
            ended << configuration;
    }
    return ended;
}

void addEndedConfiguration(MOperation &row, const MsgSoftwareOperationReply &configuration)
{
    const std::unique_ptr<google::protobuf::Message> task = storedTask(row);
    task->GetReflection()->MutableUnknownFields(task.get())->AddLengthDelimited(kEndedConfigurationField,
                                                                               configuration.SerializeAsString());
    storeTask(row, *task);
}

void clearEndedConfigurations(MOperation &row)
{
    const std::unique_ptr<google::protobuf::Message> task = storedTask(row);
    google::protobuf::UnknownFieldSet *fields = task->GetReflection()->MutableUnknownFields(task.get());
    if (!fields->empty()) {
        fields->DeleteByNumber(kEndedConfigurationField);
        storeTask(row, *task);
    }
}

// The task's data as the portal sent it, without a field of that number
// (unknown to this build): no run of it has ended anything yet.
std::string taskData(google::protobuf::Message &task)
{
    task.GetReflection()->MutableUnknownFields(&task)->DeleteByNumber(kEndedConfigurationField);
    return task.SerializeAsString();
}

bool isSameConfiguration(const KELProtoMessage::MsgSoftwareConfiguration &configuration,
                         const MsgSoftwareOperationReply &ended)
{
    return configuration.softwareid() == ended.softwareid()
        && configuration.softwareoperationtype() == ended.softwareoperationtype();
}

// A report's line in the mark.
QByteArray owedLine(const KELProtoMessage::MsgKELReply &report)
{
    KELProtoMessage::MsgKELReply kept = report;
    kept.clear_mdmtoken(); // no secret in the mark: the token is set as it is posted
    return QByteArray::fromStdString(kept.SerializeAsString()).toBase64() + '\n';
}

// The bytes of the header and of the sum's line of a mark's content.
constexpr qint64 kOwedFrameBytes = sizeof(kOwedHeader) - 1 + sizeof(kOwedSum) - 1 + 64 + 1;

QByteArray owedContent(const QList<QByteArray> &lines)
{
    if (lines.isEmpty())
        return QByteArray();
    QByteArray content(kOwedHeader);
    for (const QByteArray &line : lines)
        content += line;
    return content + kOwedSum + QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex() + '\n';
}

// The reports of a mark's content; false when it does not read as one
// (an empty content holds none).
bool readOwed(const QByteArray &content, QList<KELProtoMessage::MsgKELReply> *owed)
{
    owed->clear();
    if (content.isEmpty())
        return true;
    const int sumAt = content.lastIndexOf(QByteArray("\n") + kOwedSum) + 1;
    if (!content.startsWith(kOwedHeader) || sumAt <= 0 || !content.endsWith('\n')
        || content.mid(sumAt + int(sizeof(kOwedSum) - 1)).chopped(1)
            != QCryptographicHash::hash(content.left(sumAt), QCryptographicHash::Sha256).toHex())
        return false;
    const int from = int(sizeof(kOwedHeader) - 1);
    QList<KELProtoMessage::MsgKELReply> reports;
    for (const QByteArray &line : content.mid(from, sumAt - from).split('\n')) {
        if (line.isEmpty())
            continue;
        const QByteArray::FromBase64Result bytes =
            QByteArray::fromBase64Encoding(line, QByteArray::AbortOnBase64DecodingErrors);
        KELProtoMessage::MsgKELReply report;
        if (!bytes || !report.ParseFromArray(bytes.decoded.constData(), bytes.decoded.size())
            || report.executionid().empty()
            || (!report.has_softwareoperationreply() && !report.has_softwareprocedurereply()))
            return false;
        reports << report;
    }
    *owed = reports;
    return !owed->isEmpty();
}

bool holdsExecution(const QList<KELProtoMessage::MsgKELReply> &reports, const std::string &executionId)
{
    for (const KELProtoMessage::MsgKELReply &report : reports) {
        if (report.executionid() == executionId)
            return true;
    }
    return false;
}

} // namespace

void KelOperationHandler::runStep(const QString &key, const QString &what, const Step &step)
{
    // nothing runs after a stop: the queue does not run it
    m_steps.run(what, step, key);
}

void KelOperationHandler::runStepOfTheRun(const Step &step)
{
    m_steps.run(runRowName(), forThisRun(step), QString(), [this](const Outcome &lastFailure) {
        if (m_runFailureAtStop == Platform::StepQueue::Done)
            m_runFailureAtStop = lastFailure;
    });
}

QString KelOperationHandler::runRowName() const
{
    return QStringLiteral("The row of the run %1 (taskId %2)").arg(m_executionId, m_scheduledTaskId);
}

KelOperationHandler::Step KelOperationHandler::forThisRun(const Step &step) const
{
    const QString executionId = m_executionId;
    return [this, executionId, step]() -> Outcome {
        if (!m_running || m_executionId != executionId)
            return Platform::StepQueue::Done; // that run has ended: nothing is left to do
        return step();
    };
}

bool KelOperationHandler::saveRow(MOperation &row)
{
    if (!DatabaseManager::save(row, m_runRowFile)) {
        ACLOG_ERROR() << "Saving the operation row failed, taskId:" << row.taskId() << "The reason:" << writeReason();
        return false;
    }
    if (m_runRow && row.taskId() == m_scheduledTaskId) {
        // the run's copy takes what was stored, and the file now at the path holds it
        if (&row != m_runRow.get())
            copyRow(*m_runRow, row);
        m_runRowFile = DatabaseManager::fileGeneration();
    }
    return true;
}

KelOperationHandler::Row KelOperationHandler::runRow(Outcome *outcome)
{
    return heldRow(m_scheduledTaskId, "The row armed or running", &m_runRow, &m_runRowFile, outcome);
}

KelOperationHandler::Row KelOperationHandler::heldRow(const QString &taskId, const char *what,
                                                      std::unique_ptr<MOperation> *held, quint64 *heldFile,
                                                      Outcome *outcome)
{
    *outcome = Platform::StepQueue::Done;
    DatabaseManager::Lookup lookup = DatabaseManager::Lookup::Absent;
    Row row = DatabaseManager::findByTaskId(taskId, &lookup);
    if (lookup == DatabaseManager::Lookup::Failed) {
        *outcome = readFailed();
        return nullptr;
    }
    if (row) {
        // the writes built from it go to the file it was read in
        if (*held)
            copyRow(**held, *row);
        *heldFile = DatabaseManager::fileGeneration();
        return row;
    }
    if (!*held)
        return row;
    // Not in the file it was in when the handler last had it: it is gone.
    if (*heldFile == DatabaseManager::fileGeneration())
        return nullptr;
    // Not in the file opened since, but held by the handler: it went with
    // the file set aside (by the other manager, or found damaged or
    // emptied). Stored again as a new row there (its number may be another
    // row's by now), it stays armed, or the run goes on with it.
    ACLOG_WARN() << what << "went with a file set aside (or with its table, dropped); it is stored again. taskId:"
                 << taskId;
    MOperation &kept = **held;
    kept.setPk(QVariant());
    if (!DatabaseManager::save(kept)) {
        ACLOG_ERROR() << "Saving the operation row failed, taskId:" << kept.taskId() << "The reason:" << writeReason();
        *outcome = writeFailed();
        return nullptr;
    }
    *heldFile = DatabaseManager::fileGeneration();
    row.reset(new MOperation);
    copyRow(*row, kept);
    return row;
}

KelOperationHandler::KelOperationHandler(PluginFactory *factory, const QString &token, const QString &subDomain,
                                         const EndpointSet &endpoints, int windowsVersion, const QString &osVersion)
    : IKelHandler(token, subDomain, endpoints, windowsVersion, osVersion),
      m_steps(this, [](const QString &line) { ACLOG_WARN() << line; }, kDefaultRetryDelay)
{
    qRegisterMetaType<KELProtoMessage::RebootSettings>("KELProtoMessage::RebootSettings");
    m_factory = factory;
    m_pluginTimer.setSingleShot(true);
    m_pluginTimer.setInterval(kDefaultPluginTimeout);
    connect(&m_pluginTimer, SIGNAL(timeout()), this, SLOT(slotPluginTimeout()));
    // Connected after the base's count of the reports on their way: each
    // answer is counted by then (and that of the reports the mark keeps
    // before the mark's removal is considered).
    connect(&m_logClient, &NetworkAccesser::httpRequestFinished, this, [this] { logPostAnswered(true); });
    connect(&m_logClient, &NetworkAccesser::httpRequestFailed, this, [this] { logPostAnswered(false); });
    for (NetworkAccesser *client : {&m_logClient, &m_syncClient}) {
        connect(client, &NetworkAccesser::httpRequestFinished, this, [this] { unmarkOnceReported(); });
        connect(client, &NetworkAccesser::httpRequestFailed, this, [this] {
            m_stopReportFailed = m_stopReportFailed || m_stopping;
            unmarkOnceReported();
        });
    }
    initDatabase();
    markRunning();
    // the queue is scheduled once the clean-up is stored
    runStep(QStringLiteral("clean-up"), QStringLiteral("The start-up clean-up"), [this] { return cleanUpStep(); });
    reorganizeScheduler();
}

KelOperationHandler::~KelOperationHandler()
{
    stop();
    if (m_plugin) {
        m_plugin->stop();
        if (m_factory)
            m_factory->releasePlugin(m_plugin);
        m_plugin = nullptr;
    }
}

void KelOperationHandler::initDatabase()
{
    m_database = std::make_unique<DatabaseManager>();
    m_database->openDb(QLatin1String(kConnectionName));
    m_database->createDbSchema();
}

KelOperationHandler::Outcome KelOperationHandler::cleanUpStep()
{
    // Rows a stopped process left armed or running go back to the queue,
    // all of them or none: those runs were cut short, and run again. An
    // operation stored as finished was not cut short: its run is over, and
    // only its removal and its closing reports were still to come. It is
    // removed with the others' return to the queue, and its closing reports
    // then go out from its stored row (lost, never sent twice, when the
    // process stops between the two).
    // A run the process before this one left in the middle when it ended
    // without its stop (its resolve started, its end not stored) was never
    // reported: it is reported failed now, under its execution, before the
    // task runs again under an execution of its own. (A normal stop
    // reported its run.) Its report is owed until the portal answers it:
    // the mark keeps it before the row's return to the queue is stored, so
    // that the next start posts it again should the process end first.
    // Statements that pick their rows in the file they run on (the
    // finished rows, and the rows left in a run, read within the same
    // transaction).
    std::vector<MOperationPtr> finished;
    std::vector<MOperationPtr> leftInARun;
    QList<KELProtoMessage::MsgKELReply> fromRows;
    const bool reportRunsLeft = m_endedWithoutStop;
    const bool stored = DatabaseManager::writeAtomically(
        [this, &finished, &leftInARun, &fromRows, reportRunsLeft] {
            finished.clear();
            leftInARun.clear();
            fromRows.clear();
            if (reportRunsLeft
                && !DatabaseManager::readOperationsIn(
                    {opState(MsgSoftwareOperationReply::OPERATION_RESOLVE_STARTED),
                     opState(MsgSoftwareOperationReply::OPERATION_RESOLVE_SUCCESS),
                     opState(MsgSoftwareOperationReply::OPERATION_STARTED),
                     procState(MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_STARTED),
                     procState(MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_SUCCESS)},
                    &leftInARun))
                return false;
            const bool written = DatabaseManager::readFinishedOperations(&finished)
                && DatabaseManager::deleteFinishedOperations()
                && DatabaseManager::setStateByType(QLatin1String(kOnDemand),
                                                   opState(MsgSoftwareOperationReply::OPERATION_IN_QUEUE)) >= 0
                && DatabaseManager::setStateByType(QLatin1String(kProfile),
                                                   procState(MsgSoftwareProcedureReply::PROCEDURE_IN_QUEUE)) >= 0
                && DatabaseManager::setStateByType(QLatin1String(kProcedure),
                                                   procState(MsgSoftwareProcedureReply::PROCEDURE_IN_QUEUE)) >= 0;
            if (!written)
                return false;
            // Kept by the mark before the commit (once: a group run again
            // finds them kept). A mark that cannot keep them does not hold
            // the clean-up back: they are posted all the same.
            QList<KELProtoMessage::MsgKELReply> owed = m_owedReports;
            for (const MOperationPtr &row : leftInARun) {
                std::unique_ptr<KELProtoMessage::MsgKELReply> report = runLeftOpenReport(*row);
                if (report && !holdsExecution(owed, report->executionid())) {
                    fromRows << *report;
                    owed << *report;
                }
            }
            if (owed.size() > m_owedReports.size())
                keepInMark(owed);
            return true;
        },
        DatabaseManager::kNothingRead);
    if (!stored)
        return writeFailed();
    ACLOG_INFO() << "Initial cleanup completed.";
    postRunsLeftOpen(leftInARun, fromRows);
    m_endedWithoutStop = false;
    for (const MOperationPtr &row : finished)
        postStoredEnd(*row);
    return Platform::StepQueue::Done;
}

std::unique_ptr<KELProtoMessage::MsgKELReply> KelOperationHandler::runLeftOpenReport(const MOperation &row) const
{
    if (row.executionId().isEmpty())
        return nullptr; // never armed by this build: the portal never heard of it
    return std::make_unique<KELProtoMessage::MsgKELReply>(failedTaskReport(
        row, QStringLiteral("The process ended during the run; the task runs again under an execution of its own."),
        row.executionId()));
}

void KelOperationHandler::postRunsLeftOpen(const std::vector<Row> &rows,
                                           const QList<KELProtoMessage::MsgKELReply> &fromRows)
{
    QSet<QString> found;
    for (const Row &row : rows) {
        if (row->executionId().isEmpty())
            continue;
        found << row->executionId();
        ACLOG_WARN() << "A run was left in the middle when the process ended without its stop; it is reported failed "
                        "now, and the task runs again under an execution of its own. taskId:"
                     << row->taskId() << "executionId:" << row->executionId() << "state:" << row->operationState();
    }
    QList<KELProtoMessage::MsgKELReply> reports = m_owedReports;
    for (const KELProtoMessage::MsgKELReply &report : fromRows) {
        if (!holdsExecution(reports, report.executionid()))
            reports << report;
    }
    m_owedFrom = m_logPosts;
    for (KELProtoMessage::MsgKELReply report : reports) {
        const QString executionId = QString::fromStdString(report.executionid());
        if (!found.contains(executionId))
            ACLOG_WARN() << "A run left in the middle by an earlier process is reported failed again: the portal had "
                            "not answered its failure report. executionId:"
                         << executionId;
        report.set_mdmtoken(m_token.toStdString());
        post(report);
    }
    m_owedUntil = m_logPosts;
    m_owedRefused = false;
}

void KelOperationHandler::markRunning()
{
    const QString mark = QDir(Platform::AppDir::path()).filePath(QLatin1String(kRunningMark));
    const QByteArray path = QFile::encodeName(mark);
    struct stat st {};
    const bool found = ::lstat(path.constData(), &st) == 0;
    // Only a file of this account's own is a manager's mark: what else lies
    // there (a folder, a link, a pipe, another account's file) no manager
    // made, tells nothing and is left as it is.
    m_endedWithoutStop = found && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    if (m_endedWithoutStop) {
        m_runningMark = mark;
        ACLOG_WARN() << "The manager before this one ended without its stop, or before the portal had answered "
                        "its stop's reports; a run it left in the middle is reported by the start-up clean-up.";
        // The failure reports it keeps, read from the plain file of this
        // account's that the mark is (never through a link, never a pipe
        // waited on), as far as the bound.
        const QByteArray content = ProcedureExchange::readPrivateFile(mark, kMaxMarkBytes + 1).value_or(QByteArray());
        if (content.size() > kMaxMarkBytes)
            ACLOG_WARN() << "The mark" << mark << "holds more than" << kMaxMarkBytes
                         << "bytes, more than a mark keeps: it is not read, and the failure reports it may keep are "
                            "not posted again.";
        else if (!readOwed(content, &m_owedReports))
            ACLOG_WARN() << "What the mark" << mark << "holds (" << content.size()
                         << "bytes) does not read as the failure reports it keeps (damaged): it is left out, and "
                            "they are not posted again.";
        else if (!m_owedReports.isEmpty())
            ACLOG_INFO() << "The mark keeps" << m_owedReports.size()
                         << "failure reports of runs left open that the portal had not answered; the start-up "
                            "clean-up posts them again.";
        return;
    }
    const int fd =
        found ? -1 : ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ACLOG_WARN() << "The mark of a running manager could not be made:" << mark
                     << (found ? "something that is not a mark lies there" : std::strerror(errno))
                     << "- should the process end without its stop, a run it leaves in the middle is not reported.";
        return;
    }
    ::close(fd);
    m_runningMark = mark;
}

void KelOperationHandler::unmarkOnceReported()
{
    // A report of the stop still on its way, or refused, is owed: the mark
    // stays, and the next start reports the run the stop cut once more.
    if (!m_stopping || m_stopReportFailed || reportsOnTheirWay() > 0)
        return;
    // a run the process before left in the middle, not reported yet (or
    // its report not answered), is still to be reported at the next start
    if (m_endedWithoutStop || !m_owedReports.isEmpty() || m_runningMark.isEmpty())
        return;
    const QString mark = m_runningMark;
    m_runningMark.clear();
    if (::unlink(QFile::encodeName(mark).constData()) != 0 && errno != ENOENT)
        ACLOG_WARN() << "The mark of a running manager could not be removed:" << mark << std::strerror(errno)
                     << "- the next start takes it for an end without the stop, and reports the run this stop "
                        "reported once more.";
}

bool KelOperationHandler::keepInMark(const QList<KELProtoMessage::MsgKELReply> &owed)
{
    if (m_runningMark.isEmpty())
        return false; // no mark to keep them: they are posted, once
    // The newest within the bound: those before are posted, and not again
    // should the process end before the portal answers them.
    QList<QByteArray> lines;
    qint64 size = kOwedFrameBytes;
    int first = owed.size();
    while (first > 0) {
        const QByteArray line = owedLine(owed.at(first - 1));
        if (size + line.size() > kMaxMarkBytes)
            break;
        size += line.size();
        lines.prepend(line);
        --first;
    }
    for (int i = 0; i < first; ++i)
        ACLOG_ERROR() << "The mark of a running manager is full: a failure report owed to the portal is not kept in "
                         "it, and is not posted again should the process end before the portal answers it. "
                         "executionId:"
                      << QString::fromStdString(owed.at(i).executionid());
    const QByteArray content = owedContent(lines);
    // Written as a whole beside the mark and put in its place: the mark
    // holds what it held, or this.
    QByteArray temporary = QFile::encodeName(m_runningMark) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    int failure = fd < 0 ? errno : 0;
    for (qint64 at = 0; failure == 0 && at < content.size();) {
        const ssize_t n = ::write(fd, content.constData() + at, size_t(content.size() - at));
        if (n > 0)
            at += n;
        else if (n == 0 || errno != EINTR)
            failure = n == 0 ? EIO : errno;
    }
    if (failure == 0 && ::fsync(fd) != 0)
        failure = errno;
    if (fd >= 0)
        ::close(fd);
    if (failure == 0 && ::rename(temporary.constData(), QFile::encodeName(m_runningMark).constData()) != 0)
        failure = errno;
    if (failure != 0) {
        if (fd >= 0)
            ::unlink(temporary.constData());
        ACLOG_WARN() << "The mark of a running manager" << m_runningMark
                     << (content.isEmpty() ? "could not be emptied:" : "could not keep the failure reports owed:")
                     << std::strerror(failure)
                     << (content.isEmpty() ? "- the next start may post them once more."
                                           : "- they are posted, and not again should the process end before the "
                                             "portal answers them.");
        return false;
    }
    // the rename is stored with the folder
    const int folder = ::open(QFile::encodeName(QFileInfo(m_runningMark).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    m_owedReports = owed.mid(first);
    return true;
}

void KelOperationHandler::logPostAnswered(bool taken)
{
    ++m_logAnswers;
    if (m_logAnswers <= m_owedFrom || m_logAnswers > m_owedUntil)
        return;
    if (!taken && !m_owedRefused) {
        m_owedRefused = true;
        ACLOG_WARN() << "The portal did not take a failure report of a run left open; the mark keeps it, and the "
                        "next start posts it again.";
    }
    if (m_logAnswers == m_owedUntil && !m_owedRefused && !m_owedReports.isEmpty() && keepInMark({}))
        ACLOG_INFO() << "The portal has answered the failure reports of the runs left open.";
}

void KelOperationHandler::postStoredEnd(const MOperation &row)
{
    ACLOG_INFO() << "Operation had finished before the process stopped; its closing report goes out now. taskId:"
                 << row.taskId() << "executionId:" << row.executionId() << "state:" << row.operationState();
    QList<int> codes;
    if (row.operationState() == opState(MsgSoftwareOperationReply::OPERATION_RESOLVE_FAIL))
        codes << kOperationResolveFailed << kOperationFailed;
    else if (row.operationState() == opState(MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL))
        codes << kOperationFailed;
    else
        codes << kOperationFinishedSuccess;
    for (int code : codes) {
        KELProtoMessage::MsgKELReply reply;
        fillLogReport(&reply, row, code, false, row.executionId());
        post(reply);
    }
}

bool KelOperationHandler::isProcedureKind() const
{
    return m_scheduledKind == QLatin1String(kProcedure) || m_scheduledKind == QLatin1String(kProfile);
}

QString KelOperationHandler::dueTime(KELProtoMessage::LaunchType launchType,
                                     const KELProtoMessage::MsgSchedule &schedule) const
{
    switch (launchType) {
    case KELProtoMessage::SCHEDULED: {
        const qint64 at = calculateTimeStamp(schedule);
        return at != 0 ? QString::number(at) : QString();
    }
    case KELProtoMessage::RUNOVER:
        return QString::number(QDateTime::currentMSecsSinceEpoch());
    default:
        return QString();
    }
}

bool KelOperationHandler::hasDueTime(const MOperation &row, const KELProtoMessage::MsgKEL &message) const
{
    // A row without a due time would sort first and block the queue.
    if (!row.timeStamp().isEmpty())
        return true;
    ACLOG_ERROR() << "Operation has no due time and is not queued. taskType:" << enumName(message.tasktype())
                  << "launcherId:" << message.launcherid() << "launchType:" << row.launchType();
    return false;
}

void KelOperationHandler::reportNotStored(const MOperation &row)
{
    ACLOG_ERROR() << "The task could not be stored and is reported failed. taskType:" << row.taskType()
                  << "launcherId:" << row.launcherId() << "operationType:" << row.operationType()
                  << "procedureId:" << row.procedureId();
    postFailedTask(row, QString());
}

void KelOperationHandler::postFailedTask(const MOperation &row, const QString &why, const QString &executionId)
{
    post(failedTaskReport(row, why, executionId));
}

KELProtoMessage::MsgKELReply KelOperationHandler::failedTaskReport(const MOperation &row, const QString &why,
                                                                  const QString &executionId) const
{
    // The portal hears of the task as of a failed run of it: the closing
    // failure report of its kind, under an execution id of its own unless
    // given.
    const bool procedure = row.operationType() != QLatin1String(kOnDemand);
    KELProtoMessage::MsgKELReply reply;
    fillLogReport(&reply, row, procedure ? kProcedureFailed : kOperationFailed, procedure,
                  executionId.isEmpty() ? QUuid::createUuid().toString() : executionId);
    if (!why.isEmpty() && procedure) {
        MsgSoftwareProcedureReply *report = reply.mutable_softwareprocedurereply();
        report->set_procedureresult(report->procedureresult() + ' ' + why.toStdString());
    } else if (!why.isEmpty()) {
        MsgSoftwareOperationReply *report = reply.mutable_softwareoperationreply();
        report->set_operationresult(report->operationresult() + ' ' + why.toStdString());
    }
    return reply;
}

void KelOperationHandler::reportNeverStored(const std::vector<std::unique_ptr<MOperation>> &rows,
                                            bool replacesProfile, const QString &why)
{
    if (replacesProfile && rows.empty())
        ACLOG_ERROR() << "The removal of the profile rows was not stored:" << why;
    for (const auto &row : rows) {
        ACLOG_ERROR() << "The task was not stored before the manager stopped; it is reported failed. taskType:"
                      << row->taskType() << "launcherId:" << row->launcherId()
                      << "operationType:" << row->operationType() << "procedureId:" << row->procedureId()
                      << "alertHandlerId:" << row->alertHandlerId() << "profileId:" << row->profileId() << why;
        postFailedTask(*row, why);
    }
}

void KelOperationHandler::queueSoftwareOperation(const KELProtoMessage::MsgKEL &message)
{
    KELProtoMessage::MsgSoftwareOperation operation = message.softwareoperation();
    auto row = std::make_unique<MOperation>();
    row->setTaskId(QUuid::createUuid().toString());
    row->setTaskType(enumName(message.tasktype()));
    row->setLauncherId(QString::number(message.launcherid()));
    row->setLaunchType(enumName(operation.launchtype()));
    row->setOperationType(QLatin1String(kOnDemand));
    row->setOperationState(opState(MsgSoftwareOperationReply::OPERATION_IN_QUEUE));
    row->setTimeStamp(dueTime(operation.launchtype(), operation.schedule()));
    row->setOperationData(QByteArray::fromStdString(taskData(operation)));
    if (!hasDueTime(*row, message))
        return;
    auto intake = std::make_shared<Intake>();
    const QString what = QStringLiteral("The task (taskId %1)").arg(row->taskId());
    intake->rows.push_back(std::move(row));
    takeIn(what, intake);
}

void KelOperationHandler::organizeProcedures(const KELProtoMessage::MsgKEL &message)
{
    auto intake = std::make_shared<Intake>();
    // A task whose first procedure has a profile id (or one that clears the
    // profile) replaces the stored profile: its rows go with the task's
    // intake, and a row of the old profile never runs once the portal has
    // replaced it.
    intake->replacesProfile = message.softwareprocedure_size() == 0 || message.softwareprocedure(0).has_profileid();
    if (intake->replacesProfile)
        intake->message = message;
    if (message.tasktype() != KELProtoMessage::MsgKEL::TASK_CLEAR_PROFILE)
        intake->rows = procedureRows(message);
    if (!intake->replacesProfile && intake->rows.empty())
        return;
    takeIn(intake->replacesProfile ? QStringLiteral("The removal of the profile rows")
                                   : QStringLiteral("The task's procedures"),
           intake);
}

void KelOperationHandler::takeIn(const QString &what, const std::shared_ptr<const Intake> &intake)
{
    // A task's intake relies on no step of the queue or of a run: it runs
    // at once, and a fault of the file that stays is reported at once. While
    // the file is held it waits, behind any intake that came before it; at
    // a normal stop meanwhile it is reported failed, with the reason it
    // waited for. One that comes after the stop is reported failed at once.
    m_steps.runAhead(
        what, [this, intake] { return takeInStep(intake); }, QStringLiteral("intake"), reportAtStop(intake));
}

Platform::StepQueue::AtStop KelOperationHandler::reportAtStop(const std::shared_ptr<const Intake> &intake)
{
    return [this, intake](const Outcome &lastFailure) {
        const QString why = lastFailure == Platform::StepQueue::Done
            ? QStringLiteral("The manager stopped before the task could be stored.")
            : QStringLiteral("The manager stopped before the task could be stored. The reason: ")
                + lastFailure.reason();
        reportNeverStored(intake->rows, intake->replacesProfile, why);
    };
}

KelOperationHandler::Outcome KelOperationHandler::takeInStep(const std::shared_ptr<const Intake> &taken)
{
    const Intake &intake = *taken;
    // the run's own copy: its row may have gone with a file set aside
    if (intake.replacesProfile && m_running && m_runRow && !m_runRow->profileId().isEmpty()) {
        // Taken in afresh from its message once the run ends (its due times
        // are worked out then); a later one takes its place.
        const KELProtoMessage::MsgKEL message = intake.message;
        m_steps.park([this, message] { organizeProcedures(message); }, reportAtStop(taken),
                     QStringLiteral("a run of the profile it replaces went on"));
        return Platform::StepQueue::Done;
    }
    // The task's rows go in together, with the removal of the profile they
    // replace, or not at all, in the file now at the path: nothing of it
    // was read. None of them is stored yet: each is a new row, at each try
    // (the number of an insert rolled back is no row's).
    const bool stored = DatabaseManager::writeAtomically(
        [&intake] {
            if (intake.replacesProfile && !DatabaseManager::deleteProfileRows())
                return false;
            for (const auto &row : intake.rows) {
                row->setPk(QVariant());
                if (!DatabaseManager::storeRow(*row))
                    return false;
            }
            return true;
        },
        DatabaseManager::kNothingRead);
    if (stored) {
        // the row armed (or being armed) went with the profile it belonged to
        if (intake.replacesProfile && !m_running && m_runRow && !m_runRow->profileId().isEmpty())
            m_runRow.reset();
        if (intake.replacesProfile && m_arming && !m_arming->profileId().isEmpty())
            m_arming.reset();
        return Platform::StepQueue::Done;
    }
    // Held by another process (or an I/O error): tried again. A fault that
    // stays (a read-only or full file) leaves the stored profile as it is,
    // and each row of the task is reported failed, as one that could not be
    // stored.
    if (Platform::SqliteGuard::mayPass(DatabaseManager::lastWriteFailure()))
        return writeFailed();
    if (intake.replacesProfile)
        ACLOG_ERROR() << "Removing the profile rows failed. The reason:" << writeReason();
    for (const auto &row : intake.rows)
        reportNotStored(*row);
    return Platform::StepQueue::Done;
}

std::vector<std::unique_ptr<MOperation>> KelOperationHandler::procedureRows(const KELProtoMessage::MsgKEL &message) const
{
    std::vector<std::unique_ptr<MOperation>> rows;
    for (const KELProtoMessage::MsgSoftwareProcedure &given : message.softwareprocedure()) {
        KELProtoMessage::MsgSoftwareProcedure procedure(given);
        if (procedure.has_schedule() && procedure.schedule().has_finish())
            procedure.mutable_schedule()->clear_finish();
        auto owned = std::make_unique<MOperation>();
        MOperation &row = *owned;
        row.setTaskId(QUuid::createUuid().toString());
        row.setTaskType(enumName(message.tasktype()));
        row.setLauncherId(QString::number(message.launcherid()));
        row.setLaunchType(enumName(procedure.launchtype()));
        if (procedure.has_profileid())
            row.setProfileId(QString::number(procedure.profileid()));
        row.setProcedureId(QString::fromStdString(procedure.procedureid()));
        row.setAlertHandlerId(QString::fromStdString(procedure.alerthandlerid()));
        row.setOperationType(QLatin1String(procedure.has_profileid() ? kProfile : kProcedure));
        row.setOperationState(procState(MsgSoftwareProcedureReply::PROCEDURE_IN_QUEUE));
        row.setTimeStamp(dueTime(procedure.launchtype(), procedure.schedule()));
        row.setOperationData(QByteArray::fromStdString(taskData(procedure)));
        if (hasDueTime(row, message))
            rows.push_back(std::move(owned));
    }
    return rows;
}

void KelOperationHandler::reorganizeScheduler()
{
    // the next round of a failed read is a step that waits
    runStep(QStringLiteral("reorganize"), QStringLiteral("The queue"), [this] { return reorganizeStep(); });
}

KelOperationHandler::Outcome KelOperationHandler::reorganizeStep()
{
    if (m_running)
        return Platform::StepQueue::Done;
    // One file for the whole step: the file at the path as the step begins
    // (one moved away before it is followed first). Both rows come from it,
    // and the arming is written to it. Should it change under the step's
    // reads (set aside or replaced meanwhile), what was read is of two
    // files: the step fails as a read refused, and runs again, soon (it
    // passes by itself), in the file now at the path.
    const quint64 file = DatabaseManager::followFile();
    // The row whose arming was not applied, the file having changed under
    // it: stored again in the file now at the path (queued, as it was read)
    // when it went with the file left.
    if (m_arming) {
        Outcome outcome = Platform::StepQueue::Done;
        heldRow(m_arming->taskId(), "The row being armed", &m_arming, &m_armingFile, &outcome);
        if (outcome != Platform::StepQueue::Done)
            return outcome;
        m_arming.reset();
    }
    // The row armed before, stored again when it went with a file set
    // aside: it stays in the queue.
    Outcome outcome = Platform::StepQueue::Done;
    Row scheduled = runRow(&outcome);
    if (outcome != Platform::StepQueue::Done)
        return outcome; // the row armed before would stay armed beside the new one
    if (!scheduled)
        m_runRow.reset(); // gone: nothing is armed
    Row soonest;
    for (;;) {
        DatabaseManager::Lookup lookup = DatabaseManager::Lookup::Absent;
        soonest = DatabaseManager::soonestOperation(&lookup);
        if (lookup == DatabaseManager::Lookup::Failed)
            return readFailed();
        if (!soonest)
            break;
        bool readable = false;
        soonest->timeStamp().toLongLong(&readable);
        if (readable && soonest->timeStamp() != QLatin1String("0"))
            break;
        // Left by an older build: it has no due time and would block the
        // queue for good.
        if (!removeRow(*soonest, file))
            return writeFailed();
        ACLOG_WARN() << "Operation without a due time removed, taskId:" << soonest->taskId();
    }
    if (file != DatabaseManager::fileGeneration())
        return Outcome(Platform::StepQueue::ReadFailed,
                       Platform::SqliteGuard::fileChanged(
                           QStringLiteral("the database file changed while the queue was read")));
    if (!soonest) {
        ACLOG_TRACE() << "KEL has no scheduled task. ";
        return Platform::StepQueue::Done;
    }
    if (soonest->operationState() == QLatin1String(kScheduled))
        return Platform::StepQueue::Done;
    if (scheduled) {
        if (m_scheduledKind == QLatin1String(kProcedure) || m_scheduledKind == QLatin1String(kProfile))
            scheduled->setOperationState(procState(MsgSoftwareProcedureReply::PROCEDURE_IN_QUEUE));
        else if (m_scheduledKind == QLatin1String(kOnDemand))
            scheduled->setOperationState(opState(MsgSoftwareOperationReply::OPERATION_IN_QUEUE));
    }
    // held until its arming is stored, as it was read: when the file
    // changes under the arming, it went with the file left
    m_arming = std::make_unique<MOperation>();
    copyRow(*m_arming, *soonest);
    m_armingFile = file;
    const QString executionId = QUuid::createUuid().toString();
    soonest->setExecutionId(executionId);
    soonest->setOperationState(QLatin1String(kScheduled));
    // the one armed before goes back to the queue as the new one is armed
    const bool stored = DatabaseManager::writeAtomically(
        [&scheduled, &soonest] {
            return (!scheduled || DatabaseManager::storeRow(*scheduled)) && DatabaseManager::storeRow(*soonest);
        },
        file);
    if (!stored) {
        ACLOG_ERROR() << "Arming the operation failed, taskId:" << soonest->taskId() << "The reason:" << writeReason();
        return writeFailed();
    }
    m_arming.reset();
    if (scheduled)
        ACLOG_INFO() << "We have sooner candidate, last scheduled operation turn back to queue.";

    m_executionId = executionId;
    const qint64 due = soonest->timeStamp().toLongLong();
    m_scheduledTaskId = soonest->taskId();
    m_scheduledKind = soonest->operationType();
    m_runRow = std::make_unique<MOperation>();
    copyRow(*m_runRow, *soonest);
    m_runRowFile = DatabaseManager::fileGeneration();
    const qint64 fromNow = due - QDateTime::currentMSecsSinceEpoch();
    m_startsAt = QDateTime::currentMSecsSinceEpoch() + (fromNow > 0 ? fromNow : m_overdueDelay);
    emit signalStartScheduler(fromNow > 0 ? fromNow : m_overdueDelay);
    ACLOG_TRACE() << QStringLiteral("Schedule is completed successfully for executionId: %1, it will start within(ms) : %2 .")
                         .arg(m_executionId)
                         .arg(fromNow);
    return Platform::StepQueue::Done;
}

void KelOperationHandler::slotSchedulerTimeout()
{
    m_startsAt = 0;
    if (m_running)
        return;
    const QString taskId = m_scheduledTaskId;
    runStep(QStringLiteral("start ") + taskId, QStringLiteral("The scheduled row (taskId %1)").arg(taskId),
            [this, taskId] { return startScheduledStep(taskId); });
}

KelOperationHandler::Outcome KelOperationHandler::startScheduledStep(const QString &taskId)
{
    // another row was armed meanwhile: the scheduler waits for that one
    if (m_running || taskId != m_scheduledTaskId)
        return Platform::StepQueue::Done;
    // stored again when it went with a file set aside since it was armed
    Outcome outcome = Platform::StepQueue::Done;
    const Row row = runRow(&outcome);
    if (outcome != Platform::StepQueue::Done)
        return outcome;
    if (!row) {
        m_runRow.reset();
        return Platform::StepQueue::Done;
    }
    if (!m_runRow) {
        m_runRow = std::make_unique<MOperation>();
        copyRow(*m_runRow, *row);
        m_runRowFile = DatabaseManager::fileGeneration();
    }
    ACLOG_TRACE() << QStringLiteral("Scheduled operation is starting for executionId: %1.").arg(m_executionId);
    m_running = true;
    emit signalGetSoftwareInventory();
    return Platform::StepQueue::Done;
}

KelOperationHandler::Outcome KelOperationHandler::closeRunStep(const RunClose &close)
{
    // Stored first: a finished row left in the queue would be armed and run
    // again, and its report would then go out twice.
    const Outcome removed = removeFinishedStep();
    if (removed != Platform::StepQueue::Done)
        return removed;
    postClosing(close);
    return Platform::StepQueue::Done;
}

void KelOperationHandler::postClosing(const RunClose &close)
{
    for (const KELProtoMessage::MsgKELReply &report : close.reports) {
        post(report);
        if (close.logReports)
            ACLOG_INFO() << loggableText(report);
    }
    if (close.reboot)
        requestReboot(close.rebootSettings);
}

KelOperationHandler::Outcome KelOperationHandler::removeFinishedStep()
{
    // a statement that picks the finished rows in the file it runs on
    const bool removed =
        DatabaseManager::writeAtomically(&DatabaseManager::deleteFinishedOperations, DatabaseManager::kNothingRead);
    if (!removed) {
        ACLOG_ERROR() << "Removing the finished operations failed. The reason:" << writeReason();
        return writeFailed();
    }
    return Platform::StepQueue::Done;
}

void KelOperationHandler::slotGetSoftwareInventoryCompleted(QList<KELProtoMessage::MsgSoftwareMetaData> supportedSoftwares)
{
    if (!m_running)
        return;
    ACLOG_INFO() << " Inventory scan is completed before starting operation.";
    m_installedSoftware = supportedSoftwares;
    getConfigurations();
}

KELProtoMessage::MsgSoftwareProcedure KelOperationHandler::storedProcedure(const MOperation &row) const
{
    KELProtoMessage::MsgSoftwareProcedure procedure;
    const QByteArray data = row.operationData();
    procedure.ParseFromArray(data.constData(), data.size());
    return procedure;
}

void KelOperationHandler::getConfigurations()
{
    runStepOfTheRun([this] { return requestConfigurationsStep(); });
}

KelOperationHandler::Outcome KelOperationHandler::requestConfigurationsStep()
{
    Outcome outcome = Platform::StepQueue::Done;
    Row row = runRow(&outcome);
    if (!row) {
        if (outcome != Platform::StepQueue::Done)
            return outcome;
        ACLOG_ERROR() << "Scheduled operation is gone; the run ends. taskId:" << m_scheduledTaskId;
        endRun(false);
        return Platform::StepQueue::Done;
    }
    // stored before the request goes: the answer finds the run waiting
    row->setOperationState(isProcedureKind() ? procState(MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_STARTED)
                                             : opState(MsgSoftwareOperationReply::OPERATION_RESOLVE_STARTED));
    if (!saveRow(*row))
        return writeFailed();
    KELProtoMessage::MsgDiscoveryRequest request;
    request.set_mdmtoken(m_token.toStdString());
    request.set_subdomain(m_subDomain.toStdString());
    request.set_requestid(m_scheduledTaskId.toStdString());
    fillWinInfo(request.mutable_wininfo());
    request.set_osarch(KELProtoMessage::ArchType(Platform::OsInfo::arch()));
    if (isProcedureKind()) {
        ACLOG_INFO() << "Preparing Procedure Discovery request .";
        const KELProtoMessage::MsgSoftwareProcedure procedure = storedProcedure(*row);
        request.set_requesttype(KELProtoMessage::PROCEDURE_DISCOVERY);
        KELProtoMessage::MsgProcedureDiscoveryRequest *procedureRequest = request.mutable_procedurediscoveryrequest();
        procedureRequest->set_procedureexecutionoption(procedure.procedureexecutionoption());
        procedureRequest->mutable_softwareproceduredata()->CopyFrom(procedure.softwareproceduredata());
    } else {
        ACLOG_INFO() << "Preparing Operation Discovery request .";
        KELProtoMessage::MsgSoftwareOperation operation;
        const QByteArray data = row->operationData();
        operation.ParseFromArray(data.constData(), data.size());
        request.set_requesttype(KELProtoMessage::OPERATION_DISCOVERY);
        request.mutable_operationdiscoveryrequest()->mutable_softwareoperationdata()->CopyFrom(
            operation.softwareoperationdata());
    }
    m_discoveryClient.postHttpRequest(QByteArray::fromStdString(request.SerializeAsString()),
                                      m_endpoints.discoveryUrl, m_endpoints.discoveryHeaderName,
                                      m_endpoints.discoveryHeaderValue);
    ACLOG_INFO() << QStringLiteral("Software Configurations requested from Discovery Server with requestId: %1")
                        .arg(row->taskId());
    sendLogReport(*row, isProcedureKind() ? kProcedureResolveStarted : kOperationResolveStarted);
    m_runHeard = true;
    return Platform::StepQueue::Done;
}

void KelOperationHandler::stampReply(KELProtoMessage::MsgKELReply *reply, const MOperation &row) const
{
    stampReply(reply, row, m_executionId);
}

void KelOperationHandler::stampReply(KELProtoMessage::MsgKELReply *reply, const MOperation &row,
                                     const QString &executionId) const
{
    reply->set_mdmtoken(m_token.toStdString());
    reply->set_subdomain(m_subDomain.toStdString());
    reply->set_executionid(executionId.toStdString());
    reply->set_launcherid(row.launcherId().toUInt());
    int launchType = 0;
    enumValue(KELProtoMessage::LaunchType_descriptor(), row.launchType(), &launchType);
    reply->set_launchtype(KELProtoMessage::LaunchType(launchType));
    fillWinInfo(reply->mutable_wininfo());
}

void KelOperationHandler::post(const KELProtoMessage::MsgKELReply &reply)
{
    if (reply.executionid().empty()) {
        ACLOG_ERROR() << "A report without its execution id is not sent.";
        return;
    }
    ++m_logPosts;
    postReport(m_logClient, QByteArray::fromStdString(reply.SerializeAsString()), m_endpoints.logUrl,
               m_endpoints.logHeaderName, m_endpoints.logHeaderValue);
}

void KelOperationHandler::sendLogMessage(int status)
{
    // A row gone from the file (with a file set aside) does not silence the
    // report: the run's copy names the task.
    Row row = DatabaseManager::findByTaskId(m_scheduledTaskId);
    const MOperation *source = row ? row.get() : m_runRow.get();
    if (source)
        sendLogReport(*source, status);
}

void KelOperationHandler::sendLogReport(const MOperation &row, int status)
{
    post(logReport(row, status));
}

KELProtoMessage::MsgKELReply KelOperationHandler::logReport(const MOperation &row, int status) const
{
    KELProtoMessage::MsgKELReply reply;
    fillLogReport(&reply, row, status, isProcedureKind(), m_executionId);
    return reply;
}

void KelOperationHandler::fillLogReport(KELProtoMessage::MsgKELReply *reply, const MOperation &row, int status,
                                        bool procedureKind, const QString &executionId) const
{
    const LogStatus *entry = nullptr;
    for (const LogStatus &candidate : kLogStatuses) {
        if (candidate.code == status)
            entry = &candidate;
    }
    stampReply(reply, row, executionId);
    if (procedureKind) {
        MsgSoftwareProcedureReply *procedure = reply->mutable_softwareprocedurereply();
        procedure->set_profileid(row.profileId().toUInt());
        procedure->set_procedureid(row.procedureId().toStdString());
        procedure->set_alerthandlerid(row.alertHandlerId().toStdString());
        fillEventTime(procedure->mutable_eventtime());
        if (entry) {
            procedure->set_procedurestatus(MsgSoftwareProcedureReply::ProcedureStatus(entry->status));
            procedure->set_procedureresult(entry->text);
        }
    } else {
        MsgSoftwareOperationReply *operation = reply->mutable_softwareoperationreply();
        fillEventTime(operation->mutable_eventtime());
        if (entry) {
            operation->set_operationstatus(MsgSoftwareOperationReply::OperationStatus(entry->status));
            operation->set_operationresult(entry->text);
        }
    }
}

void KelOperationHandler::sendSyncMessage(KELProtoMessage::MsgKELReply *reply, bool failed)
{
    Q_UNUSED(failed);
    delete reply;
}

void KelOperationHandler::slotGetConfigurations(QByteArray message)
{
    if (!m_running)
        return;
    ACLOG_INFO() << "Discovery Server reply messages arrived.";
    runStepOfTheRun([this, message] { return takeConfigurationsStep(message); });
}

KelOperationHandler::Outcome KelOperationHandler::takeConfigurationsStep(const QByteArray &message)
{
    Outcome outcome = Platform::StepQueue::Done;
    Row row = runRow(&outcome);
    if (!row) {
        if (outcome != Platform::StepQueue::Done)
            return outcome;
        ACLOG_ERROR() << "Scheduled operation is gone; the run ends. taskId:" << m_scheduledTaskId;
        endRun(false);
        return Platform::StepQueue::Done;
    }
    KELProtoMessage::MsgDiscoveryReply reply;
    const bool parsed = reply.ParseFromArray(message.constData(), message.size());
    if (parsed)
        ACLOG_INFO() << QString::fromStdString(reply.DebugString());
    int kind = KELProtoMessage::SOFTWARE_OPERATION_UNKNOWN;
    for (const auto &configuration : reply.softwareconfiguration()) {
        if (configuration.status() == KELProtoMessage::MsgSoftwareConfiguration::FOUND) {
            kind = configuration.softwareoperationtype();
            break;
        }
    }
    const bool usable = parsed && checkDiscoveryReply(&reply) && reply.softwareconfiguration_size() > 0
        && kind != KELProtoMessage::SOFTWARE_OPERATION_UNKNOWN;
    if (!usable) {
        if (reply.softwareconfiguration_size() > 0)
            ACLOG_INFO() << QStringLiteral("Receiving Software Configurations is failed: %1.")
                                .arg(enumName(KELProtoMessage::SoftwareOperationType(kind)));
        else
            ACLOG_INFO() << "Receiving Software Configurations is failed due to empty software configurations.";
        return failResolve(*row,
                           "There is no next time to run procedure (repeat is never), deleting procedure for executionId: %1",
                           false);
    }
    row->setOperationState(isProcedureKind() ? procState(MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_SUCCESS)
                                             : opState(MsgSoftwareOperationReply::OPERATION_RESOLVE_SUCCESS));
    if (!saveRow(*row))
        return writeFailed();
    ACLOG_INFO() << "Receiving Software Configurations is completed succesfully.";
    sendLogReport(*row, isProcedureKind() ? kProcedureResolveSuccess : kOperationResolveSuccess);
    // Install and upgrade go to the installer; uninstall asks for a type
    // that no plug-in provides, and the run then ends as failed.
    m_pluginType = kind == KELProtoMessage::SOFTWARE_UNINSTALL ? AgentCore::PluginType(302)
                                                                : AgentCore::PACKAGE_INSTALLER;
    m_configurations.clear();
    for (const auto &configuration : reply.softwareconfiguration())
        m_configurations << configuration;
    m_failed = false;
    // A configuration that ran to its end in a run of this task cut short
    // (the manager stopped, or the process ended, before the run's end) is
    // not installed again: its result counts as it was.
    std::unique_ptr<KELProtoMessage::MsgKELReply> lastEnded;
    for (const MsgSoftwareOperationReply &ended : endedConfigurations(*row)) {
        for (int i = 0; i < m_configurations.size(); ++i) {
            if (!isSameConfiguration(m_configurations.at(i), ended))
                continue;
            m_configurations.removeAt(i);
            ACLOG_INFO() << "The configuration ran to its end in a run of this task that was cut short; it is not "
                            "installed again. softwareId:"
                         << QString::fromStdString(ended.softwareid()) << "executionId:" << m_executionId;
            m_failed = m_failed || ended.operationstatus() != MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS;
            lastEnded = std::make_unique<KELProtoMessage::MsgKELReply>();
            *lastEnded->mutable_softwareoperationreply() = ended;
            break;
        }
    }
    if (m_configurations.isEmpty() && lastEnded) {
        // every one had run to its end: the run ends with the last of them
        MsgSoftwareOperationReply *ended = lastEnded->mutable_softwareoperationreply();
        ended->set_operationresult("It had run to its end in a run of this task that was cut short; it is not "
                                   "installed again.");
        fillEventTime(ended->mutable_eventtime());
        const bool failed = ended->operationstatus() != MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS;
        const std::shared_ptr<const KELProtoMessage::MsgKELReply> last(std::move(lastEnded));
        runStepOfTheRun([this, last, failed] { return takePluginReplyStep(last.get(), failed); });
        return Platform::StepQueue::Done;
    }
    if (!createPlugin()) {
        runStepOfTheRun([this] { return finishWithoutPluginStep(); });
        return Platform::StepQueue::Done;
    }
    startNextConfiguration();
    return Platform::StepQueue::Done;
}

bool KelOperationHandler::createPlugin()
{
    AgentCore::PluginInterface *created = m_factory ? m_factory->createPlugin(m_pluginType) : nullptr;
    m_plugin = dynamic_cast<KelServicePluginInterface *>(created);
    if (!m_plugin && created && m_factory)
        m_factory->releasePlugin(created);
    return m_plugin != nullptr;
}

KelOperationHandler::Outcome KelOperationHandler::finishRunWithoutPlugin(MOperation &row)
{
    const QString text = QStringLiteral("No installer plug-in available for %1.")
                             .arg(enumName(KELProtoMessage::SoftwareOperationType(
                                 m_pluginType == AgentCore::PACKAGE_INSTALLER ? KELProtoMessage::SOFTWARE_INSTALL
                                                                              : KELProtoMessage::SOFTWARE_UNINSTALL)));
    KELProtoMessage::MsgKELReply report;
    stampReply(&report, row);
    if (isProcedureKind()) {
        MsgSoftwareProcedureReply *procedure = report.mutable_softwareprocedurereply();
        procedure->set_profileid(row.profileId().toUInt());
        procedure->set_procedureid(row.procedureId().toStdString());
        procedure->set_alerthandlerid(row.alertHandlerId().toStdString());
        procedure->set_procedurestatus(MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL);
        procedure->set_procedureresult(text.toStdString());
        fillEventTime(procedure->mutable_eventtime());
        row.setOperationState(procState(MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL));
        if (!rearmProcedure(row, "Procedure repeat is never, deleting procedure for executionId: %1"))
            return writeFailed();
        takeRebootSettings(row);
    } else {
        MsgSoftwareOperationReply *operation = report.mutable_softwareoperationreply();
        operation->set_operationstatus(MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL);
        operation->set_operationresult(text.toStdString());
        fillEventTime(operation->mutable_eventtime());
        row.setOperationState(opState(MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL));
        if (!saveRow(row))
            return writeFailed();
    }
    ACLOG_ERROR() << text;
    m_configurations.clear();
    RunClose close;
    close.reports << report;
    close.rowLeftFinished = !isProcedureKind();
    endRun(true, close);
    return Platform::StepQueue::Done;
}

void KelOperationHandler::startNextConfiguration()
{
    m_currentConfiguration = m_configurations.takeFirst();
    KelServicePluginInterface *plugin = m_plugin;
    plugin->connectWorker();
    plugin->init();
    if (!connect(plugin, SIGNAL(signalPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)), this,
                 SLOT(slotPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool))))
        ACLOG_ERROR() << "Installer plug-in reply could not be connected.";
    plugin->setServiceMessage(&m_currentConfiguration);
    plugin->setInstalledSoftwareList(m_installedSoftware);
    m_pluginTimer.start();
    plugin->start();
}

void KelOperationHandler::slotPluginTimeout()
{
    if (!m_running || !m_plugin)
        return;
    ACLOG_ERROR() << "The installer plug-in gave no answer in time for executionId:" << m_executionId;
    disconnect(m_plugin, nullptr, this, nullptr);
    auto *reply = new KELProtoMessage::MsgKELReply;
    MsgSoftwareOperationReply *operation = reply->mutable_softwareoperationreply();
    operation->set_softwareid(m_currentConfiguration.softwareid());
    operation->set_softwarename(m_currentConfiguration.softwarename());
    operation->set_softwareoperationtype(m_currentConfiguration.softwareoperationtype());
    operation->set_operationstatus(MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL);
    operation->set_operationresult("The installer plug-in gave no answer in time.");
    fillEventTime(operation->mutable_eventtime());
    slotPluginReplyReady(reply, true, true);
}

bool KelOperationHandler::rearmProcedure(MOperation &row, const char *neverText)
{
    const KELProtoMessage::MsgSoftwareProcedure procedure = storedProcedure(row);
    const qint64 next = procedure.schedule().repeat() == KELProtoMessage::MsgSchedule::NEVER
        ? 0
        : calculateTimeStamp(procedure.schedule());
    if (next != 0) {
        row.setTimeStamp(QString::number(next));
        row.setOperationState(procState(MsgSoftwareProcedureReply::PROCEDURE_IN_QUEUE));
        // its next run installs every configuration again
        clearEndedConfigurations(row);
        return saveRow(row);
    }
    if (!removeRow(row, m_runRowFile))
        return false;
    if (procedure.schedule().repeat() == KELProtoMessage::MsgSchedule::NEVER)
        ACLOG_TRACE() << QString::fromLatin1(neverText).arg(m_executionId);
    else
        ACLOG_TRACE() << QStringLiteral("There is no next time to run procedure, deleting procedure for executionId: %1")
                             .arg(m_executionId);
    return true;
}

void KelOperationHandler::takeRebootSettings(const MOperation &row)
{
    const KELProtoMessage::MsgSoftwareProcedure procedure = storedProcedure(row);
    if (!procedure.has_rebootsettings())
        return;
    m_rebootSettings = procedure.rebootsettings();
    m_rebootRequested = true;
}

KelOperationHandler::Outcome KelOperationHandler::failResolve(MOperation &row, const char *procedureNeverText,
                                                             bool deleteOnDemand)
{
    if (isProcedureKind()) {
        row.setOperationState(procState(MsgSoftwareProcedureReply::PROCEDURE_RESOLVE_FAIL));
        if (!rearmProcedure(row, procedureNeverText))
            return writeFailed();
        // the second report closes the run as failed
        RunClose close;
        close.reports << logReport(row, kProcedureResolveFailed) << logReport(row, kProcedureFailed);
        takeRebootSettings(row);
        endRun(true, close);
        return Platform::StepQueue::Done;
    }
    if (deleteOnDemand) {
        if (!removeRow(row, m_runRowFile))
            return writeFailed();
        ACLOG_TRACE() << QStringLiteral("There is no next time to run operation, deleting operation for executionId: %1")
                             .arg(m_executionId);
    } else {
        row.setOperationState(opState(MsgSoftwareOperationReply::OPERATION_RESOLVE_FAIL));
        if (!saveRow(row))
            return writeFailed();
    }
    RunClose close;
    close.reports << logReport(row, kOperationResolveFailed) << logReport(row, kOperationFailed);
    close.rowLeftFinished = !deleteOnDemand;
    endRun(true, close);
    return Platform::StepQueue::Done;
}

void KelOperationHandler::slotGetConfigurationsTimeout()
{
    if (!m_running)
        return;
    ACLOG_INFO() << QStringLiteral("Receiving Software Configurations is timeout(failed) for executionId: %1")
                        .arg(m_executionId);
    runStepOfTheRun([this] { return configurationsTimeoutStep(); });
}

KelOperationHandler::Outcome KelOperationHandler::configurationsTimeoutStep()
{
    Outcome outcome = Platform::StepQueue::Done;
    Row row = runRow(&outcome);
    if (!row) {
        if (outcome == Platform::StepQueue::Done)
            endRun(false);
        return outcome;
    }
    return failResolve(*row, "Procedure repeat is never, deleting procedure for executionId: %1", true);
}

void KelOperationHandler::slotPluginReplyReady(KELProtoMessage::MsgKELReply *msgReply, bool anyFailed,
                                               bool allCompleted)
{
    Q_UNUSED(allCompleted);
    std::unique_ptr<KELProtoMessage::MsgKELReply> owned(msgReply);
    if (!m_running || m_steps.isStopped())
        return; // after a stop the plug-in goes with the handler
    ACLOG_INFO() << "Operation result is ready.";
    m_pluginTimer.stop();
    KelServicePluginInterface *plugin = m_plugin;
    m_plugin = nullptr;
    if (plugin)
        disconnect(plugin, nullptr, this, nullptr);
    releasePluginLater(plugin);

    // The installer has run: a step that waits takes only its reply.
    const std::shared_ptr<const KELProtoMessage::MsgKELReply> reply(std::move(owned));
    runStepOfTheRun([this, reply, anyFailed] { return takePluginReplyStep(reply.get(), anyFailed); });
}

KelOperationHandler::Outcome KelOperationHandler::takePluginReplyStep(const KELProtoMessage::MsgKELReply *msgReply,
                                                                     bool anyFailed)
{
    Outcome outcome = Platform::StepQueue::Done;
    Row row = runRow(&outcome);
    if (!row) {
        if (outcome != Platform::StepQueue::Done)
            return outcome;
        ACLOG_ERROR() << "Scheduled operation is gone; the run ends. taskId:" << m_scheduledTaskId;
        m_configurations.clear();
        endRun(false);
        return Platform::StepQueue::Done;
    }
    KELProtoMessage::MsgKELReply report;
    if (msgReply)
        report = *msgReply;
    stampReply(&report, *row);
    const bool last = m_configurations.isEmpty();
    if (anyFailed)
        m_failed = true;
    // The row's new state is stored before anything is reported or run.
    if (last) {
        if (isProcedureKind()) {
            MsgSoftwareProcedureReply procedure;
            if (m_failed) {
                procedure.set_procedurestatus(MsgSoftwareProcedureReply::PROCEDURE_OP_FAIL);
                procedure.set_procedureresult("Software Procedure Operation is failed.");
            } else {
                procedure.set_procedurestatus(MsgSoftwareProcedureReply::PROCEDURE_OP_SUCCESS);
                procedure.set_procedureresult("Software Procedure Operation is completed.");
            }
            procedure.set_profileid(row->profileId().toUInt());
            procedure.set_procedureid(row->procedureId().toStdString());
            procedure.set_alerthandlerid(row->alertHandlerId().toStdString());
            *procedure.mutable_softwareoperationreply() = report.softwareoperationreply();
            fillEventTime(procedure.mutable_eventtime());
            *report.mutable_softwareprocedurereply() = procedure;
            report.clear_softwareoperationreply();
        }
        // what a stop before the end is stored reports
        m_runEnd = std::make_unique<KELProtoMessage::MsgKELReply>(report);
        if (isProcedureKind()) {
            row->setOperationState(procState(report.softwareprocedurereply().procedurestatus()));
            if (!rearmProcedure(*row, "Procedure repeat is never, deleting procedure for executionId: %1"))
                return writeFailed();
            takeRebootSettings(*row);
            ACLOG_TRACE() << QStringLiteral("Scheduled operation is completed for executionId: %1").arg(m_executionId);
        } else {
            row->setOperationState(opState(anyFailed ? MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL
                                                     : MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS));
            if (!saveRow(*row))
                return writeFailed();
        }
    } else {
        // stored as having run to its end, with the run's row: should the
        // run be cut short, it is not installed again
        MsgSoftwareOperationReply ended;
        ended.set_softwareid(m_currentConfiguration.softwareid());
        ended.set_softwareoperationtype(m_currentConfiguration.softwareoperationtype());
        ended.set_operationstatus(anyFailed ? MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL
                                            : MsgSoftwareOperationReply::OPERATION_FINISHED_SUCCESS);
        addEndedConfiguration(*row, ended);
        if (isProcedureKind()) {
            MsgSoftwareProcedureReply procedure;
            procedure.set_profileid(row->profileId().toUInt());
            procedure.set_procedureid(row->procedureId().toStdString());
            procedure.set_alerthandlerid(row->alertHandlerId().toStdString());
            procedure.set_procedurestatus(MsgSoftwareProcedureReply::PROCEDURE_OP_STARTED);
            procedure.set_procedureresult("Software Procedure Operation is started.");
            *procedure.mutable_softwareoperationreply() = report.softwareoperationreply();
            fillEventTime(procedure.mutable_eventtime());
            *report.mutable_softwareprocedurereply() = procedure;
            report.clear_softwareoperationreply();
        } else {
            row->setOperationState(opState(MsgSoftwareOperationReply::OPERATION_STARTED));
        }
        if (!saveRow(*row))
            return writeFailed();
    }

    row.reset();
    if (last) {
        // posted once the finished row is removed, then the reboot
        RunClose close;
        close.reports << report;
        close.logReports = true;
        close.rowLeftFinished = !isProcedureKind();
        endRun(true, close);
        return Platform::StepQueue::Done;
    }
    post(report);
    ACLOG_INFO() << loggableText(report);
    if (m_stopping) {
        // No installer starts inside a stop: the configurations left run
        // after the start, as a run cut short does.
        ACLOG_INFO() << "The manager stops: the configurations left are not started now; the task runs again at "
                        "the next start. executionId:"
                     << m_executionId;
        return Platform::StepQueue::Done;
    }
    if (!createPlugin()) {
        runStepOfTheRun([this] { return finishWithoutPluginStep(); });
        return Platform::StepQueue::Done;
    }
    startNextConfiguration();
    return Platform::StepQueue::Done;
}

KelOperationHandler::Outcome KelOperationHandler::finishWithoutPluginStep()
{
    Outcome outcome = Platform::StepQueue::Done;
    Row current = runRow(&outcome);
    if (current)
        return finishRunWithoutPlugin(*current);
    if (outcome != Platform::StepQueue::Done)
        return outcome;
    m_configurations.clear();
    endRun(false);
    return Platform::StepQueue::Done;
}

void KelOperationHandler::endRun(bool removeFinished)
{
    endRun(removeFinished, RunClose());
}

void KelOperationHandler::endRun(bool removeFinished, RunClose close)
{
    m_pluginTimer.stop();
    if (removeFinished && m_rebootRequested) {
        m_rebootRequested = false;
        close.reboot = true;
        close.rebootSettings = m_rebootSettings;
    }
    m_scheduledTaskId = QLatin1String(kFinishedId);
    m_executionId = QLatin1String(kFinishedId);
    m_scheduledKind.clear();
    m_running = false;
    m_runRow.reset();
    m_runHeard = false;
    m_runEnd.reset();
    m_runFailureAtStop = Platform::StepQueue::Done;
    // The queue is scheduled again once the finished rows are removed: a
    // finished row left in it would be armed and run again. The closing
    // reports of a run that left its row finished wait for that removal;
    // those of a run whose own write is stored already go out at once.
    if (removeFinished && close.rowLeftFinished) {
        runStep(QString(), QStringLiteral("The finished operations"), [this, close] { return closeRunStep(close); });
    } else if (removeFinished) {
        postClosing(close);
        runStep(QString(), QStringLiteral("The finished operations"), [this] { return removeFinishedStep(); });
    }
    // the task parked behind this run is taken in
    m_steps.unpark();
    reorganizeScheduler();
}

void KelOperationHandler::requestReboot(const KELProtoMessage::RebootSettings &settings)
{
    emit signalHandlerRebootCommandReady(settings);
    ACLOG_TRACE() << "Reboot message sent to ORSK as defined in procedure.";
}

void KelOperationHandler::slotSendLogMessage(QByteArray message)
{
    Q_UNUSED(message);
}

void KelOperationHandler::slotSendLogMessageTimeout()
{
    ACLOG_INFO() << "Send LogMessage Timeout.";
}

void KelOperationHandler::stop(int waitMs)
{
    if (m_steps.isStopped())
        return;
    m_stopping = true;
    m_pluginTimer.stop();
    endTheInstall();
    // The parked task, then each task whose intake still waits (the file
    // held, or failing), is reported failed once, with the reason it waited
    // for (reportAtStop()); so is a task that comes later.
    m_steps.stop();
    reportRunAtStop();
    // every run this process heard of is reported; the mark goes once the
    // portal has answered (at once when nothing is on its way)
    unmarkOnceReported();
    awaitReports({this}, waitMs);
}

void KelOperationHandler::endTheInstall()
{
    if (!m_running || !m_plugin)
        return;
    // The installer may have ended already, its answer on its way (or end
    // within the wait): the answer is taken as any answer is, stored and
    // the run's end reported, so that what it installed is not installed
    // again after the start. Only what the worker posts to its plug-in is
    // delivered meanwhile (the answer comes that way, then to this handler
    // at once): no other event of this thread runs inside the stop.
    const QDeadlineTimer deadline(kInstallStopWaitMs);
    KelServicePluginInterface *const running = m_plugin;
    while (m_plugin == running && !deadline.hasExpired()) {
        QCoreApplication::sendPostedEvents(running, QEvent::MetaCall);
        if (m_plugin == running)
            QThread::msleep(10);
    }
    if (m_plugin != running)
        return;
    // Still at work: ended now, with its instance, so that it cannot run to
    // its end while the stop waits for the reports, its answer unheard.
    ACLOG_WARN() << "The installer had not answered when the manager stopped; it is ended. executionId:"
                 << m_executionId << "taskId:" << m_scheduledTaskId;
    KelServicePluginInterface *plugin = m_plugin;
    m_plugin = nullptr;
    disconnect(plugin, nullptr, this, nullptr);
    plugin->stop();
    if (m_factory)
        m_factory->releasePlugin(plugin);
}

void KelOperationHandler::reportRunAtStop()
{
    if (!m_running || !m_runHeard || !m_runRow)
        return;
    const QString reason =
        m_runFailureAtStop == Platform::StepQueue::Done ? QString() : m_runFailureAtStop.reason();
    QString text;
    KELProtoMessage::MsgKELReply report;
    if (m_runEnd) {
        // the installer's answer, as it came
        report = *m_runEnd;
        text = QStringLiteral("Its result could not be stored before the manager stopped; the task runs again at the "
                              "next start.");
    } else {
        report = logReport(*m_runRow, isProcedureKind() ? kProcedureFailed : kOperationFailed);
        text = QStringLiteral("The manager stopped before the run ended; the task runs again at the next start.");
    }
    if (!reason.isEmpty())
        text += QStringLiteral(" The reason: ") + reason;
    if (report.has_softwareprocedurereply()) {
        MsgSoftwareProcedureReply *procedure = report.mutable_softwareprocedurereply();
        procedure->set_procedureresult(procedure->procedureresult() + ' ' + text.toStdString());
    } else {
        MsgSoftwareOperationReply *operation = report.mutable_softwareoperationreply();
        operation->set_operationresult(operation->operationresult() + ' ' + text.toStdString());
    }
    ACLOG_ERROR() << "The run had not ended before the manager stopped; it is reported now. executionId:"
                  << m_executionId << "taskId:" << m_scheduledTaskId << text;
    post(report);
}

bool KelOperationHandler::isIdle() const
{
    const bool startsSoon =
        m_startsAt != 0 && m_startsAt - QDateTime::currentMSecsSinceEpoch() < kIdleHorizonMs;
    return !m_steps.isWaiting() && !m_running && !startsSoon && reportsOnTheirWay() == 0;
}

void KelOperationHandler::slotSendSyncMessage(QByteArray message)
{
    Q_UNUSED(message);
}

void KelOperationHandler::slotSendSyncMessageTimeout() {}

} // namespace KEL
