// The command director on a fast tick: filing, cadence of periodic
// commands, the waiting list, the background path, destruction, and the
// whole connection cycle against a fake agent service.

#include "commanddirectoragent.h"
#include "fakeagentservice.h"
#include "ipcagentcommands.h"
#include "ipcmessagecommands.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>

namespace {
// Counts ProbeCommand destructions across a test; init() resets it, and the tests compare it to
// learn which commands were deleted and when.
int g_deleted = 0;
QThread *g_backgroundThread = nullptr;

// A command that counts its deletion and never builds a message.
class ProbeCommand : public BaseCommand
{
public:
    explicit ProbeCommand(int kind = 1) : m_kind(kind) {}
    ~ProbeCommand() override { ++g_deleted; }
    SkarrowMessage *message() override { return nullptr; }
    int kind() const override { return m_kind; }
    // Kind 2 records the thread it is prepared on; backgroundCommand expects that thread to differ
    // from the test's.
    bool prepare() override
    {
        if (m_kind == 2)
            g_backgroundThread = QThread::currentThread();
        return true;
    }

private:
    int m_kind;
};

// Records each send with the tick it happened in; accepts while `accept`.
class RecordingDirector : public BaseCommandDirector
{
public:
    explicit RecordingDirector(int tick) : BaseCommandDirector(nullptr, tick)
    {
        connect(this, &BaseCommandDirector::sigTick, this, [this] { ++ticks; });
    }
    using BaseCommandDirector::retryWaiting;
    bool sendCommand(BaseCommand *command) override
    {
        // Numbers the send with the tick in progress; in this numbering periodicCadence expects a
        // period of 10 to send at 1, 11 and 21.
        sends.append({command, ticks + 1});
        return accept;
    }
    QList<QPair<BaseCommand *, int>> sends;
    int ticks = 0;
    bool accept = true;
};
} // namespace

class TrayCommandDirectorTest : public QObject
{
    Q_OBJECT
private slots:
    void init() { g_deleted = 0; }
    void periodicCadence();
    void filingAndReplacing();
    void refusedCommandsWait();
    void backgroundCommand();
    void destructionDeletesUnsent();
    void connectionCycle();
};

void TrayCommandDirectorTest::periodicCadence()
{
    // A 5 ms tick with a 10-tick period; waiting for 25 ticks guarantees at least three sends.
    RecordingDirector director(5);
    auto *config = new ProbeCommand;
    config->setPeriodic("IpcConfigCommand", 10);
    director.addCommand(config);
    QTRY_VERIFY_WITH_TIMEOUT(director.ticks >= 25, 5000);
    QVector<int> at;
    for (const auto &send : director.sends)
        at.append(send.second);
    QCOMPARE(at.mid(0, 3), (QVector<int>{1, 11, 21}));
    // An unknown name is ignored; removing the real one deletes its command, and 12 more ticks,
    // over one period, bring no further send.
    director.removePeriodic("Unknown");
    QVERIFY(director.hasPeriodic("IpcConfigCommand"));
    director.removePeriodic("IpcConfigCommand");
    QCOMPARE(g_deleted, 1);
    const int sent = director.sends.size();
    const int ticks = director.ticks;
    QTRY_VERIFY(director.ticks >= ticks + 12);
    QCOMPARE(director.sends.size(), sent);
}

void TrayCommandDirectorTest::filingAndReplacing()
{
    RecordingDirector director(5);
    auto *first = new ProbeCommand;
    first->setPeriodic("P", 3);
    director.addCommand(first);
    auto *second = new ProbeCommand;
    second->setPeriodic("P", 3);
    director.addCommand(second);
    // Filing a second periodic command under the same name deletes the first one.
    QCOMPARE(g_deleted, 1); // the first one
    auto *queued = new ProbeCommand;
    director.addCommand(queued);
    QCOMPARE(director.queuedCount(), 1);
    QTRY_VERIFY(!director.sends.isEmpty());
    // Within one tick the queued command goes out before the periodic one; after sending it is
    // deleted, while the periodic one is kept.
    QCOMPARE(director.sends.first().first, static_cast<BaseCommand *>(queued));
    QCOMPARE(director.sends.at(1).first, static_cast<BaseCommand *>(second));
    QCOMPARE(director.queuedCount(), 0);
    QCOMPARE(g_deleted, 2); // the queued one, once sent
}

void TrayCommandDirectorTest::refusedCommandsWait()
{
    RecordingDirector director(5);
    director.accept = false;
    auto *kept = new ProbeCommand;
    auto *dropped = new ProbeCommand;
    // When refused, the droppable command is deleted, while the kept one waits and is not resent
    // on later ticks; only retryWaiting sends it again, and it is deleted once accepted.
    dropped->setDroppable(1);
    director.addCommand(kept);
    director.addCommand(dropped);
    QTRY_COMPARE(director.sends.size(), 2);
    QCOMPARE(director.waitingCount(), 1);
    QCOMPARE(g_deleted, 1);
    // Not resent on later ticks.
    const int ticks = director.ticks;
    QTRY_VERIFY(director.ticks >= ticks + 5);
    QCOMPARE(director.sends.size(), 2);
    director.accept = true;
    director.retryWaiting();
    QCOMPARE(director.waitingCount(), 0);
    QCOMPARE(director.sends.last().first, static_cast<BaseCommand *>(kept));
    QCOMPARE(g_deleted, 2);
}

void TrayCommandDirectorTest::backgroundCommand()
{
    RecordingDirector director(5);
    QSignalSpy finished(&director, &BaseCommandDirector::sigQueuedCommandFinished);
    auto *work = new ProbeCommand(2);
    g_backgroundThread = nullptr;
    // Kind 2 takes the background path: prepared on another thread, announced by
    // sigQueuedCommandFinished, deleted, and never passed to sendCommand.
    director.addCommand(work);
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(g_backgroundThread);
    QVERIFY(g_backgroundThread != QThread::currentThread());
    QCOMPARE(g_deleted, 1);
    QVERIFY(director.sends.isEmpty());
}

void TrayCommandDirectorTest::destructionDeletesUnsent()
{
    // A 100000 ms tick keeps any tick from running before the delete, so all three commands
    // (queued, periodic, background) are still unsent when it happens.
    auto *director = new RecordingDirector(100000);
    QSignalSpy stop(director, &BaseCommandDirector::sigStopService);
    director->addCommand(new ProbeCommand);
    auto *periodic = new ProbeCommand;
    periodic->setPeriodic("P", 10);
    director->addCommand(periodic);
    director->addCommand(new ProbeCommand(2));
    delete director;
    QCOMPARE(g_deleted, 3);
    QCOMPARE(stop.size(), 1);
}

void TrayCommandDirectorTest::connectionCycle()
{
    FakeAgentService service;
    QVERIFY(service.listen());
    CommandDirectorAgent director(nullptr, 10);
    // Added while there is no connection: sent right after it comes up,
    // before the director announces it.
    director.addCommand(new IpcCheckCommandsCommand);
    director.addCommand(new IpcRebootCommand(QStringLiteral("now")));
    // Starts at -1 so that reading 0 proves the slot ran.
    int waitingWhenAnnounced = -1;
    connect(&director, &CommandDirectorAgent::sigIpcConnected, this, [&] {
        waitingWhenAnnounced = director.waitingCount();
        // Removing the connection command here stops it being repeated; the end of the test relies
        // on this when nothing reconnects.
        director.removePeriodic("IpcConfigCommand");
    });
    QSignalSpy down(&director, &CommandDirectorAgent::sigIpcDisconected);
    auto *config = new IpcConfigCommand("127.0.0.1", service.port());
    config->setPeriodic("IpcConfigCommand", 10);
    director.addCommand(config);

    QTRY_COMPARE(waitingWhenAnnounced, 0);
    QVERIFY(!director.hasPeriodic("IpcConfigCommand"));
    QTRY_COMPARE(service.received().size(), 2);
    // The two commands added before the connection arrive in the order they were added.
    QCOMPARE(int(service.received().at(0).message.query().command().command()), 9);
    QCOMPARE(int(service.received().at(1).message.query().command().command()), 17);

    director.addCommand(new IpcAboutBoxInfoCommand);
    QTRY_COMPARE(service.received().size(), 3);
    QCOMPARE(int(service.received().at(2).message.query().command().command()), 10);

    service.closeClient();
    QTRY_COMPARE(down.size(), 1);
    // After the loss nothing reconnects (the connection command is gone)
    // and new commands wait.
    director.addCommand(new IpcUpdateArdoCommand);
    QTRY_COMPARE(director.waitingCount(), 1);
    // The service still counts one connection: no reconnect was tried after the loss.
    QCOMPARE(service.connections(), 1);
}

QTEST_GUILESS_MAIN(TrayCommandDirectorTest)
#include "traycommanddirectortest.moc"
