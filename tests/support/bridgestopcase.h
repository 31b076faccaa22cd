#pragma once

// A bridge program (fenn or kel) as a child process in a folder of its own,
// against the test's loopback service (FakeBridgeService) and portal
// (FakePortal), ended by SIGTERM, SIGINT or the service closing the
// connection at a chosen moment relative to a task frame: the property is
// that every task frame that reached the bridge is stored (it runs later),
// or reported failed, or named in an ERROR line of the manager's log; never
// lost in silence. The moment is held by bridgehold.cpp, preloaded into
// the bridge (AGENT_TEST_HOLD and the child's standard input), or by
// stopping the whole process (SIGSTOP) while the frame and the end arrive;
// or the frame is written a few ms before or after the signal, with the
// service's side (this process) reading nothing meanwhile, as a relay
// races a service manager's SIGTERM.
// Everything is counted once the process has exited.

#include "fakebridgeservice.h"
#include "fakeportal.h"
#include "heldsqlitefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>
#include <utility>

namespace BridgeStop {

// A step of a case; a failed check in it ends the case.
#define BRIDGE_STOP_STEP(call)                                                                                        \
    do {                                                                                                               \
        call;                                                                                                          \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

// What differs between the two bridges.
struct Kind
{
    QString program;             // in AGENT_BIN_DIR
    quint8 frameType = 0;        // of the service's frames to it
    QString managerLog;          // beside the program
    QByteArray reportPath;       // the portal's path of the failure reports
    QString table;               // the manager's table in fenn.db
    QString idColumn;            // the column holding a task's id there
    int rowsOfATask = 1;         // the rows a task of command() is stored in
    QByteArray receivedLine;     // the manager's line for a task it took
    // The frame's payload: an IPC command carrying a task with this id,
    // scheduled far ahead (stored, it waits in the file).
    std::function<std::string(const QString &id)> command;
    // The failure reports of the task with this id among the portal's
    // requests: "came after", "database is locked", or their text.
    std::function<QStringList(const QList<FakePortal::Request> &, const QString &id)> failures;
};

// The bytes the system holds unread for a loopback TCP socket, by its own
// and its peer's port (/proc/net/tcp); -1 when there is no such socket.
inline qint64 unreadBytes(quint16 localPort, quint16 remotePort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    table.readLine(); // the heading
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() < 5)
            continue;
        const auto port = [](const QByteArray &address) {
            return address.mid(address.indexOf(':') + 1).toUInt(nullptr, 16);
        };
        if (port(fields.at(1)) == localPort && port(fields.at(2)) == remotePort)
            return fields.at(4).mid(fields.at(4).indexOf(':') + 1).toLongLong(nullptr, 16);
    }
    return -1;
}

// 'T' once a process stopped by SIGSTOP is stopped.
inline char processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || close + 2 >= text.size() ? 0 : text.at(close + 2);
}

// The moments of the table: when the end comes relative to the task frame.
inline void addRows()
{
    QTest::addColumn<QString>("end");    // SIGTERM, SIGINT, closed
    QTest::addColumn<QString>("moment");
    // what must become of the task: "stored", "came after", or either
    QTest::addColumn<QString>("expected");
    for (const QString &end : {QStringLiteral("SIGTERM"), QStringLiteral("SIGINT"), QStringLiteral("closed")}) {
        const bool closed = end == QLatin1String("closed");
        const auto row = [&end](const char *moment, const char *expected) {
            QTest::addRow("%s, %s", qPrintable(end), moment) << end << QString::fromLatin1(moment)
                                                           << QString::fromLatin1(expected);
        };
        // A closed connection carries no frame after it: the frame comes
        // before it, and is read as any frame.
        if (!closed)
            row("the end, then the frame while the stop begins", "came after");
        row("the frame and the end at once", closed ? "stored" : "stored or came after");
        row("the frame unread in the socket buffer as the end comes", closed ? "stored" : "stored or came after");
        row("the frame relayed to the manager as the end comes", "stored");
        row("the frame taken by the manager as the end comes", "stored");
        if (!closed) {
            row("the frame during the stop's wait for reports", "came after");
            row("the frame after the stop's wait, before the bridge ends", "came after");
            // written once the last pass has read what arrived, before the
            // bridge ends its connection
            row("the frame as the last pass ends the connection", "came after");
        }
        if (end != QLatin1String("SIGTERM"))
            continue;
        // The service relays a task to the idle bridge as a service manager
        // stops it, or just after: the service learns of the bridge's end
        // only when it reads on (once the frame is written).
        for (const int ms : {0, 1, 2, 5}) {
            for (int run = 1; run <= 3; ++run) {
                for (const char *side : {"before", "after"}) {
                    const QString moment = QStringLiteral("the frame %1 ms %2 the end, run %3")
                                               .arg(ms)
                                               .arg(QLatin1String(side))
                                               .arg(run);
                    row(qPrintable(moment), "stored or came after");
                }
            }
        }
    }
}

class Case
{
public:
    Case(const Kind &kind, const QString &end, const QString &moment)
        : m_kind(kind), m_end(end), m_moment(moment),
          m_folder(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("stopcase-XXXXXX")))
    {
    }
    ~Case()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process.processId()), SIGCONT);
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Runs the case (a failed check ends it).
    void run(const QString &expected)
    {
        QVERIFY(m_folder.isValid());
        QVERIFY(m_portal.start());
        FakePortal::Answer accepted;
        accepted.body = "OK";
        m_portal.setAnswer("*", accepted);
        const bool duringTheWait = m_moment.contains(QLatin1String("during the stop's wait"));
        if (duringTheWait) {
            // the first report's answer comes late: the stop waits for it
            FakePortal::Answer late = accepted;
            late.delayMs = 1500;
            m_portal.queueAnswers(m_kind.reportPath, {late, accepted});
        }
        QVERIFY(m_service.listen());
        BRIDGE_STOP_STEP(startBridge());
        QTRY_VERIFY_WITH_TIMEOUT(!m_service.frames.isEmpty(), 20000); // ready for work: the manager runs

        const QString id = QStringLiteral("frame-task");
        const std::string frame = m_kind.command(id);
        const qint64 frameBytes = qint64(frame.size()) + 5;
        std::unique_ptr<HeldSqliteFile> other;
        const QString waiting = QStringLiteral("waiting-task");

        const QRegularExpressionMatch race =
            QRegularExpression(QStringLiteral("^the frame (\\d+) ms (before|after) the end")).match(m_moment);
        if (race.hasMatch()) {
            // Nothing of this process's event loop runs between the two:
            // the service cannot have learned of the end when it writes.
            const auto pause = [&race] {
                std::this_thread::sleep_for(std::chrono::milliseconds(race.captured(1).toInt()));
            };
            if (race.captured(2) == QLatin1String("before")) {
                QVERIFY(m_service.send(m_kind.frameType, frame));
                pause();
                BRIDGE_STOP_STEP(end());
            } else {
                BRIDGE_STOP_STEP(end());
                pause();
                QVERIFY(m_service.send(m_kind.frameType, frame));
            }
        } else if (m_moment.contains(QLatin1String("as the last pass ends"))) {
            BRIDGE_STOP_STEP(end());
            BRIDGE_STOP_STEP(waitHeld("closing"));
            BRIDGE_STOP_STEP(sendUnread(frame, frameBytes));
            release();
        } else if (m_moment.startsWith(QLatin1String("the end, then"))) {
            BRIDGE_STOP_STEP(end());
            BRIDGE_STOP_STEP(waitHeld("stop"));
            BRIDGE_STOP_STEP(sendUnread(frame, frameBytes));
            release();
        } else if (m_moment.contains(QLatin1String("at once"))) {
            QVERIFY(m_service.send(m_kind.frameType, frame));
            BRIDGE_STOP_STEP(end());
        } else if (m_moment.contains(QLatin1String("unread"))) {
            QCOMPARE(::kill(pid_t(m_process.processId()), SIGSTOP), 0);
            QTRY_COMPARE_WITH_TIMEOUT(processState(m_process.processId()), 'T', 10000);
            BRIDGE_STOP_STEP(sendUnread(frame, frameBytes));
            BRIDGE_STOP_STEP(end());
            QCOMPARE(::kill(pid_t(m_process.processId()), SIGCONT), 0);
        } else if (m_moment.contains(QLatin1String("relayed")) || m_moment.contains(QLatin1String("taken"))) {
            QVERIFY(m_service.send(m_kind.frameType, frame));
            BRIDGE_STOP_STEP(waitHeld("relayed"));
            if (m_moment.contains(QLatin1String("taken")))
                QTRY_VERIFY_WITH_TIMEOUT(managerLog().contains(m_kind.receivedLine), 20000);
            BRIDGE_STOP_STEP(end());
            release();
        } else if (duringTheWait) {
            // Another process holds the file as a task comes: its intake
            // waits, and the stop reports it; the frame comes when the
            // portal has that report.
            other = std::make_unique<HeldSqliteFile>(QDir(m_folder.path()).filePath(QStringLiteral("fenn.db")),
                                                     QStringLiteral("stop-case-held"));
            QVERIFY(other->hold(HeldSqliteFile::Lock::Write));
            QVERIFY(m_service.send(m_kind.frameType, m_kind.command(waiting)));
            QTRY_VERIFY_WITH_TIMEOUT(managerLog().contains("could not be stored; the step is tried again"), 30000);
            bool sent = false;
            QObject context;
            QObject::connect(&m_portal, &FakePortal::requestReceived, &context, [&] {
                if (!std::exchange(sent, true))
                    QVERIFY(m_service.send(m_kind.frameType, frame));
            });
            BRIDGE_STOP_STEP(end());
            BRIDGE_STOP_STEP(waitExited());
            QVERIFY(sent);
        } else {
            QVERIFY(m_moment.contains(QLatin1String("after the stop's wait")));
            BRIDGE_STOP_STEP(end());
            BRIDGE_STOP_STEP(waitHeld("last-pass"));
            BRIDGE_STOP_STEP(sendUnread(frame, frameBytes));
            release();
        }
        if (QTest::currentTestFailed())
            return;
        BRIDGE_STOP_STEP(waitExited());
        if (other)
            other->release();

        // Once the bridge has exited, nothing more is due: what it reported,
        // what its manager's log names and what its file holds.
        const QList<FakePortal::Request> reports = m_portal.requestsTo(m_kind.reportPath);
        const QStringList failures = m_kind.failures(reports, id);
        const bool named = namedInAnError(id);
        const int stored = storedRows(id);
        const QString outcome = stored == m_kind.rowsOfATask && failures.isEmpty() && !named
            ? QStringLiteral("stored")
            : stored == 0 && named && failures == QStringList{QStringLiteral("came after")}
            ? QStringLiteral("came after")
            : QStringLiteral("stored in %1 rows, reported %2, %3named in an ERROR line")
                  .arg(stored)
                  .arg(failures.isEmpty() ? QStringLiteral("never") : failures.join(QStringLiteral(", ")))
                  .arg(named ? QString() : QStringLiteral("not "));
        if (expected == QLatin1String("stored or came after"))
            QVERIFY2(outcome == QLatin1String("stored") || outcome == QLatin1String("came after"), qPrintable(outcome));
        else
            QCOMPARE(outcome, expected);
        if (duringTheWait) {
            QCOMPARE(m_kind.failures(reports, waiting), QStringList{QStringLiteral("database is locked")});
            QCOMPARE(storedRows(waiting), 0);
        }
    }

private:
    void startBridge()
    {
        const QString program = QDir(m_folder.path()).filePath(m_kind.program);
        const QByteArray source = QFile::encodeName(QStringLiteral(AGENT_BIN_DIR "/") + m_kind.program);
        QVERIFY(::link(source.constData(), QFile::encodeName(program).constData()) == 0
                || QFile::copy(QString::fromLocal8Bit(source), program));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(AGENT_BIN_DIR));
        env.insert(QStringLiteral("AGENT_IPC_PORT"), QString::number(m_service.port()));
        env.insert(QStringLiteral("AGENT_APP_DIR"), m_folder.path());
        env.insert(QStringLiteral("AGENT_PORTAL_URL"), m_portal.baseUrl());
        const char *hold = m_moment.startsWith(QLatin1String("the end, then")) ? "stop"
            : m_moment.contains(QLatin1String("relayed")) || m_moment.contains(QLatin1String("taken")) ? "relayed"
            : m_moment.contains(QLatin1String("after the stop's wait")) ? "last-pass"
            : m_moment.contains(QLatin1String("as the last pass ends"))   ? "closing"
                                                                          : nullptr;
        if (hold) {
            env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(AGENT_BUILD_DIR "/tests/bin/bridgehold.so"));
            // the preloaded library comes before the sanitizers' runtime
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
            env.insert(QStringLiteral("AGENT_TEST_HOLD"), QString::fromLatin1(hold));
        }
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                         [this] { m_errors += m_process.readAllStandardError(); });
        m_process.start(program, {QStringLiteral(AGENT_BIN_DIR "/plugindlls"), QStringLiteral("device-token"),
                                  QStringLiteral("x.y.z")});
        QVERIFY(m_process.waitForStarted());
    }

    void end()
    {
        if (m_end == QLatin1String("closed"))
            m_service.closeClient();
        else
            QCOMPARE(::kill(pid_t(m_process.processId()), m_end == QLatin1String("SIGINT") ? SIGINT : SIGTERM), 0);
    }

    void waitHeld(const char *moment)
    {
        const QByteArray line = QByteArray("held at ") + moment + '\n';
        QTRY_VERIFY_WITH_TIMEOUT(m_errors.contains(line), 20000);
    }
    void release()
    {
        m_process.write("\n");
        m_process.closeWriteChannel();
    }

    // The frame is sent and the system holds it for the bridge, unread.
    void sendUnread(const std::string &frame, qint64 bytes)
    {
        QVERIFY(m_service.client());
        const quint16 bridgePort = m_service.client()->peerPort();
        QVERIFY(m_service.send(m_kind.frameType, frame));
        QTRY_VERIFY_WITH_TIMEOUT(unreadBytes(bridgePort, m_service.port()) >= bytes, 10000);
    }

    void waitExited()
    {
        QTRY_VERIFY_WITH_TIMEOUT(m_process.state() == QProcess::NotRunning, 60000);
        QCOMPARE(m_process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_process.exitCode(), 0);
    }

    QByteArray managerLog() const
    {
        QFile log(QDir(m_folder.path()).filePath(m_kind.managerLog));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    bool namedInAnError(const QString &id) const
    {
        for (const QByteArray &line : managerLog().split('\n')) {
            if (line.startsWith("[ERROR]") && line.contains(id.toUtf8()))
                return true;
        }
        return false;
    }

    int storedRows(const QString &id) const
    {
        const QString name = QStringLiteral("stop-case-rows");
        int rows = -1;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(QDir(m_folder.path()).filePath(QStringLiteral("fenn.db")));
            QSqlQuery query(db);
            if (db.open()
                && query.prepare(QStringLiteral("SELECT count(*) FROM \"%1\" WHERE \"%2\" = ?")
                                     .arg(m_kind.table, m_kind.idColumn))) {
                query.addBindValue(id);
                if (query.exec() && query.next())
                    rows = query.value(0).toInt();
            }
        }
        QSqlDatabase::removeDatabase(name);
        return rows;
    }

    const Kind &m_kind;
    const QString m_end;
    const QString m_moment;
    QTemporaryDir m_folder;
    FakePortal m_portal;
    FakeBridgeService m_service;
    QProcess m_process;
    QByteArray m_errors;
};

} // namespace BridgeStop
