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
    : QObject(reply),
      m_reply(reply),
      m_bound(bound),
      m_deadlineMs(deadlineMs),
      m_deadline(this),
      m_floor(floorBytesPerSecond, floorStretchMs),
      m_floorCheck(this)
{
    // Precise: a coarse timer may fire up to 5 % after the deadline.
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this, &PortalReplyReader::giveUp);
    connect(reply, &QNetworkReply::finished, &m_deadline, &QTimer::stop);
    connect(reply, &QNetworkReply::finished, &m_floorCheck, &QTimer::stop);

    // The network layer gives a request with a body the body's length (it
    // tells the sent bytes against it); one without starts its deadline now.
    const QVariant bodyLength = reply->request().header(QNetworkRequest::ContentLengthHeader);
    if (bodyLength.toLongLong() > 0) {
        connect(reply, &QNetworkReply::uploadProgress, this, &PortalReplyReader::countSent);
        connect(&m_floorCheck, &QTimer::timeout, this, &PortalReplyReader::checkUploadSpeed);
        m_floor.start();
        m_floorCheck.start(m_floor.checkIntervalMs());
    } else {
        startDeadline(0);
    }

    // Without a read buffer size a reply buffers all that arrives, as fast
    // as it arrives. Given now, the size would reach no connection (the
    // request starts from the event loop, and a size given before is not
    // passed on); it is given once the request has started, and again with
    // the headers.
    QMetaObject::invokeMethod(this, &PortalReplyReader::limitReadBuffer, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::metaDataChanged, this, &PortalReplyReader::limitReadBuffer);
    connect(reply, &QNetworkReply::metaDataChanged, this, &PortalReplyReader::checkDeclaredSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] { startDeadline(0); });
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
    if (m_overBound || m_pastDeadline || m_belowFloor)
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
        .arg(m_reply->url().toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded), size)
        .arg(m_bound);
}

QString PortalReplyReader::pastDeadlineText() const
{
    if (!m_pastDeadline)
        return QString();
    return QStringLiteral("Portal request to %1 given up: no complete reply within its deadline of %2 s")
        .arg(m_reply->url().toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded))
        .arg(m_deadlineMs / 1000.0);
}

QString PortalReplyReader::belowFloorText() const
{
    if (!m_belowFloor)
        return QString();
    return QStringLiteral("Portal request to %1 given up: less than %2 bytes a second of its body were sent over %3 s")
        .arg(m_reply->url().toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded))
        .arg(m_floor.bytesPerSecond())
        .arg(m_floor.measuredSeconds());
}

QString PortalReplyReader::givenUpText() const
{
    if (m_overBound)
        return overBoundText();
    if (m_pastDeadline)
        return pastDeadlineText();
    return belowFloorText();
}

void PortalReplyReader::limitReadBuffer()
{
    if (!m_overBound && !m_pastDeadline && !m_belowFloor && m_reply->isRunning())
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
    if (m_overBound || m_pastDeadline || m_belowFloor)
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

void PortalReplyReader::startDeadline(qint64 inTransitMs)
{
    if (m_deadline.isActive() || m_pastDeadline || m_reply->isFinished())
        return;
    m_floorCheck.stop();
    m_deadline.start(int(qMin<qint64>(m_deadlineMs + inTransitMs, std::numeric_limits<int>::max())));
}

void PortalReplyReader::countSent(qint64 sent, qint64 total)
{
    // A request sent again (on a fresh connection) counts from 0 again.
    if (sent < m_sentThisTry)
        m_sentThisTry = 0;
    m_sent += sent - m_sentThisTry;
    m_sentThisTry = sent;
    // The system takes in what its sockets hold at once and tells it as
    // sent: all of the body may still be on its way. It is given the time
    // the floor allows it.
    if (total > 0 && sent >= total)
        startDeadline(total * 1000 / qMax<qint64>(m_floor.bytesPerSecond(), 1));
}

void PortalReplyReader::checkUploadSpeed()
{
    if (m_overBound || m_reply->isFinished() || !m_floor.isBelow(m_sent))
        return;
    m_floorCheck.stop();
    m_belowFloor = true;
    abortAndRelease();
}

void PortalReplyReader::giveUp()
{
    if (m_overBound || m_belowFloor || m_reply->isFinished())
        return;
    m_pastDeadline = true;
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
