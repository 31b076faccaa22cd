#include "scriptstepworker.h"

#include "eventtime.h"
#include "fallbackfile.h"
#include "procedureexchange.h"
#include "logger.h"
#include "sessiontokens.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace TOV {

namespace {

constexpr int kLengthSize = int(sizeof(qint32));

// Log lines of the session helpers go into this plug-in's own log.
Platform::LogSink logSink()
{
    return [](int level, const QString &line) { AGENT_LOG_AT(level).noquote() << line; };
}

// The key folder beside the runner program itself (a link to the runner is
// followed, as the runner finds its own folder).
QString exchangeFolder(const QString &runnerPath)
{
    const QFileInfo runner(runnerPath);
    const QString folder = runner.canonicalPath();
    return ProcedureExchange::folderBesideRunner(folder.isEmpty() ? runner.absolutePath() : folder);
}

QByteArray untilZero(const QByteArray &bytes)
{
    const int end = bytes.indexOf('\0');
    return end < 0 ? bytes : bytes.left(end);
}

} // namespace

ScriptStepWorker::ScriptStepWorker() = default;

ScriptStepWorker::~ScriptStepWorker()
{
    // Ends a run that is still going and waits for it; the segments go with
    // their objects.
    finalize();
}

TovStatus ScriptStepWorker::init()
{
    LOG_INFO() << "ScriptStep worker is initializing";
    if (!m_procedure || !m_procedure->has_msgprocedurerule()) {
        LOG_ERROR() << "There is no procedure rule set for this procedure";
        m_initialised = false;
        return TOV_NO_PROCEDURE_RULE;
    }
    m_rule = m_procedure->msgprocedurerule();
    m_runnerPath = QCoreApplication::applicationDirPath() + QStringLiteral("/scriptpilot");
    // Segments and key files of runs whose host was killed.
    static std::once_flag leftovers;
    std::call_once(leftovers, [this] {
        const QString folder = exchangeFolder(m_runnerPath);
        if (ProcedureExchange::preparePrivateFolder(folder))
            ProcedureExchange::removeStale(folder);
    });

    // The keys are made afresh by every run (newSegments), and never
    // logged: they name the segments that carry the rule and what a script
    // run as root prints.
    const std::string serialized = m_rule.SerializeAsString();
    m_serializedRule = QByteArray(serialized.data(), int(serialized.size()));
    LOG_INFO() << "procedurerule message was recorded";

    m_userMode = false;
    m_listed = false;
    m_userList.clear();
    m_userIndex = 0;
    using ScriptPilot = TovProtoMessage::MsgProcedureRule::MsgScriptPilot;
    if (!m_rule.has_runner()) {
        LOG_INFO() << "MsgProcedureRule doesn't have a runner parameter defined, local system user "
                      "will be used to run script by default.";
    } else if (m_rule.runner().has_type()) {
        switch (m_rule.runner().type()) {
        case ScriptPilot::SYSTEM:
            break;
        case ScriptPilot::LOGGED_IN:
            m_userMode = true;
            break;
        case ScriptPilot::LISTED:
            m_userMode = true;
            if (m_rule.runner().userlist_size() > 0) {
                m_listed = true;
                for (const std::string &user : m_rule.runner().userlist())
                    m_userList.append(QString::fromStdString(user));
            }
            break;
        default:
            LOG_ERROR() << "Undefined MsgScriptPilot Type";
            break;
        }
    }

    m_initialised = true;
    return TOV_SUCCESS;
}

void ScriptStepWorker::run()
{
    std::lock_guard<std::mutex> running(m_runMutex);
    m_runningThread = QThread::currentThread();
    {
        // Together, so a stop that lands here also ends the runner.
        std::lock_guard<std::mutex> stopping(m_stopMutex);
        m_stopped = false;
        m_launch.reset();
    }
    // Every start runs the listed users from the first.
    m_userIndex = 0;
    if (runOnce())
        runRemainingUsers();
    m_runningThread = nullptr;
}

void ScriptStepWorker::slotRun()
{
    run();
}

void ScriptStepWorker::slotFinalize()
{
    runRemainingUsers();
}

void ScriptStepWorker::runRemainingUsers()
{
    while (continueAfterRun()) {
        if (!runOnce())
            break;
    }
}

bool ScriptStepWorker::continueAfterRun()
{
    if (!m_stopped)
        removeFallbackFiles();
    if (m_listed && !m_stopped && ++m_userIndex < m_userList.size())
        return true;
    m_inputSegment.release();
    m_outputSegment.release();
    m_errorSegment.release();
    return false;
}

void ScriptStepWorker::finalize()
{
    {
        std::lock_guard<std::mutex> stopping(m_stopMutex);
        m_stopped = true;
        // Ends the runner, or keeps it from starting.
        m_launch.cancel();
    }
    if (m_runningThread.load() != QThread::currentThread()) {
        // Wait until a run on another thread has returned; the files are
        // removed before a later run may name new ones.
        std::lock_guard<std::mutex> waitForRun(m_runMutex);
        removeFallbackFiles();
        return;
    }
    removeFallbackFiles();
}

bool ScriptStepWorker::runOnce()
{
    LOG_INFO() << "procedure is started";
    m_executionId = QUuid::createUuid().toString();
    // The fallback files are named afresh by each run: a run that never
    // reaches its user's folder reads and removes nothing of an earlier
    // run's folder.
    m_fileOwner = Platform::UserToken();
    m_inputFilePath.clear();
    m_outputFilePath.clear();
    m_errorFilePath.clear();
    m_userDataFolder.clear();

    if (!m_initialised) {
        LOG_INFO() << "Procedure cannot be initialized successfully so it wasn't started";
        return finishWithError(QStringLiteral("Procedure cannot be initialized successfully"));
    }
    if (!newSegments()) {
        return finishWithError(QStringLiteral(
            "Shared memory segments to hold output information of procedure couldn't be created"));
    }
    return m_userMode ? runInUserSession() : runAsLocalSystem();
}

bool ScriptStepWorker::newSegments()
{
    // The key files live in a folder only this account can write; where it
    // cannot be had, no segment is used (the runner falls back to files).
    m_exchangeFolder = exchangeFolder(m_runnerPath);
    if (!ProcedureExchange::preparePrivateFolder(m_exchangeFolder)) {
        LOG_ERROR() << "The folder of the shared memory keys is not private:" << m_exchangeFolder;
        return false;
    }
    m_inputKey = QUuid::createUuid().toString();
    m_outputKey = QUuid::createUuid().toString();
    m_errorKey = QUuid::createUuid().toString();
    m_arguments = QStringList{m_inputKey, m_outputKey, m_errorKey};
    // Each segment is new, under a random key; one that cannot be made
    // leaves its channel to a file.
    if (m_inputSegment.create(m_exchangeFolder, m_inputKey, m_serializedRule.size() + kLengthSize)) {
        // Written before the runner starts: no lock is needed.
        const qint32 length = m_serializedRule.size();
        std::memcpy(m_inputSegment.data(), &length, kLengthSize);
        std::memcpy(m_inputSegment.data() + kLengthSize, m_serializedRule.constData(), size_t(length));
        LOG_INFO() << "shared memory was created";
    } else {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        LOG_INFO() << "shared memory couldn't be created:" << reason;
    }
    if (!m_outputSegment.create(m_exchangeFolder, m_outputKey, SegmentSize)) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        LOG_WARN() << "The output segment couldn't be created, a file takes its place:" << reason;
    }
    if (!m_errorSegment.create(m_exchangeFolder, m_errorKey, SegmentSize)) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        LOG_WARN() << "The error segment couldn't be created, a file takes its place:" << reason;
    }
    return true;
}

QString ScriptStepWorker::usePrivateFiles()
{
    struct Channel
    {
        const ProcedureExchange::Segment &segment;
        const QString &key;
        QString &path;
        const char *failure;
    };
    const Channel channels[] = {
        {m_inputSegment, m_inputKey, m_inputFilePath, nullptr},
        {m_outputSegment, m_outputKey, m_outputFilePath,
         "Shared memory segments to hold output information of procedure couldn't be created"},
        {m_errorSegment, m_errorKey, m_errorFilePath,
         "Shared memory segments to hold error information of procedure couldn't be created"},
    };
    for (const Channel &channel : channels) {
        if (channel.segment.isAttached())
            continue;
        const QString path = ProcedureExchange::privateFilePath(m_exchangeFolder, channel.key);
        bool ok = ProcedureExchange::recordPrivateFile(m_exchangeFolder, channel.key);
        if (ok) {
            m_privateFileKeys.append(channel.key);
            channel.path = path;
            if (!channel.failure)
                ok = ProcedureExchange::writePrivateFile(path, m_serializedRule);
        }
        if (!ok) {
            const QString reason = QString::fromLocal8Bit(std::strerror(errno));
            LOG_ERROR() << "A private file of the procedure exchange couldn't be made:" << reason;
            // Without its rule the runner says so in its error text.
            if (channel.failure)
                return QString::fromLatin1(channel.failure);
        }
    }
    return QString();
}

bool ScriptStepWorker::runInUserSession()
{
    LOG_INFO() << "Impersonation will be made if the specified user sessions are available";
    sendReply(StartedReply);

    const QString userName = m_listed ? m_userList.at(m_userIndex) : QString();
    const Platform::UserToken token = m_listed
                                          ? GetSessionTokenOfUser(userName.toStdString(), logSink())
                                          : GetLoggedInUserToken(logSink());
    if (token.isNull()) {
        QString text = QStringLiteral("Procedure wasn't executed\nThere is no active logon session");
        if (m_listed)
            text += QStringLiteral(" for ") + userName;
        return finishWithError(text);
    }
    if (!writeInputFile(token)) {
        slotProcessFinished(1);
        return true;
    }

    LOG_INFO() << "processPath:" << m_runnerPath;
    // The runner starts in the user's data folder, where it may write the
    // module of a rule with parameters whatever the host's folder is.
    const int code = CreateProcessAsLoggedUser(token, m_runnerPath, m_arguments, m_userDataFolder,
                                               &m_launch);
    LOG_INFO() << "process returned " << code;
    if (m_stopped) {
        LOG_INFO() << "Procedure was terminated while running!!!";
        return false;
    }
    slotProcessFinished(code != 0 ? 1 : 0);
    return true;
}

bool ScriptStepWorker::runAsLocalSystem()
{
    LOG_INFO() << "LocalSystem account will be used to run procedure";
    m_errorBytes.clear();
    m_outputBytes.clear();
    // A runner that falls back to files writes them into this process's data
    // location; they are read and removed like a user's. Channels without a
    // segment go through private files in the key folder.
    setFallbackFilePaths(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    const QString failure = usePrivateFiles();
    if (!failure.isEmpty())
        return finishWithError(failure);

    Platform::LaunchRequest request;
    request.program = m_runnerPath;
    request.arguments = m_arguments;
    bool started = false;
    const int code = Platform::ProcessLauncher::run(request, &m_launch, [&] {
        started = true;
        slotProcessStarted();
    });
    if (m_stopped) {
        LOG_INFO() << "Procedure was terminated while running!!!";
        return false;
    }
    if (!started) {
        LOG_ERROR() << "Procedure process couldn't be started:" << m_runnerPath;
        return finishWithError(QStringLiteral("Procedure process couldn't be started"));
    }
    slotProcessFinished(code != 0 ? 1 : 0);
    return true;
}

bool ScriptStepWorker::finishWithError(const QString &errorText)
{
    if (m_stopped)
        return false;
    m_errorBytes.clear();
    m_outputBytes.clear();
    m_errorBytes = errorText.toUtf8();
    QThread::msleep(1);
    sendReply(FinishedReply);
    return true;
}

void ScriptStepWorker::slotProcessStarted()
{
    sendReply(StartedReply);
}

void ScriptStepWorker::slotProcessFinished(int exitCode)
{
    if (!m_stopped)
        readProcessOutput();
    if (exitCode != 0)
        m_errorBytes.append("Procedure process exited unexpectedly");
    sendReply(FinishedReply);
}

bool ScriptStepWorker::writeInputFile(const Platform::UserToken &token)
{
    Platform::UserToken user = token;
    if (!ImpersonateLoggedUserToken(user)) {
        LOG_ERROR() << "Can't impersonate with specified token";
        return false;
    }
    const QString folder = Platform::ProcessLauncher::userDataLocation(token);
    FallbackFile::makeFolder(folder);
    setFallbackFilePaths(folder);
    if (!FallbackFile::write(m_inputFilePath, m_serializedRule))
        LOG_ERROR() << "can't open tmp file to write input data";
    Platform::Impersonation::revertToSelf();
    m_fileOwner = token;
    m_userDataFolder = folder;
    return true;
}

void ScriptStepWorker::setFallbackFilePaths(const QString &folder)
{
    m_inputFilePath = folder + "/" + m_inputKey;
    m_outputFilePath = folder + "/" + m_outputKey;
    m_errorFilePath = folder + "/" + m_errorKey;
}

void ScriptStepWorker::readProcessOutput()
{
    m_outputBytes.clear();
    m_errorBytes.clear();

    m_outputBytes = readSegment(m_outputSegment);
    m_outputSegment.release();
    if (m_outputBytes.isEmpty()) {
        LOG_INFO() << "No stdout data in shared memory backup file will be checked";
        m_outputBytes = readFallbackFile(m_outputFilePath);
    }
    m_errorBytes = readSegment(m_errorSegment);
    m_errorSegment.release();
    if (m_errorBytes.isEmpty()) {
        LOG_INFO() << "No stderr data in shared memory backup file will be checked";
        m_errorBytes = readFallbackFile(m_errorFilePath);
    }
}

QByteArray ScriptStepWorker::readSegment(const ProcedureExchange::Segment &segment)
{
    // Read after the runner has ended: no lock is needed. A channel without
    // a segment has only its file.
    if (!segment.isAttached())
        return QByteArray();
    QByteArray bytes;
    const char *data = segment.data();
    const int capacity = segment.size() - kLengthSize;
    qint32 length = 0;
    if (capacity > 0)
        std::memcpy(&length, data, kLengthSize);
    if (length > 0)
        bytes = QByteArray(data + kLengthSize, qMin(length, capacity));
    return bytes;
}

// Read with the identity of the folder's owner, so nothing the user could
// not read reaches the reply.
QByteArray ScriptStepWorker::readFallbackFile(const QString &path)
{
    if (path.isEmpty())
        return QByteArray();
    Platform::UserToken owner = m_fileOwner;
    if (!owner.isNull() && !ImpersonateLoggedUserToken(owner)) {
        LOG_ERROR() << "Can't impersonate with specified token";
        return QByteArray();
    }
    const std::optional<QByteArray> bytes = FallbackFile::read(path);
    if (!owner.isNull())
        Platform::Impersonation::revertToSelf();
    return bytes.value_or(QByteArray());
}

void ScriptStepWorker::removeFallbackFiles()
{
    for (const QString &key : qAsConst(m_privateFileKeys))
        ProcedureExchange::removeChannelFiles(m_exchangeFolder, key);
    m_privateFileKeys.clear();
    if (m_inputFilePath.isEmpty())
        return;
    Platform::UserToken owner = m_fileOwner;
    if (!owner.isNull() && !ImpersonateLoggedUserToken(owner)) {
        LOG_ERROR() << "Can't impersonate with specified token";
        return;
    }
    FallbackFile::remove(m_inputFilePath);
    FallbackFile::remove(m_outputFilePath);
    FallbackFile::remove(m_errorFilePath);
    if (!owner.isNull())
        Platform::Impersonation::revertToSelf();
}

QString ScriptStepWorker::runnerUserName() const
{
    if (!m_userMode)
        return QStringLiteral("LocalSystem User");
    if (m_listed && m_userIndex < m_userList.size())
        return m_userList.at(m_userIndex);
    return QStringLiteral("Logged in User");
}

void ScriptStepWorker::sendReply(ReplyKind kind)
{
    auto reply = std::make_unique<TovProtoMessage::MsgProcedureReply>();
    if (kind == StartedReply) {
        reply->set_status(TovProtoMessage::MsgProcedureReply::PROCEDURE_STARTED);
    } else {
        const QByteArray output = untilZero(m_outputBytes);
        const QByteArray error = untilZero(m_errorBytes);
        reply->set_status(error.size() >= 2
                              ? TovProtoMessage::MsgProcedureReply::PROCEDURE_FINISHED_FAIL
                              : TovProtoMessage::MsgProcedureReply::PROCEDURE_FINISHED_SUCCESS);
        m_result.set_proceduredata(output.toStdString());
        m_result.set_procedureerrorout(error.toStdString());
        *reply->mutable_procedureresult() = m_result;
    }
    reply->set_executionid(m_executionId.toStdString());
    if (m_procedure) {
        reply->set_plugintype(m_procedure->plugintype());
        reply->set_procedureid(m_procedure->procedureid());
    }
    reply->set_launcherid(qint32(m_rule.launcherid()));
    reply->set_profileid(qint32(m_rule.profileid()));
    reply->set_name(m_rule.name());
    reply->set_runnerusername(runnerUserName().toStdString());
    fillEventTime(reply->mutable_eventtime(), QDateTime::currentDateTime());
    LOG_INFO() << "Procedure Reply message was generated";
    emit signalReply(reply.release());
}

} // namespace TOV
