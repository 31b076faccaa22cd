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
// unless given): a reply not finished by then is aborted the same way, with
// pastDeadline() true, however steadily its bytes trickle in. It counts from
// the reader's making for a request without a body (no Content-Length, or
// 0), and for a post from the moment its body has been sent. The system
// tells a body sent once its sockets hold it, which may be all of it while
// the portal has yet to read it, and while it holds it the count of bytes
// sent stands still: a body has been sent once the system tells it all
// sent and the time it takes at the speed floor, counted from the reader's
// making, has passed. Once the answer begins (its headers or first bytes),
// the reply has at most the deadline from then.
//
// While it goes out, the body is held to the speed floor (PortalTimeouts'
// kSpeedFloorBytesPerSecond and kSpeedStretchMs unless given), judged from
// the reader's making: a body of which, by any moment, less than the floor
// over all but the first stretch of the time since has been sent is given
// up the same way, with belowFloor() true. A portal that keeps reading at
// the floor is never cut, however much of the body the systems between
// hold at once.
//
// Nothing else cuts the request short while its body may be on its way;
// after that, a portal that sends nothing for the silence allowed
// (PortalTimeouts::kTransferTimeoutMs unless given) is given up the same
// way, with silent() true: counted once the body has been sent as above,
// and again from each byte of the answer. Qt's own transfer time-out must
// not be set on the request: it counts what the system takes in as the
// body's progress. What the reply held of the shared bound is given back.
// Each line that tells why a request was given up names the time it was
// actually allowed.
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
    // silenceMs: 0 for none.
    PortalReplyReader(QNetworkReply *reply, qint64 bound, int deadlineMs, qint64 floorBytesPerSecond,
                      int floorStretchMs, int silenceMs);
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
    // The line for the log about it: the address, the deadline and what it
    // was counted from, and the time the body was given before it.
    QString pastDeadlineText() const;

    // The request was aborted because its body went out below the floor.
    bool belowFloor() const { return m_belowFloor; }
    // The line for the log about it: the address, the floor and the
    // stretch measured.
    QString belowFloorText() const;

    int silenceMs() const { return m_silenceMs; }
    // The request was aborted because nothing came from the portal for the
    // silence allowed.
    bool silent() const { return m_silent; }
    // The line for the log about it: the address, the silence allowed and
    // what it was counted from, and the time the body was given before it.
    QString silentText() const;

    // Why the reader gave the request up (over the bound, past the
    // deadline, below the floor, silent): the line for the log; empty
    // when it did not.
    QString givenUpText() const;

private:
    enum class Refusal { Declared, Received, Shared };
    // What the deadline and the silence count from.
    enum class CountedFrom { Request, Body, Answer };

    void limitReadBuffer();
    void checkDeclaredSize();
    void readAvailable();
    void refuse(Refusal why, qint64 size, qint64 others = 0);
    // bodyLeftMs: what is left of the body's time at the floor.
    void startDeadline(CountedFrom from, qint64 bodyLeftMs);
    void startSilence(CountedFrom from, qint64 bodyLeftMs);
    void countSent(qint64 sent, qint64 total);
    void bodySent();
    void answerBegan();
    void checkUploadSpeed();
    void giveUp();
    void endSilence();
    bool isOver() const;
    // "5 s after its body was sent: the 4 s left of its body's time at 1024
    // bytes a second, then <limit>"
    QString bodyTimeText(qint64 bodyLeftMs, int limitMs, const QString &limit) const;
    QString urlText() const;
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
    CountedFrom m_deadlineFrom = CountedFrom::Request;
    qint64 m_deadlineBodyLeftMs = 0;
    bool m_pastDeadline = false;
    int m_silenceMs;
    QTimer m_silence;
    CountedFrom m_silenceFrom = CountedFrom::Request;
    qint64 m_silenceBodyLeftMs = 0;
    bool m_silent = false;
    bool m_answerBegan = false;
    // the body while it is sent: the bytes sent (over every try of it), the
    // latest count of the try under way, the tries and the last try whose
    // body was all sent
    TransferSpeedFloor m_floor;
    QTimer m_floorCheck;
    qint64 m_sent = 0;
    qint64 m_sentThisTry = 0;
    int m_try = 0;
    int m_bodySentTry = -1;
    bool m_belowFloor = false;
};

} // namespace Platform
