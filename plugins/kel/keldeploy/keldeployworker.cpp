/*
 * Carries one software operation from its configuration to a reply. run checks the configuration
 * against the installed-software list, then either replies at once or starts a download.
 * slotDownloadFinished launches the installer under a timeout timer, and the finish,
 * start-failure, timeout and download-failure paths each emit signalGenerateReply. That signal is
 * queued to slotGenerateReply, which builds the operation reply, adds the update check and emits
 * signalPluginWorkerReplyReady. init must connect the queued signals, and setServiceMessage and
 * setInstalledSoftwareList must be called, before run.
 */
#include "keldeployworker.h"

#include "agentcorelog.h"
#include "installerenvironment.h"
#include "installerprocess.h"
#include "networkaccesser.h"

#include <QDir>
#include <QFile>
#include <QMetaEnum>
#include <QTimer>
#include <QVersionNumber>

namespace KEL {

using OperationReply = KELProtoMessage::MsgSoftwareOperationReply;

namespace {

// Version texts compared as version numbers, trailing zeros ignored
// ("2.0.0" equals "2.0").
int compareVersions(const QString &left, const QString &right)
{
    // normalized() drops trailing zero parts, so ("2.0.0", "2.0") gives 0 and ("1.10", "1.9")
    // gives 1. fromString stops at the first part that is not a number, so "1.2beta" reads as 1.2.
    return QVersionNumber::compare(QVersionNumber::fromString(left).normalized(),
                                   QVersionNumber::fromString(right).normalized());
}

// The fields of an install or an update configuration (two messages with
// the same fields).
struct OperationFields
{
    QString packageId;
    QString version;
    QString parameters;  // the first command-line parameters instruction
    QString url;
    QString md5;
};

template <class Configuration>
OperationFields operationFields(const Configuration &operation)
{
    OperationFields fields;
    fields.packageId = QString::fromStdString(operation.packageid());
    fields.version = QString::fromStdString(operation.version());
    // Only the first command-line parameters instruction counts. Later ones are ignored, and if
    // there is none, parameters stay empty.
    for (const KELProtoMessage::MsgOperationInstructions &instruction : operation.operationinstructions()) {
        if (instruction.contenttype() == KELProtoMessage::MsgOperationInstructions::COMMANDLINE_PARAMETERS) {
            fields.parameters = QString::fromStdString(instruction.content());
            break;
        }
    }
    fields.url = QString::fromStdString(operation.downloadurl());
    fields.md5 = QString::fromStdString(operation.md5hash());
    return fields;
}

const char *stateName(QProcess::ProcessState state)
{
    // valueToKey gives the enumerator's name, so Running logs as "Running".
    return QMetaEnum::fromType<QProcess::ProcessState>().valueToKey(state);
}

} // namespace

KelDeployWorker::KelDeployWorker()
{
    // The type is registered under its fully qualified name, which must match the text in the
    // SIGNAL and SLOT strings in init, or the queued connection cannot carry the status.
    qRegisterMetaType<OperationReply::OperationStatus>("KELProtoMessage::MsgSoftwareOperationReply::OperationStatus");
}

KelDeployWorker::~KelDeployWorker()
{
    // The runner and the timer are children of this worker and are destroyed with it. m_network
    // has no parent, so it is deleted here.
    if (m_runner && m_runner->state() != QProcess::NotRunning)
        m_runner->terminate();
    delete m_network;
}

int KelDeployWorker::init()
{
    ACLOG_INFO() << "Initializing...";
    // Both connections are queued, so a reply is built only after the slot that triggered it has
    // returned.
    connect(this, SIGNAL(signalInstallNext()), this, SLOT(installNext()), Qt::QueuedConnection);
    connect(this,
            SIGNAL(signalGenerateReply(QString,QString,KELProtoMessage::MsgSoftwareOperationReply::OperationStatus,QString)),
            this,
            SLOT(slotGenerateReply(QString,QString,KELProtoMessage::MsgSoftwareOperationReply::OperationStatus,QString)),
            Qt::QueuedConnection);
    m_runner = nullptr;
    m_timedOut = false;
    return 0;
}

void KelDeployWorker::setServiceMessage(google::protobuf::Message *message)
{
    ACLOG_INFO() << "called ";
    // Any message other than a software configuration is ignored and the earlier configuration
    // stays. The message is copied, so the caller keeps its own object.
    if (const auto *configuration = dynamic_cast<const KELProtoMessage::MsgSoftwareConfiguration *>(message))
        m_configuration = QSharedPointer<KELProtoMessage::MsgSoftwareConfiguration>::create(*configuration);
}

void KelDeployWorker::setInstalledSoftwareList(QList<KELProtoMessage::MsgSoftwareMetaData> list)
{
    m_installedSoftware = list;
}

void KelDeployWorker::fail(const QString &result)
{
    // m_failed is set before the emit, and slotGenerateReply reads it later through the queued
    // connection, so the reply carries the failure flag.
    m_failed = true;
    emit signalGenerateReply(m_packageId, m_version, OperationReply::OPERATION_FINISHED_FAIL, result);
}

void KelDeployWorker::run()
{
    ACLOG_INFO() << "Ready to run plugin.";
    // Cleared on every run, so a failure from an earlier operation does not carry over.
    m_failed = false;
    // The downloader is created once and reused. Its signals are connected only at creation, so
    // later runs do not get duplicate connections.
    if (!m_network) {
        m_network = new NetworkAccesser();
        connect(m_network, SIGNAL(downloadFinished(QString)), this, SLOT(slotDownloadFinished(QString)));
        connect(m_network, SIGNAL(downloadFailed(QString)), this, SLOT(slotDownloadFailed(QString)));
    }

    // The manager always hands a configuration over first; without one the
    // run still ends with a reply, so the package queue goes on.
    if (!m_configuration) {
        const QString text = QStringLiteral("No software configuration assigned to installer");
        ACLOG_ERROR() << text;
        fail(text);
        return;
    }
    const KELProtoMessage::MsgSoftwareConfiguration &configuration = *m_configuration;
    m_softwareName = QString::fromStdString(configuration.softwarename());

    // A NOT_FOUND or INFO status is not an error: the reply is a success with an empty package id
    // and version, and the text carries the status reason.
    if (configuration.status() != KELProtoMessage::MsgSoftwareConfiguration::FOUND) {
        const QString text = QStringLiteral(" For  ") + m_softwareName
            + (configuration.status() == KELProtoMessage::MsgSoftwareConfiguration::NOT_FOUND
                   ? QStringLiteral(" ,configuration status is NOT FOUND; with reason: ")
                   : QStringLiteral(" ,configuraiton status is INFO; with reason: "))
            + QString::fromStdString(configuration.statusreason());
        ACLOG_INFO() << text;
        emit signalGenerateReply(QString(), QString(), OperationReply::OPERATION_FINISHED_SUCCESS, text);
        return;
    }

    bool installed = false;
    QString installedVersion;
    // The first installed entry with the same software id is used. Its architecture is kept for
    // the update check in slotGenerateReply.
    for (const KELProtoMessage::MsgSoftwareMetaData &entry : qAsConst(m_installedSoftware)) {
        if (entry.softwareid() == configuration.softwareid()) {
            installed = true;
            installedVersion = QString::fromStdString(entry.displayversion());
            m_installedArch = entry.softwarearch();
            break;
        }
    }

    const bool install = configuration.softwareoperationtype() == KELProtoMessage::SOFTWARE_INSTALL;
    const bool upgrade = configuration.softwareoperationtype() == KELProtoMessage::SOFTWARE_UPGRADE;
    if (!install && !upgrade) {
        const QString text = QStringLiteral("Wrong operation assigned to installer");
        ACLOG_ERROR() << text;
        fail(text);
        return;
    }
    // Install and update configurations have the same fields, so one template reads either of
    // them.
    const OperationFields operation = install ? operationFields(configuration.installconfiguration())
                                              : operationFields(configuration.updateconfiguration());
    m_packageId = operation.packageId;
    m_version = operation.version;
    m_commandLineParameters = operation.parameters;
    const QString url = operation.url;
    const QString md5 = operation.md5;

    if (install) {
        // An install compares version texts exactly, so only the identical version text counts as
        // already installed.
        if (installed && installedVersion == m_version) {
            ACLOG_INFO() << "This version is already installed for " << m_softwareName << m_version;
            emit signalGenerateReply(m_packageId, m_version, OperationReply::OPERATION_FINISHED_SUCCESS,
                                     QStringLiteral("This version is already installed"));
            return;
        }
        startDownload(url, md5);
        return;
    }

    // Updating software that is not installed ends as a success with an explanation, not as a
    // failure.
    if (!installed) {
        const QString text = QStringLiteral("There is no such sofware installed, therefore update operation terminated");
        ACLOG_INFO() << text << " for " << m_softwareName << m_version;
        emit signalGenerateReply(m_packageId, m_version, OperationReply::OPERATION_FINISHED_SUCCESS, text);
        return;
    }
    if (installedVersion == m_version) {
        ACLOG_INFO() << "The software exists and is already updated to requested version for" << m_softwareName
                     << m_version;
        emit signalGenerateReply(m_packageId, m_version, OperationReply::OPERATION_FINISHED_SUCCESS,
                                 QStringLiteral("The software exists and is already updated to requested version"));
        return;
    }
    // Installed "3.1" against requested "3.0.5" compares as 1, and the operation fails. Installed
    // "3.0" against requested "3.0.5" gives -1, and the download starts.
    if (compareVersions(installedVersion, m_version) > 0) {
        ACLOG_INFO() << "The software exists but it has newer version than requested one for" << m_softwareName
                     << installedVersion;
        fail(QStringLiteral("The software exists but it has newer version than requested one"));
        return;
    }
    startDownload(url, md5);
}

void KelDeployWorker::startDownload(const QString &url, const QString &md5)
{
    m_windowsFolder = Platform::InstallerEnvironment::windowsDirectory();
    // Never an empty folder: the file would land in the working folder.
    if (m_windowsFolder.isEmpty())
        m_windowsFolder = QDir(QDir::rootPath()).filePath(QStringLiteral("windows"));
    // The package folder is a subfolder of Temp under the Windows folder.
    const QString folder = QDir(QDir(m_windowsFolder).filePath(QStringLiteral("Temp"))).filePath(QStringLiteral("VELTAN"));
    ACLOG_INFO() << folder;
    // The package runs with the agent's rights: its folder must be one that
    // nobody else can write into.
    QString reason;
    if (!Platform::InstallerEnvironment::makePrivateFolder(folder, &reason)) {
        ACLOG_ERROR() << reason;
        fail(reason);
        return;
    }
    ACLOG_INFO() << "Download is starting";
    // The outcome arrives later through slotDownloadFinished or slotDownloadFailed; the MD5 text
    // goes with the request so the downloader can check the file.
    m_network->startDownload(url, folder, md5);
}

void KelDeployWorker::slotDownloadFinished(QString savedFileName)
{
    // Each download gets a new process and timer, both parented to the worker.
    m_runner = new Platform::InstallerProcess(this);
    m_timeoutTimer = new QTimer(this);
    m_timeoutTimer->setSingleShot(true);
    // InstallTimeoutMs, 30 minutes, is passed as the default for the environment's lookup.
    m_timeoutTimer->setInterval(Platform::InstallerEnvironment::installTimeoutMs(InstallTimeoutMs));
    connect(m_timeoutTimer, SIGNAL(timeout()), this, SLOT(slotInstallOperationTimeout()));

    // Program and arguments are handed over apart, so a file name with
    // blanks or quotes stays one argument.
    QString program;
    // The parameters are split shell-style first. For an .msi file, /i and the file name follow
    // them, so parameters "/qn" give: installer command, then /qn /i and the file. For an .exe
    // file, the parameters alone become the arguments.
    QStringList arguments = QProcess::splitCommand(m_commandLineParameters);
    if (savedFileName.endsWith(QLatin1String(".msi"))) {
        program = Platform::InstallerEnvironment::installerCommand();
        arguments << QStringLiteral("/i") << QDir::toNativeSeparators(savedFileName);
    } else if (savedFileName.endsWith(QLatin1String(".exe"))) {
        program = savedFileName;
        // Read, write and execute for the owner only, so the downloaded program can be started.
        QFile::setPermissions(savedFileName, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    } else {
        const QString text =
            QStringLiteral("Downloaded file has extension different than .msi or .exe. Therefore installation terminated");
        ACLOG_ERROR() << text;
        fail(text);
        return;
    }
    ACLOG_INFO() << "Installer command:" << program << arguments;

    connect(m_runner, SIGNAL(finished(int,QProcess::ExitStatus)), this,
            SLOT(slotInstallRunnerFinish(int,QProcess::ExitStatus)));
    connect(m_runner, SIGNAL(stateChanged(QProcess::ProcessState)), this,
            SLOT(slotInstallRunnerStateChanged(QProcess::ProcessState)));
    // Cleared so a timeout from an earlier run does not hold back this run's reply.
    m_timedOut = false;
    // The timer starts just before the process, so the limit counts from the launch.
    m_timeoutTimer->start();
    m_runner->start(program, arguments, QIODevice::ReadWrite);
}

void KelDeployWorker::slotDownloadFailed(QString result)
{
    ACLOG_ERROR() << "Instal fail because download failed for " << m_softwareName << m_version;
    fail(result);
}

void KelDeployWorker::slotInstallRunnerStateChanged(QProcess::ProcessState state)
{
    ACLOG_INFO() << "Installer runner state changed to :" << stateName(state);
    // A process that goes from Starting straight to NotRunning never ran. The timer is stopped so
    // that no timeout reply follows this failure.
    if (m_lastRunnerState == QProcess::Starting && state == QProcess::NotRunning) {
        const QString text = QStringLiteral(
            "Installer stopped before it is actually running, probably executable is not in the searched location");
        ACLOG_ERROR() << text;
        if (m_timeoutTimer)
            m_timeoutTimer->stop();
        fail(text);
    }
    // The state is kept across calls and starts as Starting, so the first NotRunning after a
    // launch attempt is caught.
    m_lastRunnerState = state;
}

void KelDeployWorker::slotInstallRunnerFinish(int exitCode, QProcess::ExitStatus exitStatus)
{
    // All standard output is read at once after the installer exits and is used as the reply text
    // on a crash.
    QString result = QString::fromUtf8(m_runner->readAllStandardOutput());
    ACLOG_INFO() << result;
    if (exitStatus == QProcess::CrashExit) {
        ACLOG_ERROR() << "Installer runner exited with crash for " << m_softwareName << m_version;
        m_failed = true;
        m_operationStatus = OperationReply::OPERATION_FINISHED_FAIL;
    } else if (exitCode != 0) {
        result = QStringLiteral("Installer runner exited normally but exit code is ") + QString::number(exitCode)
            + QStringLiteral(", Setup not completed probably for ") + m_softwareName + m_version;
        ACLOG_ERROR() << result;
        m_failed = true;
        m_operationStatus = OperationReply::OPERATION_FINISHED_FAIL;
    } else {
        result = QStringLiteral("Installer runner exited normally with exit code 0. Setup completed probably for ")
            + m_softwareName + m_version;
        ACLOG_INFO() << result;
        m_operationStatus = OperationReply::OPERATION_FINISHED_SUCCESS;
    }
    m_timeoutTimer->stop();
    // After a timeout, fail has already sent a reply, so the finish that terminateTree causes
    // sends nothing more.
    if (!m_timedOut)
        emit signalGenerateReply(m_packageId, m_version, m_operationStatus, result);
}

void KelDeployWorker::installNext()
{
}

void KelDeployWorker::slotInstallOperationTimeout()
{
    const QString text = QStringLiteral("Installation of ") + m_softwareName
        + QStringLiteral(" exceeded 30 mins. Therefore it is terminated");
    ACLOG_ERROR() << text;
    // The flag is set before the installer tree is ended, so its finish signal cannot send a
    // second reply.
    m_timedOut = true;
    // The installer and everything it started are ended.
    if (m_runner)
        m_runner->terminateTree();
    fail(text);
}

// Runs through the queued connection for every outcome, including the early replies from run.
void KelDeployWorker::slotGenerateReply(QString packageId, QString softwareVersion,
                                        OperationReply::OperationStatus operationStatus, QString result)
{
    OperationReply reply;
    // Without a configuration, the software id, name and operation type stay unset in the reply.
    if (m_configuration) {
        reply.set_softwareid(m_configuration->softwareid());
        reply.set_softwarename(m_configuration->softwarename());
        reply.set_softwareoperationtype(m_configuration->softwareoperationtype());
    }
    reply.set_packageid(packageId.toStdString());
    reply.set_softwareversion(softwareVersion.toStdString());
    reply.set_operationstatus(operationStatus);
    fillEventTime(reply.mutable_eventtime());
    reply.set_operationresult(result.toStdString());
    reply.set_availableupdate(false);

    // The update check runs only for a known architecture. It compares the operation's version
    // with the latest version for that architecture, so version "5.0" against latest "5.2" gives
    // -1 and marks an update as available.
    if (m_installedArch == KELProtoMessage::X86 || m_installedArch == KELProtoMessage::X64) {
        const QString latest = QString::fromStdString(m_installedArch == KELProtoMessage::X86
                                                          ? m_configuration->latestversion32()
                                                          : m_configuration->latestversion64());
        if (compareVersions(softwareVersion, latest) < 0) {
            reply.set_availableupdate(true);
            ACLOG_INFO() << QStringLiteral("Operation completed, %1 has newer version %2 .").arg(m_softwareName, latest);
        }
    } else {
        ACLOG_INFO() << "Since arch unknown, unable to check software has available update or not.";
    }

    auto *message = new KELProtoMessage::MsgKELReply;
    *message->mutable_softwareoperationreply() = reply;
    // m_failed is read now, so it reflects every fail call made before this queued slot runs.
    emit signalPluginWorkerReplyReady(message, m_failed, true);
}

} // namespace KEL
