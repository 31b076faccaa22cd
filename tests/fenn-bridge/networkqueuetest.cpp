// The portal upload queue against the loopback portal stand-in: order,
// headers, discovery answers, back-off, dropping after server errors, TLS,
// portals that accept a request and answer slowly, never, at a trickle past
// the deadline, or without end, and that take a body slowly (held to the
// speed floor, not to the deadline); the bodies a queue kept in its file
// outlive it, however that file was left (damaged, cut short, of the earlier
// format, mended after a failed write, written anew as most is accepted).

#include "capturedlog.h"
#include "fakeportal.h"
#include "messagebounds.h"
#include "networkqueue.h"
#include "peakmemory.h"
#include "patchmanagementtransport.h"
#include "portalsettings.h"
#include "slowupload.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <csignal>
#include <cstdio>
#include <mutex>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
std::mutex syncsLock;

// Data syncs (fdatasync) of this process, by the path of the file synced.
QHash<QString, int> &syncs()
{
    static auto *counts = new QHash<QString, int>; // outlives any sync at exit
    return *counts;
}

int syncsOf(const QString &path)
{
    const std::lock_guard<std::mutex> lock(syncsLock);
    return syncs().value(path);
}
} // namespace

// The program's own fdatasync takes the place of the C library's for the
// kept file linked into it: each is counted by the path synced (the file,
// or "<file>.new" as it is written anew), then done.
extern "C" int fdatasync(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length > 0) {
        const std::lock_guard<std::mutex> lock(syncsLock);
        ++syncs()[QString::fromLocal8Bit(target, int(length))];
    }
    return int(::syscall(SYS_fdatasync, fd));
}

namespace {
FakePortal::Answer answer(int status, const QByteArray &body = QByteArray(), int delayMs = 0)
{
    FakePortal::Answer a;
    a.status = status;
    a.body = body;
    a.delayMs = delayMs;
    return a;
}

// A loopback port nothing listens on.
quint16 closedPort()
{
    FakePortal probe;
    probe.start();
    return probe.serverPort();
}

QByteArray same(const QByteArray &body)
{
    return body;
}

// What a queue kept in its file leaves there, holding the bodies, when the
// portal never answered.
QByteArray keptFileOf(const QList<QByteArray> &bodies)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("queue"));
    {
        NetworkQueue queue;
        queue.setDelayUnit(60000);
        queue.setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/patches/log").arg(closedPort())));
        queue.keepIn(path, same, same);
        for (const QByteArray &body : bodies)
            queue.enqueue(body);
    }
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// What the file holds after the bodies were kept and the first `taken`
// of them taken (each taken one an acceptance at its end).
QByteArray keptFileTaken(const QList<QByteArray> &bodies, int taken)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("queue"));
    {
        KeptQueueFile file;
        file.open(path);
        int dropped = 0;
        const KeptQueueFile::BodyAt bodyAt = [&bodies, &dropped](int index) { return bodies.at(dropped + index); };
        for (const QByteArray &body : bodies)
            file.append(body, bodyAt);
        while (dropped < taken) {
            ++dropped;
            file.dropFirst(bodyAt);
        }
    }
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// The file with the length in the head of its record at `at` made `length`.
QByteArray withLength(QByteArray file, int at, quint32 length)
{
    char bytes[4];
    qToBigEndian(length, bytes);
    return file.replace(at + 1, 4, bytes, 4);
}

QList<QByteArray> bodiesOf(const QList<FakePortal::Request> &requests)
{
    QList<QByteArray> bodies;
    for (const FakePortal::Request &request : requests)
        bodies << request.body;
    return bodies;
}

bool ownerOnly(const QString &path)
{
    return !(QFile::permissions(path)
             & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther));
}

// Takes every connection and reads what comes; answers nothing, or, once a
// whole request has arrived, a 200 whose body goes out one byte at a time.
class LoopbackListener : public QTcpServer
{
public:
    explicit LoopbackListener(int trickleMs = -1) : m_trickleMs(trickleMs)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                ++accepted;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { received(socket); });
            }
        });
    }
    int accepted = 0;
    QByteArray heard;
    QByteArray answerBody = QByteArray(30, 'a');

private:
    void received(QTcpSocket *socket)
    {
        const QByteArray bytes = socket->readAll();
        heard += bytes;
        const QByteArray request = socket->property("request").toByteArray() + bytes;
        socket->setProperty("request", request);
        const int headerEnd = request.indexOf("\r\n\r\n");
        if (m_trickleMs < 0 || headerEnd < 0 || socket->property("answering").toBool())
            return;
        const int lengthAt = request.toLower().indexOf("content-length:");
        const int length = lengthAt < 0 ? 0 : request.mid(lengthAt + 15, 20).split('\r').first().trimmed().toInt();
        if (request.size() < headerEnd + 4 + length)
            return;
        socket->setProperty("answering", true);
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(answerBody.size())
                      + "\r\nConnection: close\r\n\r\n");
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [socket, timer, this] {
            const int sent = socket->property("sent").toInt();
            socket->write(answerBody.mid(sent, 1));
            socket->setProperty("sent", sent + 1);
            if (sent + 1 == answerBody.size())
                timer->stop();
        });
        timer->start(m_trickleMs);
    }
    int m_trickleMs;
};
} // namespace

class NetworkQueueTest : public QObject
{
    Q_OBJECT
private slots:
    void init() { qunsetenv("AGENT_CA_FILE"); }
    void delays();
    void headers_data();
    void headers();
    void onePostAtATime();
    void discoveryAnswersGoBack();
    void refusedUntilThePortalComes();
    void serverErrorsDropTheQueue();
    void notFoundIsNeverDropped();
    void clearStopsARetry();
    void bodiesOutliveTheQueueInItsFile();
    void keptFileThatDoesNotRead_data();
    void keptFileThatDoesNotRead();
    void keptFileFollowsTheQueue_data();
    void keptFileFollowsTheQueue();
    void keptFileCutAnywhereOrWithALengthPastTheEnd();
    void keptFileIsMendedAfterAFailedWrite();
    void keptFileNeedsAFolderOfItsOwn();
    void silentPortalTimesOutAndKeepsTheBodies();
    void slowAnswerIsNotCutShort();
    void trickledPostIsGivenUpAtTheDeadline_data();
    void trickledPostIsGivenUpAtTheDeadline();
    void slowBodyIsHeldToTheFloorNotTheDeadline_data();
    void slowBodyIsHeldToTheFloorNotTheDeadline();
    void replyOverTheBoundIsRetried_data();
    void replyOverTheBoundIsRetried();
    void tlsNeedsATrustedAuthority();
};

void NetworkQueueTest::delays()
{
    for (int count = 1; count < 30; ++count)
        QCOMPARE(NetworkQueue::delaySeconds(count), count < 10 ? 1 : count < 20 ? 5 : 20);
}

void NetworkQueueTest::headers_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("log") << "/patches/log" << QByteArray("tov-api-key");
    QTest::newRow("sync") << "/patch/sync" << QByteArray("fenn-api-key");
    QTest::newRow("discovery") << "/patch/discovery" << QByteArray("fenn-api-key");
}

void NetworkQueueTest::headers()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, header);
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("*", answer(200));
    NetworkQueue queue;
    queue.setUrl(QUrl(portal.baseUrl() + path));
    queue.enqueue(QByteArray("\x08\x01", 2));
    QTRY_COMPARE(portal.requests().size(), 1);
    const FakePortal::Request request = portal.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, path.toUtf8());
    QCOMPARE(request.body, QByteArray("\x08\x01", 2));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/x-protobuf"));
    QVERIFY(!Platform::PortalSettings::apiKey().isEmpty());
    QCOMPARE(request.headers.value(header), Platform::PortalSettings::apiKey());
    QCOMPARE(request.headers.contains(header == "tov-api-key" ? "fenn-api-key" : "tov-api-key"), false);
    QTRY_VERIFY(!queue.isBusy());
}

void NetworkQueueTest::onePostAtATime()
{
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("/patch/sync", answer(200, QByteArray(), 300));
    NetworkQueue queue;
    queue.setUrl(QUrl(portal.baseUrl() + "/patch/sync"));
    queue.enqueue("first");
    queue.enqueue("second");
    QTRY_COMPARE(portal.requests().size(), 1);
    QTest::qWait(100);
    QCOMPARE(portal.requests().size(), 1);
    QTRY_COMPARE(portal.requests().size(), 2);
    QCOMPARE(portal.requests().at(0).body, QByteArray("first"));
    QCOMPARE(portal.requests().at(1).body, QByteArray("second"));
    QTRY_VERIFY(!queue.isBusy());
    QCOMPARE(queue.size(), 0);
}

void NetworkQueueTest::discoveryAnswersGoBack()
{
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("/patch/discovery", answer(200, "discovered"));
    portal.setAnswer("/patches/log", answer(200, "logged"));
    portal.setAnswer("/patch/sync", answer(200, "synced"));
    FENN::PatchManagementTransport transport(portal.baseUrl() + "/patches/log",
                                             portal.baseUrl() + "/patch/sync",
                                             portal.baseUrl() + "/patch/discovery");
    QSignalSpy replies(&transport, &FENN::PatchManagementTransport::signalDiscoveryServiceRequestReply);
    transport.logQueue().enqueue("l");
    transport.syncQueue().enqueue("s");
    transport.discoveryQueue().enqueue("d");
    QTRY_COMPARE(portal.requests().size(), 3);
    QTRY_COMPARE(replies.size(), 1);
    QCOMPARE(replies.first().first().toByteArray(), QByteArray("discovered"));
    QTest::qWait(50);
    QCOMPARE(replies.size(), 1);
}

void NetworkQueueTest::refusedUntilThePortalComes()
{
    quint16 port = 0;
    {
        FakePortal probe;
        QVERIFY(probe.start());
        port = probe.serverPort();
    }
    NetworkQueue queue;
    queue.setDelayUnit(5);
    queue.setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/patch/sync").arg(port)));
    queue.enqueue("kept");
    QTRY_VERIFY_WITH_TIMEOUT(queue.errorCount() >= 12, 10000);
    QVERIFY(queue.isBusy());
    QCOMPARE(queue.size(), 1);
    FakePortal portal;
    QVERIFY(portal.start(port));
    portal.setAnswer("*", answer(200));
    QTRY_VERIFY_WITH_TIMEOUT(!portal.requests().isEmpty(), 10000);
    QCOMPARE(portal.requests().first().body, QByteArray("kept"));
    QTRY_COMPARE(queue.errorCount(), 0);
    QTRY_VERIFY(!queue.isBusy());
    queue.enqueue("next");
    QTRY_COMPARE(portal.requests().size(), 2);
}

// After more than 20 server errors in a row the queue is dropped with one
// error line that counts the bodies and names each run once; the kept file
// holds no more than the queue, and the queue goes on with what comes next.
void NetworkQueueTest::serverErrorsDropTheQueue()
{
    const std::shared_ptr<CapturedLog> log = CapturedLog::install();
    log->clear();
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("queue"));
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("*", answer(500));
    NetworkQueue queue;
    queue.setDelayUnit(1);
    queue.setUrl(QUrl(portal.baseUrl() + "/patches/log"));
    queue.keepIn(path, same, same);
    queue.setDescriber([](const QByteArray &body) {
        return body.startsWith("run") ? QString::fromLatin1(body.left(4)) : QString();
    });
    for (const char *body : {"run1 a", "run2 a", "run1 b", "other"})
        queue.enqueue(body);
    QTRY_VERIFY_WITH_TIMEOUT(!queue.isBusy(), 20000);
    QCOMPARE(queue.size(), 0);
    QCOMPARE(queue.errorCount(), 0);
    // The twentieth failure was retried once more: 21 posts of the first body.
    QCOMPARE(portal.requests().size(), 21);
    const QStringList lines = log->matching(QStringLiteral("dropped"));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QStringLiteral("[ERROR]"))
                 && lines.first().contains(QStringLiteral(
                     "The portal at %1/patches/log failed 21 times in a row with a server error: what it had not taken "
                     "is dropped, 4 message(s): run1 (2); run2 (1); 1 of no known run")
                                               .arg(portal.baseUrl())),
             qPrintable(lines.first()));
    {
        NetworkQueue started;
        started.setUrl(QUrl(portal.baseUrl() + "/patches/log"));
        started.keepIn(path, same, same);
        QCOMPARE(started.size(), 0);
    }
    portal.setAnswer("*", answer(200));
    queue.enqueue("c");
    QTRY_COMPARE(portal.requests().size(), 22);
    QCOMPARE(portal.requests().last().body, QByteArray("c"));
}

void NetworkQueueTest::notFoundIsNeverDropped()
{
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("*", answer(404));
    NetworkQueue queue;
    queue.setDelayUnit(1);
    queue.setUrl(QUrl(portal.baseUrl() + "/patches/log"));
    queue.enqueue("a");
    QTRY_VERIFY_WITH_TIMEOUT(queue.errorCount() >= 25, 20000);
    QVERIFY(queue.isBusy());
    QCOMPARE(queue.size(), 1);
    queue.clear();
}

// What the portal has not accepted outlives the queue (a process killed
// with it): a queue kept in the same file posts it first, in order, as its
// file gives it back; what was accepted, or the file cannot give, is not
// posted again.
void NetworkQueueTest::bodiesOutliveTheQueueInItsFile()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("queue"));
    const auto forFile = [](const QByteArray &body) { return QByteArray(body).replace("-secret", ""); };
    const auto fromFile = [](const QByteArray &body) { return body + "-back"; };
    quint16 port = 0;
    {
        FakePortal probe;
        QVERIFY(probe.start());
        port = probe.serverPort();
    }
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/patches/log").arg(port));
    {
        // no portal: both bodies stay, in the file as forFile makes them
        NetworkQueue queue;
        queue.setDelayUnit(5);
        queue.setUrl(url);
        queue.keepIn(path, forFile, fromFile);
        queue.enqueue("a-secret");
        queue.enqueue("b-secret");
        QTRY_VERIFY(queue.errorCount() >= 2);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray kept = file.readAll();
        QVERIFY(kept.contains("a") && kept.contains("b") && !kept.contains("secret"));
        QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    }
    FakePortal portal;
    QVERIFY(portal.start(port));
    portal.setAnswer("*", answer(200));
    {
        // posted at the start, with nothing else queued
        NetworkQueue queue;
        queue.setUrl(url);
        queue.keepIn(path, forFile, fromFile);
        QTRY_COMPARE(portal.requests().size(), 2);
        QTRY_VERIFY(!queue.isBusy());
        queue.enqueue("c");
        QTRY_VERIFY(!queue.isBusy());
        QCOMPARE(portal.requests().size(), 3);
        QCOMPARE(portal.requests().at(0).body, QByteArray("a-back"));
        QCOMPARE(portal.requests().at(1).body, QByteArray("b-back"));
        QCOMPARE(portal.requests().at(2).body, QByteArray("c"));
    }
    for (const QByteArray &damage : {QByteArray(), QByteArray::fromHex("0000000561")}) {
        if (!damage.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(damage);
        }
        // all accepted, or a file that does not read: nothing more is posted
        NetworkQueue queue;
        queue.setUrl(url);
        queue.keepIn(path, forFile, fromFile);
        QVERIFY(!queue.isBusy());
        QCOMPARE(queue.size(), 0);
    }
    QCOMPARE(portal.requests().size(), 3);
}

// A kept file that does not read costs no more memory than its size and
// never ends the process: it is set aside (owner-only) under a name that an
// error line gives, the bodies that read before the damage, and from the
// next record that reads after it, are posted, and the queue goes on in a
// fresh owner-only file that agrees with it. A file cut short at the end
// (the process ended while writing it) reads as far as it goes, and one of
// the earlier format reads whole; neither is set aside. A record whose
// length runs past the end is cut short only where no record that reads
// follows it.
void NetworkQueueTest::keptFileThatDoesNotRead_data()
{
    QTest::addColumn<QString>("form"); // "file", "link" (to a text file), "folder"
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<QByteArray>>("posted");
    QTest::addColumn<bool>("setAside");
    QTest::addColumn<QString>("line"); // in the line naming the file

    const QByteArray two = keptFileOf({"first", "second"});
    QVERIFY(two.size() > 20);
    QByteArray random(4096, Qt::Uninitialized);
    QRandomGenerator generator(67);
    for (char &byte : random)
        byte = char(generator.bounded(256));
    // the first record's length (after the 8-byte header and its kind) one
    // past the bound of one body
    QByteArray overTheBound = two;
    qToBigEndian<quint32>(quint32(KeptQueueFile::kMaxBodyBytes + 1), overTheBound.data() + 9);
    QByteArray checksum = two;
    checksum[checksum.size() - 1] = 'x';
    // five bodies; the second's length (after the header, the first record
    // and its kind) run one past the end of the file, or to its very end
    const QList<QByteArray> bodies{"one", "two", "three", "four", "five"};
    const QByteArray five = keptFileOf(bodies);
    QCOMPARE(five.size(), 8 + 5 * 9 + 3 + 3 + 5 + 4 + 4);
    const int second = 8 + 9 + 3; // where its record starts
    const QByteArray pastTheEnd = withLength(five, second, quint32(five.size() - second - 9 + 1));
    // or before 4 KB that look like records of 2 KB every 5 bytes: the
    // checksums to tell cost more than the search may take
    QByteArray beforeFalseRecords = five.left(second + 9);
    for (int i = 0; i < 4096 / 5; ++i)
        beforeFalseRecords += QByteArray::fromHex("4200000800");
    beforeFalseRecords = withLength(beforeFalseRecords, second, quint32(beforeFalseRecords.size()));
    const QByteArray toTheEnd = withLength(five, second, quint32(five.size() - second - 9));
    // three bodies, the first taken: its acceptance is the last record, and
    // the third's length runs past the end; or the acceptance cut short
    const QByteArray taken = keptFileTaken({"one", "two", "three"}, 1);
    QCOMPARE(taken.size(), 8 + 4 * 9 + 3 + 3 + 5);
    const int third = 8 + 9 + 3 + 9 + 3;
    const QByteArray beforeAnAcceptance = withLength(taken, third, quint32(taken.size() - third - 9 + 1));
    // the earlier format, as it was written: the whole list
    QByteArray earlier;
    {
        QDataStream out(&earlier, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_0);
        out << QList<QByteArray>{"a", "b"};
    }

    const QList<QByteArray> none;
    QTest::newRow("4 KB of random bytes") << "file" << random << none << true << "does not read";
    QTest::newRow("a list count of 0x7fffffff")
        << "file" << QByteArray::fromHex("7fffffff0000000161") << none << true << "a count of 2147483647 messages";
    QTest::newRow("a length past the file") << "file" << QByteArray::fromHex("00000002000000016100000fff62")
                                           << QList<QByteArray>{"a"} << true << "message 2 of 4095 bytes, past the end";
    QTest::newRow("the earlier format cut short in a length")
        << "file" << QByteArray::fromHex("000000020000000161000000") << QList<QByteArray>{"a"} << true
        << "cut short after 1 of its 2 messages";
    QTest::newRow("a body past the bound")
        << "file" << overTheBound << QList<QByteArray>{"second"} << true << "over the bound";
    QTest::newRow("a record that fails its checksum")
        << "file" << checksum << QList<QByteArray>{"first"} << true << "fails its checksum";
    QTest::newRow("a symbolic link to a text file") << "link" << QByteArray("a text\n") << none << true
                                                     << "not a plain file";
    QTest::newRow("a folder") << "folder" << QByteArray() << none << true << "not a plain file";
    // only the record written last can end short: one with a record that
    // reads after it is damage, and what reads past it is posted too (an
    // acceptance past it is not applied)
    QTest::newRow("a length in the middle past the end")
        << "file" << pastTheEnd << QList<QByteArray>{"one", "three", "four", "five"} << true
        << QStringLiteral("past the end of the file's %1 bytes, and a record that reads at byte %2")
               .arg(five.size())
               .arg(second + 9 + 3);
    QTest::newRow("a length past the end before too much to search")
        << "file" << beforeFalseRecords << QList<QByteArray>{"one"} << true
        << "more after it than the search for a record that reads may take";
    QTest::newRow("a length in the middle to the very end")
        << "file" << toTheEnd << QList<QByteArray>{"one", "three", "four", "five"} << true << "fails its checksum";
    QTest::newRow("a length past the end before an acceptance at the end")
        << "file" << beforeAnAcceptance << QList<QByteArray>{"one", "two"} << true
        << "a record that reads at byte " + QString::number(taken.size() - 9);
    QTest::newRow("a record cut short at the end")
        << "file" << two.left(two.size() - 3) << QList<QByteArray>{"first"} << false << "cut short";
    QTest::newRow("a record cut short in its header")
        << "file" << two.left(8 + 9 + 5 + 4) << QList<QByteArray>{"first"} << false << "cut short";
    QTest::newRow("an acceptance cut short")
        << "file" << taken.left(taken.size() - 4) << QList<QByteArray>{"one", "two", "three"} << false
        << "cut short";
    QTest::newRow("the earlier format") << "file" << earlier << QList<QByteArray>{"a", "b"} << false
                                        << "earlier format";
}

void NetworkQueueTest::keptFileThatDoesNotRead()
{
    QFETCH(QString, form);
    QFETCH(QByteArray, content);
    QFETCH(QList<QByteArray>, posted);
    QFETCH(bool, setAside);
    QFETCH(QString, line);
    const std::shared_ptr<CapturedLog> log = CapturedLog::install();
    log->clear();
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("queue"));
    const QString text = folder.filePath(QStringLiteral("text"));
    if (form == QLatin1String("folder")) {
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("queue")));
    } else {
        QFile file(form == QLatin1String("link") ? text : path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
        file.close();
        if (form == QLatin1String("link"))
            QVERIFY(QFile::link(text, path));
    }
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("*", answer(404)); // refused: held
    const QString url = portal.baseUrl() + "/patches/log";
    {
        NetworkQueue queue;
        queue.setDelayUnit(60000);
        queue.setUrl(QUrl(url));
        const bool windowed = PeakMemory::reset() && PeakMemory::reflectsTheProgram();
        const qint64 before = PeakMemory::peakBytes();
        queue.keepIn(path, same, same);
        const qint64 grown = PeakMemory::peakBytes() - before;
        if (windowed)
            QVERIFY2(grown < 8 * 1024 * 1024, qPrintable(QString::number(grown)));
        QCOMPARE(queue.size(), posted.size());
        if (!posted.isEmpty())
            QTRY_COMPARE(queue.errorCount(), 1); // posted at once
    }
    const QStringList lines = log->matching(path).filter(line);
    QVERIFY2(lines.size() == 1, qPrintable(log->lines().join('\n')));
    const QStringList aside =
        QDir(folder.path()).entryList({QStringLiteral("queue.damaged-*")}, QDir::AllEntries | QDir::System);
    QCOMPARE(aside.size(), setAside ? 1 : 0);
    if (setAside) {
        const QString asidePath = folder.filePath(aside.first());
        QVERIFY2(lines.first().contains(QStringLiteral("[ERROR]")) && lines.first().contains(asidePath),
                 qPrintable(lines.first()));
        const QFileInfo info(asidePath);
        if (form == QLatin1String("link")) {
            QVERIFY(info.isSymLink());
            QFile target(text);
            QVERIFY(target.open(QIODevice::ReadOnly));
            QCOMPARE(target.readAll(), content);
        } else if (form == QLatin1String("folder")) {
            QVERIFY(info.isDir());
        } else {
            QVERIFY(ownerOnly(asidePath));
            QFile damaged(asidePath);
            QVERIFY(damaged.open(QIODevice::ReadOnly));
            QCOMPARE(damaged.readAll(), content);
        }
    } else {
        QVERIFY2(lines.first().contains(QStringLiteral("[WARN]")), qPrintable(lines.first()));
    }
    // a plain owner-only file that reads as it is at the next start: the
    // bodies that read are posted, in order, and the queue goes on
    const QFileInfo kept(path);
    QVERIFY(kept.isFile() && !kept.isSymLink());
    QVERIFY(ownerOnly(path));
    const int linesBefore = log->matching(path).size();
    portal.clearRequests();
    portal.setAnswer("*", answer(200));
    {
        NetworkQueue queue;
        queue.setUrl(QUrl(url));
        queue.keepIn(path, same, same);
        QTRY_VERIFY(!queue.isBusy());
        QCOMPARE(bodiesOf(portal.requests()), posted);
        QCOMPARE(log->matching(path).size(), linesBefore);
        queue.enqueue("after");
        QTRY_VERIFY(!queue.isBusy());
        QCOMPARE(bodiesOf(portal.requests()), posted + QList<QByteArray>{"after"});
    }
    // nothing is posted again after that
    NetworkQueue started;
    started.setUrl(QUrl(url));
    started.keepIn(path, same, same);
    QCOMPARE(started.size(), 0);
    QVERIFY(!started.isBusy());
}

// The bodies the portal has not taken, and only those, are posted after
// the next start, in order, however many it took: a file mostly taken is
// written anew (it stays within twice what it holds, past the size at
// which it is written anew), and only then: each time, what was taken
// since the last time is past that size. Each body kept is synced to the
// disk before the queue goes on.
void NetworkQueueTest::keptFileFollowsTheQueue_data()
{
    QTest::addColumn<int>("accepted");
    QTest::newRow("none taken") << 0;
    QTest::newRow("a few taken") << 10;
    QTest::newRow("most taken: written anew") << 30;
    QTest::newRow("all but one taken") << 39;
    QTest::newRow("all taken") << 40;
}

void NetworkQueueTest::keptFileFollowsTheQueue()
{
    QFETCH(int, accepted);
    constexpr int count = 40;
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("queue"));
    QList<QByteArray> bodies;
    for (int i = 0; i < count; ++i)
        bodies << QByteArray::number(i) + ':' + QByteArray(64 * 1024, char('a' + i % 26));
    {
        FakePortal portal;
        QVERIFY(portal.start());
        QList<FakePortal::Answer> answers;
        for (int i = 0; i < accepted; ++i)
            answers << answer(200);
        answers << answer(404); // refused from there on: kept
        portal.queueAnswers("/patches/log", answers);
        NetworkQueue queue;
        queue.setDelayUnit(20);
        queue.setUrl(QUrl(portal.baseUrl() + "/patches/log"));
        queue.keepIn(path, same, same);
        const QString file = QFileInfo(path).canonicalFilePath();
        QVERIFY(!file.isEmpty());
        for (const QByteArray &body : qAsConst(bodies)) {
            const int synced = syncsOf(file);
            queue.enqueue(body);
            QCOMPARE(syncsOf(file), synced + 1);
        }
        if (accepted < count)
            QTRY_VERIFY_WITH_TIMEOUT(queue.errorCount() >= 1, 20000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(!queue.isBusy(), 20000);
        QCOMPARE(queue.size(), count - accepted);
        const qint64 held = qint64(count - accepted) * (bodies.first().size() + 16);
        QVERIFY2(QFileInfo(path).size() <= 2 * held + KeptQueueFile::kRewriteBytes + 4096,
                 qPrintable(QString::number(QFileInfo(path).size())));
        // a body's record and its acceptance
        const qint64 taken = qint64(accepted) * (bodies.first().size() + 18);
        const int rewrites = syncsOf(file + QStringLiteral(".new"));
        QVERIFY2(rewrites <= taken / KeptQueueFile::kRewriteBytes, qPrintable(QString::number(rewrites)));
    }
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("*", answer(200));
    NetworkQueue queue;
    queue.setUrl(QUrl(portal.baseUrl() + "/patches/log"));
    queue.keepIn(path, same, same);
    QTRY_VERIFY_WITH_TIMEOUT(!queue.isBusy(), 20000);
    QVERIFY(bodiesOf(portal.requests()) == bodies.mid(accepted));
}

// Over a file of bodies of binary bytes and acceptances, as the queue
// leaves it: cut at any byte, it reads as the bodies held when its last
// whole record was written, and nothing is set aside; a body's length run
// past the end reads so only in its last record, and elsewhere sets the
// file aside and loses no body that reads (those held before it, and every
// body after it: which an acceptance after it was for is not known).
void NetworkQueueTest::keptFileCutAnywhereOrWithALengthPastTheEnd()
{
    QRandomGenerator generator(71);
    QList<QByteArray> bodies;
    for (int i = 0; i < 8; ++i) {
        QByteArray body(int(generator.bounded(1, 40)), Qt::Uninitialized);
        for (char &byte : body)
            byte = char(generator.bounded(256));
        bodies << body;
    }
    // the records in the file's order: a body's index, or -1 for an acceptance
    const QList<int> records{0, 1, -1, 2, 3, 4, -1, -1, 5, 6, -1, 7};
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QByteArray whole;
    QList<qint64> ends;                 // where each record ends
    QList<QList<QByteArray>> heldAfter; // the bodies held once it is written
    {
        const QString path = folder.filePath(QStringLiteral("queue"));
        KeptQueueFile file;
        QVERIFY(file.open(path).isEmpty());
        QList<QByteArray> held;
        const KeptQueueFile::BodyAt bodyAt = [&held](int index) { return held.at(index); };
        for (int record : records) {
            if (record >= 0) {
                held << bodies.at(record);
                file.append(bodies.at(record), bodyAt);
            } else {
                held.removeFirst();
                file.dropFirst(bodyAt);
            }
            ends << file.size();
            heldAfter << held;
        }
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        whole = written.readAll();
        QCOMPARE(qint64(whole.size()), ends.last());
    }
    int cases = 0;
    const auto opened = [&folder, &cases](const QByteArray &content, bool *setAside) {
        const QString place = folder.filePath(QString::number(++cases));
        QDir().mkdir(place);
        const QString path = QDir(place).filePath(QStringLiteral("queue"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        file.close();
        KeptQueueFile kept;
        const QList<QByteArray> read = kept.open(path);
        *setAside = !QDir(place).entryList({QStringLiteral("queue.damaged-*")}, QDir::Files).isEmpty();
        return read;
    };
    for (int cut = 8; cut < whole.size(); ++cut) {
        int last = -1;
        while (last + 1 < ends.size() && ends.at(last + 1) <= cut)
            ++last;
        bool setAside = true;
        const QList<QByteArray> read = opened(whole.left(cut), &setAside);
        QVERIFY2(read == (last < 0 ? QList<QByteArray>() : heldAfter.at(last)) && !setAside,
                 qPrintable(QStringLiteral("cut at %1").arg(cut)));
    }
    for (int i = 0; i < records.size(); ++i) {
        if (records.at(i) < 0)
            continue;
        const qint64 start = i == 0 ? 8 : ends.at(i - 1);
        for (const qint64 past : {qint64(1), qint64(1000)}) {
            const QByteArray damaged = withLength(whole, int(start), quint32(whole.size() - start - 9 + past));
            QList<QByteArray> kept = i == 0 ? QList<QByteArray>() : heldAfter.at(i - 1);
            for (int after = i + 1; after < records.size(); ++after)
                if (records.at(after) >= 0)
                    kept << bodies.at(records.at(after));
            bool setAside = false;
            const QList<QByteArray> read = opened(damaged, &setAside);
            QVERIFY2(read == kept && setAside == (i + 1 < records.size()),
                     qPrintable(QStringLiteral("record %1, %2 past the end").arg(i).arg(past)));
        }
    }
}

// A write that the system refuses (here: past the file size limit) is
// logged; the next change writes the file anew, the body it missed
// included, and the next start posts every body held.
void NetworkQueueTest::keptFileIsMendedAfterAFailedWrite()
{
    const std::shared_ptr<CapturedLog> log = CapturedLog::install();
    log->clear();
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("queue"));
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1/patches/log").arg(closedPort()));
    {
        NetworkQueue queue;
        queue.setDelayUnit(60000);
        queue.setUrl(closed);
        queue.keepIn(path, same, same);
        queue.enqueue("a");
        struct rlimit limit {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        const struct rlimit low = {rlim_t(QFileInfo(path).size() + 4), limit.rlim_max};
        const auto fileSizeSignal = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &low), 0);
        queue.enqueue(QByteArray(100, 'b'));
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        std::signal(SIGXFSZ, fileSizeSignal);
        const QStringList lines = log->matching(QStringLiteral("could not be stored in ") + path);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QStringLiteral("[ERROR]")), qPrintable(lines.first()));
        queue.enqueue("c");
    }
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("*", answer(200));
    NetworkQueue queue;
    queue.setUrl(QUrl(portal.baseUrl() + "/patches/log"));
    queue.keepIn(path, same, same);
    QTRY_VERIFY(!queue.isBusy());
    QCOMPARE(bodiesOf(portal.requests()), (QList<QByteArray>{"a", QByteArray(100, 'b'), "c"}));
}

// The file is kept only in a folder that no one but its owner may write:
// in another, an error line says that the queue is held in memory only, no
// file is made there, and the queue goes on.
void NetworkQueueTest::keptFileNeedsAFolderOfItsOwn()
{
    const std::shared_ptr<CapturedLog> log = CapturedLog::install();
    log->clear();
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                     | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                     | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                                     | QFileDevice::ReadOther | QFileDevice::WriteOther
                                                     | QFileDevice::ExeOther));
    const QString path = folder.filePath(QStringLiteral("queue"));
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("*", answer(200));
    NetworkQueue queue;
    queue.setUrl(QUrl(portal.baseUrl() + "/patches/log"));
    queue.keepIn(path, same, same);
    queue.enqueue("a");
    QTRY_VERIFY(!queue.isBusy());
    QCOMPARE(bodiesOf(portal.requests()), QList<QByteArray>{"a"});
    QVERIFY(!QFile::exists(path));
    const QStringList lines = log->matching(QStringLiteral("alone to write"));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QStringLiteral("[ERROR]")) && lines.first().contains(path)
                 && lines.first().contains(QStringLiteral("held in memory only")),
             qPrintable(lines.first()));
}

void NetworkQueueTest::clearStopsARetry()
{
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("*", answer(404));
    NetworkQueue queue;
    queue.setDelayUnit(100);
    queue.setUrl(QUrl(portal.baseUrl() + "/patch/sync"));
    queue.enqueue("a");
    QTRY_COMPARE(queue.errorCount(), 1);
    queue.clear();
    portal.setAnswer("*", answer(200));
    queue.enqueue("b");
    QTRY_COMPARE(portal.requests().size(), 2);
    QTRY_VERIFY(!queue.isBusy());
    QTest::qWait(250);
    // The retry of "a" never fires.
    QCOMPARE(portal.requests().size(), 2);
    QCOMPARE(portal.requests().last().body, QByteArray("b"));
}

void NetworkQueueTest::silentPortalTimesOutAndKeepsTheBodies()
{
    auto *silent = new LoopbackListener;
    QVERIFY(silent->listen(QHostAddress::LocalHost));
    const quint16 port = silent->serverPort();
    NetworkQueue queue;
    QCOMPARE(queue.transferTimeout(), 120000);
    queue.setTransferTimeout(300);
    queue.setDelayUnit(20);
    queue.setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/patch/sync").arg(port)));
    queue.enqueue("first report");
    queue.enqueue("second report");
    // Each silent request ends after the time-out as a failure and the same
    // body is posted again after the back-off.
    QTRY_VERIFY_WITH_TIMEOUT(silent->accepted >= 3, 15000);
    QVERIFY(queue.errorCount() >= 2);
    QVERIFY(queue.isBusy());
    QCOMPARE(queue.size(), 2);
    QVERIFY(silent->heard.count("first report") >= 2);
    QVERIFY(!silent->heard.contains("second report"));
    delete silent;

    // A portal that answers on the same port gets both, in order.
    FakePortal portal;
    QVERIFY(portal.start(port));
    portal.setAnswer("*", answer(200));
    QTRY_VERIFY_WITH_TIMEOUT(portal.requests().size() == 2, 15000);
    QCOMPARE(portal.requests().at(0).body, QByteArray("first report"));
    QCOMPARE(portal.requests().at(1).body, QByteArray("second report"));
    QTRY_VERIFY(!queue.isBusy());
    QCOMPARE(queue.errorCount(), 0);
    queue.enqueue("third report");
    QTRY_COMPARE(portal.requests().size(), 3);
    QCOMPARE(portal.requests().at(2).body, QByteArray("third report"));
}

void NetworkQueueTest::slowAnswerIsNotCutShort()
{
    // The time-out counts silence, not the whole request: an answer that
    // takes three times the time-out but never pauses for long is accepted.
    LoopbackListener trickling(50);
    QVERIFY(trickling.listen(QHostAddress::LocalHost));
    NetworkQueue queue;
    queue.setTransferTimeout(500);
    queue.setDelayUnit(20);
    QSignalSpy replies(&queue, &NetworkQueue::signalRequestReply);
    queue.setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/patch/discovery").arg(trickling.serverPort())));
    queue.enqueue("slow");
    QVERIFY(replies.wait(15000));
    QCOMPARE(replies.first().first().toByteArray(), trickling.answerBody);
    QCOMPARE(trickling.accepted, 1);
    QCOMPARE(queue.errorCount(), 0);
    QTRY_VERIFY(!queue.isBusy());
}

// A byte every 100 ms restarts the transfer time-out each time, and the
// 1000 bytes would take 100 s: each try is given up at the deadline with
// one line naming the address and the deadline, and the same body is
// posted again after the back-off. A report of 600 KiB, which the systems
// take in at once, would have ten minutes at the floor: its answer's first
// bytes start the deadline.
void NetworkQueueTest::trickledPostIsGivenUpAtTheDeadline_data()
{
    QTest::addColumn<int>("padding");
    QTest::newRow("small report") << 0;
    QTest::newRow("report held by the system") << 600 * 1024;
}

void NetworkQueueTest::trickledPostIsGivenUpAtTheDeadline()
{
    QFETCH(int, padding);
    const QByteArray first = "first report" + QByteArray(padding, '.');
    const QByteArray second = "second report" + QByteArray(padding, '.');
    const std::shared_ptr<CapturedLog> log = CapturedLog::install();
    log->clear();
    auto *trickling = new LoopbackListener(100);
    trickling->answerBody = QByteArray(1000, 'a');
    QVERIFY(trickling->listen(QHostAddress::LocalHost));
    const quint16 port = trickling->serverPort();
    const QString url = QStringLiteral("http://127.0.0.1:%1/patches/log").arg(port);
    NetworkQueue queue;
    QCOMPARE(queue.replyDeadline(), 5 * 60 * 1000);
    queue.setReplyDeadline(500);
    queue.setDelayUnit(20);
    queue.setUrl(QUrl(url));
    queue.enqueue(first);
    queue.enqueue(second);
    QTRY_VERIFY_WITH_TIMEOUT(queue.errorCount() >= 2, 20000);
    QVERIFY(trickling->accepted >= 2);
    QVERIFY(queue.isBusy());
    QCOMPARE(queue.size(), 2);
    QVERIFY(trickling->heard.count("first report") >= 2);
    QVERIFY(!trickling->heard.contains("second report"));
    const QStringList lines = log->matching(QStringLiteral("given up"));
    QVERIFY(lines.size() >= 2);
    // a small report's time at the floor is a few milliseconds, which the
    // line names when the deadline counts from its sending
    const QString deadline = padding > 0 ? QStringLiteral("within its deadline of 0.5 s from the first bytes of its answer")
                                         : QStringLiteral("its deadline of 0.5 s");
    for (const QString &text : lines)
        QVERIFY2(text.contains("Portal request to " + url + " given up: no complete reply within ")
                     && text.contains(deadline),
                 qPrintable(text));
    // No new connection reaches the listener; once the try in flight is
    // over, none is left on it, and a portal that answers takes its port
    // and gets both bodies, in order.
    trickling->close();
    const int errors = queue.errorCount();
    QTRY_VERIFY_WITH_TIMEOUT(queue.errorCount() > errors, 15000);
    delete trickling;
    FakePortal portal;
    QVERIFY(portal.start(port));
    portal.setAnswer("*", answer(200));
    QTRY_VERIFY_WITH_TIMEOUT(portal.requests().size() == 2, 15000);
    QVERIFY(portal.requests().at(0).body == first);
    QVERIFY(portal.requests().at(1).body == second);
    QTRY_VERIFY(!queue.isBusy());
    QCOMPARE(queue.errorCount(), 0);
}

// A report that the portal takes slowly: above the floor, for twice the
// deadline, it is accepted and leaves the queue; below the floor, each try
// fails with one line naming the floor and the time measured, and the body
// is kept for the next. A report that the systems take in at once, read
// above the floor for longer than the deadline and the transfer time-out,
// is accepted at its first try, over HTTP and HTTPS: the portal gets it
// once.
void NetworkQueueTest::slowBodyIsHeldToTheFloorNotTheDeadline_data()
{
    SlowUpload::addClientRows();
}

void NetworkQueueTest::slowBodyIsHeldToTheFloorNotTheDeadline()
{
    QFETCH(FakePortal::BodyReading, reading);
    QFETCH(qint64, size);
    QFETCH(qint64, floor);
    QFETCH(bool, tls);
    QFETCH(bool, posted);
    SLOWUPLOAD_SKIP_IF_TOO_LARGE(size);
    const std::shared_ptr<CapturedLog> log = CapturedLog::install();
    log->clear();
    FakePortal portal;
    QVERIFY(SlowUpload::startPortal(portal, tls));
    portal.setBodyReading(reading);
    portal.setAnswer("*", answer(200));
    NetworkQueue queue;
    queue.setTransferTimeout(SlowUpload::kSilenceMs);
    queue.setReplyDeadline(SlowUpload::kDeadlineMs);
    queue.setSpeedFloor(floor, SlowUpload::kStretchMs);
    queue.setDelayUnit(20);
    const QString url = portal.baseUrl() + "/patch/sync";
    queue.setUrl(QUrl(url));
    const QByteArray report = FakePortal::generatedBody(size);
    queue.enqueue(report);
    if (posted) {
        QTRY_VERIFY_WITH_TIMEOUT(!queue.isBusy(), 30000);
        qunsetenv("AGENT_CA_FILE");
        QCOMPARE(queue.size(), 0);
        QCOMPARE(queue.errorCount(), 0);
        QCOMPARE(portal.requests().size(), 1);
        QVERIFY(portal.requests().first().body == report);
        QVERIFY(log->matching(QStringLiteral("given up")).isEmpty());
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(queue.errorCount() >= 1, 30000);
    qunsetenv("AGENT_CA_FILE");
    QVERIFY(queue.isBusy());
    QCOMPARE(queue.size(), 1);
    QVERIFY(portal.requests().isEmpty());
    const QStringList lines = log->matching(QStringLiteral("given up"));
    QVERIFY(!lines.isEmpty());
    for (const QString &text : lines) {
        QVERIFY2(text.contains(QStringLiteral("Portal request to %1 given up: less than %2 bytes a second of its body "
                                              "were sent over ")
                                   .arg(url)
                                   .arg(floor)),
                 qPrintable(text));
        QVERIFY2(SlowUpload::measuredSeconds(text) > SlowUpload::kStretchMs / 1000.0, qPrintable(text));
    }
    queue.clear();
}

// A discovery answered with an endless body, or with a Content-Length over
// the bound of one portal reply: each try fails at once with one line
// naming size and bound, the body is kept and posted again after the
// back-off, and memory stays within the bound and a few MiB. Once the
// portal answers within the bound, the answer goes back.
void NetworkQueueTest::replyOverTheBoundIsRetried_data()
{
    QTest::addColumn<QByteArray>("length");  // a Content-Length sent with the endless body
    QTest::addColumn<QString>("line");

    const QString over = QStringLiteral(", over the bound of %1 bytes").arg(MessageBounds::kMaxPortalReplyBytes);
    QTest::newRow("endless") << QByteArray() << " bytes received" + over;
    QTest::newRow("a terabyte said") << QByteArray("1099511627776")
                                     << "refused: 1099511627776 bytes by its Content-Length" + over;
}

void NetworkQueueTest::replyOverTheBoundIsRetried()
{
    QFETCH(QByteArray, length);
    QFETCH(QString, line);
    const std::shared_ptr<CapturedLog> log = CapturedLog::install();
    log->clear();
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer endless;
    endless.endless = true;
    if (!length.isEmpty())
        endless.headers << qMakePair(QByteArray("Content-Length"), length);
    portal.setAnswer("/patch/discovery", endless);
    NetworkQueue queue;
    queue.setDelayUnit(20);
    QSignalSpy replies(&queue, &NetworkQueue::signalRequestReply);
    queue.setUrl(QUrl(portal.baseUrl() + "/patch/discovery"));

    const bool windowed = PeakMemory::reset() && PeakMemory::reflectsTheProgram();
    const qint64 before = PeakMemory::peakBytes();
    queue.enqueue("asked");
    QTRY_VERIFY_WITH_TIMEOUT(queue.errorCount() >= 2, 60000);
    const qint64 grown = PeakMemory::peakBytes() - before;
    QVERIFY(replies.isEmpty());
    QVERIFY(queue.isBusy());
    QCOMPARE(queue.size(), 1);
    const QStringList lines = log->matching(QStringLiteral("over the bound"));
    QVERIFY(lines.size() >= 2);
    for (const QString &text : lines)
        QVERIFY2(text.contains("Portal reply from " + portal.baseUrl() + "/patch/discovery refused: ")
                     && text.contains(line),
                 qPrintable(text));
    qInfo("peak resident memory grew by %.1f MiB", grown / 1048576.0);
    if (windowed && !length.isEmpty())
        QVERIFY2(grown < 16 * 1024 * 1024, qPrintable(QString::number(grown)));
    // The body read up to the bound, and beside it the network layer's
    // read-ahead, which reached 30 MiB beside a busy suite: as much again as
    // the bound, as for the reader's own check. A second copy of the body
    // goes past it.
    else if (windowed)
        QVERIFY2(grown < 2 * qint64(MessageBounds::kMaxPortalReplyBytes), qPrintable(QString::number(grown)));

    portal.setAnswer("/patch/discovery", answer(200, "discovered"));
    QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 1, 60000);
    QCOMPARE(replies.first().first().toByteArray(), QByteArray("discovered"));
    for (const FakePortal::Request &request : portal.requests())
        QCOMPARE(request.body, QByteArray("asked"));
    QTRY_VERIFY(!queue.isBusy());
    QCOMPARE(queue.errorCount(), 0);
}

void NetworkQueueTest::tlsNeedsATrustedAuthority()
{
    QFile certificateFile(QStringLiteral(PORTAL_CERT_DIR "/testportal.crt"));
    QFile keyFile(QStringLiteral(PORTAL_CERT_DIR "/testportal.key"));
    QVERIFY(certificateFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
    FakePortal portal;
    QVERIFY(portal.startTls(QSslCertificate(certificateFile.readAll()), QSslKey(keyFile.readAll(), QSsl::Rsa)));
    portal.setAnswer("*", answer(200, "trusted"));

    NetworkQueue untrusting;
    untrusting.setDelayUnit(20);
    untrusting.setUrl(QUrl(portal.baseUrl() + "/patch/discovery"));
    untrusting.enqueue("secret body");
    QTRY_VERIFY(untrusting.errorCount() >= 2);
    QVERIFY(portal.requests().isEmpty());
    QCOMPARE(untrusting.size(), 1); // kept for a later try
    untrusting.clear();

    qputenv("AGENT_CA_FILE", PORTAL_CERT_DIR "/testportal.crt");
    NetworkQueue trusting;
    QSignalSpy replies(&trusting, &NetworkQueue::signalRequestReply);
    trusting.setUrl(QUrl(portal.baseUrl() + "/patch/discovery"));
    trusting.enqueue("secret body");
    QTRY_COMPARE(replies.size(), 1);
    QCOMPARE(replies.first().first().toByteArray(), QByteArray("trusted"));
    qunsetenv("AGENT_CA_FILE");
}

QTEST_GUILESS_MAIN(NetworkQueueTest)
#include "networkqueuetest.moc"
