// Reading a portal reply within a bound, against the loopback portal
// stand-in: a reply up to the bound is read whole; one that says it is
// larger, or brings more than the bound (an endless body), is aborted at
// once and told in one line with its size and the bound; replies read at
// the same time share the bound.

#include "fakeportal.h"
#include "messagebounds.h"
#include "peakmemory.h"
#include "portalreplyreader.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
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
};

void PortalReplyReaderTest::defaultBound()
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:1/"))));
    auto *reader = new PortalReplyReader(reply);
    QCOMPARE(reader->bound(), qint64(MessageBounds::kMaxPortalReplyBytes));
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
    // Bounded, not a figure: the readers' bound, the network layer's and the
    // stand-in's buffers (which grow on a busy machine); without the bound
    // the three bodies grow by about 50 MB a second each.
    if (windowed)
        QVERIFY2(grown < MessageBounds::kMaxPortalReplyBytes + 32 * 1024 * 1024, qPrintable(QString::number(grown)));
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

QTEST_GUILESS_MAIN(PortalReplyReaderTest)
#include "portalreplyreadertest.moc"
