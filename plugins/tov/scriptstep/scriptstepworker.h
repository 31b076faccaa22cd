#pragma once

#include "procedureexchange.h"
#include "procedureworker.h"
#include "sessionlaunch.h"

#include "msgtypes.pb.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

class QThread;

namespace TOV {

// Runs a Python procedure through the script runner, once per start (once
// per listed user in the listed-users mode), as the system or in a user's
// session, and reports every run as a started and a finished reply.
//
// The rule goes to the runner through an input segment (or, in a user's
// session, an input file in the user's data folder); the outputs come back
// through two segments, or through the runner's fallback files. The three
// keys are fresh braced UUIDs per run and name the files as well. A run of
// the system whose segments cannot be made exchanges through private files
// in the key folder instead (see procedureexchange.h).
//
// start runs on the caller's thread and returns when the run is over; stop
// (finalize) may come from any thread at any moment: a runner that has not
// started yet never starts, a running one is ended, the run sends no
// finished reply, and finalize returns only once the run has returned.
class ScriptStepWorker : public ProcedureWorker
{
    Q_OBJECT
public:
    static constexpr int SegmentSize = 16384;

    ScriptStepWorker();
    ~ScriptStepWorker() override;

    TovStatus init() override;
    void run() override;
    void finalize() override;
    bool isRunnable() override { return m_runnable; }

public slots:
    void slotProcessStarted();
    // Reads the run's outputs and sends the finished reply; a non-zero
    // exitCode marks the run as failed.
    void slotProcessFinished(int exitCode);
    void slotRun() override;
    // The continuation after a run: clean-up, then the next listed user.
    void slotFinalize() override;

private:
    enum ReplyKind { StartedReply, FinishedReply };

    // One run for the current user; false when it was stopped, which skips
    // the continuation.
    bool runOnce();
    // Fresh keys and, where they can be made, segments for one run; false
    // when the key folder is not private.
    bool newSegments();
    // Sends the channels of a system run that have no segment through
    // private files in the key folder; the text to end the run with when
    // an output cannot go either way, else nothing.
    QString usePrivateFiles();
    bool runInUserSession();
    bool runAsLocalSystem();
    bool finishWithError(const QString &errorText);
    // Cleans up after a run; true when another listed user is to run.
    bool continueAfterRun();
    void runRemainingUsers();
    bool writeInputFile(const Platform::UserToken &token);
    void setFallbackFilePaths(const QString &folder);
    void readProcessOutput();
    QByteArray readSegment(const ProcedureExchange::Segment &segment);
    QByteArray readFallbackFile(const QString &path);
    void removeFallbackFiles();
    void sendReply(ReplyKind kind);
    QString runnerUserName() const;

    bool m_runnable = false;
    bool m_initialised = false;
    bool m_userMode = false;
    bool m_listed = false;
    std::atomic<bool> m_stopped{false};
    QStringList m_userList;
    int m_userIndex = 0;
    TovProtoMessage::MsgProcedureRule m_rule;
    TovProtoMessage::MsgProcedureResult m_result;
    QByteArray m_serializedRule;
    ProcedureExchange::Segment m_inputSegment;
    QString m_inputKey;
    ProcedureExchange::Segment m_outputSegment;
    QString m_outputKey;
    ProcedureExchange::Segment m_errorSegment;
    QString m_errorKey;
    // The key folder, and the keys of this run whose channel goes through a
    // private file there.
    QString m_exchangeFolder;
    QStringList m_privateFileKeys;
    QString m_executionId;
    QStringList m_arguments;
    QString m_runnerPath;
    QByteArray m_errorBytes;
    QByteArray m_outputBytes;
    QString m_inputFilePath;
    QString m_outputFilePath;
    QString m_errorFilePath;
    // The runner's process, ended through this from any thread.
    Platform::LaunchControl m_launch;
    // Whose files the fallback files are (null: the process's own) and the
    // folder a user's runner starts in.
    Platform::UserToken m_fileOwner;
    QString m_userDataFolder;
    // Held by a run from start to end; finalize waits on it.
    std::mutex m_runMutex;
    // Clearing and setting the stopped flag go with the runner's control.
    std::mutex m_stopMutex;
    std::atomic<QThread *> m_runningThread{nullptr};
};

} // namespace TOV
