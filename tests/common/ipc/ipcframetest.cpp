// The frame codec and the client transport: framing of what arrives in
// pieces (long payloads as they arrive), the per-pass bound, bad and
// oversize lengths, the client's connection events, large frames to and
// from slow peers, the client's close that reads until the peer has closed
// its end, the direct write's peer check and the owner check of the
// listener, and readers that can run no timer of their own.

#include "ipcbinaryextension.h"
#include "ipcclient.h"
#include "ipcpeercheck.h"
#include "ipctestsupport.h"
#include "tcpclient.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {
std::atomic<int> peerNameCalls{0};
std::atomic<int> heapTrims{0};
}

// Counts the heap trims of the whole process and passes them on.
extern "C" int malloc_trim(size_t pad) __THROW
{
    using Real = int (*)(size_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "malloc_trim"));
    ++heapTrims;
    return real(pad);
}

// Counts the peer-name queries of the whole process and passes them on.
extern "C" int getpeername(int fd, struct sockaddr *__restrict addr,
                           socklen_t *__restrict len) __THROW
{
    using Real = int (*)(int, struct sockaddr *, socklen_t *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getpeername"));
    ++peerNameCalls;
    return real(fd, addr, len);
}

using Frames = QList<QPair<int, QByteArray>>;
Q_DECLARE_METATYPE(Frames)

namespace {
struct Dummy
{
    bool ParseFromArray(const void *, int length) { return length > 0; }
    bool SerializeToString(std::string *out) const { *out = "x"; return true; }
};

// A payload whose bytes depend on their place and on the size.
QByteArray patterned(int size)
{
    QByteArray payload(size, Qt::Uninitialized);
    char *out = payload.data();
    for (int i = 0; i < size; ++i)
        out[i] = char(i * 7 + size + (i >> 16));
    return payload;
}

// A peer on a thread of its own over the one connection of a plain
// loopback listener. The connection stays open until the peer is stopped;
// however the test ends, its sockets are shut down and the thread joined.
class RawPeer
{
public:
    RawPeer()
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
    ~RawPeer()
    {
        stop();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    bool done() const { return m_done; }
    // Accepts the connection and runs work on it.
    void start(std::function<void(int)> work)
    {
        m_thread = std::thread([this, work] {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd >= 0) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                m_connection = fd;
                work(fd);
            }
            m_done = true;
        });
    }
    void stop()
    {
        if (!m_thread.joinable())
            return;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_connection >= 0)
            ::shutdown(m_connection, SHUT_RDWR);
        m_thread.join();
        if (m_connection >= 0)
            ::close(m_connection);
        m_connection = -1;
    }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<int> m_connection{-1};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t sent = ::write(fd, data, size_t(size));
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

// However a test ends, a peer waiting on these flags comes to its end.
struct ReleaseAtEnd
{
    std::atomic<bool> &go;
    std::atomic<bool> &released;
    ~ReleaseAtEnd() { go = released = true; }
};
} // namespace

class IpcFrameTest : public QObject
{
    Q_OBJECT
private slots:
    void writeFrameBytes();
    void oversizePayloadIsNotWritten();
    void readFrames_data();
    void readFrames();
    void boundPerPass();
    void negativeLengthIsBadFrame();
    void oversizeFrameIsSkipped();
    void longPayloadsStreamIn_data();
    void longPayloadsStreamIn();
    void reenteringDelegateKeepsItsPayload_data();
    void reenteringDelegateKeepsItsPayload();
    void readerWithoutTimer_data();
    void readerWithoutTimer();
    void frameCutAnywhere_data();
    void frameCutAnywhere();
    void streamInRandomPieces_data();
    void streamInRandomPieces();

    void clientEvents();
    void refusedConnect();
    void remoteClose();
    void sendWhileDown();
    void boundedPassesGoOnWithoutTraffic();
    void badFrameDropsConnection();
    void largeFramesArriveWholeAndInOrder();
    void largeFramesReachOneByteReader();
    void largeFramesFromSlowWriter();
    void queuedFramesOnClose_data();
    void queuedFramesOnClose();
    void directWriteAsksPeerOncePerConnection();
    void closeAfterDrainReadsUntilThePeerCloses_data();
    void closeAfterDrainReadsUntilThePeerCloses();
    void aPeerThatWritesOnHoldsNoPassPastItsBound();
    void anInvalidFrameBeforeTheDrainIsNamedByIt_data();
    void anInvalidFrameBeforeTheDrainIsNamedByIt();

    void peerTable();
    void peerOfAnotherUserIsRefused();
};

void IpcFrameTest::writeFrameBytes()
{
    IpcBinaryExtension writer;
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const QByteArray payload = QByteArray::fromHex("08041001");
    QCOMPARE(writer.writeFrame(&buffer, payload.constData(), payload.size(), 110), 9);
    QCOMPARE(buffer.data().toHex(), QByteArray("000000046e08041001"));

    QBuffer empty;
    empty.open(QIODevice::WriteOnly);
    QCOMPARE(writer.writeFrame(&empty, nullptr, 0, 10), 5);
    QCOMPARE(empty.data().toHex(), QByteArray("000000000a"));
}

void IpcFrameTest::oversizePayloadIsNotWritten()
{
    // A payload over the bound is refused whole, to a buffer and to a
    // socket; one at the bound goes.
    const QByteArray big(int(IpcBinaryExtension::MaxPayload) + 1, 'o');
    IpcBinaryExtension writer;
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("over the limit"));
    QCOMPARE(writer.writeFrame(&buffer, big.constData(), big.size(), 110), qint64(-1));
    QCOMPARE(buffer.size(), qint64(0));

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    TcpClient client(110);
    RecordingDelegate events;
    client.setDelegate(&events);
    QVERIFY(client.open("127.0.0.1", server.serverPort()));
    QTRY_COMPARE(events.connects, 1);
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *peer = server.nextPendingConnection();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("over the limit"));
    QCOMPARE(client.send(big.constData(), big.size(), 110), qint64(-1));
    QCOMPARE(client.send(big.constData(), big.size() - 1, 110), qint64(big.size()) + 4);
    IpcBinaryExtension reader;
    RecordingDelegate received;
    connect(peer, &QTcpSocket::readyRead, peer, [&] { reader.readFrames(peer, &received, 110); });
    QTRY_COMPARE_WITH_TIMEOUT(received.frames.size(), 1, 60000);
    QCOMPARE(received.frames.first().second.size(), big.size() - 1);
    QVERIFY(events.errors.isEmpty());
    client.setDelegate(nullptr);
}

void IpcFrameTest::readFrames_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<int>("afterFirst");   // frames delivered after the first chunk
    QTest::addColumn<qint64>("leftAfterFirst"); // bytes still unread after it
    QTest::addColumn<Frames>("frames");

    const QByteArray abc = frameOf(110, "abc");
    QTest::newRow("header split 3+2") << QByteArrayList{abc.left(3), abc.mid(3, 2), abc.mid(5)}
                                       << 0 << qint64(3) << Frames{{110, "abc"}};
    // What arrived of a payload is taken in at once; the rest completes it.
    QTest::newRow("partial payload") << QByteArrayList{abc.left(7), abc.mid(7)} << 0 << qint64(0)
                                     << Frames{{110, "abc"}};
    QTest::newRow("burst of three")
        << QByteArrayList{frameOf(110, "one") + frameOf(110, "two") + frameOf(110, "three")} << 3
        << qint64(0) << Frames{{110, "one"}, {110, "two"}, {110, "three"}};
    QTest::newRow("foreign type skipped") << QByteArrayList{frameOf(10, "tray") + abc} << 1
                                          << qint64(0) << Frames{{110, "abc"}};
    QTest::newRow("foreign type split") << QByteArrayList{frameOf(10, "tray").left(7), frameOf(10, "tray").mid(7) + abc}
                                        << 0 << qint64(2) << Frames{{110, "abc"}};
    QTest::newRow("type 255") << QByteArrayList{frameOf(255, "any")} << 1 << qint64(0)
                              << Frames{{255, "any"}};
    QTest::newRow("zero length") << QByteArrayList{frameOf(110, QByteArray()) + abc} << 2
                                 << qint64(0) << Frames{{110, QByteArray()}, {110, "abc"}};
}

void IpcFrameTest::readFrames()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(int, afterFirst);
    QFETCH(qint64, leftAfterFirst);
    QFETCH(Frames, frames);

    FeedDevice device;
    RecordingDelegate delegate;
    IpcBinaryExtension reader;
    for (int i = 0; i < chunks.size(); ++i) {
        device.feed(chunks.at(i));
        QCOMPARE(reader.readFrames(&device, &delegate, 110), IpcBinaryExtension::ReadResult::Drained);
        if (i == 0) {
            QCOMPARE(delegate.frames.size(), afterFirst);
            QCOMPARE(device.bytesAvailable(), leftAfterFirst);
        }
    }
    QCOMPARE(delegate.frames, frames);
    QVERIFY(delegate.errors.isEmpty());
}

void IpcFrameTest::boundPerPass()
{
    FeedDevice device;
    RecordingDelegate delegate;
    IpcBinaryExtension reader;
    QByteArray burst;
    for (int i = 0; i < 20; ++i)
        burst += frameOf(111, QByteArray::number(i));
    device.feed(burst);
    QCOMPARE(reader.readFrames(&device, &delegate, 111, 10), IpcBinaryExtension::ReadResult::BoundReached);
    QCOMPARE(delegate.frames.size(), 9);
    QCOMPARE(reader.readFrames(&device, &delegate, 111, 10), IpcBinaryExtension::ReadResult::BoundReached);
    QCOMPARE(reader.readFrames(&device, &delegate, 111, 10), IpcBinaryExtension::ReadResult::Drained);
    QCOMPARE(delegate.frames.size(), 20);
    QCOMPARE(delegate.frames.last().second, QByteArray("19"));
}

void IpcFrameTest::negativeLengthIsBadFrame()
{
    FeedDevice device;
    RecordingDelegate delegate;
    IpcBinaryExtension reader;
    device.feed(frameBytes(0x80000000u, 110, "abc") + frameOf(110, "next"));
    QCOMPARE(reader.readFrames(&device, &delegate, 110), IpcBinaryExtension::ReadResult::BadFrame);
    QVERIFY(delegate.frames.isEmpty());
}

void IpcFrameTest::oversizeFrameIsSkipped()
{
    // Fed a megabyte at a time and dropped as it arrives; the next frame
    // is delivered.
    FeedDevice device;
    RecordingDelegate delegate;
    IpcBinaryExtension reader;
    const qint64 size = IpcBinaryExtension::MaxPayload + 1;
    device.feed(frameBytes(quint32(size), 110, QByteArray()));
    const QByteArray mebibyte(1024 * 1024, 'z');
    qint64 sent = 0;
    while (sent < size) {
        const QByteArray chunk = mebibyte.left(int(qMin<qint64>(mebibyte.size(), size - sent)));
        device.feed(chunk);
        sent += chunk.size();
        QCOMPARE(reader.readFrames(&device, &delegate, 110), IpcBinaryExtension::ReadResult::Drained);
        QCOMPARE(device.bytesAvailable(), qint64(0));
    }
    device.feed(frameOf(110, "after"));
    QCOMPARE(reader.readFrames(&device, &delegate, 110), IpcBinaryExtension::ReadResult::Drained);
    QCOMPARE(delegate.frames, (Frames{{110, "after"}}));
}

void IpcFrameTest::longPayloadsStreamIn_data()
{
    QTest::addColumn<int>("size");         // of the long payloads
    QTest::addColumn<int>("oneByteFirst"); // bytes fed one at a time first
    QTest::addColumn<QList<int>>("pieces"); // then pieces of these sizes, in turn

    const int streamed = int(IpcBinaryExtension::StreamedPayload);
    QTest::newRow("at the streaming size") << streamed << 0 << QList<int>{1, 3, 4093};
    QTest::newRow("just over, one byte at a time") << streamed + 1 << 3 * (streamed + 20) << QList<int>{1};
    QTest::newRow("3 MiB in odd pieces") << 3 * 1024 * 1024 + 7 << 0 << QList<int>{1, 2, 3, 4093, 65537};
    QTest::newRow("16 MiB, one byte at a time, then odd pieces")
        << 16 * 1024 * 1024 << 70000 << QList<int>{1, 7, 65539, 1024 * 1024 + 1};
}

void IpcFrameTest::longPayloadsStreamIn()
{
    // A long payload is taken in as it arrives, a long foreign one dropped
    // as it arrives: the device never holds more than a short frame, and
    // every frame of the stream is delivered whole and once.
    QFETCH(int, size);
    QFETCH(int, oneByteFirst);
    QFETCH(QList<int>, pieces);

    const QByteArray first = patterned(size);
    const QByteArray second = patterned(size / 3 + 1);
    const QByteArray stream = frameOf(110, first) + frameOf(10, patterned(size + 3))
        + frameOf(110, "after") + frameOf(255, second) + frameOf(110, QByteArray());
    FeedDevice device;
    RecordingDelegate delegate;
    IpcBinaryExtension reader;
    const qint64 most = IpcBinaryExtension::StreamedPayload + 5;
    int offset = 0;
    for (int turn = 0; offset < stream.size(); ++turn) {
        const int piece = offset < oneByteFirst ? 1 : pieces.at(turn % pieces.size());
        device.feed(stream.mid(offset, piece));
        offset += piece;
        IpcBinaryExtension::ReadResult result;
        do {
            result = reader.readFrames(&device, &delegate, 110);
        } while (result == IpcBinaryExtension::ReadResult::BoundReached);
        QCOMPARE(result, IpcBinaryExtension::ReadResult::Drained);
        if (device.bytesAvailable() > most)
            QFAIL(qPrintable(QStringLiteral("%1 bytes wait in the device at offset %2")
                                 .arg(device.bytesAvailable()).arg(offset)));
    }
    QCOMPARE(device.bytesAvailable(), qint64(0));
    QCOMPARE(delegate.frames.size(), 4);
    QVERIFY(delegate.frames.at(0) == qMakePair(110, first));
    QCOMPARE(delegate.frames.at(1), qMakePair(110, QByteArray("after")));
    QVERIFY(delegate.frames.at(2) == qMakePair(255, second));
    QCOMPARE(delegate.frames.at(3), qMakePair(110, QByteArray()));
}

void IpcFrameTest::reenteringDelegateKeepsItsPayload_data()
{
    QTest::addColumn<QByteArray>("outer");
    QTest::addColumn<QByteArray>("inner");
    QTest::newRow("short") << QByteArray("outer") << QByteArray("in");
    const int longSize = int(IpcBinaryExtension::StreamedPayload) + 10;
    QTest::newRow("long") << patterned(longSize) << patterned(longSize + 1);
}

void IpcFrameTest::reenteringDelegateKeepsItsPayload()
{
    // A delegate that runs the reader again from inside a delivery (a nested
    // event loop does that) must not see its own payload overwritten.
    struct Nesting : RecordingDelegate
    {
        void dataReceived(const char *data, int length, int type) override
        {
            const QByteArray before(data, length);
            if (depth++ == 0)
                reader->readFrames(device, this, 110);
            RecordingDelegate::dataReceived(data, length, type);
            outerIntact = outerIntact && QByteArray(data, length) == before;
        }
        IpcBinaryExtension *reader = nullptr;
        QIODevice *device = nullptr;
        int depth = 0;
        bool outerIntact = true;
    };
    FeedDevice device;
    IpcBinaryExtension reader;
    Nesting delegate;
    delegate.reader = &reader;
    delegate.device = &device;
    device.feed(frameOf(110, "warming up"));
    QCOMPARE(reader.readFrames(&device, &delegate, 110), IpcBinaryExtension::ReadResult::Drained);
    delegate.depth = 0;
    delegate.frames.clear();
    QFETCH(QByteArray, outer);
    QFETCH(QByteArray, inner);
    device.feed(frameOf(110, outer) + frameOf(110, inner));
    QCOMPARE(reader.readFrames(&device, &delegate, 110), IpcBinaryExtension::ReadResult::Drained);
    QVERIFY(delegate.frames == (Frames{{110, inner}, {110, outer}}));
    QVERIFY(delegate.outerIntact);
}

namespace {
// Where a reader without a timer of its own runs.
enum class NoTimer {
    PlainThread,     // a thread with no event dispatcher
    ForeignDevice,   // a device that belongs to another thread
    ThreadWithoutLoop // a QThread that never runs its event loop
};

struct NoTimerRun
{
    Frames frames;
    QList<qint64> heldAfterEach; // what the reader holds after a pass that delivered
    int trims = 0;               // heap trims from the start to the end
};

// Feeds the stream to a reader, piece by piece (0: all at once), reading
// after each piece. A reentering delegate runs the reader again from inside
// each delivery, as a nested event loop does.
void readWithoutTimer(FeedDevice *device, const QByteArray &stream, int piece, bool reentering,
                      NoTimerRun *run)
{
    struct Recorder : ITransportLayerDelegate
    {
        void dataReceived(const char *data, int length, int type) override
        {
            run->frames.append({type, QByteArray(data, length)});
            ++done;
            if (reentering && depth == 0) {
                ++depth;
                reader->readFrames(device, this, 110);
                --depth;
            }
        }
        void reserved(void *, void *) override {}
        void connected() override {}
        void disconnected() override {}
        void error(const char *, int) override {}
        NoTimerRun *run = nullptr;
        IpcBinaryExtension *reader = nullptr;
        QIODevice *device = nullptr;
        bool reentering = false;
        int depth = 0;
        int done = 0;
    };
    IpcBinaryExtension reader;
    Recorder delegate;
    delegate.run = run;
    delegate.reader = &reader;
    delegate.device = device;
    delegate.reentering = reentering;
    const int trims = heapTrims;
    const int step = piece > 0 ? piece : stream.size();
    for (int at = 0; at < stream.size(); at += step) {
        device->feed(stream.mid(at, step));
        const int before = delegate.done;
        while (reader.readFrames(device, &delegate, 110) == IpcBinaryExtension::ReadResult::BoundReached) {
        }
        if (delegate.done > before)
            run->heldAfterEach.append(reader.heldBufferBytes());
    }
    run->trims = heapTrims - trims;
}
} // namespace

Q_DECLARE_METATYPE(NoTimer)

void IpcFrameTest::readerWithoutTimer_data()
{
    QTest::addColumn<NoTimer>("where");
    QTest::addColumn<int>("piece");
    QTest::addColumn<bool>("reentering");
    const QList<QPair<const char *, NoTimer>> places{
        {"thread without a dispatcher", NoTimer::PlainThread},
        {"device of another thread", NoTimer::ForeignDevice},
        {"thread that runs no event loop", NoTimer::ThreadWithoutLoop}};
    for (const auto &place : places) {
        for (const int piece : {0, 65537, 1024 * 1024 + 3}) {
            for (const bool reentering : {false, true})
                QTest::addRow("%s, pieces of %d%s", place.first, piece, reentering ? ", reentering" : "")
                    << place.second << piece << reentering;
        }
    }
}

void IpcFrameTest::readerWithoutTimer()
{
    // A reader that cannot arm its release timer gets large frames whole:
    // the buffer a frame is read into is never cut while it fills, and
    // what it took above the kept size goes, with the heap's trim, once
    // the frame is done. A long foreign frame between them is dropped as
    // it arrives, so no large frame is pending when another is done.
    QFETCH(NoTimer, where);
    QFETCH(int, piece);
    QFETCH(bool, reentering);
    const QByteArray first = patterned(1024 * 1024 + 4096);
    const QByteArray second = patterned(3 * 1024 * 1024);
    const QByteArray stream = frameOf(110, first) + frameOf(10, patterned(2 * 1024 * 1024))
        + frameOf(110, second) + frameOf(110, "after");

    NoTimerRun run;
    if (where == NoTimer::ForeignDevice) {
        QThread owner;
        FeedDevice device;
        device.moveToThread(&owner);
        readWithoutTimer(&device, stream, piece, reentering, &run);
    } else {
        const auto work = [&] {
            FeedDevice device;
            readWithoutTimer(&device, stream, piece, reentering, &run);
        };
        if (where == NoTimer::PlainThread) {
            std::thread reader(work);
            reader.join();
        } else {
            std::unique_ptr<QThread> reader(QThread::create(work));
            reader->start();
            QVERIFY(reader->wait(60000));
        }
    }
    QCOMPARE(run.frames.size(), 3);
    QVERIFY(run.frames.at(0) == qMakePair(110, first));
    QVERIFY(run.frames.at(1) == qMakePair(110, second));
    QCOMPARE(run.frames.at(2), qMakePair(110, QByteArray("after")));
    if (where == NoTimer::ThreadWithoutLoop)
        return; // its timer is armed; it would run once the thread runs a loop
    QVERIFY(!run.heldAfterEach.isEmpty());
    for (const qint64 held : run.heldAfterEach)
        QVERIFY2(held <= IpcBinaryExtension::IdleKeptBytes, qPrintable(QString::number(held)));
    QVERIFY(run.trims >= 1);
}

void IpcFrameTest::frameCutAnywhere_data()
{
    QTest::addColumn<int>("cut");
    QTest::addColumn<int>("secondType");

    // A frame of 100 bytes and one of 20 (of the reader's type, or of
    // another that is skipped): cut once anywhere in the two.
    const int both = 5 + 100 + 5 + 20;
    for (const int type : {110, 10}) {
        for (int cut = 1; cut < both; ++cut)
            QTest::addRow("cut at %d, second of type %d", cut, type) << cut << type;
    }
}

void IpcFrameTest::frameCutAnywhere()
{
    // The first piece ends at the cut, the second holds the rest of both
    // frames, the third a frame after them: every frame is delivered whole,
    // once and in order.
    QFETCH(int, cut);
    QFETCH(int, secondType);
    const QByteArray a = patterned(100);
    const QByteArray b = patterned(20);
    const QByteArray c = patterned(30);
    const QByteArray both = frameOf(110, a) + frameOf(quint8(secondType), b);
    FeedDevice device;
    RecordingDelegate delegate;
    IpcBinaryExtension reader;
    for (const QByteArray &piece : {both.left(cut), both.mid(cut), frameOf(110, c)}) {
        device.feed(piece);
        QCOMPARE(reader.readFrames(&device, &delegate, 110), IpcBinaryExtension::ReadResult::Drained);
    }
    Frames expected{{110, a}};
    if (secondType == 110)
        expected.append({110, b});
    expected.append({110, c});
    QCOMPARE(delegate.frames, expected);
    QCOMPARE(device.bytesAvailable(), qint64(0));
}

namespace {
// A stream of many frames: empty, short, around the streaming size and up
// to a few hundred KiB; some of another type, some of type 255; one over
// the bound (whose bytes all follow). The frames of the reader's type 110
// and of 255 are what it must deliver.
struct GeneratedStream
{
    QByteArray bytes;
    Frames delivered;
};

GeneratedStream generateStream(std::mt19937 &random)
{
    GeneratedStream stream;
    const qint64 streamed = IpcBinaryExtension::StreamedPayload;
    const int frames = 160;
    const int overBoundAt = int(random() % frames);
    for (int i = 0; i < frames; ++i) {
        if (i == overBoundAt) {
            const qint64 size = IpcBinaryExtension::MaxPayload + 1;
            stream.bytes += frameBytes(quint32(size), 110, QByteArray(int(size), char(0x5a)));
        }
        int size = 0;
        switch (random() % 6) {
        case 0: size = 0; break;
        case 1: size = int(random() % 16) + 1; break;
        case 2: size = int(random() % 2000) + 1; break;
        case 3: size = int(streamed) - 2 + int(random() % 5); break;
        case 4: size = int(random() % streamed) + 1; break;
        default: size = int(random() % (400 * 1024)) + 1; break;
        }
        const quint32 pick = random() % 8;
        const quint8 type = pick < 5 ? 110 : pick < 7 ? 10 : 255;
        QByteArray payload = patterned(size);
        if (size > 0)
            payload[0] = char(i); // frames of one size differ
        stream.bytes += frameOf(type, payload);
        if (type != 10)
            stream.delivered.append({type, payload});
    }
    return stream;
}

// Where two lists of frames first differ.
QString firstDifference(const Frames &got, const Frames &expected)
{
    for (int i = 0; i < qMin(got.size(), expected.size()); ++i) {
        const QByteArray &a = got.at(i).second;
        const QByteArray &b = expected.at(i).second;
        if (got.at(i) == expected.at(i))
            continue;
        int byte = 0;
        while (byte < qMin(a.size(), b.size()) && a.at(byte) == b.at(byte))
            ++byte;
        return QStringLiteral("frame %1 is %2 bytes of type %3, expected %4 bytes of type %5;"
                              " the payloads differ from byte %6")
            .arg(i).arg(a.size()).arg(got.at(i).first).arg(b.size()).arg(expected.at(i).first)
            .arg(byte);
    }
    return QStringLiteral("%1 frames delivered, %2 expected").arg(got.size()).arg(expected.size());
}

// Bytes the kernel holds for a descriptor to read, or to send.
int kernelQueued(qintptr fd, unsigned long request)
{
    int queued = 0;
    return ::ioctl(int(fd), request, &queued) == 0 ? queued : -1;
}
} // namespace

void IpcFrameTest::streamInRandomPieces_data()
{
    QTest::addColumn<bool>("socket");
    QTest::addColumn<uint>("seed");
    for (const uint seed : {1u, 46u, 20260101u}) {
        QTest::addRow("buffer, seed %u", seed) << false << seed;
        QTest::addRow("loopback socket, seed %u", seed) << true << seed;
    }
}

void IpcFrameTest::streamInRandomPieces()
{
    // A generated stream fed in pieces of random size (mostly small, some
    // long): what is delivered is what was sent. Over a buffer read as it
    // grows, and over a loopback connection to the client transport, where
    // each piece is taken in by the reader before the next is sent.
    QFETCH(bool, socket);
    QFETCH(uint, seed);
    std::mt19937 random(seed);
    const GeneratedStream stream = generateStream(random);
    const QByteArray &bytes = stream.bytes;
    const auto nextPiece = [&random] {
        switch (random() % 4) {
        case 0: return int(random() % 8) + 1;
        case 1: return int(random() % 200) + 1;
        case 2: return int(random() % 5000) + 1;
        default: return int(random() % (300 * 1024)) + 1;
        }
    };
    const QString where = QStringLiteral("seed %1: ").arg(seed);

    RecordingDelegate delegate;
    if (!socket) {
        QByteArray arrived;
        QBuffer buffer(&arrived);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        IpcBinaryExtension reader;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("over the limit"));
        for (int at = 0; at < bytes.size();) {
            const int piece = qMin(nextPiece(), bytes.size() - at);
            arrived.append(bytes.constData() + at, piece);
            at += piece;
            IpcBinaryExtension::ReadResult result;
            do {
                result = reader.readFrames(&buffer, &delegate, 110);
            } while (result == IpcBinaryExtension::ReadResult::BoundReached);
            if (result != IpcBinaryExtension::ReadResult::Drained)
                QFAIL(qPrintable(where + QStringLiteral("the stream was lost at byte %1").arg(at)));
        }
        QCOMPARE(buffer.bytesAvailable(), qint64(0));
    } else {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TcpClient client(110);
        client.setDelegate(&delegate);
        QVERIFY(client.open("127.0.0.1", server.serverPort()));
        QTRY_COMPARE(delegate.connects, 1);
        QTRY_VERIFY(server.hasPendingConnections());
        QTcpSocket *peer = server.nextPendingConnection();
        const qintptr in = client.socket()->socketDescriptor();
        const qintptr out = peer->socketDescriptor();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("over the limit"));
        for (int at = 0; at < bytes.size();) {
            const int piece = qMin(nextPiece(), bytes.size() - at);
            QCOMPARE(peer->write(bytes.constData() + at, piece), qint64(piece));
            at += piece;
            // Sent, and taken from the kernel by the client: the reader has
            // seen it.
            QTRY_VERIFY2(!delegate.errors.isEmpty()
                             || (peer->bytesToWrite() == 0 && kernelQueued(out, TIOCOUTQ) == 0
                                 && kernelQueued(in, FIONREAD) == 0),
                         qPrintable(where + QStringLiteral("the client stopped reading at byte %1").arg(at)));
            if (!delegate.errors.isEmpty())
                break;
        }
        client.setDelegate(nullptr);
    }
    if (delegate.frames != stream.delivered)
        QFAIL(qPrintable(where + firstDifference(delegate.frames, stream.delivered)));
    if (!delegate.errors.isEmpty())
        QFAIL(qPrintable(where + delegate.errors.first().second));
}

void IpcFrameTest::clientEvents()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    TcpClient client(110);
    RecordingDelegate delegate;
    client.setDelegate(&delegate);
    QVERIFY(!client.isOpen());
    QVERIFY(client.open("127.0.0.1", server.serverPort()));
    QVERIFY(!client.open("127.0.0.1", server.serverPort())); // still connecting
    QTRY_COMPARE(delegate.connects, 1);
    QVERIFY(client.isOpen());
    QVERIFY(!client.open("127.0.0.1", server.serverPort()));
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *peer = server.nextPendingConnection();

    const QByteArray payload("hello");
    QCOMPARE(client.send(payload.constData(), payload.size(), 110), qint64(10));
    QTRY_COMPARE(peer->bytesAvailable(), qint64(10));
    QCOMPARE(peer->readAll(), frameOf(110, "hello"));

    peer->write(frameOf(10, "skip") + frameOf(110, "a") + frameOf(255, "b"));
    QTRY_COMPARE(delegate.frames.size(), 2);
    QCOMPARE(delegate.frames, (Frames{{110, "a"}, {255, "b"}}));

    QVERIFY(client.close());
    QTRY_COMPARE(delegate.disconnects, 1);
    QVERIFY(!client.close());
}

void IpcFrameTest::refusedConnect()
{
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    TcpClient client(111);
    RecordingDelegate delegate;
    client.setDelegate(&delegate);
    QVERIFY(client.open("127.0.0.1", port));
    QTRY_COMPARE(delegate.errors.size(), 1);
    QCOMPARE(delegate.errors.first().first, int(QAbstractSocket::ConnectionRefusedError));
    QCOMPARE(delegate.connects, 0);
    // Refused, then retried once a listener is there.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, port));
    QVERIFY(client.open("127.0.0.1", port));
    QTRY_COMPARE(delegate.connects, 1);
}

void IpcFrameTest::remoteClose()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    IpcClient<Dummy> client(110, nullptr);
    QSignalSpy connected(&client, &IpcClientBase::sigConnected);
    QSignalSpy disconnected(&client, &IpcClientBase::sigDisconected);
    QSignalSpy errors(&client, &IpcClientBase::sigConnectionError);
    QVERIFY(client.transport()->open("127.0.0.1", server.serverPort()));
    QTRY_COMPARE(connected.size(), 1);
    QTRY_VERIFY(server.hasPendingConnections());
    server.nextPendingConnection()->close();
    QTRY_COMPARE(disconnected.size(), 1);
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors.first().at(0).toInt(), int(QAbstractSocket::RemoteHostClosedError));
}

void IpcFrameTest::sendWhileDown()
{
    IpcClient<Dummy> client(110, nullptr);
    QSignalSpy errors(&client, &IpcClientBase::sigConnectionError);
    QVERIFY(!client.send(Dummy()));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().at(0).toInt(), 0);
    QCOMPARE(errors.first().at(1).toString(), QStringLiteral("Socket is not connected!"));
}

void IpcFrameTest::boundedPassesGoOnWithoutTraffic()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    TcpClient client(110);
    RecordingDelegate delegate;
    client.setDelegate(&delegate);
    client.setFrameBound(10);
    QVERIFY(client.open("127.0.0.1", server.serverPort()));
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *peer = server.nextPendingConnection();
    QByteArray burst;
    for (int i = 0; i < 20; ++i)
        burst += frameOf(110, QByteArray::number(i));
    peer->write(burst);
    QTRY_COMPARE(delegate.frames.size(), 20);
}

void IpcFrameTest::badFrameDropsConnection()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    TcpClient client(110);
    RecordingDelegate delegate;
    client.setDelegate(&delegate);
    QVERIFY(client.open("127.0.0.1", server.serverPort()));
    QTRY_COMPARE(delegate.connects, 1);
    QTRY_VERIFY(server.hasPendingConnections());
    server.nextPendingConnection()->write(frameBytes(0xFFFFFFF0u, 110, "x"));
    QTRY_COMPARE(delegate.errors.size(), 1);
    QCOMPARE(delegate.disconnects, 1);
    QVERIFY(!client.isOpen());
    QVERIFY(delegate.frames.isEmpty());
}

void IpcFrameTest::largeFramesArriveWholeAndInOrder()
{
    // More than the kernel takes at once, sent while the peer does not
    // read: what is not written at once is queued behind, and the frames
    // that follow queue after it.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    TcpClient client(110);
    RecordingDelegate events;
    client.setDelegate(&events);
    QVERIFY(client.open("127.0.0.1", server.serverPort()));
    QTRY_COMPARE(events.connects, 1);
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *peer = server.nextPendingConnection();

    Frames sent;
    for (const int size : {24 * 1024 * 1024, 1, 3 * 1024 * 1024 + 7, 0, 65536}) {
        QByteArray payload(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            payload[i] = char(i * 7 + size);
        QCOMPARE(client.send(payload.constData(), size, 110), qint64(size) + 5);
        sent.append({110, payload});
    }
    QVERIFY(client.socket()->bytesToWrite() > 0);

    IpcBinaryExtension reader;
    RecordingDelegate received;
    connect(peer, &QTcpSocket::readyRead, peer, [&] { reader.readFrames(peer, &received, 110); });
    QTRY_COMPARE_WITH_TIMEOUT(received.frames.size(), sent.size(), 30000);
    QVERIFY(received.frames == sent);
    QVERIFY(events.errors.isEmpty());
}

void IpcFrameTest::largeFramesReachOneByteReader()
{
    // A peer that reads one byte at a time, then in small reads with
    // pauses: the frames the client queued reach it whole and in order.
    const Frames sent{{110, patterned(16 * 1024 * 1024)}, {110, "x"}, {110, patterned(5 * 1024 * 1024 + 3)}};
    QByteArray expected;
    for (const auto &frame : sent)
        expected += frameOf(quint8(frame.first), frame.second);
    QByteArray received(expected.size(), Qt::Uninitialized);
    std::atomic<qint64> got{0};
    RawPeer peer;
    QVERIFY(peer.port() != 0);
    peer.start([&](int fd) {
        qint64 at = 0;
        for (int turn = 0; at < received.size(); ++turn) {
            const qint64 want = at < 100 * 1000 ? 1 : qMin<qint64>(1 + turn % 4096, received.size() - at);
            const ssize_t n = ::read(fd, received.data() + at, size_t(want));
            if (n <= 0)
                break;
            at += n;
            if (turn % 20000 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        got = at;
    });

    TcpClient client(110);
    RecordingDelegate events;
    client.setDelegate(&events);
    QVERIFY(client.open("127.0.0.1", peer.port()));
    QTRY_COMPARE(events.connects, 1);
    for (const auto &frame : sent)
        QCOMPARE(client.send(frame.second.constData(), frame.second.size(), 110),
                 qint64(frame.second.size()) + 5);
    QTRY_VERIFY_WITH_TIMEOUT(peer.done(), 120000);
    QCOMPARE(got.load(), qint64(expected.size()));
    QVERIFY(received == expected);
    QVERIFY(events.errors.isEmpty());
    client.setDelegate(nullptr);
}

void IpcFrameTest::largeFramesFromSlowWriter()
{
    // The header and the start of a 16 MiB payload arrive a byte at a time,
    // the rest in pieces with pauses, then a short frame right behind it:
    // the client delivers both whole, once each.
    const QByteArray big = patterned(16 * 1024 * 1024);
    const QByteArray stream = frameOf(110, big) + frameOf(110, "next");
    std::atomic<bool> written{false};
    RawPeer peer;
    QVERIFY(peer.port() != 0);
    peer.start([&](int fd) {
        bool ok = true;
        int at = 0;
        for (; ok && at < 12; ++at) {
            ok = writeAll(fd, stream.constData() + at, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (int turn = 0; ok && at < stream.size(); ++turn) {
            const int piece = qMin(turn % 3 == 0 ? 65536 + 13 : 4093, stream.size() - at);
            ok = writeAll(fd, stream.constData() + at, piece);
            at += piece;
            if (turn % 64 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        written = ok;
    });

    TcpClient client(110);
    RecordingDelegate delegate;
    client.setDelegate(&delegate);
    QVERIFY(client.open("127.0.0.1", peer.port()));
    QTRY_COMPARE_WITH_TIMEOUT(delegate.frames.size(), 2, 120000);
    QVERIFY(written.load());
    QVERIFY(delegate.frames.at(0) == qMakePair(110, big));
    QCOMPARE(delegate.frames.at(1), qMakePair(110, QByteArray("next")));
    QVERIFY(delegate.errors.isEmpty());
    client.setDelegate(nullptr);
}

void IpcFrameTest::queuedFramesOnClose_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("delivered");
    QTest::newRow("disconnectFromHost") << "disconnectFromHost" << true;
    QTest::newRow("close") << "close" << true;
    QTest::newRow("abort") << "abort" << false;
}

void IpcFrameTest::queuedFramesOnClose()
{
    // Frames queued behind a peer that does not read yet: a socket closed
    // gracefully still sends them all, whole and in order, then ends; an
    // aborted one drops them. Either way the writer holds nothing after.
    QFETCH(QString, how);
    QFETCH(bool, delivered);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    TcpClient client(110);
    RecordingDelegate events;
    client.setDelegate(&events);
    QVERIFY(client.open("127.0.0.1", server.serverPort()));
    QTRY_COMPARE(events.connects, 1);
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *peer = server.nextPendingConnection();

    const Frames sent{{110, patterned(24 * 1024 * 1024)}, {110, "tail"}};
    for (const auto &frame : sent)
        QCOMPARE(client.send(frame.second.constData(), frame.second.size(), 110),
                 qint64(frame.second.size()) + 5);
    QVERIFY(client.socket()->bytesToWrite() > 0);
    if (how == "disconnectFromHost")
        client.socket()->disconnectFromHost();
    else if (how == "close")
        client.socket()->close();
    else
        client.socket()->abort();

    IpcBinaryExtension reader;
    RecordingDelegate received;
    connect(peer, &QTcpSocket::readyRead, peer, [&] { reader.readFrames(peer, &received, 110); });
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(client.socket()->state(), QAbstractSocket::UnconnectedState, 60000);
    if (delivered)
        QVERIFY(received.frames == sent);
    else
        QVERIFY(received.frames.size() < sent.size());
    QCOMPARE(client.heldBufferBytes(), qint64(0));
    client.setDelegate(nullptr);
}

void IpcFrameTest::directWriteAsksPeerOncePerConnection()
{
    // Whether the socket leads straight to its peer is asked once for each
    // connection, not for each frame; a new connection of the same client
    // is asked again.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    TcpClient client(110);
    RecordingDelegate delegate;
    client.setDelegate(&delegate);
    for (int connection = 1; connection <= 2; ++connection) {
        QVERIFY(client.open("127.0.0.1", server.serverPort()));
        QTRY_COMPARE(delegate.connects, connection);
        QTRY_VERIFY(server.hasPendingConnections());
        QTcpSocket *peer = server.nextPendingConnection();
        peerNameCalls = 0;
        QByteArray expected;
        for (int i = 0; i < 20; ++i) {
            const QByteArray payload = QByteArray::number(connection * 100 + i);
            QCOMPARE(client.send(payload.constData(), payload.size(), 110), qint64(payload.size()) + 5);
            expected += frameOf(110, payload);
        }
        QTRY_COMPARE(peer->bytesAvailable(), qint64(expected.size()));
        QCOMPARE(peer->readAll(), expected);
        QCOMPARE(peerNameCalls.load(), 1);
        QVERIFY(client.close());
        QTRY_COMPARE(delegate.disconnects, connection);
        delete peer;
    }
}

void IpcFrameTest::closeAfterDrainReadsUntilThePeerCloses_data()
{
    QTest::addColumn<QByteArray>("before"); // the peer writes it after the last pass, before the drain
    QTest::addColumn<QByteArray>("after");  // the peer writes it once it has read the end of the stream
    QTest::addColumn<QString>("peer");      // then it closes its end, holds it open, or closed it first
    QTest::addColumn<Frames>("frames");
    QTest::addColumn<QString>("lost");      // what closeAfterDrain() says, in part; empty: nothing
    const QByteArray split = frameOf(110, "split frame");
    const QByteArray invalid = frameBytes(0xFFFFFFF0u, 110, "x");
    QTest::newRow("a frame after the last pass") << frameOf(110, "a") << QByteArray() << "closes"
                                                 << Frames{{110, "a"}} << QString();
    QTest::newRow("frames written until the peer closes")
        << frameOf(110, "a") << frameOf(110, "b") + frameOf(255, "c") + frameOf(10, "skipped") << "closes"
        << Frames{{110, "a"}, {110, "b"}, {255, "c"}} << QString();
    QTest::newRow("a frame cut in two at the end") << split.left(7) << split.mid(7) << "closes"
                                                   << Frames{{110, "split frame"}} << QString();
    QTest::newRow("a peer that closed first") << frameOf(110, "a") << QByteArray() << "closed first"
                                              << Frames{{110, "a"}} << QString();
    QTest::newRow("a peer that never closes") << frameOf(110, "a") << frameOf(110, "b") << "holds"
                                              << Frames{{110, "a"}, {110, "b"}} << QString();
    QTest::newRow("a peer that never closes, a frame not whole")
        << QByteArray() << frameOf(110, "b") + split.left(9) << "holds" << Frames{{110, "b"}}
        << QStringLiteral("in the midst of a frame of 11 bytes");
    QTest::newRow("a peer that closes in a frame") << QByteArray() << frameOf(110, "b") + split.left(9) << "closes"
                                                   << Frames{{110, "b"}} << QStringLiteral("cut a frame short");
    QTest::newRow("a peer that closes in a header") << QByteArray() << frameOf(110, "b") + split.left(3) << "closes"
                                                    << Frames{{110, "b"}} << QStringLiteral("a frame's header");
    QTest::newRow("an invalid frame") << QByteArray() << frameOf(110, "b") + invalid + frameOf(110, "c") << "closes"
                                      << Frames{{110, "b"}} << QStringLiteral("invalid frame");
}

void IpcFrameTest::closeAfterDrainReadsUntilThePeerCloses()
{
    // A bridge's stop: its last pass has read what arrived, and the service
    // may still be writing. The drain sends what the client wrote, shuts
    // its sending side (the peer reads the end of the stream) and reads
    // every frame until the peer closes its end, or the bound passes; a
    // frame it cannot read whole is named. Sending fails from the shutdown on.
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QString, peer);
    QFETCH(Frames, frames);
    QFETCH(QString, lost);
    const QByteArray lastWords = patterned(1024 * 1024);
    std::atomic<bool> go{false};
    std::atomic<bool> released{false};
    QByteArray received;
    RawPeer raw;
    QVERIFY(raw.port() != 0);
    raw.start([&](int fd) {
        // a client that closed too soon resets the connection: no SIGPIPE
        const auto sendAll = [fd](const QByteArray &bytes) {
            for (qint64 at = 0; at < bytes.size();) {
                const ssize_t sent = ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
                if (sent <= 0)
                    return false;
                at += sent;
            }
            return true;
        };
        while (!go)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!sendAll(before))
            return;
        if (peer == "closed first")
            ::shutdown(fd, SHUT_WR);
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            received.append(buffer, int(n));
        if (peer == "closed first" || !sendAll(after))
            return;
        if (peer == "closes")
            ::shutdown(fd, SHUT_WR);
        while (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ReleaseAtEnd release{go, released};

    TcpClient client(110);
    struct Answering : RecordingDelegate
    {
        TcpClient *client = nullptr;
        bool draining = false;
        QList<qint64> answers; // what a send while draining returned
        void dataReceived(const char *data, int length, int type) override
        {
            RecordingDelegate::dataReceived(data, length, type);
            if (draining)
                answers << client->send("answer", 6, 110);
        }
    } delegate;
    delegate.client = &client;
    client.setDelegate(&delegate);
    QVERIFY(client.open("127.0.0.1", raw.port()));
    QTRY_COMPARE(delegate.connects, 1);
    QCOMPARE(client.send(lastWords.constData(), lastWords.size(), 110), qint64(lastWords.size()) + 5);
    client.readWhatArrived();
    go = true;
    if (peer == "closed first") {
        QTRY_COMPARE(client.socket()->state(), QAbstractSocket::UnconnectedState);
    } else {
        // unread, as the drain begins: nothing of this thread reads meanwhile
        const int fd = int(client.socket()->socketDescriptor());
        int held = 0;
        for (QDeadlineTimer patience(10000); held < before.size() && !patience.hasExpired();) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            QVERIFY(::ioctl(fd, FIONREAD, &held) == 0);
        }
        QCOMPARE(held, before.size());
    }
    const int errorsBefore = delegate.errors.size();
    delegate.draining = true;
    QElapsedTimer clock;
    clock.start();
    const QString said = client.closeAfterDrain();
    const qint64 took = clock.elapsed();
    delegate.draining = false;

    QCOMPARE(delegate.frames, frames);
    if (lost.isEmpty())
        QVERIFY2(said.isEmpty(), qPrintable(said));
    else
        QVERIFY2(said.contains(lost), qPrintable(said));
    for (const qint64 answer : qAsConst(delegate.answers))
        QCOMPARE(answer, qint64(-1));
    QVERIFY(client.send("x", 1, 110) < 0);
    QCOMPARE(client.socket()->state(), QAbstractSocket::UnconnectedState);
    // the drain ended at the peer's end of the stream, or at the bound
    QList<int> codes;
    for (int i = errorsBefore; i < delegate.errors.size(); ++i)
        codes << delegate.errors.at(i).first;
    if (peer == "closes")
        QVERIFY(codes.contains(int(QAbstractSocket::RemoteHostClosedError)) || lost == "invalid frame");
    if (peer == "holds") {
        QVERIFY(!codes.contains(int(QAbstractSocket::RemoteHostClosedError)));
        QVERIFY(took >= TcpClient::DrainBoundMs * 9 / 10);
    }
    // what the client wrote reached the peer whole before the end of the stream
    released = true;
    raw.stop();
    QVERIFY(received == frameOf(110, lastWords));
}

void IpcFrameTest::aPeerThatWritesOnHoldsNoPassPastItsBound()
{
    // A bridge's last pass and its drain while the service writes faster
    // than the bridge reads: each ends while the peer still writes, and the
    // drain names what it leaves unread. The peer gives up after a while,
    // so a pass without its bound ends too, only later.
    const QByteArray frame = frameOf(110, patterned(1000));
    // set only when the peer gives up; its writes fail once the client
    // has closed, which may come before a check here
    std::atomic<bool> gaveUp{false};
    RawPeer raw;
    QVERIFY(raw.port() != 0);
    raw.start([&](int fd) {
        QElapsedTimer clock;
        clock.start();
        while (::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) > 0) {
            if (clock.elapsed() >= 20000) {
                gaveUp = true;
                break;
            }
        }
    });
    TcpClient client(110);
    struct Slow : RecordingDelegate
    {
        int count = 0;
        void dataReceived(const char *, int, int) override
        {
            ++count;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    } delegate;
    client.setDelegate(&delegate);
    QVERIFY(client.open("127.0.0.1", raw.port()));
    QTRY_COMPARE(delegate.connects, 1);
    QTRY_VERIFY(delegate.count > 0);

    client.readWhatArrived();
    QVERIFY(!gaveUp);
    const int read = delegate.count;
    const QString said = client.closeAfterDrain();
    QVERIFY(!gaveUp);
    QVERIFY(delegate.count > read);
    QVERIFY2(said.contains(QLatin1String("wrote on")), qPrintable(said));
    QCOMPARE(client.socket()->state(), QAbstractSocket::UnconnectedState);
    raw.stop();
}

void IpcFrameTest::anInvalidFrameBeforeTheDrainIsNamedByIt_data()
{
    QTest::addColumn<bool>("lastPass"); // read by the last pass, or by a pass of the event loop
    QTest::newRow("read by the last pass") << true;
    QTest::newRow("read by a pass of the event loop") << false;
}

// An invalid frame loses what comes after it: the drain that ends the
// connection names that, wherever the frame was read.
void IpcFrameTest::anInvalidFrameBeforeTheDrainIsNamedByIt()
{
    QFETCH(bool, lastPass);
    const QByteArray bytes = frameOf(110, "a") + frameBytes(0xFFFFFFF0u, 110, "x") + frameOf(110, "c");
    std::atomic<bool> go{false};
    std::atomic<bool> released{false};
    RawPeer raw;
    QVERIFY(raw.port() != 0);
    raw.start([&](int fd) {
        while (!go)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!writeAll(fd, bytes.constData(), bytes.size()))
            return;
        while (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ReleaseAtEnd release{go, released};
    TcpClient client(110);
    RecordingDelegate delegate;
    client.setDelegate(&delegate);
    QVERIFY(client.open("127.0.0.1", raw.port()));
    // connected, and nothing read yet: the event loop runs only until then
    QDeadlineTimer patience(10000);
    while (delegate.connects == 0 && !patience.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    QCOMPARE(delegate.connects, 1);
    go = true;
    if (lastPass) {
        const int fd = int(client.socket()->socketDescriptor());
        int held = int(client.socket()->bytesAvailable());
        while (held < bytes.size() && !patience.hasExpired()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            int system = 0;
            QVERIFY(::ioctl(fd, FIONREAD, &system) == 0);
            held = int(client.socket()->bytesAvailable()) + system;
        }
        client.readWhatArrived();
    }
    QTRY_VERIFY(!delegate.errors.isEmpty());
    QCOMPARE(client.socket()->state(), QAbstractSocket::UnconnectedState);
    const QString said = client.closeAfterDrain();
    QCOMPARE(delegate.frames, (Frames{{110, "a"}}));
    QVERIFY2(said.contains(QLatin1String("invalid frame")), qPrintable(said));
    released = true;
    raw.stop();
}

void IpcFrameTest::peerTable()
{
    const QHostAddress loopback(QStringLiteral("127.0.0.1"));
    QCOMPARE(IpcPeerCheck::tableAddress(loopback, false), QByteArray("0100007F"));
    QCOMPARE(IpcPeerCheck::tableAddress(loopback, true),
             QByteArray("0000000000000000FFFF00000100007F"));

    // Our end 127.0.0.1:40000 (9C40), the listener's 127.0.0.1:20777 (5129).
    QTemporaryDir proc;
    QVERIFY(QDir().mkpath(proc.filePath("net")));
    auto writeTable = [&](const QByteArray &uid) {
        QFile file(proc.filePath("net/tcp"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                   "   0: 0100007F:5129 00000000:0000 0A 00000000:00000000 00:00000000 00000000  4242        0 1 1\n"
                   "   1: 0100007F:9C40 0100007F:5129 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
                   "   2: 0100007F:5129 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  " + uid + "        0 3 1\n");
    };
    writeTable("4242");
    QCOMPARE(IpcPeerCheck::peerOwner(loopback, 40000, loopback, 20777, proc.path()), qint64(4242));
    QString why;
    QCOMPARE(IpcPeerCheck::peerAllowed(loopback, 40000, loopback, 20777, &why, proc.path()),
             geteuid() == 4242);
    QVERIFY(why.contains("4242"));
    writeTable("0");
    QVERIFY(IpcPeerCheck::peerAllowed(loopback, 40000, loopback, 20777, nullptr, proc.path()));
    // No such connection in the table: refused.
    QCOMPARE(IpcPeerCheck::peerOwner(loopback, 40001, loopback, 20777, proc.path()), qint64(-1));
    QVERIFY(!IpcPeerCheck::peerAllowed(loopback, 40001, loopback, 20777, nullptr, proc.path()));
}

void IpcFrameTest::peerOfAnotherUserIsRefused()
{
    if (geteuid() != 0)
        QSKIP("needs root to listen as another user");
    int ports[2];
    QVERIFY(::pipe(ports) == 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: a listener of user "nobody".
        ::alarm(30);
        ::close(ports[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            ::_exit(3);
        const quint16 port = ntohs(addr.sin_port);
        if (::write(ports[1], &port, sizeof port) != sizeof port)
            ::_exit(4);
        const int conn = ::accept(fd, nullptr, nullptr);
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(conn, &byte, 1); // until the client goes
        ::_exit(0);
    }
    ::close(ports[1]);
    quint16 port = 0;
    QCOMPARE(::read(ports[0], &port, sizeof port), ssize_t(sizeof port));
    ::close(ports[0]);

    TcpClient client(10);
    RecordingDelegate delegate;
    client.setDelegate(&delegate);
    QVERIFY(client.open("127.0.0.1", port));
    QTRY_COMPARE(delegate.errors.size(), 1);
    QCOMPARE(delegate.errors.first().first, int(QAbstractSocket::SocketAccessError));
    QVERIFY(delegate.errors.first().second.contains("65534"));
    QCOMPARE(delegate.connects, 0);
    QCOMPARE(delegate.disconnects, 0);
    QVERIFY(!client.isOpen());
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
}

QTEST_GUILESS_MAIN(IpcFrameTest)
#include "ipcframetest.moc"
