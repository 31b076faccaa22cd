#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include <functional>

#include "keptqueuefile.h"
#include "portaltimeouts.h"

// Posts bodies to one portal URL, one at a time and in order; a body leaves
// the queue only when the portal accepted it (or the queue is dropped, with
// an error line that counts the bodies and names the runs they belong to,
// after more than 20 server-side failures in a row). Failures are retried after
// 1 s (fewer than 10 in a row), 5 s (10 to 19) or 20 s, counted from the
// moment the failure is known, on a precise timer. A request whose body goes
// out below the speed floor's pace, to which nothing comes back for the
// transfer time-out once its body has been sent, or whose reply is not
// complete by the reply deadline (counted once the body has been sent, or
// from the reply's first bytes when that is sooner, however steadily the
// reply trickles), is a failure like any other: retried after the back-off
// with the same body. A body counts as sent once the system has all of it
// and its time at the floor is over: the system may hold all of it while
// the portal reads it (see Platform::PortalReplyReader).
class NetworkQueue : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultTransferTimeout = Platform::PortalTimeouts::kTransferTimeoutMs;

    explicit NetworkQueue(QObject *parent = nullptr);

    void setUrl(const QUrl &url) { m_url = url; }
    QUrl url() const { return m_url; }
    void enqueue(const QByteArray &body);
    // Drops every body and any pending retry.
    void clear();

    using Transform = std::function<QByteArray(const QByteArray &)>;
    // Keeps the bodies not yet accepted in the file at path too (its owner
    // alone reads it; see KeptQueueFile), each as forFile makes it, so that
    // bodies a process that dies still held are posted after its next
    // start: those the file holds now are posted first, at once, as
    // fromFile gives them back. Called before the first body.
    void keepIn(const QString &path, Transform forFile, Transform fromFile);
    // Names the run a body belongs to in the line that says the queue was
    // dropped ("task t1, execution e1"); empty where it names none.
    using Describer = std::function<QString(const QByteArray &)>;
    void setDescriber(Describer describer) { m_describer = std::move(describer); }

    int size() const { return m_bodies.size(); }
    int errorCount() const { return m_errorCount; }
    bool isBusy() const { return m_busy != 0; }
    // Tests: the length of "one second" of the back-off.
    void setDelayUnit(int ms) { m_delayUnit = ms; }
    // The silence allowed to every request, in milliseconds: counted once
    // its body has been sent, and again from each byte of the reply.
    void setTransferTimeout(int ms) { m_transferTimeout = ms; }
    int transferTimeout() const { return m_transferTimeout; }
    // Deadline of every reply as a whole, in milliseconds from the moment
    // its request's body has been sent, or from its first bytes when that
    // is sooner.
    void setReplyDeadline(int ms) { m_replyDeadline = ms; }
    int replyDeadline() const { return m_replyDeadline; }
    // A body fails while it is sent when less than bytesPerSecond over all
    // but the first stretch of the time since the request was sent went
    // out; 1 KiB/s over 120 s unless set.
    void setSpeedFloor(qint64 bytesPerSecond, int stretchMs)
    {
        m_speedFloor = bytesPerSecond;
        m_speedStretch = stretchMs;
    }
    // The back-off after count consecutive failures, in seconds.
    static int delaySeconds(int count);

signals:
    void sendMessage();
    void signalRequestReply(QByteArray reply);

private slots:
    void slRequestFinished(QNetworkReply *reply);
    void slSendMessage();
    void slSslErrors(QNetworkReply *reply, QList<QSslError> errors);

private:
    QByteArray keptBodyAt(int index) const;
    void dropAfterServerErrors();

    QUrl m_url;
    KeptQueueFile m_kept;
    Transform m_forFile;
    Describer m_describer;
    QNetworkAccessManager m_manager;
    int m_busy = 0;
    int m_errorCount = 0;
    QList<QByteArray> m_bodies;
    QTimer m_retry;
    int m_delayUnit = 1000;
    int m_transferTimeout = DefaultTransferTimeout;
    int m_replyDeadline = Platform::PortalTimeouts::kReplyDeadlineMs;
    qint64 m_speedFloor = Platform::PortalTimeouts::kSpeedFloorBytesPerSecond;
    int m_speedStretch = Platform::PortalTimeouts::kSpeedStretchMs;
};
