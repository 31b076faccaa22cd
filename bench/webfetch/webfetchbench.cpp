// The web-page monitor's fetch of a 53 kB page from a server on 127.0.0.1,
// beside curl (when installed) and a plain socket fetch from the same run.
//
//   webfetchbench [fetches]      (default: 200)
//
// Ours: the worker's fetch through its kept network access manager (the
// first fetch, then the median of the later ones), and, for reference, a
// fetch through a new manager each time. curl: the median of its own
// time_total over as many runs (its process start not included). Floor: a
// plain blocking socket that connects, sends the GET and reads to the end,
// a new connection each time. Target: our steady fetch within 2 x curl.

#include "sitewatchworker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int kPageBytes = 53 * 1024;

// HTTP/1.1 on 127.0.0.1: every GET gets the page; connections stay open
// unless the request asks to close them.
class PageServer : public QObject
{
    Q_OBJECT
public:
    quint16 port = 0;

public slots:
    void listen()
    {
        m_page = QByteArray(kPageBytes, 'x');
        m_page.replace(0, 17, "<p>Status: ok</p>");
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        m_server->listen(QHostAddress::LocalHost, 0);
        port = m_server->serverPort();
    }

    // Closes the server and every connection, on the server's thread.
    void shutDown()
    {
        qDeleteAll(findChildren<QTcpSocket *>());
        delete m_server;
        m_server = nullptr;
    }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
        int end;
        while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
            const bool close = buffer.left(end).toLower().contains("connection: close");
            buffer.remove(0, end + 4);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                          + QByteArray::number(m_page.size()) + (close ? "\r\nConnection: close" : "")
                          + "\r\n\r\n" + m_page);
            if (close) {
                socket->disconnectFromHost();
                return;
            }
        }
        socket->setProperty("buffer", buffer);
    }

    QTcpServer *m_server = nullptr;
    QByteArray m_page;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One fetch over a new blocking socket; false when it fails.
bool socketFetch(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    const QByteArray request = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ok = ok && ::send(fd, request.constData(), size_t(request.size()), 0) == request.size();
    char buffer[16384];
    ssize_t length;
    size_t total = 0;
    while (ok && (length = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        total += size_t(length);
    ::close(fd);
    return ok && total > size_t(kPageBytes);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int fetches = qMax(3, app.arguments().value(1, QStringLiteral("200")).toInt());

    QThread serverThread;
    PageServer server;
    server.moveToThread(&serverThread);
    serverThread.start();
    QMetaObject::invokeMethod(&server, "listen", Qt::BlockingQueuedConnection);
    const QString url = QStringLiteral("http://127.0.0.1:%1/page").arg(server.port);

    TovProtoMessage::MsgSiteWatchRule rule;
    rule.set_url(url.toStdString());
    rule.set_duration(10);
    rule.set_stringcondition(TovProtoMessage::MsgSiteWatchRule::STRING_CONTAIN);
    rule.set_content("Status: ok");
    TOV::SiteWatchWorker::WebPageContent content;

    // Ours, with the manager kept as the worker keeps it.
    QNetworkAccessManager kept;
    std::vector<double> steady;
    double first = 0.0;
    int matched = 0;
    for (int i = 0; i < fetches; ++i) {
        QElapsedTimer clock;
        clock.start();
        matched += content.fetch(rule, kept) == TOV::SiteWatchWorker::WebPageContent::Match;
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        if (i == 0)
            first = ms;
        else
            steady.push_back(ms);
    }

    // A new manager for every fetch, for reference.
    std::vector<double> fresh;
    for (int i = 0; i < qMin(fetches, 50); ++i) {
        QElapsedTimer clock;
        clock.start();
        content.fetch(rule);
        fresh.push_back(double(clock.nsecsElapsed()) / 1e6);
    }

    // The plain socket floor.
    std::vector<double> floor;
    for (int i = 0; i < fetches; ++i) {
        QElapsedTimer clock;
        clock.start();
        if (socketFetch(server.port))
            floor.push_back(double(clock.nsecsElapsed()) / 1e6);
    }

    // curl, when this machine has it.
    std::vector<double> curl;
    const QString curlProgram = QStandardPaths::findExecutable(QStringLiteral("curl"));
    for (int i = 0; !curlProgram.isEmpty() && i < fetches; ++i) {
        QProcess run;
        run.start(curlProgram, {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                QStringLiteral("-w"), QStringLiteral("%{time_total}"), url});
        if (!run.waitForFinished(10000) || run.exitCode() != 0)
            break;
        curl.push_back(run.readAllStandardOutput().trimmed().toDouble() * 1000.0);
    }

    std::printf("page %d bytes at %s, %d fetches (%d matched)\n", kPageBytes, qPrintable(url), fetches, matched);
    std::printf("ours, first fetch              %8.3f ms\n", first);
    std::printf("ours, steady (kept manager)    %8.3f ms median\n", median(steady));
    std::printf("new manager each fetch         %8.3f ms median\n", median(fresh));
    std::printf("plain socket fetch (floor)     %8.3f ms median\n", median(floor));
    if (curl.empty()) {
        std::printf("curl                           not installed\n");
    } else {
        std::printf("curl time_total                %8.3f ms median\n", median(curl));
        std::printf("ours steady / curl             %8.2f x   (target: at most 2 x)\n", median(steady) / median(curl));
    }
    std::printf("ours steady / floor            %8.2f x\n", median(steady) / median(floor));

    QMetaObject::invokeMethod(&server, "shutDown", Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    const bool met = curl.empty() || median(steady) <= 2.0 * median(curl);
    return met && matched == fetches ? 0 : 1;
}

#include "webfetchbench.moc"
