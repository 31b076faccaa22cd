// The package side's HTTP(S) client against the loopback fake portal:
// posts (headers, results, order, time-out, replies over their bound or
// past their deadline, bodies held to the speed floor and not to the
// deadline), downloads (status texts, MD5, file names, the target kept on
// failure, the speed floor) and TLS verification.

#include "fakeportal.h"
#include "logger.h"
#include "messagebounds.h"
#include "networkaccesser.h"
#include "peakmemory.h"
#include "slowupload.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QSslKey>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <utility>

namespace {

class CaptureDestination : public LogDestination
{
public:
    void write(const QString &line, int) override { lines << line; }
    QStringList lines;
};

FakePortal::Answer answer(int status, const QByteArray &body = {}, int delayMs = 0)
{
    FakePortal::Answer a;
    a.status = status;
    a.body = body;
    a.delayMs = delayMs;
    return a;
}

QString md5Of(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

} // namespace

class NetworkAccesserTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void post_data();
    void post();
    void postRefused();
    void postsInFlightKeepTheirOrderAndBodies();
    void postWithoutAnswerTimesOut_data();
    void postWithoutAnswerTimesOut();
    void replyOverTheBoundFailsThePost_data();
    void replyOverTheBoundFailsThePost();
    void trickledPostIsGivenUpAtTheDeadline_data();
    void trickledPostIsGivenUpAtTheDeadline();
    void slowBodyIsHeldToTheFloorNotTheDeadline_data();
    void slowBodyIsHeldToTheFloorNotTheDeadline();
    void download_data();
    void download();
    void failedDownloadKeepsExistingFile();
    void largeDownloadIsHashedWhole();
    void downloadSpeedFloor_data();
    void downloadSpeedFloor();
    void unusableNamesBecomeDownloadTxt_data();
    void unusableNamesBecomeDownloadTxt();
    void tlsNeedsATrustedAuthority();

private:
    std::shared_ptr<CaptureDestination> m_log = std::make_shared<CaptureDestination>();
};

void NetworkAccesserTest::initTestCase()
{
    Logger::instance().addDestination(m_log);
}

void NetworkAccesserTest::post_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("finished");
    QTest::newRow("200 with body") << 200 << QByteArray("reply bytes") << true;
    QTest::newRow("200 empty") << 200 << QByteArray() << true;
    QTest::newRow("404") << 404 << QByteArray("no") << false;
    QTest::newRow("500") << 500 << QByteArray("oops") << false;
}

void NetworkAccesserTest::post()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, finished);
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("/kels/log", answer(status, body));
    KEL::NetworkAccesser client;
    QSignalSpy done(&client, &KEL::NetworkAccesser::httpRequestFinished);
    QSignalSpy failed(&client, &KEL::NetworkAccesser::httpRequestFailed);
    QCOMPARE(client.postHttpRequest("\x08\x01", portal.baseUrl() + "/kels/log", "kel-api-key", "secret-key"), 0);
    QTRY_COMPARE(done.count() + failed.count(), 1);
    QTest::qWait(50);
    QCOMPARE(done.count() + failed.count(), 1);
    QCOMPARE(done.count(), finished ? 1 : 0);
    if (finished)
        QCOMPARE(done.at(0).at(0).toByteArray(), body);
    const FakePortal::Request request = portal.requests().value(0);
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/x-protobuf"));
    QCOMPARE(request.headers.value("kel-api-key"), QByteArray("secret-key"));
    QCOMPARE(request.body, QByteArray("\x08\x01"));
    // the key never reaches the log
    QVERIFY(!m_log->lines.join('\n').contains(QLatin1String("secret-key")));
}

void NetworkAccesserTest::postRefused()
{
    quint16 port = 0;
    {
        FakePortal closed;
        QVERIFY(closed.start());
        port = closed.serverPort();
    }
    KEL::NetworkAccesser client;
    QSignalSpy done(&client, &KEL::NetworkAccesser::httpRequestFinished);
    QSignalSpy failed(&client, &KEL::NetworkAccesser::httpRequestFailed);
    client.postHttpRequest("x", QStringLiteral("http://127.0.0.1:%1/kel/sync").arg(port), "kel-api-key", "k");
    QTRY_COMPARE(failed.count(), 1);
    QCOMPARE(done.count(), 0);
}

void NetworkAccesserTest::postsInFlightKeepTheirOrderAndBodies()
{
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("/slow", answer(200, "first", 300));
    portal.setAnswer("/fast", answer(200, "second"));
    portal.setAnswer("/broken", answer(500));
    KEL::NetworkAccesser client;
    QList<QByteArray> results;
    connect(&client, &KEL::NetworkAccesser::httpRequestFinished, this,
            [&results](const QByteArray &body) { results << body; });
    connect(&client, &KEL::NetworkAccesser::httpRequestFailed, this, [&results] { results << "failed"; });
    client.postHttpRequest("1", portal.baseUrl() + "/slow", "kel-api-key", "k");
    client.postHttpRequest("2", portal.baseUrl() + "/broken", "kel-api-key", "k");
    client.postHttpRequest("3", portal.baseUrl() + "/fast", "kel-api-key", "k");
    QTRY_COMPARE(results.size(), 3);
    QCOMPARE(results, QList<QByteArray>({"first", "failed", "second"}));
    // the portal saw them in the order they were given
    QCOMPARE(portal.requests().size(), 3);
    QCOMPARE(portal.requests().at(0).body, QByteArray("1"));
    QCOMPARE(portal.requests().at(2).body, QByteArray("3"));
}

// A portal that reads the post and never answers: the post fails once
// nothing has come for the transfer time-out after its body was sent, which
// for a body of 128 KiB at a floor of 64 KiB/s is 2 s after the post was
// made (the system may hold all of it while the portal reads it), with one
// line naming the time allowed.
void NetworkAccesserTest::postWithoutAnswerTimesOut_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("line");  // how the line goes on
    QTest::newRow("small body") << qint64(1) << "nothing came from the portal for 0.3 s after its body was sent";
    QTest::newRow("body of two seconds at the floor")
        << qint64(128 * 1024)
        << "nothing came from the portal for %1 s after its body was sent: the %2 s left of its body's time at 65536 "
           "bytes a second, then 0.3 s";
}

void NetworkAccesserTest::postWithoutAnswerTimesOut()
{
    QFETCH(qint64, size);
    QFETCH(QString, line);
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer never;
    never.hang = true;
    portal.setAnswer("/kel/discovery", never);
    KEL::NetworkAccesser client;
    client.setTransferTimeout(300);
    client.setSpeedFloor(64 * 1024, 1000);
    QSignalSpy failed(&client, &KEL::NetworkAccesser::httpRequestFailed);
    m_log->lines.clear();
    QElapsedTimer clock;
    clock.start();
    client.postHttpRequest(FakePortal::generatedBody(size), portal.baseUrl() + "/kel/discovery", "kel-api-key", "k");
    QVERIFY(failed.wait(10000));
    const qint64 allowedMs = size * 1000 / (64 * 1024) + 300;
    QVERIFY2(clock.elapsed() >= allowedMs - 1, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(portal.requests().size(), 1);
    const QStringList lines = m_log->lines.filter(QStringLiteral("given up"));
    QCOMPARE(lines.size(), 1);
    const QString given = "Portal request to " + portal.baseUrl() + "/kel/discovery given up: ";
    const int at = lines.first().indexOf(given);
    QVERIFY2(at >= 0, qPrintable(lines.first()));
    const QString text = lines.first().mid(at + given.size()).trimmed();
    if (size == 1) {
        QCOMPARE(text, line);
        return;
    }
    // the time named is the time allowed from the body's sending on
    const QString named = text.section(QLatin1Char(' '), 6, 6);
    const QString left = text.section(QLatin1Char(' '), 14, 14);
    QCOMPARE(text, line.arg(named, left));
    QVERIFY2(qAbs(named.toDouble() - left.toDouble() - 0.3) < 0.0015 && named.toDouble() * 1000 <= allowedMs
                 && named.toDouble() * 1000 > allowedMs - 1000,
             qPrintable(text));
}

// A portal that answers with an endless body, or says its body is over
// the bound of one portal reply: the post fails at once with one line
// naming size and bound, the next post goes on, and memory stays within
// the bound and a few MiB.
void NetworkAccesserTest::replyOverTheBoundFailsThePost_data()
{
    QTest::addColumn<QByteArray>("length");  // a Content-Length sent with the endless body
    QTest::addColumn<QString>("line");

    const QString over = QStringLiteral(", over the bound of %1 bytes").arg(MessageBounds::kMaxPortalReplyBytes);
    QTest::newRow("endless") << QByteArray() << " bytes received" + over;
    QTest::newRow("a terabyte said") << QByteArray("1099511627776")
                                     << "refused: 1099511627776 bytes by its Content-Length" + over;
}

void NetworkAccesserTest::replyOverTheBoundFailsThePost()
{
    QFETCH(QByteArray, length);
    QFETCH(QString, line);
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer endless;
    endless.endless = true;
    if (!length.isEmpty())
        endless.headers << qMakePair(QByteArray("Content-Length"), length);
    portal.setAnswer("/kel/discovery", endless);
    portal.setAnswer("/kel/sync", answer(200, "synced"));
    KEL::NetworkAccesser client;
    QList<QByteArray> results;
    connect(&client, &KEL::NetworkAccesser::httpRequestFinished, this,
            [&results](const QByteArray &body) { results << body; });
    connect(&client, &KEL::NetworkAccesser::httpRequestFailed, this, [&results] { results << "failed"; });
    m_log->lines.clear();

    const bool windowed = PeakMemory::reset() && PeakMemory::reflectsTheProgram();
    const qint64 before = PeakMemory::peakBytes();
    client.postHttpRequest("d", portal.baseUrl() + "/kel/discovery", "kel-api-key", "k");
    client.postHttpRequest("s", portal.baseUrl() + "/kel/sync", "kel-api-key", "k");
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 60000);
    const qint64 grown = PeakMemory::peakBytes() - before;
    QCOMPARE(results, QList<QByteArray>({"failed", "synced"}));
    const QStringList lines = m_log->lines.filter(QStringLiteral("over the bound"));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains("Portal reply from " + portal.baseUrl() + "/kel/discovery refused: ")
                 && lines.first().contains(line),
             qPrintable(lines.first()));
    qInfo("peak resident memory grew by %.1f MiB", grown / 1048576.0);
    if (windowed && !length.isEmpty())
        QVERIFY2(grown < 16 * 1024 * 1024, qPrintable(QString::number(grown)));
    // The body read up to the bound, and beside it the network layer's
    // read-ahead, which reached 30 MiB beside a busy suite: as much again as
    // the bound, as for the reader's own check. A second copy of the body
    // goes past it.
    else if (windowed)
        QVERIFY2(grown < 2 * qint64(MessageBounds::kMaxPortalReplyBytes), qPrintable(QString::number(grown)));
}

// A portal that answers a report with a valid header and then one byte
// every 100 ms: every byte restarts the transfer time-out, and the 1000
// bytes would take 100 s. The post fails at its deadline with one line
// naming the address and the deadline, and the next post goes on. A
// report of 600 KiB, which the systems take in at once, would have ten
// minutes at the floor: its answer's first bytes start the deadline.
void NetworkAccesserTest::trickledPostIsGivenUpAtTheDeadline_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("small report") << qint64(6);
    QTest::newRow("report held by the system") << qint64(600 * 1024);
}

void NetworkAccesserTest::trickledPostIsGivenUpAtTheDeadline()
{
    QFETCH(qint64, size);
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer trickled = answer(200);
    trickled.generatedSize = 1000;
    trickled.trickleMs = 100;
    portal.setAnswer("/kels/log", trickled);
    portal.setAnswer("/kel/sync", answer(200, "synced"));
    KEL::NetworkAccesser client;
    QCOMPARE(client.replyDeadline(), 5 * 60 * 1000);
    client.setReplyDeadline(500);
    QList<QByteArray> results;
    connect(&client, &KEL::NetworkAccesser::httpRequestFinished, this,
            [&results](const QByteArray &body) { results << body; });
    connect(&client, &KEL::NetworkAccesser::httpRequestFailed, this, [&results] { results << "failed"; });
    m_log->lines.clear();

    const QByteArray report = FakePortal::generatedBody(size);
    client.postHttpRequest(report, portal.baseUrl() + "/kels/log", "kel-api-key", "k");
    client.postHttpRequest("sync", portal.baseUrl() + "/kel/sync", "kel-api-key", "k");
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 20000);
    QCOMPARE(results, QList<QByteArray>({"failed", "synced"}));
    QCOMPARE(portal.requests().size(), 2);
    QVERIFY(portal.requests().at(0).body == report);
    QCOMPARE(portal.requests().at(1).body, QByteArray("sync"));
    const QStringList lines = m_log->lines.filter(QStringLiteral("given up"));
    QCOMPARE(lines.size(), 1);
    // a small report's time at the floor is a few milliseconds, which the
    // line names when the deadline counts from its sending
    const QString deadline = size > 6 ? QStringLiteral("within its deadline of 0.5 s from the first bytes of its answer")
                                      : QStringLiteral("its deadline of 0.5 s");
    QVERIFY2(lines.first().contains("Portal request to " + portal.baseUrl()
                                    + "/kels/log given up: no complete reply within ")
                 && lines.first().contains(deadline),
             qPrintable(lines.first()));
}

// An inventory that the portal takes slowly: above the floor, for twice the
// deadline, it is posted and its answer read; below the floor, the post
// fails with one line naming the floor and the time measured, and the next
// post goes on. An inventory that the systems take in at once, read above
// the floor for longer than the deadline and the transfer time-out, is
// posted once and its answer read, over HTTP and HTTPS.
void NetworkAccesserTest::slowBodyIsHeldToTheFloorNotTheDeadline_data()
{
    SlowUpload::addClientRows();
}

void NetworkAccesserTest::slowBodyIsHeldToTheFloorNotTheDeadline()
{
    QFETCH(FakePortal::BodyReading, reading);
    QFETCH(qint64, size);
    QFETCH(qint64, floor);
    QFETCH(bool, tls);
    QFETCH(bool, posted);
    SLOWUPLOAD_SKIP_IF_TOO_LARGE(size);
    FakePortal portal;
    QVERIFY(SlowUpload::startPortal(portal, tls));
    portal.setBodyReading(reading);
    portal.setAnswer("/kel/sync", answer(200, "synced"));
    portal.setAnswer("/kels/log", answer(200, "logged"));
    KEL::NetworkAccesser client;
    client.setTransferTimeout(SlowUpload::kSilenceMs);
    client.setReplyDeadline(SlowUpload::kDeadlineMs);
    client.setSpeedFloor(floor, SlowUpload::kStretchMs);
    QList<QByteArray> results;
    connect(&client, &KEL::NetworkAccesser::httpRequestFinished, this,
            [&results](const QByteArray &body) { results << body; });
    connect(&client, &KEL::NetworkAccesser::httpRequestFailed, this, [&results] { results << "failed"; });
    m_log->lines.clear();

    const QByteArray inventory = FakePortal::generatedBody(size);
    client.postHttpRequest(inventory, portal.baseUrl() + "/kel/sync", "kel-api-key", "k");
    client.postHttpRequest("report", portal.baseUrl() + "/kels/log", "kel-api-key", "k");
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 30000);
    qunsetenv("AGENT_CA_FILE");
    const QStringList lines = m_log->lines.filter(QStringLiteral("given up"));
    if (posted) {
        QCOMPARE(results, QList<QByteArray>({"synced", "logged"}));
        QCOMPARE(portal.requestsTo("/kel/sync").size(), 1);
        QVERIFY(portal.requestsTo("/kel/sync").first().body == inventory);
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        QVERIFY(m_log->lines.filter(QStringLiteral("Operation canceled")).isEmpty());
    } else {
        QCOMPARE(results, QList<QByteArray>({"failed", "logged"}));
        QVERIFY(portal.requestsTo("/kel/sync").isEmpty());
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QStringLiteral("Portal request to %1/kel/sync given up: less than %2 bytes a "
                                                       "second of its body were sent over ")
                                            .arg(portal.baseUrl())
                                            .arg(floor)),
                 qPrintable(lines.first()));
        QVERIFY2(SlowUpload::measuredSeconds(lines.first()) > SlowUpload::kStretchMs / 1000.0,
                 qPrintable(lines.first()));
    }
}

void NetworkAccesserTest::download_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<QString>("result"); // the failure text, or the saved name
    const QByteArray body("installer bytes");
    const QString good = md5Of(body).toUpper();
    QTest::newRow("200 upper-case md5") << QByteArray("/files/setup.msi") << 200 << QByteArray() << good
                                        << "saved:setup.msi";
    QTest::newRow("url ending with slash") << QByteArray("/files/") << 200 << QByteArray() << good
                                           << "saved:download.txt";
    QTest::newRow("empty md5") << QByteArray("/files/setup.msi") << 200 << QByteArray() << QString()
                               << "File is not obtained through an encrypted(secure) connection. Download of "
                                  "URL failed because md5 hash mismatch. Calculated: "
                                      + md5Of(body) + " , Expected: ";
    QTest::newRow("204") << QByteArray("/files/setup.msi") << 204 << QByteArray() << good
                         << QString::fromUtf8("Download failed since  2\u00d7\u00d7 Success(except 200 OK), "
                                              "statusCode : 204.");
    QTest::newRow("302 with location") << QByteArray("/files/setup.msi") << 302 << QByteArray("/elsewhere") << good
                                       << "Download failed since url redirect from BASE/elsewhere , statusCode: 302.";
    QTest::newRow("301 without location") << QByteArray("/files/setup.msi") << 301 << QByteArray() << good
                                          << "Download url redirect to somewhere that we don't know, statusCode: 301.";
    QTest::newRow("404") << QByteArray("/files/setup.msi") << 404 << QByteArray() << good
                         << "Download of URL failed, reason: ";
}

void NetworkAccesserTest::download()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(QString, md5);
    QFETCH(QString, result);
    QTemporaryDir folder;
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer a = answer(status, status == 200 ? QByteArray("installer bytes") : QByteArray());
    if (!location.isEmpty())
        a.headers << qMakePair(QByteArray("Location"), portal.baseUrl().toUtf8() + location);
    portal.setAnswer(path, a);
    portal.setAnswer("/elsewhere", answer(200, "other"));
    const QString url = portal.baseUrl() + QString::fromLatin1(path);
    result.replace(QLatin1String("BASE"), portal.baseUrl()).replace(QLatin1String("URL"), url);

    KEL::NetworkAccesser client;
    QSignalSpy finished(&client, &KEL::NetworkAccesser::downloadFinished);
    QSignalSpy failed(&client, &KEL::NetworkAccesser::downloadFailed);
    QCOMPARE(client.startDownload(url, folder.path(), md5), 0);
    QTRY_COMPARE(finished.count() + failed.count(), 1);
    if (result.startsWith(QLatin1String("saved:"))) {
        const QString target = folder.filePath(result.mid(6));
        QCOMPARE(finished.at(0).at(0).toString(), target);
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("installer bytes"));
        QVERIFY(m_log->lines.last().contains(
            QLatin1String("File is not obtained through an encrypted(secure) connection. Download of ")));
    } else {
        QVERIFY2(failed.at(0).at(0).toString().startsWith(result), qPrintable(failed.at(0).at(0).toString()));
    }
    // Nothing but the target, and nothing fetched from a redirect target.
    QCOMPARE(portal.requests().size(), 1);
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), finished.count());
}

void NetworkAccesserTest::failedDownloadKeepsExistingFile()
{
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("setup.msi"));
    QFile existing(target);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("previous installer");
    existing.close();
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("/setup.msi", answer(200, "new bytes"));
    KEL::NetworkAccesser client;
    QSignalSpy failed(&client, &KEL::NetworkAccesser::downloadFailed);
    client.startDownload(portal.baseUrl() + "/setup.msi", folder.path(), md5Of("other bytes"));
    QVERIFY(failed.wait(10000));
    QVERIFY(failed.at(0).at(0).toString().contains(QLatin1String("md5 hash mismatch")));
    QVERIFY(existing.open(QIODevice::ReadOnly));
    QCOMPARE(existing.readAll(), QByteArray("previous installer"));
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"setup.msi"}));
}

void NetworkAccesserTest::largeDownloadIsHashedWhole()
{
    // Many read chunks, more than the hashing side holds at once: every
    // byte is hashed and written, in order.
    const qint64 size = 5 * 1000 * 1000 + 3;
    const QByteArray body = FakePortal::generatedBody(size);
    QTemporaryDir folder;
    FakePortal portal;
    QVERIFY(portal.start());
    portal.setAnswer("/big.bin", answer(200, body));
    KEL::NetworkAccesser client;
    QSignalSpy finished(&client, &KEL::NetworkAccesser::downloadFinished);
    QSignalSpy failed(&client, &KEL::NetworkAccesser::downloadFailed);
    client.startDownload(portal.baseUrl() + "/big.bin", folder.path(), md5Of(body));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 30000);
    QCOMPARE(failed.count(), 0);
    QFile file(folder.filePath(QStringLiteral("big.bin")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == body);
}

// Downloads may take long, but not at a trickle: with a floor of 200
// bytes a second over 800 ms, one that brings 10 bytes a second is given up
// through the ordinary failure (no file left), and so is one that brings
// 20 000 bytes at once and then 10 bytes a second (the stretch slides past
// the fast start), while one that brings 20 000 bytes a second for 2 s,
// longer than the stretch, is saved. The failure line names the stretch
// measured: checks held up while the process was busy for 1.5 s measure
// that much.
void NetworkAccesserTest::downloadSpeedFloor_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("firstBytes");  // sent at once; 0: a piece
    QTest::addColumn<int>("pieceBytes");  // sent every
    QTest::addColumn<int>("pieceMs");
    QTest::addColumn<int>("busyMs");      // the process busy once the first bytes came
    QTest::addColumn<bool>("saved");
    QTest::newRow("trickle below the floor") << 1000 << 0 << 1 << 100 << 0 << false;
    QTest::newRow("fast, then a trickle") << 21000 << 20000 << 1 << 100 << 0 << false;
    QTest::newRow("trickle, checks held up") << 1000 << 0 << 1 << 100 << 1500 << false;
    QTest::newRow("slow above the floor") << 40000 << 0 << 1000 << 50 << 0 << true;
}

void NetworkAccesserTest::downloadSpeedFloor()
{
    QFETCH(int, size);
    QFETCH(int, firstBytes);
    QFETCH(int, pieceBytes);
    QFETCH(int, pieceMs);
    QFETCH(int, busyMs);
    QFETCH(bool, saved);
    const QByteArray body = FakePortal::generatedBody(size);
    QTemporaryDir folder;
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer slow = answer(200);
    slow.generatedSize = size;
    slow.trickleBytes = pieceBytes;
    slow.trickleFirstBytes = firstBytes;
    slow.trickleMs = pieceMs;
    portal.setAnswer("/setup.msi", slow);
    KEL::NetworkAccesser client;
    client.setSpeedFloor(200, 800);
    QSignalSpy finished(&client, &KEL::NetworkAccesser::downloadFinished);
    QSignalSpy failed(&client, &KEL::NetworkAccesser::downloadFailed);
    bool busy = busyMs > 0;
    connect(&client, &KEL::NetworkAccesser::downloadStatus, &client, [&busy, busyMs] {
        if (std::exchange(busy, false))
            QThread::msleep(busyMs);
    });
    const QString url = portal.baseUrl() + "/setup.msi";
    QElapsedTimer clock;
    clock.start();
    client.startDownload(url, folder.path(), md5Of(body));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 20000);
    const qint64 elapsed = clock.elapsed();
    if (saved) {
        QCOMPARE(finished.count(), 1);
        QFile file(folder.filePath(QStringLiteral("setup.msi")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == body);
    } else {
        const QString line = failed.at(0).at(0).toString();
        QVERIFY2(line.startsWith("Download of " + url + " failed, reason: less than 200 bytes a second arrived over ")
                     && line.endsWith(QLatin1String(" s")),
                 qPrintable(line));
        // no shorter than the stretch or the busy time, no longer than the download
        const double measured = SlowUpload::measuredSeconds(line);
        QVERIFY2(measured >= qMax(800, busyMs) / 1000.0 && measured <= elapsed / 1000.0, qPrintable(line));
        QVERIFY(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
}

void NetworkAccesserTest::unusableNamesBecomeDownloadTxt_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "https://127.0.0.1/a/b/tool.exe?x=1" << "tool.exe";
    QTest::newRow("encoded blank") << "https://127.0.0.1/a/my%20tool.exe" << "my tool.exe";
    QTest::newRow("slash at the end") << "https://127.0.0.1/a/" << "";
    QTest::newRow("encoded slash") << "https://127.0.0.1/a/..%2F..%2Fetc%2Fpasswd" << "passwd";
    QTest::newRow("dot dot") << "https://127.0.0.1/a/%2E%2E" << "";
    QTest::newRow("backslash") << "https://127.0.0.1/a/..%5C..%5Cx.exe" << "";
    QTest::newRow("control character") << "https://127.0.0.1/a/x%0A.exe" << "";
}

void NetworkAccesserTest::unusableNamesBecomeDownloadTxt()
{
    QFETCH(QString, url);
    QFETCH(QString, name);
    QCOMPARE(KEL::NetworkAccesser::fileNameFor(QUrl(url), QStringLiteral("/tmp/save")), name);
}

void NetworkAccesserTest::tlsNeedsATrustedAuthority()
{
    QFile certificateFile(QStringLiteral(KELNET_TEST_DIR "/testportal.crt"));
    QFile keyFile(QStringLiteral(KELNET_TEST_DIR "/testportal.key"));
    QVERIFY(certificateFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
    FakePortal portal;
    QVERIFY(portal.startTls(QSslCertificate(certificateFile.readAll()), QSslKey(keyFile.readAll(), QSsl::Rsa)));
    portal.setAnswer("/kel/sync", answer(200, "trusted"));

    qunsetenv("AGENT_CA_FILE");
    KEL::NetworkAccesser client;
    QSignalSpy done(&client, &KEL::NetworkAccesser::httpRequestFinished);
    QSignalSpy failed(&client, &KEL::NetworkAccesser::httpRequestFailed);
    client.postHttpRequest("x", portal.baseUrl() + "/kel/sync", "kel-api-key", "k");
    QTRY_COMPARE(failed.count(), 1);
    QCOMPARE(done.count(), 0);
    QVERIFY(portal.requests().isEmpty());
    QVERIFY(m_log->lines.join('\n').contains(QLatin1String("SSL Errors occured: ")));

    qputenv("AGENT_CA_FILE", KELNET_TEST_DIR "/testportal.crt");
    // a new client: a connection keeps the trust it was opened with
    KEL::NetworkAccesser trusting;
    QSignalSpy trustedDone(&trusting, &KEL::NetworkAccesser::httpRequestFinished);
    trusting.postHttpRequest("y", portal.baseUrl() + "/kel/sync", "kel-api-key", "k");
    QTRY_COMPARE(trustedDone.count(), 1);
    QCOMPARE(trustedDone.at(0).at(0).toByteArray(), QByteArray("trusted"));
    qunsetenv("AGENT_CA_FILE");
}

QTEST_MAIN(NetworkAccesserTest)
#include "networkaccessertest.moc"
