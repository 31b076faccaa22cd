// Reading a portal reply within a bound, against the loopback portal
// stand-in: a reply up to the bound is read whole; one that says it is
// larger, or brings more than the bound (an endless body), is aborted at
// once and told in one line with its size and the bound; replies read at
// the same time share the bound. A reply not complete by its deadline,
// counted once the request's body has been sent or from the answer's first
// bytes, is aborted however steadily it trickles, and gives its share back;
// an answer that has begun is aborted once nothing more of it comes for
// the silence allowed, each of its bytes starting the silence again; a body
// is held to the speed floor while it is sent, however long that
// takes and whatever the system holds of it.

#include "fakeportal.h"
#include "messagebounds.h"
#include "peakmemory.h"
#include "portalreplyreader.h"
#include "portalsettings.h"
#include "portaltimeouts.h"
#include "slowupload.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using Platform::PortalReplyReader;

class PortalReplyReaderTest : public QObject
{
    Q_OBJECT
private slots:
    void defaultBound();
    void bound_data();
    void bound();
    void repliesAtOnceShareTheBound();
    void compressedBodyIsHeldAsSent();
    void deadline_data();
    void deadline();
    void replyPastTheDeadlineGivesItsShareBack();
    void answerFallingSilentIsGivenUp_data();
    void answerFallingSilentIsGivenUp();
    void bodyIsHeldToTheFloorNotTheDeadline_data();
    void bodyIsHeldToTheFloorNotTheDeadline();
};

void PortalReplyReaderTest::defaultBound()
{
    // A portal that takes the connection and never answers: the reply is
    // still running when the reader gives its read buffer size (a refused
    // connection may end it first on a busy machine).
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort()))));
    auto *reader = new PortalReplyReader(reply);
    QCOMPARE(reader->bound(), qint64(MessageBounds::kMaxPortalReplyBytes));
    QCOMPARE(reader->deadlineMs(), Platform::PortalTimeouts::kReplyDeadlineMs);
    QVERIFY(Platform::PortalTimeouts::kReplyDeadlineMs <= 5 * 60 * 1000);
    QCOMPARE(PortalReplyReader::of(reply), reader);
    QTRY_VERIFY(reply->readBufferSize() > 0);
    reply->abort();
    delete reply;
}

void PortalReplyReaderTest::bound_data()
{
    QTest::addColumn<qint64>("size");        // of a body sent with its length; -1: a body without end
    QTest::addColumn<QByteArray>("length");  // a Content-Length sent with the endless body
    QTest::addColumn<QString>("line");       // empty: read whole

    const qint64 bound = 1024 * 1024;
    const QString over = QStringLiteral(", over the bound of %1 bytes").arg(bound);
    QTest::newRow("empty") << qint64(0) << QByteArray() << QString();
    QTest::newRow("under") << bound - 1 << QByteArray() << QString();
    QTest::newRow("at the bound") << bound << QByteArray() << QString();
    QTest::newRow("one byte over") << bound + 1 << QByteArray()
                                   << QStringLiteral("%1 bytes by its Content-Length").arg(bound + 1) + over;
    QTest::newRow("endless") << qint64(-1) << QByteArray() << " bytes received" + over;
    QTest::newRow("endless, a terabyte said") << qint64(-1) << QByteArray("1099511627776")
                                              << "1099511627776 bytes by its Content-Length" + over;
}

void PortalReplyReaderTest::bound()
{
    QFETCH(qint64, size);
    QFETCH(QByteArray, length);
    QFETCH(QString, line);
    const qint64 bound = 1024 * 1024;

    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer answer;
    answer.endless = size < 0;
    answer.generatedSize = qMax<qint64>(size, 0);
    if (!length.isEmpty())
        answer.headers << qMakePair(QByteArray("Content-Length"), length);
    portal.setAnswer("/reply", answer);

    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(portal.baseUrl() + "/reply"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-protobuf"));
    QNetworkReply *reply = manager.post(request, QByteArray("asked"));
    auto *reader = new PortalReplyReader(reply, bound);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.size(), 1);

    if (line.isEmpty()) {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        const QByteArray body = reader->takeBody();
        QVERIFY(!reader->overBound());
        QCOMPARE(body.size(), int(size));
        QCOMPARE(body, FakePortal::generatedBody(size));
        QVERIFY(reader->overBoundText().isEmpty());
    } else {
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QVERIFY(reader->overBound());
        QVERIFY(reader->takeBody().isEmpty());
        const QString text = reader->overBoundText();
        QVERIFY2(text.startsWith(QStringLiteral("Portal reply from %1/reply refused: ").arg(portal.baseUrl())),
                 qPrintable(text));
        QVERIFY2(text.endsWith(line), qPrintable(text));
        if (length.isEmpty()) {
            // aborted with no more than the bound and one buffer read
            const qint64 received = text.section(QLatin1Char(' '), 5, 5).toLongLong();
            QVERIFY2(received > bound && received <= bound + 1024 * 1024, qPrintable(text));
        }
    }
    delete reply;
}

void PortalReplyReaderTest::repliesAtOnceShareTheBound()
{
    // Three endless replies at once, at the bound of one portal reply: each
    // is refused, and what they hold together stays within the bound.
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer endless;
    endless.endless = true;
    portal.setAnswer("*", endless);
    QNetworkAccessManager managers[3];
    QList<QNetworkReply *> replies;
    const bool windowed = PeakMemory::reset() && PeakMemory::reflectsTheProgram();
    const qint64 before = PeakMemory::peakBytes();
    for (QNetworkAccessManager &manager : managers) {
        QNetworkRequest request(QUrl(portal.baseUrl() + "/reply"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-protobuf"));
        replies << manager.post(request, QByteArray("asked"));
        new PortalReplyReader(replies.last());
    }
    QTRY_VERIFY_WITH_TIMEOUT(replies.at(0)->isFinished() && replies.at(1)->isFinished() && replies.at(2)->isFinished(),
                             60000);
    const qint64 grown = PeakMemory::peakBytes() - before;
    int shared = 0;
    for (QNetworkReply *reply : replies) {
        const PortalReplyReader *reader = PortalReplyReader::of(reply);
        QVERIFY(reader->overBound());
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        const QString text = reader->overBoundText();
        QVERIFY2(text.endsWith(QStringLiteral(", over the bound of %1 bytes").arg(MessageBounds::kMaxPortalReplyBytes)),
                 qPrintable(text));
        if (text.contains(QLatin1String(" bytes received while other portal replies hold ")))
            ++shared;
    }
    QVERIFY(shared >= 1);
    qInfo("peak resident memory grew by %.1f MiB", grown / 1048576.0);
    // Bounded, not a figure: the readers' bound, and beside it the network
    // layer's and the stand-in's buffers with what the allocator keeps of
    // them once freed. That part is about 10 MiB on a quiet machine and
    // reached 40 MiB beside CPU hogs, so it is given as much again as the
    // bound. A bound held by each reply instead of shared would reach three
    // times the bound; without one the three bodies grow by about 50 MB a
    // second each.
    if (windowed)
        QVERIFY2(grown < 2 * qint64(MessageBounds::kMaxPortalReplyBytes), qPrintable(QString::number(grown)));
    qDeleteAll(replies);
}

void PortalReplyReaderTest::compressedBodyIsHeldAsSent()
{
    // A small compressed body that inflates to eight times the bound: the
    // request asks for the body as it is, so nothing inflates it out of the
    // reader's sight and what is held is what was sent.
    const qint64 bound = 1024 * 1024;
    const QByteArray compressed = qCompress(QByteArray(int(8 * bound), '\0'), 9).mid(4);  // zlib stream
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer answer;
    answer.body = compressed;
    answer.headers << qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate"));
    portal.setAnswer("/reply", answer);

    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(portal.baseUrl() + "/reply"));
    PortalReplyReader::prepare(request);
    QNetworkReply *reply = manager.post(request, QByteArray("asked"));
    auto *reader = new PortalReplyReader(reply, bound);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    QCOMPARE(portal.requests().size(), 1);
    QCOMPARE(portal.requests().first().headers.value("accept-encoding"), QByteArray("identity"));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY(!reader->overBound());
    QCOMPARE(reader->takeBody(), compressed);
    delete reply;
}

void PortalReplyReaderTest::deadline_data()
{
    QTest::addColumn<int>("trickleMs");  // one byte every so often; 0: the body at once
    QTest::addColumn<qint64>("bodySize");  // of the post; -1: a request without a body
    QTest::addColumn<QString>("line");  // what the line names; empty: read whole
    // A byte every 100 ms restarts any transfer time-out; the 1000 bytes
    // would take 100 s. Against the deadline of 1.5 s, a small body's time
    // at the floor is a few milliseconds: the deadline starts once the body
    // has been sent, or with the answer when that is sooner.
    const QString deadline = QStringLiteral("its deadline of 1.5 s");
    QTest::newRow("trickled") << 100 << qint64(5) << deadline;
    QTest::newRow("whole in time") << 0 << qint64(5) << QString();
    // A body of 600 KiB taken in at once by the systems and read at once
    // would have ten minutes at 1 KiB/s: the answer's first bytes start the
    // deadline.
    QTest::newRow("trickled after a body held by the system")
        << 100 << qint64(600 * 1024) << "within " + deadline + " from the first bytes of its answer";
    // nothing to send: the deadline runs from the start
    QTest::newRow("trickled, no body") << 100 << qint64(-1) << "within " + deadline;
}

void PortalReplyReaderTest::deadline()
{
    QFETCH(int, trickleMs);
    QFETCH(qint64, bodySize);
    QFETCH(QString, line);
    const int deadlineMs = 1500;
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer answer;
    answer.generatedSize = 1000;
    answer.trickleMs = trickleMs;
    portal.setAnswer("/reply", answer);

    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(portal.baseUrl() + "/reply"));
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply =
        bodySize >= 0 ? manager.post(request, FakePortal::generatedBody(bodySize)) : manager.get(request);
    auto *reader = new PortalReplyReader(reply, 1024 * 1024, deadlineMs);
    QCOMPARE(reader->deadlineMs(), deadlineMs);
    qint64 answered = -1;
    connect(reply, &QNetworkReply::metaDataChanged, reader, [&] { answered = clock.elapsed(); });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    const qint64 elapsed = clock.elapsed();
    if (!line.isEmpty()) {
        // no sooner than the deadline, from the answer on where the line says so
        const qint64 from = line.contains(QLatin1String("answer")) ? answered : 0;
        QVERIFY2(answered >= 0 && elapsed - from >= deadlineMs - 1,
                 qPrintable(QStringLiteral("%1 ms, answered at %2 ms").arg(elapsed).arg(answered)));
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QVERIFY(reader->pastDeadline());
        QVERIFY(!reader->overBound());
        QVERIFY(reader->takeBody().isEmpty());
        const QString text = reader->pastDeadlineText();
            QVERIFY2(text.startsWith(QStringLiteral("Portal request to %1/reply given up: no complete reply within ")
                                     .arg(portal.baseUrl()))
                     && text.contains(line),
                 qPrintable(text));
        QCOMPARE(reader->givenUpText(), text);
    } else {
        // and the deadline passing later changes nothing
        QTest::qWait(deadlineMs + 100);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(!reader->pastDeadline());
        QVERIFY(reader->pastDeadlineText().isEmpty());
        QCOMPARE(reader->takeBody(), FakePortal::generatedBody(1000));
    }
    QCOMPARE(finished.size(), 1);
    delete reply;
}

void PortalReplyReaderTest::replyPastTheDeadlineGivesItsShareBack()
{
    // One reply holds three quarters of the shared bound and then stalls
    // its trickle; a second reply of half the bound is refused while the
    // first lasts, and read whole once the first is past its deadline.
    const qint64 bound = 1024 * 1024;
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer stalling;
    stalling.generatedSize = bound;
    stalling.trickleMs = 60 * 1000;
    stalling.trickleBytes = int(bound * 3 / 4);
    portal.setAnswer("/stalling", stalling);
    FakePortal::Answer half;
    half.generatedSize = bound / 2;
    portal.setAnswer("/half", half);

    QNetworkAccessManager manager;
    const auto post = [&](const QByteArray &path, int deadlineMs) {
        QNetworkReply *reply = manager.post(QNetworkRequest(QUrl(portal.baseUrl() + path)), QByteArray("asked"));
        new PortalReplyReader(reply, bound, deadlineMs);
        return reply;
    };
    QNetworkReply *first = manager.post(QNetworkRequest(QUrl(portal.baseUrl() + "/stalling")), QByteArray("asked"));
    // what arrives, seen before the reader takes it in
    qint64 arrived = 0;
    connect(first, &QNetworkReply::readyRead, first, [first, &arrived] { arrived += first->bytesAvailable(); });
    new PortalReplyReader(first, bound, 3000);
    QTRY_COMPARE(arrived, bound * 3 / 4);
    QVERIFY(first->isRunning());
    QNetworkReply *refused = post("/half", 20000);
    QTRY_VERIFY_WITH_TIMEOUT(refused->isFinished(), 20000);
    QVERIFY(PortalReplyReader::of(refused)->overBound());
    QVERIFY2(PortalReplyReader::of(refused)->overBoundText().contains(QLatin1String("while other portal replies hold")),
             qPrintable(PortalReplyReader::of(refused)->overBoundText()));

    QTRY_VERIFY_WITH_TIMEOUT(first->isFinished(), 20000);
    QVERIFY(PortalReplyReader::of(first)->pastDeadline());
    QNetworkReply *read = post("/half", 20000);
    QTRY_VERIFY_WITH_TIMEOUT(read->isFinished(), 20000);
    QCOMPARE(read->error(), QNetworkReply::NoError);
    QCOMPARE(PortalReplyReader::of(read)->takeBody(), FakePortal::generatedBody(bound / 2));
    delete first;
    delete refused;
    delete read;
}

void PortalReplyReaderTest::answerFallingSilentIsGivenUp_data()
{
    QTest::addColumn<qint64>("bodySize");  // of the post; -1: a request without a body
    QTest::newRow("small post") << qint64(5);
    // held by the system: its time at the floor is ten minutes, so that
    // only the answer's bytes start the silence
    QTest::newRow("post of a body held by the system") << qint64(600 * 1024);
    QTest::newRow("no body") << qint64(-1);
}

void PortalReplyReaderTest::answerFallingSilentIsGivenUp()
{
    // The answer's headers and first bytes come at once, then one byte
    // every 600 ms: each byte starts the silence of 0.3 s again, and the
    // first gap ends the reply long before its deadline of 2 s.
    QFETCH(qint64, bodySize);
    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer answer;
    answer.generatedSize = 1000;
    answer.trickleMs = 600;
    answer.trickleFirstBytes = 10;
    portal.setAnswer("/reply", answer);

    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(portal.baseUrl() + "/reply"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-protobuf"));
    QNetworkReply *reply =
        bodySize >= 0 ? manager.post(request, FakePortal::generatedBody(bodySize)) : manager.get(request);
    // what arrives, seen before the reader takes it in
    qint64 arrived = 0;
    connect(reply, &QNetworkReply::readyRead, reply, [reply, &arrived] { arrived += reply->bytesAvailable(); });
    auto *reader = new PortalReplyReader(reply, 1024 * 1024, 2000, Platform::PortalTimeouts::kSpeedFloorBytesPerSecond,
                                         Platform::PortalTimeouts::kSpeedStretchMs, 300);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.size(), 1);
    QVERIFY2(arrived >= 10, qPrintable(QString::number(arrived)));
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    QVERIFY2(reader->silent(), qPrintable(reader->givenUpText()));
    QVERIFY(!reader->pastDeadline());
    QVERIFY(!reader->belowFloor());
    QVERIFY(reader->takeBody().isEmpty());
    QCOMPARE(reader->givenUpText(),
             QStringLiteral("Portal request to %1/reply given up: nothing more came from the portal for 0.3 s")
                 .arg(portal.baseUrl()));
    delete reply;
}

// A body that the portal takes slowly.
// - Through small socket buffers, so that the client's upload goes at the
//   portal's pace: above the floor, for twice the deadline, it goes out
//   whole and the answer is read; below the floor, the request is given up
//   once it falls behind the floor's pace by more than a stretch, with one
//   line naming the floor and the time measured.
// - Taken in at once by the systems of both sides, which the client's
//   system then tells sent: above the floor, for longer than the deadline
//   and the silence allowed, the answer is read, over HTTP and HTTPS; below
//   it, nothing cuts the request before the body's time at the floor (its
//   size over the floor), and it is given up once nothing has come for the
//   silence after that, with one line naming the time allowed.
// - More than the systems hold: the count of bytes sent stands still for
//   longer than the stretch each time they are full, and the body is
//   judged from its start, far ahead of the floor's pace.
// The held cases take their sizes from the buffers a connection gets, and
// each row checks that it held as it says: the client's system told a body
// held whole sent before the stand-in had read half of it, and the count of
// a body held in steps stood still for longer than the stretch.
enum class SlowBodyEnd { Answered, BelowFloor, Silent };
Q_DECLARE_METATYPE(SlowBodyEnd)
enum class SlowBodyHeld { NotHeld, Whole, InSteps };
Q_DECLARE_METATYPE(SlowBodyHeld)

void PortalReplyReaderTest::bodyIsHeldToTheFloorNotTheDeadline_data()
{
    QTest::addColumn<FakePortal::BodyReading>("reading");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("floor");
    QTest::addColumn<int>("stretchMs");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<SlowBodyEnd>("end");
    QTest::addColumn<SlowBodyHeld>("held");
    const qint64 slowBody = SlowUpload::bodySize();
    const int stretch = SlowUpload::kStretchMs;
    QTest::newRow("above the floor, past the deadline") << SlowUpload::reading(true) << slowBody
                                                        << SlowUpload::floorFor(true) << stretch << false
                                                        << SlowBodyEnd::Answered << SlowBodyHeld::NotHeld;
    QTest::newRow("below the floor") << SlowUpload::reading(false) << slowBody << SlowUpload::floorFor(false)
                                     << stretch << false << SlowBodyEnd::BelowFloor << SlowBodyHeld::NotHeld;
    QVERIFY2(SlowUpload::buffers().measured(), "no buffers measured on a connection to the stand-in");
    const SlowUpload::HeldBody above = SlowUpload::heldAboveTheFloor();
    for (const bool tls : {false, true}) {
        QTest::addRow("held by the system, above the floor, past the deadline and the silence, %s",
                      tls ? "HTTPS" : "HTTP")
            << above.reading << above.size << above.floor << stretch << tls << SlowBodyEnd::Answered
            << SlowBodyHeld::Whole;
    }
    // 256 KiB at 20 KiB/s: 12.8 s; given 4 s at the floor and the silence
    const SlowUpload::HeldBody below = SlowUpload::heldBody(256 * 1024, 2 * 1024, SlowUpload::kFloorBytesPerSecond);
    QTest::newRow("held by the system, below the floor")
        << below.reading << below.size << below.floor << stretch << false << SlowBodyEnd::Silent
        << SlowBodyHeld::Whole;
    // More than the systems hold by four thirds of the client's send buffer
    // as it grows, read at a sixteenth of that buffer every 100 ms (2.5 MiB/s
    // where it grows to 4 MiB) once they have taken in their fill: the
    // client's system lets the upload go on each time a third of its send
    // buffer is free, so the count of bytes sent stands still for about
    // twice the stretch of 250 ms each time, yet stays far ahead of the
    // floor's pace from the start. The network layer tells the count at
    // most every 100 ms (the first and the last at once): what the systems
    // take in at first may show only as its first piece of 16 KiB until the
    // first step, so the floor, 8 KiB/s, asks for a small part of that piece
    // over the stretch.
    const SlowUpload::Buffers &buffers = SlowUpload::buffers();
    QTest::newRow("more than the systems hold, the count standing still for longer than the stretch")
        << SlowUpload::heldReading(buffers.sendMost / 16) << buffers.heldAtMost() + buffers.sendMost * 4 / 3
        << SlowUpload::kFloorBytesPerSecond / 8 << 250 << false << SlowBodyEnd::Answered << SlowBodyHeld::InSteps;
}

void PortalReplyReaderTest::bodyIsHeldToTheFloorNotTheDeadline()
{
    QFETCH(FakePortal::BodyReading, reading);
    QFETCH(qint64, size);
    QFETCH(qint64, floor);
    QFETCH(int, stretchMs);
    QFETCH(bool, tls);
    QFETCH(SlowBodyEnd, end);
    QFETCH(SlowBodyHeld, held);
    SLOWUPLOAD_SKIP_IF_TOO_LARGE(size);
    FakePortal portal;
    QVERIFY(SlowUpload::startPortal(portal, tls));
    portal.setBodyReading(reading);
    FakePortal::Answer synced;
    synced.body = "synced";
    portal.setAnswer("/kel/sync", synced);
    const QByteArray body = FakePortal::generatedBody(size);

    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(portal.baseUrl() + "/kel/sync"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-protobuf"));
    Platform::PortalSettings::setTlsFor(request);
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = manager.post(request, body);
    auto *reader = new PortalReplyReader(reply, 1024 * 1024, SlowUpload::kDeadlineMs, floor, stretchMs,
                                         SlowUpload::kSilenceMs);
    // when the client's system told the body sent, what the stand-in had
    // read by then, and the longest the count stood still before that
    qint64 sentAt = -1;
    qint64 readWhenSent = -1;
    qint64 lastCount = -1;
    qint64 countedAt = 0;
    qint64 longestStill = 0;
    connect(reply, &QNetworkReply::uploadProgress, reader, [&](qint64 sent, qint64 total) {
        if (readWhenSent >= 0 || sent == lastCount)
            return;
        const qint64 now = clock.elapsed();
        if (lastCount >= 0)
            longestStill = qMax(longestStill, now - countedAt);
        lastCount = sent;
        countedAt = now;
        if (sent == total) {
            sentAt = now;
            readWhenSent = portal.bytesTaken();
        }
    });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));
    const qint64 elapsed = clock.elapsed();
    qunsetenv("AGENT_CA_FILE");
    const QString heldText = QStringLiteral("%1 of %2 bytes read when sent at %3 ms, the count still for %4 ms at the "
                                            "longest; receive buffer %5, send buffer %6 growing to %7")
                                 .arg(readWhenSent)
                                 .arg(size)
                                 .arg(sentAt)
                                 .arg(longestStill)
                                 .arg(SlowUpload::buffers().receive)
                                 .arg(SlowUpload::buffers().send)
                                 .arg(SlowUpload::buffers().sendMost);
    if (held != SlowBodyHeld::NotHeld)
        qInfo("%s", qPrintable(heldText));
    if (held == SlowBodyHeld::Whole)
        QVERIFY2(readWhenSent >= 0 && readWhenSent < size / 2, qPrintable(heldText));
    if (held == SlowBodyHeld::InSteps)
        QVERIFY2(readWhenSent >= 0 && longestStill > stretchMs, qPrintable(heldText));
    QVERIFY2(reader->givenUpText().isEmpty() == (end == SlowBodyEnd::Answered), qPrintable(reader->givenUpText()));
    QCOMPARE(reader->belowFloor(), end == SlowBodyEnd::BelowFloor);
    QCOMPARE(reader->silent(), end == SlowBodyEnd::Silent);
    QVERIFY(!reader->pastDeadline());
    if (end == SlowBodyEnd::Answered) {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reader->takeBody(), QByteArray("synced"));
        QCOMPARE(portal.requests().size(), 1);
        QVERIFY(portal.requests().first().body == body);
    } else {
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QVERIFY(reader->takeBody().isEmpty());
        QVERIFY(portal.requests().isEmpty());
    }
    const QString text = reader->givenUpText();
    const QString given = QStringLiteral("Portal request to %1/kel/sync given up: ").arg(portal.baseUrl());
    if (end == SlowBodyEnd::BelowFloor) {
        QVERIFY2(text.startsWith(given + QStringLiteral("less than %1 bytes a second of its body were sent over ")
                                             .arg(floor)),
                 qPrintable(text));
        QVERIFY2(SlowUpload::measuredSeconds(text) > stretchMs / 1000.0, qPrintable(text));
    }
    if (end == SlowBodyEnd::Silent) {
        // not before the body's time at the floor and the silence
        const qint64 allowedMs = size * 1000 / floor + SlowUpload::kSilenceMs;
        QVERIFY2(elapsed >= allowedMs - 1, qPrintable(QString::number(elapsed)));
        QVERIFY2(text.startsWith(given + "nothing came from the portal for ")
                     && text.contains(QStringLiteral(" s after its body was sent: the "))
                     && text.endsWith(QStringLiteral(" s left of its body's time at %1 bytes a second, then 0.3 s")
                                          .arg(floor)),
                 qPrintable(text));
        // the time named is the time allowed from the body's sending on
        const qint64 namedMs = qRound64(text.mid(given.size() + 33).section(QLatin1Char(' '), 0, 0).toDouble() * 1000);
        QVERIFY2(namedMs >= allowedMs - sentAt - 1 && namedMs <= allowedMs, qPrintable(text));
    }
    delete reply;
}

QTEST_GUILESS_MAIN(PortalReplyReaderTest)
#include "portalreplyreadertest.moc"
