#include "portalreplyreader.h"

#include "messagebounds.h"
#include "portaltimeouts.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <atomic>
#include <limits>
#include <utility>

namespace Platform {

namespace {

// What a reply holds before it is moved into the body; the connection is
// not read further until it is.
constexpr qint64 kReadBufferSize = 256 * 1024;

// From this size on a body is given room up to the bound.
constexpr qint64 kGrowInPlaceFrom = 4 * kReadBufferSize;
// The largest a QByteArray may be, with room to spare.
constexpr qint64 kLargestBody = 1024 * 1024 * 1024;

// What the readers of this process hold at once, over every thread.
std::atomic<qint64> g_held{0};

} // namespace

PortalReplyReader::PortalReplyReader(QNetworkReply *reply)
    : PortalReplyReader(reply, MessageBounds::kMaxPortalReplyBytes)
{
}

PortalReplyReader::PortalReplyReader(QNetworkReply *reply, qint64 bound)
    : PortalReplyReader(reply, bound, PortalTimeouts::kReplyDeadlineMs)
{
}

PortalReplyReader::PortalReplyReader(QNetworkReply *reply, qint64 bound, int deadlineMs)
    : PortalReplyReader(reply, bound, deadlineMs, PortalTimeouts::kSpeedFloorBytesPerSecond,
                        PortalTimeouts::kSpeedStretchMs)
{
}

PortalReplyReader::PortalReplyReader(QNetworkReply *reply, qint64 bound, int deadlineMs, qint64 floorBytesPerSecond,
                                     int floorStretchMs)
    : PortalReplyReader(reply, bound, deadlineMs, floorBytesPerSecond, floorStretchMs,
                        PortalTimeouts::kTransferTimeoutMs)
{
}

PortalReplyReader::PortalReplyReader(QNetworkReply *reply, qint64 bound, int deadlineMs, qint64 floorBytesPerSecond,
                                     int floorStretchMs, int silenceMs)
    : QObject(reply),
      m_reply(reply),
      m_bound(bound),
      m_deadlineMs(deadlineMs),
      m_deadline(this),
      m_silenceMs(silenceMs),
      m_silence(this),
      m_floor(floorBytesPerSecond, floorStretchMs),
      m_floorCheck(this)
{
    // Precise: a coarse timer may fire up to 5 % after its time.
    for (QTimer *timer : {&m_deadline, &m_silence}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    }
    connect(&m_deadline, &QTimer::timeout, this, &PortalReplyReader::giveUp);
    connect(&m_silence, &QTimer::timeout, this, &PortalReplyReader::endSilence);
    connect(reply, &QNetworkReply::finished, &m_floorCheck, &QTimer::stop);

    // The network layer gives a request with a body the body's length (it
    // tells the sent bytes against it); one without counts from now.
    const QVariant bodyLength = reply->request().header(QNetworkRequest::ContentLengthHeader);
    m_floor.start();
    if (bodyLength.toLongLong() > 0) {
        connect(reply, &QNetworkReply::uploadProgress, this, &PortalReplyReader::countSent);
        connect(&m_floorCheck, &QTimer::timeout, this, &PortalReplyReader::checkUploadSpeed);
        m_floorCheck.start(m_floor.checkIntervalMs());
    } else {
        startDeadline(CountedFrom::Request, 0);
        startSilence(CountedFrom::Request, 0);
    }

    // Without a read buffer size a reply buffers all that arrives, as fast
    // as it arrives. Given now, the size would reach no connection (the
    // request starts from the event loop, and a size given before is not
    // passed on); it is given once the request has started, and again with
    // the headers.
    QMetaObject::invokeMethod(this, &PortalReplyReader::limitReadBuffer, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::metaDataChanged, this, &PortalReplyReader::limitReadBuffer);
    connect(reply, &QNetworkReply::metaDataChanged, this, &PortalReplyReader::checkDeclaredSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, &PortalReplyReader::answerBegan);
    connect(reply, &QNetworkReply::readyRead, this, &PortalReplyReader::answerBegan);
    connect(reply, &QNetworkReply::readyRead, this, &PortalReplyReader::readAvailable);
}

PortalReplyReader::~PortalReplyReader()
{
    release();
}

void PortalReplyReader::prepare(QNetworkRequest &request)
{
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
}

PortalReplyReader *PortalReplyReader::of(QNetworkReply *reply)
{
    return reply ? reply->findChild<PortalReplyReader *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

QByteArray PortalReplyReader::takeBody()
{
    readAvailable();
    if (isOver())
        return QByteArray();
    release();
    if (m_body.capacity() > 2 * qint64(m_body.size()))
        m_body.squeeze();
    return std::exchange(m_body, QByteArray());
}

QString PortalReplyReader::overBoundText() const
{
    if (!m_overBound)
        return QString();
    QString size;
    switch (m_refusal) {
    case Refusal::Declared:
        size = QStringLiteral("%1 bytes by its Content-Length").arg(m_refusedSize);
        break;
    case Refusal::Received:
        size = QStringLiteral("%1 bytes received").arg(m_refusedSize);
        break;
    case Refusal::Shared:
        size = QStringLiteral("%1 bytes received while other portal replies hold %2 bytes")
                   .arg(m_refusedSize)
                   .arg(m_others);
        break;
    }
    return QStringLiteral("Portal reply from %1 refused: %2, over the bound of %3 bytes")
        .arg(urlText(), size)
        .arg(m_bound);
}

QString PortalReplyReader::bodyTimeText(qint64 bodyLeftMs, int limitMs, const QString &limit) const
{
    return QStringLiteral("%1 s after its body was sent: the %2 s left of its body's time at %3 bytes a second, "
                          "then %4")
        .arg((bodyLeftMs + limitMs) / 1000.0)
        .arg(bodyLeftMs / 1000.0)
        .arg(m_floor.bytesPerSecond())
        .arg(limit);
}

QString PortalReplyReader::pastDeadlineText() const
{
    if (!m_pastDeadline)
        return QString();
    const QString deadline = QStringLiteral("its deadline of %1 s").arg(m_deadlineMs / 1000.0);
    QString allowed;
    switch (m_deadlineFrom) {
    case CountedFrom::Request:
        allowed = deadline;
        break;
    case CountedFrom::Answer:
        allowed = deadline + QStringLiteral(" from the first bytes of its answer");
        break;
    case CountedFrom::Body:
        allowed = m_deadlineBodyLeftMs > 0 ? bodyTimeText(m_deadlineBodyLeftMs, m_deadlineMs, deadline)
                                           : deadline + QStringLiteral(" after its body was sent");
        break;
    }
    return QStringLiteral("Portal request to %1 given up: no complete reply within %2").arg(urlText(), allowed);
}

QString PortalReplyReader::silentText() const
{
    if (!m_silent)
        return QString();
    const QString silence = QStringLiteral("%1 s").arg(m_silenceMs / 1000.0);
    QString allowed;
    switch (m_silenceFrom) {
    case CountedFrom::Request:
        allowed = QStringLiteral("came from the portal for ") + silence;
        break;
    case CountedFrom::Answer:
        allowed = QStringLiteral("more came from the portal for ") + silence;
        break;
    case CountedFrom::Body:
        allowed = QStringLiteral("came from the portal for ")
            + (m_silenceBodyLeftMs > 0 ? bodyTimeText(m_silenceBodyLeftMs, m_silenceMs, silence)
                                       : silence + QStringLiteral(" after its body was sent"));
        break;
    }
    return QStringLiteral("Portal request to %1 given up: nothing %2").arg(urlText(), allowed);
}

QString PortalReplyReader::urlText() const
{
    return m_reply->url().toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded);
}

QString PortalReplyReader::belowFloorText() const
{
    if (!m_belowFloor)
        return QString();
    return QStringLiteral("Portal request to %1 given up: less than %2 bytes a second of its body were sent over %3 s")
        .arg(urlText())
        .arg(m_floor.bytesPerSecond())
        .arg(m_floor.measuredSeconds());
}

QString PortalReplyReader::givenUpText() const
{
    if (m_overBound)
        return overBoundText();
    if (m_pastDeadline)
        return pastDeadlineText();
    if (m_silent)
        return silentText();
    return belowFloorText();
}

bool PortalReplyReader::isOver() const
{
    return m_overBound || m_pastDeadline || m_belowFloor || m_silent;
}

void PortalReplyReader::limitReadBuffer()
{
    if (!isOver() && m_reply->isRunning())
        m_reply->setReadBufferSize(kReadBufferSize);
}

void PortalReplyReader::checkDeclaredSize()
{
    if (m_overBound)
        return;
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid())
        return;
    const qint64 size = length.toLongLong();
    if (size > m_bound)
        refuse(Refusal::Declared, size);
    else if (size > m_body.capacity())
        m_body.reserve(int(size));
}

void PortalReplyReader::readAvailable()
{
    if (isOver())
        return;
    const qint64 available = m_reply->bytesAvailable();
    if (available <= 0)
        return;
    const qint64 size = m_body.size() + available;
    if (size > m_bound) {
        refuse(Refusal::Received, size);
        return;
    }
    const qint64 before = g_held.fetch_add(available);
    if (before + available > m_bound) {
        g_held.fetch_sub(available);
        refuse(Refusal::Shared, size, before - m_held);
        return;
    }
    m_held += available;
    // A body past a few reads gets room up to the bound at once: appends
    // then fill it in place, where growing it step by step would copy it
    // and leave the old blocks to the allocator.
    if (size > kGrowInPlaceFrom && size > m_body.capacity())
        m_body.reserve(int(qMin<qint64>(m_bound, kLargestBody)));
    m_body.append(m_reply->read(available));
}

void PortalReplyReader::refuse(Refusal why, qint64 size, qint64 others)
{
    m_overBound = true;
    m_refusal = why;
    m_refusedSize = size;
    m_others = others;
    release();
    m_body = QByteArray();
    // Emits the reply's finished() before it returns (unless it has
    // finished already).
    m_reply->abort();
}

void PortalReplyReader::startDeadline(CountedFrom from, qint64 bodyLeftMs)
{
    if (isOver() || m_reply->isFinished())
        return;
    m_deadlineFrom = from;
    m_deadlineBodyLeftMs = bodyLeftMs;
    m_deadline.start(int(qMin<qint64>(bodyLeftMs + m_deadlineMs, std::numeric_limits<int>::max())));
}

void PortalReplyReader::startSilence(CountedFrom from, qint64 bodyLeftMs)
{
    if (m_silenceMs <= 0 || isOver() || m_reply->isFinished())
        return;
    m_silenceFrom = from;
    m_silenceBodyLeftMs = bodyLeftMs;
    m_silence.start(int(qMin<qint64>(bodyLeftMs + m_silenceMs, std::numeric_limits<int>::max())));
}

void PortalReplyReader::countSent(qint64 sent, qint64 total)
{
    // A request sent again (on a fresh connection) counts from 0 again.
    if (sent < m_sentThisTry) {
        m_sentThisTry = 0;
        ++m_try;
    }
    m_sent += sent - m_sentThisTry;
    m_sentThisTry = sent;
    if (total > 0 && sent >= total && m_bodySentTry != m_try && !m_answerBegan) {
        m_bodySentTry = m_try;
        bodySent();
    }
}

// The system has taken in all of the body, and the portal may still be
// reading it: until the body's time at the floor is over, nothing shows
// whether it is, and nothing may cut the request.
void PortalReplyReader::bodySent()
{
    m_floorCheck.stop();
    const qint64 bodyLeftMs = qMax<qint64>(0, m_floor.dueMs(m_sent) - m_floor.elapsedMs());
    startDeadline(CountedFrom::Body, bodyLeftMs);
    startSilence(CountedFrom::Body, bodyLeftMs);
}

// The portal has read the request (or answers before it has all of it):
// the reply has at most the deadline from its first bytes, and every byte
// of it starts the silence again.
void PortalReplyReader::answerBegan()
{
    if (!m_answerBegan) {
        m_answerBegan = true;
        m_floorCheck.stop();
        if (!m_deadline.isActive() || m_deadline.remainingTime() > m_deadlineMs)
            startDeadline(CountedFrom::Answer, 0);
    }
    startSilence(CountedFrom::Answer, 0);
}

void PortalReplyReader::checkUploadSpeed()
{
    if (isOver() || m_reply->isFinished() || !m_floor.isBehind(m_sent))
        return;
    m_floorCheck.stop();
    m_belowFloor = true;
    abortAndRelease();
}

void PortalReplyReader::giveUp()
{
    if (isOver() || m_reply->isFinished())
        return;
    m_pastDeadline = true;
    abortAndRelease();
}

void PortalReplyReader::endSilence()
{
    if (isOver() || m_reply->isFinished())
        return;
    m_silent = true;
    abortAndRelease();
}

void PortalReplyReader::abortAndRelease()
{
    release();
    m_body = QByteArray();
    // Emits the reply's finished() before it returns.
    m_reply->abort();
}

void PortalReplyReader::release()
{
    g_held.fetch_sub(m_held);
    m_held = 0;
}

} // namespace Platform
