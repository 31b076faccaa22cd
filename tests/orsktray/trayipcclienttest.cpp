// The tray's IPC client: which signals each received message raises, who
// owns the wrapper (the suite builds this test with AddressSanitizer, so a
// wrapper deleted twice or never fails it), and the transmitter's
// connection states against a fake agent service.

#include "fakeagentservice.h"
#include "ipcagentcommands.h"
#include "ipcclientmessagedispatcher.h"
#include "ipcclientobserver.h"
#include "ipcmessagecommands.h"
#include "ipctransmitterclient.h"

#include <QFile>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

using namespace GpbVexaIpc;

namespace {
// Spaces are removed before decoding so each row can be written as spaced byte pairs: "08 02" and
// "0802" decode to the same two bytes.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Spies on every signal of the observer; the spies own what they receive.
struct ObserverSpies
{
    // Starts at methodOffset so that only signals declared by IpcClientObserver itself are spied,
    // not QObject's inherited ones. Each signal gets one spy, and its name goes into names at the
    // same index, so spies and names stay parallel.
    explicit ObserverSpies(IpcClientObserver *observer)
    {
        const QMetaObject *meta = &IpcClientObserver::staticMetaObject;
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() != QMetaMethod::Signal)
                continue;
            spies.emplace_back(std::make_unique<QSignalSpy>(observer, method));
            names.append(method.name());
        }
    }
    // Takes the place of the receiver that would own each wrapper. For every recorded call whose
    // first argument has a pointer type, that pointer is deleted as a SkarrowMessage. The cast
    // assumes every pointer-typed first argument in this observer is such a wrapper.
    ~ObserverSpies()
    {
        for (size_t i = 0; i < spies.size(); ++i) {
            // The receivers of the two fanned-out queries never own the
            // wrapper: the observer, or the receiver of the code's signal, does.
            if (names.at(int(i)) == "onCommandQuery" || names.at(int(i)) == "onNotificationQuery")
                continue;
            // A signal raised several times leaves several calls in its spy, and each call's
            // wrapper is deleted once.
            for (const QList<QVariant> &call : *spies[i]) {
                // Pointer arguments are recognised by a type name ending in '*'; calls with no
                // arguments are skipped.
                if (!call.isEmpty() && QByteArray(call.first().typeName()).endsWith('*'))
                    delete *static_cast<SkarrowMessage *const *>(call.first().constData());
            }
        }
    }
    // Names come out in the order the signals are declared, not the order they were emitted, so
    // each expected list in fanOut_data must follow declaration order for QCOMPARE to match.
    QByteArrayList raised() const
    {
        QByteArrayList result;
        for (size_t i = 0; i < spies.size(); ++i) {
            if (!spies[i]->isEmpty())
                result.append(names.at(int(i)));
        }
        return result;
    }
    // Returns an invalid QVariant when the signal is unknown or was never raised, so a missing
    // signal compares as an empty string rather than crashing.
    QVariant firstArgument(const QByteArray &name) const
    {
        const int i = names.indexOf(name);
        return i < 0 || spies[size_t(i)]->isEmpty() ? QVariant() : spies[size_t(i)]->first().value(0);
    }

    // Owned here so every spy outlives the observer's emissions and is destroyed with this struct,
    // after the destructor body has freed the wrappers.
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    QByteArrayList names;
};
} // namespace

class TrayIpcClientTest : public QObject
{
    Q_OBJECT
private slots:
    void fanOut_data();
    void fanOut();
    void unhandledWrappersAreDeleted();

    void connectAndSend();
    void refusedConnectRaisesNothing();
    void serviceCloses();
    void badFrameClosesConnection();
};

// Each row gives the raw bytes of one message, the signals expected in declaration order, and the
// text expected as the first argument of the last of them. A null QString means the text is not
// checked, while QString("") demands an empty one.
void TrayIpcClientTest::fanOut_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArrayList>("raised");
    QTest::addColumn<QString>("text");

    // Every command row expects the fanned-out query signal ahead of its specific one.
    const QByteArrayList command = {"onCommandQuery"};
    QTest::newRow("authentication required") << hex("08 02 10 01 1a 04 12 02 08 01")
        << (command + QByteArrayList{"onCommandAuthenticationRequired"}) << QString();
    QTest::newRow("command without query") << hex("08 02 10 01")
        << (command + QByteArrayList{"onCommandAuthenticationRequired"}) << QString();
    QTest::newRow("siren") << hex("08 02 10 01 1a 04 12 02 08 05")
        << (command + QByteArrayList{"onCommandSiren"}) << QString();
    QTest::newRow("new list") << hex("08 02 10 01 1a 04 12 02 08 07")
        << (command + QByteArrayList{"newSWListReady"}) << QString();
    QTest::newRow("reboot warning with reason") << hex("08 02 10 02 1a 07 12 05 08 0e 12 01 72")
        << (command + QByteArrayList{"onCommandWarnAboutRebootRequired"}) << QStringLiteral("r");
    QTest::newRow("reboot warning without reason") << hex("08 02 10 01 1a 04 12 02 08 0e")
        << (command + QByteArrayList{"onCommandWarnAboutRebootRequired"}) << QString("");
    QTest::newRow("remote START") << hex("08 02 10 01 1a 0d 12 0b 08 13 2a 07 0a 03 62 6f 62 10 01")
        << (command + QByteArrayList{"onShowRemoteConnectionDialog"}) << QStringLiteral("bob");
    QTest::newRow("remote without sub-message") << hex("08 02 10 01 1a 04 12 02 08 13")
        << (command + QByteArrayList{"onShowRemoteConnectionDialog"}) << QString("");
    QTest::newRow("remote STOP") << hex("08 02 10 01 1a 08 12 06 08 13 2a 02 10 02")
        << (command + QByteArrayList{"onCloseRemoteConnectionDialog"}) << QString();
    // These two rows raise the query alone: no specific signal follows.
    QTest::newRow("remote REFRESH") << hex("08 02 10 01 1a 08 12 06 08 13 2a 02 10 03") << command << QString();
    QTest::newRow("logout from the service") << hex("08 02 10 01 1a 04 12 02 08 03") << command << QString();
    const QByteArrayList notification = {"onNotificationQuery"};
    QTest::newRow("notification ok") << hex("08 09 10 01 1a 04 4a 02 08 01")
        << (notification + QByteArrayList{"onNotificationOk"}) << QString();
    QTest::newRow("network error") << hex("08 09 10 01 1a 04 4a 02 08 02")
        << (notification + QByteArrayList{"onNotificationNetworkError"}) << QString();
    QTest::newRow("new version") << hex("08 09 10 01 1a 04 4a 02 08 03")
        << (notification + QByteArrayList{"onNotificationAgentNewVersionAvailable"}) << QString();
    QTest::newRow("balloon") << hex("08 09 10 01 1a 04 4a 02 08 04")
        << (notification + QByteArrayList{"onShowBalloon"}) << QString();
    // These rows raise a specific signal without either fanned-out query.
    QTest::newRow("settings response") << hex("08 07 10 02") << QByteArrayList{"onSettingsResponse"} << QString();
    QTest::newRow("start tov") << hex("08 0b 10 01 1a 08 5a 06 0a 01 74 12 01 31")
        << QByteArrayList{"onCommandStartTov"} << QString();
    // The empty lists require that no signal at all is raised.
    QTest::newRow("settings query from the service") << hex("08 07 10 01") << QByteArrayList() << QString();
    QTest::newRow("reboot command kind") << hex("08 10 10 01") << QByteArrayList() << QString();
}

// Parses each row with the client dispatcher and hands the wrapper to the observer. The spies are
// declared before the observer is used, so they record every emission. When they go out of scope,
// they free the wrappers.
void TrayIpcClientTest::fanOut()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArrayList, raised);
    QFETCH(QString, text);
    IpcClientObserver observer;
    ObserverSpies spies(&observer);
    IpcClientMessageDispatcher dispatcher;
    SkarrowMessage *message = dispatcher.parse(bytes.constData(), bytes.size(), 10);
    // A null parse fails the row here, before the observer ever sees it.
    QVERIFY(message);
    observer.onMessageReceived(message);
    QCOMPARE(spies.raised(), raised);
    // isNull tells QString() apart from QString(""). Rows with an empty expected list always carry
    // a null text, so raised.last() is never called on an empty list.
    if (!text.isNull()) {
        const QVariant argument = spies.firstArgument(raised.last());
        QCOMPARE(argument.toString(), text);
    }
}

// No spies are attached, so ownership stays entirely with the observer. Parse results are passed
// on unchecked.
void TrayIpcClientTest::unhandledWrappersAreDeleted()
{
    // No receiver anywhere: every wrapper, notifications included, is
    // deleted by the observer (a leak fails the sanitizer run).
    IpcClientObserver observer;
    IpcClientMessageDispatcher dispatcher;
    const QList<QByteArray> all = {
        hex("08 01 10 02"), hex("08 02 10 01 1a 04 12 02 08 05"), hex("08 03 10 01"), hex("08 03 10 02"),
        hex("08 04 10 01"), hex("08 06 10 02"), hex("08 07 10 02"), hex("08 08 10 02"),
        hex("08 09 10 01 1a 04 4a 02 08 01"), hex("08 09 10 01 1a 04 4a 02 08 04"), hex("08 0a 10 01"),
        hex("08 0b 10 01"), hex("08 0e 10 01"), hex("08 10 10 01"), hex("08 07 10 01"),
    };
    for (const QByteArray &bytes : all)
        observer.onMessageReceived(dispatcher.parse(bytes.constData(), bytes.size(), 10));
    // A null wrapper must be accepted without a crash or any signal.
    observer.onMessageReceived(nullptr);
}

// Drives one transmitter against a live fake service: connect, try to send while still connecting,
// send again once connected, then inspect what the service decoded.
void TrayIpcClientTest::connectAndSend()
{
    FakeAgentService service;
    QVERIFY(service.listen());
    IpcTransmitterClient transmitter;
    QSignalSpy up(&transmitter, &IpcTransmitterClient::sigIpcConnected);
    QSignalSpy down(&transmitter, &IpcTransmitterClient::sigIpcDisconected);

    // The configuration command is what starts the connection, and send reports success as soon as
    // it is accepted.
    IpcConfigCommand config("127.0.0.1", service.port());
    QVERIFY(transmitter.send(&config));
    // Still connecting: refused, to be sent later.
    IpcCheckCommandsCommand early;
    QVERIFY(!transmitter.send(&early));
    // QTRY_COMPARE keeps the event loop spinning until the socket connects or the default timeout
    // expires.
    QTRY_COMPARE(up.size(), 1);
    QVERIFY(transmitter.isConnected());
    // A second configuration leaves the open connection alone.
    QVERIFY(transmitter.send(&config));

    IpcRebootCommand reboot(QStringLiteral("updates"));
    QVERIFY(transmitter.send(&reboot));
    QTRY_COMPARE(service.received().size(), 1);
    // The service records, per frame, its type, whether it parsed and the decoded message.
    QCOMPARE(service.received().first().frameType, 10);
    QVERIFY(service.received().first().parsed);
    QCOMPARE(int(service.received().first().message.query().command().command()), 17);
    QCOMPARE(service.received().first().message.query().command().rebootreason(), std::string("updates"));
    // A single connection shows that the second configuration did not reconnect.
    QCOMPARE(service.connections(), 1);
    QCOMPARE(up.size(), 1);
    QCOMPARE(down.size(), 0);
}

void TrayIpcClientTest::refusedConnectRaisesNothing()
{
    // A probe service is bound and destroyed, so the port it got has no listener and the connect
    // attempt is refused.
    quint16 port = 0;
    {
        FakeAgentService probe;
        QVERIFY(probe.listen());
        port = probe.port();
    }
    IpcTransmitterClient transmitter;
    QSignalSpy up(&transmitter, &IpcTransmitterClient::sigIpcConnected);
    QSignalSpy down(&transmitter, &IpcTransmitterClient::sigIpcDisconected);
    QSignalSpy errors(transmitter.clientObserver(), &MessageObserver::error);
    IpcConfigCommand config("127.0.0.1", port);
    QVERIFY(transmitter.send(&config));
    // The observer's error signal carries the socket error code as its first argument.
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors.first().at(0).toInt(), int(QAbstractSocket::ConnectionRefusedError));
    // A refused connect must raise neither the connected nor the disconnected signal.
    QCOMPARE(up.size(), 0);
    QCOMPARE(down.size(), 0);
    QVERIFY(!transmitter.isConnected());
}

// The service drops the client after connecting; several error signals may follow, but exactly one
// disconnect must be raised.
void TrayIpcClientTest::serviceCloses()
{
    FakeAgentService service;
    QVERIFY(service.listen());
    IpcTransmitterClient transmitter;
    QSignalSpy up(&transmitter, &IpcTransmitterClient::sigIpcConnected);
    QSignalSpy down(&transmitter, &IpcTransmitterClient::sigIpcDisconected);
    QSignalSpy errors(transmitter.clientObserver(), &MessageObserver::error);
    IpcConfigCommand config("127.0.0.1", service.port());
    QVERIFY(transmitter.send(&config));
    QTRY_COMPARE(up.size(), 1);
    QTRY_VERIFY(service.hasClient());
    service.closeClient();
    QTRY_COMPARE(down.size(), 1);
    // The socket error and the close notification: one disconnect.
    QTRY_VERIFY(errors.size() >= 2);
    // The 50 ms wait lets any late duplicate disconnect arrive before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(down.size(), 1);
    QVERIFY(!transmitter.isConnected());
    IpcCheckCommandsCommand later;
    // Once disconnected, sending is refused until a new configuration reconnects.
    QVERIFY(!transmitter.send(&later));
}

// A frame the tray cannot wrap must close the connection from the client side, with one disconnect
// and a specific error.
void TrayIpcClientTest::badFrameClosesConnection()
{
    FakeAgentService service;
    QVERIFY(service.listen());
    IpcTransmitterClient transmitter;
    QSignalSpy up(&transmitter, &IpcTransmitterClient::sigIpcConnected);
    QSignalSpy down(&transmitter, &IpcTransmitterClient::sigIpcDisconected);
    QSignalSpy errors(transmitter.clientObserver(), &MessageObserver::error);
    IpcConfigCommand config("127.0.0.1", service.port());
    QVERIFY(transmitter.send(&config));
    QTRY_COMPARE(up.size(), 1);
    QTRY_VERIFY(service.hasClient());
    // A CLI command: parses, but the tray has no wrapper for it.
    IpcMessage cli;
    cli.set_type(CLI_COMMAND);
    cli.set_direction(QUERY);
    QVERIFY(service.send(cli));
    QTRY_COMPARE(down.size(), 1);
    bool refused = false;
    // All errors are scanned, since socket errors from the close can be recorded around the
    // refusal. The match requires code 0 together with that exact text.
    for (const QList<QVariant> &error : errors)
        refused |= error.at(0).toInt() == 0 && error.at(1).toString() == QStringLiteral("pMessage==NULL");
    QVERIFY(refused);
    // The service sees its client gone, which shows the tray closed the socket.
    QTRY_VERIFY(!service.hasClient());
    QTest::qWait(50);
    QCOMPARE(down.size(), 1);
}

// The leak check stops the other threads with ptrace, which a process that
// is itself traced (strace, a debugger) cannot do: there it is left out.
extern "C" int __lsan_is_turned_off()
{
    // The kernel's per-process status file reports the pid of any tracer.
    QFile status(QStringLiteral("/proc/self/status"));
    // When the file cannot be read, the leak check stays on.
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // "TracerPid:" is ten characters, so mid(10) keeps the value. For example,
        // "TracerPid:\t4321" trims to "4321" and returns 1, turning the check off; "0" keeps it
        // on.
        if (line.startsWith("TracerPid:"))
            return line.mid(10).trimmed() != "0" ? 1 : 0;
    }
    // Without a TracerPid line, the process is treated as untraced.
    return 0;
}

// A GUI-less application object still provides the event loop the sockets and QTRY macros need.
QTEST_GUILESS_MAIN(TrayIpcClientTest)
#include "trayipcclienttest.moc"
