#include "fakeportal.h"

#include <QSslSocket>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

constexpr qint64 kChunk = 256 * 1024;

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
    return listen(QHostAddress::LocalHost, port);
}

bool FakePortal::startTls(const QSslCertificate &certificate, const QSslKey &key, quint16 port)
{
    m_tls = true;
    m_certificate = certificate;
    m_key = key;
    return listen(QHostAddress::LocalHost, port);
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
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        m_buffers.remove(socket);
        socket->deleteLater();
    });
}

void FakePortal::readFrom(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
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
                    scripted.trickleMs, qMax(1, scripted.trickleBytes));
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
void FakePortal::trickle(QTcpSocket *socket, const QByteArray &body, int intervalMs, int pieceBytes)
{
    auto sent = std::make_shared<int>(0);
    auto *timer = new QTimer(socket);
    const auto piece = [socket, body, pieceBytes, sent, timer] {
        if (*sent >= body.size() || socket->state() != QAbstractSocket::ConnectedState) {
            timer->stop();
            return;
        }
        socket->write(body.mid(*sent, pieceBytes));
        *sent += pieceBytes;
    };
    connect(timer, &QTimer::timeout, socket, piece);
    piece();
    timer->start(intervalMs);
}
