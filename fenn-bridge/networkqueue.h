#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include "portaltimeouts.h"

// Posts bodies to one portal URL, one at a time and in order; a body leaves
// the queue only when the portal accepted it (or the queue is dropped after
// more than 20 server-side failures in a row). Failures are retried after
// 1 s (fewer than 10 in a row), 5 s (10 to 19) or 20 s, counted from the
// moment the failure is known, on a precise timer. A request that makes no
// progress (nothing sent, nothing received) for the transfer time-out, whose
// body goes out below the speed floor, or whose reply is not complete by the
// reply deadline (counted once the body has been sent, however steadily the
// reply trickles), is a failure like any other: retried after the back-off
// with the same body.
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

    int size() const { return m_bodies.size(); }
    int errorCount() const { return m_errorCount; }
    bool isBusy() const { return m_busy != 0; }
    // Tests: the length of "one second" of the back-off.
    void setDelayUnit(int ms) { m_delayUnit = ms; }
    // Inactivity time-out of every request, in milliseconds; restarted by
    // any upload or download progress.
    void setTransferTimeout(int ms) { m_transferTimeout = ms; }
    int transferTimeout() const { return m_transferTimeout; }
    // Deadline of every reply as a whole, in milliseconds from the moment
    // its request's body has been sent.
    void setReplyDeadline(int ms) { m_replyDeadline = ms; }
    int replyDeadline() const { return m_replyDeadline; }
    // A body fails while it is sent when less than bytesPerSecond went out
    // on average over the last stretch; 1 KiB/s over 120 s unless set.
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
    QUrl m_url;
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
