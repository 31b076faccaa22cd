#include "fakeportal.h"

#include <QFile>
#include <QSslSocket>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <memory>

namespace {

constexpr qint64 kChunk = 256 * 1024;
// The receive buffer (the system doubles it) and the largest segment of a
// connection whose bodies are read slowly.
constexpr int kSlowReceiveBuffer = 16 * 1024;
constexpr int kSlowSegment = 1024;
// The receive buffer asked for a connection whose slowly read bodies the
// system takes in at once (the system caps it at its own maximum).
constexpr int kLargeReceiveBuffer = 4 * 1024 * 1024;

// The bytes of the request in the buffer that are still to come; -1 while
// its header is incomplete.
qint64 bytesToCome(const QByteArray &buffer)
{
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return -1;
    qint64 length = 0;
    for (const QByteArray &line : buffer.left(headerEnd).split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
            length = line.mid(colon + 1).trimmed().toLongLong();
    }
    return qMax<qint64>(0, headerEnd + 4 + length - buffer.size());
}

QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

FakePortal::FakePortal(QObject *parent) : QTcpServer(parent) {}

FakePortal::~FakePortal() = default;

bool FakePortal::start(quint16 port)
{
    return listen(QHostAddress::LocalHost, port) && limitSlowConnections();
}

bool FakePortal::startTls(const QSslCertificate &certificate, const QSslKey &key, quint16 port)
{
    m_tls = true;
    m_certificate = certificate;
    m_key = key;
    return listen(QHostAddress::LocalHost, port) && limitSlowConnections();
}

void FakePortal::setBodyReading(const BodyReading &reading)
{
    m_bodyReading = reading;
    limitSlowConnections();
}

// A connection takes its receive buffer and its largest segment from the
// listening socket. Given to the connection once it is made, a small buffer
// would be smaller than the window already offered, and the client's
// sending would stall. Small segments keep the client's send buffer small,
// and with it the steps in which its system takes more of the body. A large
// buffer lets the system take in a whole body at once, whatever this
// machine's defaults.
bool FakePortal::limitSlowConnections()
{
    if (!isListening() || m_bodyReading.pieceMs <= 0)
        return true;
    const int fd = int(socketDescriptor());
    if (!m_bodyReading.smallBuffers)
        return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kLargeReceiveBuffer, sizeof kLargeReceiveBuffer) == 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSlowReceiveBuffer, sizeof kSlowReceiveBuffer) == 0
        && ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &kSlowSegment, sizeof kSlowSegment) == 0;
}

QString FakePortal::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(serverPort());
}

void FakePortal::setAnswer(const QByteArray &path, const Answer &answer)
{
    m_answers[path] = {answer};
}

void FakePortal::setResponder(const QByteArray &path, std::function<Answer(const Request &)> responder)
{
    m_responders[path] = std::move(responder);
}

void FakePortal::queueAnswers(const QByteArray &path, const QList<Answer> &answers)
{
    m_answers[path] = answers;
}

QList<FakePortal::Request> FakePortal::requestsTo(const QByteArray &path) const
{
    QList<Request> found;
    for (const Request &request : m_requests) {
        if (request.path.split('?').first() == path)
            found << request;
    }
    return found;
}

QByteArray FakePortal::generatedBody(qint64 size)
{
    QByteArray body;
    body.reserve(int(size));
    for (qint64 i = 0; i < size; ++i)
        body.append(char('a' + i % 26));
    return body;
}

FakePortal::Answer FakePortal::answerFor(const QByteArray &path)
{
    auto it = m_answers.find(path);
    if (it == m_answers.end())
        it = m_answers.find("*");
    if (it == m_answers.end() || it->isEmpty()) {
        Answer missing;
        missing.status = 404;
        return missing;
    }
    return it->size() > 1 ? it->takeFirst() : it->first();
}

void FakePortal::incomingConnection(qintptr socketDescriptor)
{
    QTcpSocket *socket = nullptr;
    if (m_tls) {
        auto *ssl = new QSslSocket(this);
        ssl->setLocalCertificate(m_certificate);
        ssl->setPrivateKey(m_key);
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        if (!ssl->setSocketDescriptor(socketDescriptor)) {
            delete ssl;
            return;
        }
        ssl->startServerEncryption();
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(socketDescriptor)) {
            delete socket;
            return;
        }
    }
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        if (!socket->property("slow").toBool())
            take(socket, socket->readAll());
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        m_buffers.remove(socket);
        socket->deleteLater();
    });
    if (m_bodyReading.pieceMs > 0 && m_bodyReading.pieceBytes > 0)
        readSlowly(socket);
}

qint64 FakePortal::transitBound()
{
    // The client's send buffer grows up to the last figure of tcp_wmem.
    qint64 sendBuffer = 4 * 1024 * 1024;
    QFile limits(QStringLiteral("/proc/sys/net/ipv4/tcp_wmem"));
    if (limits.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> figures = limits.readAll().simplified().split(' ');
        if (figures.size() == 3 && figures.at(2).toLongLong() > 0)
            sendBuffer = figures.at(2).toLongLong();
    }
    // What the receive side took before its buffer was made small, and the
    // client's socket buffer, fit in a MiB.
    return sendBuffer + 1024 * 1024;
}

// Takes pieceBytes every pieceMs until no more than the fast tail of the
// request's body is left, then the rest as it comes.
void FakePortal::readSlowly(QTcpSocket *socket)
{
    const BodyReading reading = m_bodyReading;
    socket->setProperty("slow", true);
    socket->setReadBufferSize(reading.pieceBytes);
    auto *timer = new QTimer(socket);
    connect(timer, &QTimer::timeout, socket, [this, socket, timer, reading] {
        take(socket, socket->read(reading.pieceBytes));
        const qint64 left = bytesToCome(m_buffers.value(socket));
        if (left < 0 || left > reading.fastTailBytes)
            return;
        timer->stop();
        socket->setProperty("slow", false);
        socket->setReadBufferSize(0);
        take(socket, socket->readAll());
    });
    timer->start(reading.pieceMs);
}

void FakePortal::take(QTcpSocket *socket, const QByteArray &bytes)
{
    m_bytesTaken += bytes.size();
    QByteArray &buffer = m_buffers[socket];
    buffer += bytes;
    for (;;) {
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        Request request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        qint64 length = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = lines.at(i).left(colon).trimmed().toLower();
            const QByteArray value = lines.at(i).mid(colon + 1).trimmed();
            request.headers.insert(name, value);
            if (name == "content-length")
                length = value.toLongLong();
        }
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, int(length));
        buffer.remove(0, int(headerEnd + 4 + length));
        m_requests << request;
        emit requestReceived(request);
        answer(socket, request);
    }
}

void FakePortal::answer(QTcpSocket *socket, const Request &request)
{
    const QByteArray path = request.path.split('?').first();
    const Answer scripted = m_responders.contains(path) ? m_responders.value(path)(request) : answerFor(path);
    if (scripted.hang)
        return;
    auto send = [this, socket, scripted] {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(scripted.status) + ' ' + reasonFor(scripted.status) + "\r\n";
        const qint64 size = scripted.generatedSize > 0 ? scripted.generatedSize : scripted.body.size();
        // an endless body has no length: it ends when the connection does
        if (scripted.endless)
            head += "Connection: close\r\n";
        else
            head += "Content-Length: " + QByteArray::number(size) + "\r\n";
        for (const auto &header : scripted.headers)
            head += header.first + ": " + header.second + "\r\n";
        head += "\r\n";
        socket->write(head);
        if (scripted.trickleMs > 0 && !scripted.endless)
            trickle(socket, scripted.generatedSize > 0 ? generatedBody(scripted.generatedSize) : scripted.body,
                    scripted.trickleMs, qMax(1, scripted.trickleBytes), scripted.trickleFirstBytes);
        else if (scripted.endless)
            sendGenerated(socket, -1);
        else if (scripted.generatedSize > 0)
            sendGenerated(socket, scripted.generatedSize);
        else
            socket->write(scripted.body);
    };
    if (scripted.delayMs > 0)
        QTimer::singleShot(scripted.delayMs, socket, send);
    else
        send();
}

// Writes the pattern body in pieces as the socket drains, so a large
// answer never sits whole in memory; remaining < 0: without end, until the
// client goes.
void FakePortal::sendGenerated(QTcpSocket *socket, qint64 remaining)
{
    static const QByteArray chunk = generatedBody(26 * 10000);
    auto state = std::make_shared<qint64>(remaining);
    const auto pump = [socket, state] {
        while (*state != 0 && socket->state() == QAbstractSocket::ConnectedState
               && socket->bytesToWrite() < 4 * kChunk) {
            const qint64 n = *state < 0 ? chunk.size() : qMin<qint64>(*state, chunk.size());
            if (socket->write(chunk.constData(), n) != n) {
                *state = 0;
                break;
            }
            if (*state > 0)
                *state -= n;
        }
        if (*state == 0)
            QObject::disconnect(socket, &QTcpSocket::bytesWritten, nullptr, nullptr);
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, [pump](qint64) { pump(); });
    pump();
}

// Writes the body a piece at a time on a timer of the socket's (it stops
// when the socket goes).
void FakePortal::trickle(QTcpSocket *socket, const QByteArray &body, int intervalMs, int pieceBytes,
                         int firstPieceBytes)
{
    auto sent = std::make_shared<int>(0);
    auto *timer = new QTimer(socket);
    const auto piece = [socket, body, pieceBytes, firstPieceBytes, sent, timer] {
        if (*sent >= body.size() || socket->state() != QAbstractSocket::ConnectedState) {
            timer->stop();
            return;
        }
        const int size = *sent == 0 && firstPieceBytes > 0 ? firstPieceBytes : pieceBytes;
        socket->write(body.mid(*sent, size));
        *sent += size;
    };
    connect(timer, &QTimer::timeout, socket, piece);
    piece();
    timer->start(intervalMs);
}
