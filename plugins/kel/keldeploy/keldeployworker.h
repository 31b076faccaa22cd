/*
 * Declares the installer worker that the factory plug-in wraps. It has the service-worker
 * overrides the plug-in host calls, the private slots that follow one download and one installer
 * run, and the members that carry an operation between those steps. run fills the package id,
 * version and parameters from the configuration, and the later slots read them back, so the
 * members hold one operation's state at a time.
 */
#pragma once

// The worker of the package installer: decides against the installed
// software whether a configuration needs work, downloads the package with
// its MD5 check, runs it (installer packages through the installer
// command, setup programs directly) under a time limit and reports one
// operation reply.

#include "kelmessages.h"
#include "kelserviceworker.h"

#include <QProcess>
#include <QSharedPointer>
#include <QString>

class QTimer;

namespace Platform {
class InstallerProcess;
}

namespace KEL {

class NetworkAccesser;

class KelDeployWorker : public KelServiceWorker
{
    Q_OBJECT
public:
    KelDeployWorker();
    ~KelDeployWorker() override;

    int init() override;
    void setServiceMessage(google::protobuf::Message *message) override;
    void setInstalledSoftwareList(QList<KELProtoMessage::MsgSoftwareMetaData> list) override;
    void run() override;
    void finalize() override {}
    bool isRunnable() override { return true; }

    // 1800000 ms is 30 minutes.
    static constexpr int InstallTimeoutMs = 1800000;

signals:
    void signalInstallNext();
    void signalGenerateReply(QString packageId, QString softwareVersion,
                             KELProtoMessage::MsgSoftwareOperationReply::OperationStatus operationStatus,
                             QString result);

protected slots:
    // Both slots forward to the plain methods, so a queued call takes the same path as a direct
    // one.
    void slotRun() override { run(); }
    void slotFinalize() override { finalize(); }

private slots:
    void slotDownloadFinished(QString savedFileName);
    void slotDownloadFailed(QString result);
    void slotInstallRunnerStateChanged(QProcess::ProcessState state);
    void slotInstallRunnerFinish(int exitCode, QProcess::ExitStatus exitStatus);
    void installNext();
    void slotGenerateReply(QString packageId, QString softwareVersion,
                           KELProtoMessage::MsgSoftwareOperationReply::OperationStatus operationStatus,
                           QString result);
    void slotInstallOperationTimeout();

private:
    void startDownload(const QString &url, const QString &md5);
    void fail(const QString &result);

    // Set from the matching installed entry; it chooses which latest version slotGenerateReply
    // compares against.
    KELProtoMessage::ArchType m_installedArch = KELProtoMessage::ARCH_UNKNOWN;
    NetworkAccesser *m_network = nullptr;
    QString m_windowsFolder;
    // A copy of the last software configuration received, replaced by each later one.
    QSharedPointer<KELProtoMessage::MsgSoftwareConfiguration> m_configuration;
    QList<KELProtoMessage::MsgSoftwareMetaData> m_installedSoftware;
    // Starts as FAIL and is changed only when the installer process finishes.
    KELProtoMessage::MsgSoftwareOperationReply::OperationStatus m_operationStatus =
        KELProtoMessage::MsgSoftwareOperationReply::OPERATION_FINISHED_FAIL;
    QString m_commandLineParameters;
    QString m_packageId;
    QString m_softwareName;
    QString m_version;
    Platform::InstallerProcess *m_runner = nullptr;
    // The previous process state, used to tell a failed start apart from a normal end.
    QProcess::ProcessState m_lastRunnerState = QProcess::Starting;
    // Raised by fail and by a failed installer exit; cleared at the start of run.
    bool m_failed = false;
    QTimer *m_timeoutTimer = nullptr;
    // Set by the timeout slot and cleared before each installer start; while it is set, the finish
    // slot sends no reply.
    bool m_timedOut = false;
};

} // namespace KEL
