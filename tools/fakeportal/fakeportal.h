#pragma once

// A stand-in for the management portal, listening on 127.0.0.1 only: it
// records every HTTP request and answers each path as a test scripts it.
// With a certificate and key it speaks TLS.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

class FakePortal : public QTcpServer
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray path; // with the query
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    struct Answer
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        int delayMs = 0;
        // accept the request and never answer
        bool hang = false;
        // a body made of this many bytes of a repeating pattern, sent in
        // pieces (large downloads), in place of body
        qint64 generatedSize = 0;
        // a body of the pattern that never ends (no Content-Length, sent
        // until the client goes), in place of body
        bool endless = false;
        // > 0: the body (or the generated body) goes out trickleBytes at a
        // time, the first piece with the header and one more every
        // trickleMs, until it is all sent or the client goes
        int trickleMs = 0;
        int trickleBytes = 1;
    };

    explicit FakePortal(QObject *parent = nullptr);
    ~FakePortal() override;

    // Listens on 127.0.0.1 at an ephemeral port (or the one given).
    bool start(quint16 port = 0);
    bool startTls(const QSslCertificate &certificate, const QSslKey &key, quint16 port = 0);
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
    QString baseUrl() const;

    // The answer for a path (without query); "*" answers every path not
    // scripted. Unscripted paths get 404.
    void setAnswer(const QByteArray &path, const Answer &answer);
    // Answers computed from the request (takes precedence over setAnswer).
    void setResponder(const QByteArray &path, std::function<Answer(const Request &)> responder);
    // Answers used in turn for the path; the last one stays.
    void queueAnswers(const QByteArray &path, const QList<Answer> &answers);

    QList<Request> requests() const { return m_requests; }
    QList<Request> requestsTo(const QByteArray &path) const;
    void clearRequests() { m_requests.clear(); }

    // The pattern body of an Answer with generatedSize.
    static QByteArray generatedBody(qint64 size);

signals:
    void requestReceived(const FakePortal::Request &request);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void readFrom(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Request &request);
    Answer answerFor(const QByteArray &path);
    void sendGenerated(QTcpSocket *socket, qint64 remaining);
    static void trickle(QTcpSocket *socket, const QByteArray &body, int intervalMs, int pieceBytes);

    bool m_tls = false;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QHash<QByteArray, QList<Answer>> m_answers;
    QHash<QByteArray, std::function<Answer(const Request &)>> m_responders;
    QList<Request> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};
