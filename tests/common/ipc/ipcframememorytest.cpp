// What the frame reader and writer hold: a listener under an address-space
// limit takes memory for what arrived, not for what headers claim, and
// lives through a payload it has no memory for; a connection's buffers go
// when it closes, and what it keeps above a mebibyte goes when it idles;
// a bridge program is back near its resident size soon after a large frame.

#include "fakebridgeservice.h"
#include "ipcbinaryextension.h"
#include "ipctestsupport.h"
#include "peakmemory.h"
#include "tcpclient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 MiB = 1024 * 1024;

// The listener program (ipcframelistener) under its limit, driven over its
// standard input and output.
class Listener
{
public:
    bool start(qint64 headroomMiB)
    {
        m_process.setProgram(QStringLiteral(IPC_FRAME_LISTENER));
        m_process.setArguments({QString::number(headroomMiB)});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        const QList<QByteArray> words = line().split(' ');
        if (words.size() != 4 || words.at(0) != "port")
            return false;
        m_port = quint16(words.at(1).toUInt());
        m_footprint = words.at(3).toLongLong();
        return m_port != 0 && m_footprint > 0;
    }
    ~Listener()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    quint16 port() const { return m_port; }
    qint64 footprint() const { return m_footprint; }
    bool running() const { return m_process.state() == QProcess::Running; }
    QString exitText() const
    {
        return QStringLiteral("listener %1 with status %2")
            .arg(m_process.exitStatus() == QProcess::CrashExit ? "crashed" : "ended")
            .arg(m_process.exitCode());
    }
    // The listener's "status" line as name -> number; empty once it is gone.
    QMap<QByteArray, qint64> status()
    {
        QMap<QByteArray, qint64> values;
        if (!running() || m_process.write("status\n") != 7)
            return values;
        const QList<QByteArray> words = line().split(' ');
        for (const QByteArray &word : words) {
            const int equals = word.indexOf('=');
            if (equals > 0)
                values.insert(word.left(equals), word.mid(equals + 1).toLongLong());
        }
        return values;
    }

private:
    QByteArray line()
    {
        QDeadlineTimer deadline(10000);
        while (!m_process.canReadLine() && running() && !deadline.hasExpired())
            m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        return m_process.canReadLine() ? m_process.readLine().trimmed() : QByteArray();
    }

    QProcess m_process;
    quint16 m_port = 0;
    qint64 m_footprint = 0;
};

// Sends one frame on a new connection to the listener and waits for its
// answer: the payload's length in decimal.
QByteArray answerTo(quint16 port, const QByteArray &payload)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return QByteArray();
    socket.write(frameOf(7, payload));
    QDeadlineTimer deadline(10000);
    while (socket.bytesAvailable() < 5 && !deadline.hasExpired()
           && socket.state() == QAbstractSocket::ConnectedState)
        socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    const QByteArray answer = socket.readAll();
    return answer.size() > 5 ? answer.mid(5) : QByteArray();
}

// A plain peer on a thread of its own: sends what it is given on its one
// connection, then waits until told to close it.
class SendingPeer
{
public:
    SendingPeer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0
            && ::listen(m_listener, 1) == 0
            && ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~SendingPeer()
    {
        m_close = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    bool sent() const { return m_sent; }
    void close() { m_close = true; }
    void start(const QByteArray &bytes)
    {
        m_thread = std::thread([this, bytes] {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            const char *at = bytes.constData();
            qint64 left = bytes.size();
            while (left > 0) {
                const ssize_t n = ::send(fd, at, size_t(left), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += n;
                left -= n;
            }
            m_sent = left == 0;
            while (!m_close)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ::close(fd);
        });
    }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_sent{false};
    std::atomic<bool> m_close{false};
    std::thread m_thread;
};

// The resident size of a process in bytes (VmRSS), -1 when it cannot be
// read.
qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

} // namespace

class IpcFrameMemoryTest : public QObject
{
    Q_OBJECT
private slots:
    void claimsTakeWhatArrived_data();
    void claimsTakeWhatArrived();
    void payloadWithoutMemoryDropsItsConnection();
    void closedConnectionGivesBuffersBack_data();
    void closedConnectionGivesBuffersBack();
    void idleConnectionGivesBackAboveOneMebibyte();
    void bridgeBackNearBaselineAfterLargeFrame_data();
    void bridgeBackNearBaselineAfterLargeFrame();
};

void IpcFrameMemoryTest::claimsTakeWhatArrived_data()
{
    QTest::addColumn<qint64>("claim");
    QTest::newRow("16 MiB") << 16 * MiB;
    QTest::newRow("64 MiB") << IpcBinaryExtension::MaxPayload;
}

void IpcFrameMemoryTest::claimsTakeWhatArrived()
{
    // Fifty connections each send a header claiming a large payload and one
    // byte of it. The listener may take 256 MiB more than it had: taken at
    // the claim, that is gone by the fourth connection.
    if (!PeakMemory::reflectsTheProgram())
        QSKIP("AddressSanitizer reserves more address space than any limit here allows");
    QFETCH(qint64, claim);
    Listener listener;
    QVERIFY(listener.start(256));
    const qint64 before = listener.status().value("vmsize");
    QVERIFY(before > 0);

    constexpr int Connections = 50;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < Connections; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, listener.port());
        QVERIFY(clients.back()->waitForConnected(10000));
        clients.back()->write(frameBytes(quint32(claim), 7, "x"));
        QVERIFY(clients.back()->waitForBytesWritten(10000));
    }
    QTRY_VERIFY2_WITH_TIMEOUT(listener.status().value("pending") == Connections,
                              qPrintable(listener.exitText()), 30000);
    const qint64 after = listener.status().value("vmsize");
    QVERIFY2(listener.running(), qPrintable(listener.exitText()));
    // Sockets and their buffers, not the claims.
    QVERIFY2(after - before < 32 * MiB,
             qPrintable(QStringLiteral("address space grew by %1 MiB").arg((after - before) / MiB)));

    clients.clear();
    QTRY_COMPARE_WITH_TIMEOUT(listener.status().value("peers"), qint64(0), 30000);
    QCOMPARE(answerTo(listener.port(), "after"), QByteArray("5"));
    QVERIFY2(listener.running(), qPrintable(listener.exitText()));
}

void IpcFrameMemoryTest::payloadWithoutMemoryDropsItsConnection()
{
    // A whole 64 MiB payload to a listener that may take 40 MiB more than
    // it had: that frame is dropped and its connection closed; the listener
    // goes on serving others.
    if (!PeakMemory::reflectsTheProgram())
        QSKIP("AddressSanitizer reserves more address space than any limit here allows");
    Listener listener;
    QVERIFY(listener.start(40));
    QTcpSocket big;
    big.connectToHost(QHostAddress::LocalHost, listener.port());
    QVERIFY(big.waitForConnected(10000));
    const QByteArray payload(int(IpcBinaryExtension::MaxPayload), 'b');
    big.write(frameOf(7, payload));
    QTRY_COMPARE_WITH_TIMEOUT(big.state(), QAbstractSocket::UnconnectedState, 60000);
    QVERIFY2(listener.running(), qPrintable(listener.exitText()));
    const QMap<QByteArray, qint64> status = listener.status();
    QCOMPARE(status.value("dropped"), qint64(1));
    QCOMPARE(status.value("frames"), qint64(0));
    QCOMPARE(answerTo(listener.port(), "still here"), QByteArray("10"));
}

void IpcFrameMemoryTest::closedConnectionGivesBuffersBack_data()
{
    QTest::addColumn<bool>("peerCloses"); // else the client closes
    QTest::newRow("peer closes") << true;
    QTest::newRow("client closes") << false;
}

void IpcFrameMemoryTest::closedConnectionGivesBuffersBack()
{
    // Part of a long payload has arrived when the connection ends: its
    // buffer goes at once, not at the next open().
    QFETCH(bool, peerCloses);
    SendingPeer peer;
    QVERIFY(peer.port() != 0);
    peer.start(frameBytes(quint32(32 * MiB), 110, QByteArray(int(8 * MiB), 'p')));
    TcpClient client(110);
    RecordingDelegate delegate;
    client.setDelegate(&delegate);
    QVERIFY(client.open("127.0.0.1", peer.port()));
    QTRY_VERIFY_WITH_TIMEOUT(peer.sent() && client.heldBufferBytes() >= 8 * MiB, 30000);
    if (peerCloses)
        peer.close();
    else
        QVERIFY(client.close());
    QTRY_COMPARE_WITH_TIMEOUT(delegate.disconnects, 1, 30000);
    QCOMPARE(client.heldBufferBytes(), qint64(0));
    QVERIFY(delegate.frames.isEmpty());
    client.setDelegate(nullptr);
}

void IpcFrameMemoryTest::idleConnectionGivesBackAboveOneMebibyte()
{
    // Large frames both ways: while they come the connection keeps its
    // buffers for the next one; once it idles, what it holds above a
    // mebibyte goes, and its socket reads as its owner had set it again.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    TcpClient client(110);
    RecordingDelegate delegate;
    client.setDelegate(&delegate);
    client.setIdleReleaseInterval(60 * 60 * 1000);
    QVERIFY(client.open("127.0.0.1", server.serverPort()));
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *peer = server.nextPendingConnection();
    QTRY_COMPARE(delegate.connects, 1);

    const QByteArray payload(int(8 * MiB), 'q');
    IpcBinaryExtension echo;
    struct Echo : RecordingDelegate
    {
        void dataReceived(const char *data, int length, int type) override
        {
            writer->writeFrame(socket, data, length, quint8(type));
        }
        IpcBinaryExtension *writer = nullptr;
        QTcpSocket *socket = nullptr;
    } echoing;
    echoing.writer = &echo;
    echoing.socket = peer;
    connect(peer, &QTcpSocket::readyRead, peer, [&] {
        while (echo.readFrames(peer, &echoing, 110) == IpcBinaryExtension::ReadResult::BoundReached) {
        }
    });
    for (int i = 0; i < 3; ++i)
        QCOMPARE(client.send(payload.constData(), payload.size(), 110), qint64(payload.size()) + 5);
    QTRY_COMPARE_WITH_TIMEOUT(delegate.frames.size(), 3, 60000);
    QVERIFY(delegate.frames.last().second == payload);
    QVERIFY(client.heldBufferBytes() >= 8 * MiB);
    QVERIFY(echo.heldBufferBytes() >= 8 * MiB);

    client.setIdleReleaseInterval(50);
    echo.setIdleReleaseInterval(50);
    QTRY_VERIFY_WITH_TIMEOUT(client.heldBufferBytes() <= IpcBinaryExtension::IdleKeptBytes, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(echo.heldBufferBytes() <= IpcBinaryExtension::IdleKeptBytes, 10000);
    QCOMPARE(client.socket()->readBufferSize(), qint64(0));
    QCOMPARE(peer->readBufferSize(), qint64(0));

    // And a large frame after that is as whole as the first.
    QCOMPARE(client.send(payload.constData(), payload.size(), 110), qint64(payload.size()) + 5);
    QTRY_COMPARE_WITH_TIMEOUT(delegate.frames.size(), 4, 60000);
    QVERIFY(delegate.frames.last().second == payload);
    client.setDelegate(nullptr);
}

void IpcFrameMemoryTest::bridgeBackNearBaselineAfterLargeFrame_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("type");
    QTest::newRow("fenn") << "fenn" << 110;
    QTest::newRow("kel") << "kel" << 111;
}

void IpcFrameMemoryTest::bridgeBackNearBaselineAfterLargeFrame()
{
    // A 64 MiB frame of junk of the bridge's own type: the bridge takes it
    // in and drops it (it does not parse), and within seconds its resident
    // size is back near what it was before, not hundreds of MiB above.
    if (!PeakMemory::reflectsTheProgram())
        QSKIP("AddressSanitizer keeps freed memory resident");
    QFETCH(QString, program);
    QFETCH(int, type);
    // The program in a folder of its own, where it keeps its logs and
    // database.
    QTemporaryDir dir(QCoreApplication::applicationDirPath() + "/bridgememory-XXXXXX");
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(program);
    const QString built = QStringLiteral(AGENT_BIN_DIR "/") + program;
    QVERIFY2(::link(QFile::encodeName(built).constData(), QFile::encodeName(path).constData()) == 0
                 || QFile::copy(built, path),
             "cannot place the bridge program");
    QVERIFY(QDir(dir.path()).mkdir("plugins"));

    FakeBridgeService service;
    QVERIFY(service.listen());
    QProcess bridge;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("AGENT_IPC_PORT", QString::number(service.port()));
    env.insert("AGENT_APP_DIR", dir.path());
    env.insert("AGENT_REGISTRY_ROOT", dir.filePath("registry"));
    env.insert("AGENT_PORTAL_URL", QStringLiteral("https://127.0.0.1:%1").arg(freePort()));
    env.insert("LD_LIBRARY_PATH", AGENT_BIN_DIR);
    bridge.setProcessEnvironment(env);
    bridge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bridge.setStandardOutputFile(QProcess::nullDevice());
    bridge.start(path, {dir.filePath("plugins"), "device-token", "localhost"});
    QVERIFY(bridge.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(!service.frames.isEmpty(), 30000);
    const qint64 baseline = residentBytes(bridge.processId());
    QVERIFY(baseline > 0);

    const std::string junk(size_t(IpcBinaryExtension::MaxPayload), 'Z');
    QVERIFY(service.send(quint8(type), junk));
    // Sent and taken from the kernel by the bridge.
    QTcpSocket *peer = service.client();
    QVERIFY(peer);
    const auto unsent = [peer] {
        int queued = 0;
        return ::ioctl(int(peer->socketDescriptor()), TIOCOUTQ, &queued) == 0 ? queued : -1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(peer->bytesToWrite() == 0 && unsent() == 0, 60000);
    qint64 resident = 0;
    QTRY_VERIFY2_WITH_TIMEOUT((resident = residentBytes(bridge.processId())) <= baseline + 32 * MiB,
                              qPrintable(QStringLiteral("%1 MiB resident, %2 MiB before the frame")
                                             .arg(resident / MiB).arg(baseline / MiB)),
                              30000);
    QCOMPARE(bridge.state(), QProcess::Running);
    bridge.kill();
    bridge.waitForFinished(10000);
}

QTEST_MAIN(IpcFrameMemoryTest)
#include "ipcframememorytest.moc"
