#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the monitor tests. It runs on a
// thread of its own, so a test thread that blocks (a plug-in that stops)
// still gets its answers. Each request is recorded; a responder chosen by
// the test decides the answer.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QThread>

#include <functional>
#include <mutex>

struct HttpRequest
{
    QByteArray method;
    QByteArray target; // path and query as sent
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    int connection = 0; // which connection it came on: 1, 2, ... in order of accepting
};

struct HttpAnswer
{
    int status = 200;
    QByteArray body = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    // Never answer (the connection stays open until the client gives up).
    bool stall = false;
    // Keep the connection open for further requests.
    bool keepAlive = false;
};

class TestHttpServerCore;

class TestHttpServer
{
public:
    using Responder = std::function<HttpAnswer(const HttpRequest &)>;

    TestHttpServer();
    ~TestHttpServer();

    quint16 port() const;
    // "http://127.0.0.1:<port>" + path
    QString url(const QString &path) const;

    // Decides every following answer; called on the server's thread.
    void setResponder(Responder responder);
    // Answers every request the same way.
    void answerAlways(const HttpAnswer &answer);

    QList<HttpRequest> requests() const;
    int requestCount() const;
    void clearRequests();
    // Waits until at least count requests were received.
    bool waitForRequests(int count, int timeoutMs = 10000) const;

private:
    friend class TestHttpServerCore;
    HttpAnswer answer(const HttpRequest &request);
    void setPort(quint16 port);

    // A standard mutex, so a thread checker sees the hand-over between the
    // server's thread and the test's.
    mutable std::mutex m_mutex;
    QList<HttpRequest> m_requests;
    Responder m_responder;
    QThread m_thread;
    TestHttpServerCore *m_core = nullptr;
    quint16 m_port = 0;
};
