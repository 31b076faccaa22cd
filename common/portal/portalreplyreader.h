#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include "transferspeedfloor.h"

class QNetworkReply;
class QNetworkRequest;

namespace Platform {

// Reads one portal reply into memory as it arrives, up to a bound (one
// portal reply's bound of the message bounds unless given). A reply that
// says it is larger (Content-Length) or brings more is aborted at once: it
// finishes with QNetworkReply::OperationCanceledError, and overBound() is
// true before its finished() is emitted, so the owner handles it as the
// failed request it is. The replies that the readers of a process are
// reading at the same time share the bound: the one whose next bytes
// would take them over it is aborted the same way. Each reply is read
// through a small buffer, so what the process holds of its portal replies
// stays within the bound and a little more, whatever the other side sends.
//
// The reply has a deadline as a whole (PortalTimeouts::kReplyDeadlineMs
// unless given), counted from the moment the request's body has been sent,
// or from the reader's making for a request without a body (no
// Content-Length, or 0): a reply not finished by then is aborted the same
// way, with pastDeadline() true, however steadily its bytes trickle in. The
// system tells a body sent once its sockets hold it, which may be all of
// it while the portal has yet to take it: the deadline then starts as late
// as the body would arrive at the floor's pace (its size over the floor). Should the portal answer before the body is all
// sent, the deadline starts with its answer's headers. The body may take as
// long as it takes, held to a speed floor (PortalTimeouts'
// kSpeedFloorBytesPerSecond over kSpeedStretchMs unless given): a body of
// which, over the last stretch, less than the floor went out on average is
// given up the same way, with belowFloor() true. What the reply held of the
// shared bound is given back.
//
// Made right after the request is sent, as a child of the reply (it goes
// with it).
class PortalReplyReader : public QObject
{
    Q_OBJECT
public:
    explicit PortalReplyReader(QNetworkReply *reply);
    PortalReplyReader(QNetworkReply *reply, qint64 bound);
    PortalReplyReader(QNetworkReply *reply, qint64 bound, int deadlineMs);
    PortalReplyReader(QNetworkReply *reply, qint64 bound, int deadlineMs, qint64 floorBytesPerSecond,
                      int floorStretchMs);
    ~PortalReplyReader() override;

    // Asks for the body as it is ("Accept-Encoding: identity"), so the bound
    // counts what is held: a compressed body would be inflated by the
    // network layer beyond the reader's sight. Called before the request
    // is sent.
    static void prepare(QNetworkRequest &request);

    // The reader made for the reply; null when there is none.
    static PortalReplyReader *of(QNetworkReply *reply);

    // The body, once the reply has finished: what is still buffered is read
    // too. Empty when the reply was over the bound or past the deadline.
    QByteArray takeBody();

    qint64 bound() const { return m_bound; }
    // The reply was (or, at takeBody(), turned out to be) over the bound.
    bool overBound() const { return m_overBound; }
    // The line for the log about it: the address, the size and the bound.
    QString overBoundText() const;

    int deadlineMs() const { return m_deadlineMs; }
    // The reply was aborted because it had not finished by the deadline.
    bool pastDeadline() const { return m_pastDeadline; }
    // The line for the log about it: the address and the deadline.
    QString pastDeadlineText() const;

    // The request was aborted because its body went out below the floor.
    bool belowFloor() const { return m_belowFloor; }
    // The line for the log about it: the address, the floor and the
    // stretch measured.
    QString belowFloorText() const;

    // Why the reader gave the request up (over the bound, past the
    // deadline, below the floor): the line for the log; empty when it
    // did not.
    QString givenUpText() const;

private:
    enum class Refusal { Declared, Received, Shared };

    void limitReadBuffer();
    void checkDeclaredSize();
    void readAvailable();
    void refuse(Refusal why, qint64 size, qint64 others = 0);
    // inTransitMs: added for a body the system may still be sending.
    void startDeadline(qint64 inTransitMs);
    void countSent(qint64 sent, qint64 total);
    void checkUploadSpeed();
    void giveUp();
    void abortAndRelease();
    void release();

    QNetworkReply *m_reply;
    qint64 m_bound;
    QByteArray m_body;
    // bytes of the body counted in what the process holds
    qint64 m_held = 0;
    bool m_overBound = false;
    Refusal m_refusal = Refusal::Received;
    qint64 m_refusedSize = 0;
    qint64 m_others = 0;
    int m_deadlineMs;
    QTimer m_deadline;
    bool m_pastDeadline = false;
    // the body while it is sent: the bytes sent (over every try of it) and
    // the latest count of the try under way
    TransferSpeedFloor m_floor;
    QTimer m_floorCheck;
    qint64 m_sent = 0;
    qint64 m_sentThisTry = 0;
    bool m_belowFloor = false;
};

} // namespace Platform
