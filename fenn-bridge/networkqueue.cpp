#include "networkqueue.h"

#include "agentcorelog.h"
#include "messagebounds.h"
#include "portalreplyreader.h"
#include "portalsettings.h"

#include <QDebug>
#include <QHash>
#include <QNetworkRequest>
#include <QStringList>

NetworkQueue::NetworkQueue(QObject *parent) : QObject(parent), m_retry(this)
{
    m_busy = 0;
    m_errorCount = 0;
    // a child by name, for the tests to look at
    m_retry.setObjectName(QStringLiteral("retry"));
    m_retry.setSingleShot(true);
    // A coarse timer may fire up to 5 % early or late; the back-off keeps
    // its waits to the millisecond.
    m_retry.setTimerType(Qt::PreciseTimer);
    connect(&m_retry, &QTimer::timeout, this, &NetworkQueue::slSendMessage);
    connect(&m_manager, &QNetworkAccessManager::finished, this, &NetworkQueue::slRequestFinished);
    connect(this, &NetworkQueue::sendMessage, this, &NetworkQueue::slSendMessage);
    connect(&m_manager, &QNetworkAccessManager::sslErrors, this, &NetworkQueue::slSslErrors);
}

int NetworkQueue::delaySeconds(int count)
{
    return count < 10 ? 1 : count < 20 ? 5 : 20;
}

void NetworkQueue::keepIn(const QString &path, Transform forFile, Transform fromFile)
{
    m_forFile = std::move(forFile);
    QList<QByteArray> kept = m_kept.open(path);
    const int keptCount = kept.size();
    // bodies held before are kept after those of the file
    const QList<QByteArray> held = m_bodies;
    m_bodies.clear();
    for (QByteArray &body : kept) {
        m_bodies.append(fromFile(body));
        body = QByteArray(); // each body in memory once
    }
    for (const QByteArray &body : held) {
        m_bodies.append(body);
        m_kept.append(m_forFile(body), [this](int index) { return keptBodyAt(index); });
    }
    if (keptCount == 0)
        return;
    ACLOG_WARN() << keptCount << "messages the portal had not accepted when the process last ended are posted now";
    if (!m_busy) {
        m_busy = 1;
        emit sendMessage();
    }
}

QByteArray NetworkQueue::keptBodyAt(int index) const
{
    return m_forFile(m_bodies.at(index));
}

void NetworkQueue::enqueue(const QByteArray &body)
{
    m_bodies.append(body);
    if (m_kept.isOpen())
        m_kept.append(m_forFile(body), [this](int index) { return keptBodyAt(index); });
    if (!m_busy) {
        m_busy = 1;
        emit sendMessage();
    }
}

void NetworkQueue::clear()
{
    m_retry.stop();
    const bool held = !m_bodies.isEmpty();
    m_bodies.clear();
    m_busy = 0;
    m_errorCount = 0;
    if (held)
        m_kept.dropAll();
}

// The line names each run once, with its count, up to a bound.
void NetworkQueue::dropAfterServerErrors()
{
    constexpr int kRunsNamed = 100;
    QStringList runs;
    QHash<QString, int> counts;
    int unknown = 0;
    for (const QByteArray &body : qAsConst(m_bodies)) {
        const QString run = m_describer ? m_describer(body) : QString();
        if (run.isEmpty()) {
            ++unknown;
            continue;
        }
        if (!counts.contains(run))
            runs << run;
        ++counts[run];
    }
    QStringList named;
    for (const QString &run : runs.mid(0, kRunsNamed))
        named << QStringLiteral("%1 (%2)").arg(run).arg(counts.value(run));
    if (runs.size() > kRunsNamed)
        named << QStringLiteral("%1 other runs").arg(runs.size() - kRunsNamed);
    if (unknown > 0)
        named << QStringLiteral("%1 of no known run").arg(unknown);
    ACLOG_ERROR() << QStringLiteral("The portal at %1 failed %2 times in a row with a server error: what it had not "
                                   "taken is dropped, %3 message(s): %4")
                         .arg(m_url.toString())
                         .arg(m_errorCount)
                         .arg(m_bodies.size())
                         .arg(named.join(QStringLiteral("; ")))
                         .toUtf8()
                         .constData();
    clear();
}

void NetworkQueue::slSendMessage()
{
    if (m_bodies.isEmpty()) {
        clear();
        return;
    }
    qDebug() << m_url.toString();
    QNetworkRequest request(m_url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-protobuf"));
    const QByteArray header = m_url.toString().endsWith(QLatin1String("log")) ? "tov-api-key" : "fenn-api-key";
    // The key is a credential: it goes on the wire only, never into a log.
    request.setRawHeader(header, Platform::PortalSettings::apiKey([](bool isError, const QString &line) {
        if (isError)
            ACLOG_ERROR() << line.toUtf8().constData();
        else
            ACLOG_WARN() << line.toUtf8().constData();
    }));
    Platform::PortalSettings::setTlsFor(request);
    Platform::PortalReplyReader::prepare(request);
    // No transfer time-out of Qt's: it would cut a body that the system
    // holds while the portal reads it. The body goes out above the speed
    // floor; the answer is read as it comes, within the bound of one portal
    // reply, the deadline of one request and the silence allowed (a portal
    // that takes the connection and never answers would otherwise hold the
    // queue for good).
    QNetworkReply *reply = m_manager.post(request, m_bodies.first());
    new Platform::PortalReplyReader(reply, MessageBounds::kMaxPortalReplyBytes, m_replyDeadline, m_speedFloor,
                                    m_speedStretch, m_transferTimeout);
    qDebug() << QStringLiteral("slSendMessage, reply: Code: %1 Reason: %2")
                    .arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
                    .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    qDebug() << reply->errorString();
    qDebug() << QStringLiteral("request was sent, queue size is %1 error count %2")
                    .arg(m_bodies.size()).arg(m_errorCount);
}

void NetworkQueue::slRequestFinished(QNetworkReply *reply)
{
    const QNetworkReply::NetworkError error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    qDebug() << QStringLiteral("TOV slFinished. Code: %1 Reason: %2").arg(status).arg(reason);
    qDebug() << reply->errorString();
    // A reply over its bound is aborted, or turns out over it now; one past
    // its deadline or silent for too long, or whose body goes out below the
    // floor, is aborted.
    Platform::PortalReplyReader *reader = Platform::PortalReplyReader::of(reply);
    QByteArray body;
    if (reader && error == QNetworkReply::NoError)
        body = reader->takeBody();
    const QString givenUp = reader ? reader->givenUpText() : QString();
    if (!givenUp.isEmpty())
        ACLOG_ERROR() << givenUp.toUtf8().constData();

    if (error == QNetworkReply::NoError && givenUp.isEmpty()) {
        if (reply->request().url().toString().endsWith(QLatin1String("discovery")))
            emit signalRequestReply(body);
        m_errorCount = 0;
        if (!m_bodies.isEmpty()) {
            m_bodies.removeFirst();
            m_kept.dropFirst([this](int index) { return keptBodyAt(index); });
        }
        if (m_bodies.isEmpty())
            m_busy = 0;
        else
            emit sendMessage();
    } else {
        ++m_errorCount;
        const int delay = delaySeconds(m_errorCount) * m_delayUnit;
        const bool serverSide = error >= 400 && error <= 499;
        // Retried up to and including the twentieth server-side failure, so
        // the queue is never left busy with nothing scheduled.
        if (serverSide && m_errorCount > 20)
            dropAfterServerErrors();
        else
            m_retry.start(delay);
    }
    reply->deleteLater();
}

void NetworkQueue::slSslErrors(QNetworkReply *reply, QList<QSslError> errors)
{
    // A certificate that does not verify fails the request like any other
    // network error: retried with back-off, the body kept.
    Q_UNUSED(reply);
    QStringList texts;
    for (const QSslError &error : errors)
        texts << error.errorString();
    qDebug() << "TOV slSslErrors" << texts;
}
