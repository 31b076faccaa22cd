/*
 * Runs the HTTP server's socket work on a thread of its own: the constructor moves a
 * TestHttpServerCore there, which listens on a loopback port chosen by the system, gathers each
 * connection's bytes until whole requests are in, and asks TestHttpServer::answer for every reply.
 * The owner's mutex guards the port, the recorded requests and the responder, which the test
 * thread reads. Construction blocks until listen has run, so port() is final once it returns; it
 * stays 0 if listening failed.
 */
#include "testhttpserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>

class TestHttpServerCore : public QObject
{
    Q_OBJECT
public:
    explicit TestHttpServerCore(TestHttpServer *owner) : m_owner(owner) {}

public slots:
    void listen()
    {
        // Made here rather than in the constructor so that it is created on the server's thread,
        // as the core's child.
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &TestHttpServerCore::accept);
        // Port 0 lets the system choose a free port; on failure setPort is never called and port()
        // stays 0.
        if (m_server->listen(QHostAddress::LocalHost, 0))
            m_owner->setPort(m_server->serverPort());
    }

    void shutDown()
    {
        // Only the listener goes here; accepted sockets stay children of the core until the core
        // is deleted as the thread finishes.
        delete m_server;
        m_server = nullptr;
    }

private slots:
    void accept()
    {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            // Numbers connections 1, 2, ... in the order they are accepted; every request parsed
            // from this socket carries its number.
            socket->setProperty("connection", ++m_connections);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

private:
    void read(QTcpSocket *socket)
    {
        // The "buffer" property holds bytes from earlier readyRead calls that did not yet form a
        // whole request.
        QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
        for (;;) {
            const int headerEnd = buffer.indexOf("\r\n\r\n");
            if (headerEnd < 0)
                break;
            HttpRequest request;
            request.connection = socket->property("connection").toInt();
            // Splitting on '\n' leaves a trailing '\r' on each line; trimmed() removes it.
            const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            for (int i = 1; i < lines.size(); ++i) {
                const int colon = lines.at(i).indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                           lines.at(i).mid(colon + 1).trimmed());
            }
            // A missing or non-numeric Content-Length counts as 0, so the body is empty. Example:
            // headers end at 100 and the length is 20, so the request needs 124 bytes.
            const int length = request.headers.value("content-length").toInt();
            // Not all of the body has arrived yet: what is left stays in the buffer for the next
            // readyRead.
            if (buffer.size() < headerEnd + 4 + length)
                break;
            request.body = buffer.mid(headerEnd + 4, length);
            buffer.remove(0, headerEnd + 4 + length);
            respond(socket, request);
        }
        socket->setProperty("buffer", buffer);
    }

    void respond(QTcpSocket *socket, const HttpRequest &request)
    {
        const HttpAnswer answer = m_owner->answer(request);
        // A stalled request gets no reply, but the socket stays open and later requests on it are
        // still parsed.
        if (answer.stall)
            return;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + " Test\r\n";
        out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
        if (!answer.keepAlive)
            out += "Connection: close\r\n";
        for (const auto &header : answer.headers)
            out += header.first + ": " + header.second + "\r\n";
        out += "\r\n" + answer.body;
        socket->write(out);
        // Bytes already written are still sent before the socket closes.
        if (!answer.keepAlive)
            socket->disconnectFromHost();
    }

    TestHttpServer *m_owner;
    QTcpServer *m_server = nullptr;
    int m_connections = 0;
};

TestHttpServer::TestHttpServer()
{
    m_core = new TestHttpServerCore(this);
    m_core->moveToThread(&m_thread);
    // Freed as the thread ends, whatever is still queued for it.
    QObject::connect(&m_thread, &QThread::finished, m_core, &QObject::deleteLater);
    m_thread.start();
    // Blocks until listen has run on the server's thread, so port() is set before the constructor
    // returns.
    QMetaObject::invokeMethod(m_core, "listen", Qt::BlockingQueuedConnection);
}

TestHttpServer::~TestHttpServer()
{
    // The listener is deleted on its own thread while that thread is still running; only after
    // that is the thread told to quit.
    QMetaObject::invokeMethod(m_core, "shutDown", Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

quint16 TestHttpServer::port() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_port;
}

void TestHttpServer::setPort(quint16 port)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_port = port;
}

QString TestHttpServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void TestHttpServer::setResponder(Responder responder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(responder);
}

void TestHttpServer::answerAlways(const HttpAnswer &answer)
{
    setResponder([answer](const HttpRequest &) { return answer; });
}

HttpAnswer TestHttpServer::answer(const HttpRequest &request)
{
    // The responder is copied under the lock, so a concurrent setResponder cannot change it while
    // it runs.
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.append(request);
        responder = m_responder;
    }
    // Called without the lock: a responder may ask the server for its URL.
    return responder ? responder(request) : HttpAnswer();
}

QList<HttpRequest> TestHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int TestHttpServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

void TestHttpServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

bool TestHttpServer::waitForRequests(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (requestCount() < count) {
        if (deadline.hasExpired())
            return false;
        // Lets the calling thread's own events run while it polls every few milliseconds until
        // count is reached or the deadline passes.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

#include "testhttpserver.moc"
