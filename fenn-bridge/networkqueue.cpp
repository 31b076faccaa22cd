#include "networkqueue.h"

#include "agentcorelog.h"
#include "messagebounds.h"
#include "portalreplyreader.h"
#include "portalsettings.h"

#include <QDataStream>
#include <QDebug>
#include <QFile>
#include <QNetworkRequest>
#include <QSaveFile>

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
    m_storePath = path;
    m_forFile = std::move(forFile);
    QFile file(path);
    QList<QByteArray> kept;
    if (file.open(QIODevice::ReadOnly)) {
        QDataStream in(&file);
        in.setVersion(QDataStream::Qt_5_0);
        in >> kept;
        if (in.status() != QDataStream::Ok || !in.atEnd()) {
            ACLOG_ERROR() << "The file of the portal's queue does not read; what it held is not posted:" << path;
            kept.clear();
        }
    }
    if (kept.isEmpty())
        return;
    ACLOG_WARN() << kept.size() << "messages the portal had not accepted when the process last ended are posted now";
    for (auto body = kept.crbegin(); body != kept.crend(); ++body)
        m_bodies.prepend(fromFile(*body));
    if (!m_busy) {
        m_busy = 1;
        emit sendMessage();
    }
}

void NetworkQueue::store()
{
    if (m_storePath.isEmpty())
        return;
    QSaveFile file(m_storePath);
    QList<QByteArray> kept;
    for (const QByteArray &body : qAsConst(m_bodies))
        kept.append(m_forFile(body));
    bool written = file.open(QIODevice::WriteOnly)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (written) {
        QDataStream out(&file);
        out.setVersion(QDataStream::Qt_5_0);
        out << kept;
        written = out.status() == QDataStream::Ok && file.commit();
    }
    if (!written)
        ACLOG_ERROR() << "The portal's queue could not be stored in" << m_storePath << ":" << file.errorString()
                      << "- what it holds is lost should the process end before the portal takes it";
}

void NetworkQueue::enqueue(const QByteArray &body)
{
    m_bodies.append(body);
    store();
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
        store();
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
            store();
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
            clear();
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
