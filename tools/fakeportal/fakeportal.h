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
        // > 0: the first piece of a trickle is this large (a body that
        // starts fast and then trickles)
        int trickleFirstBytes = 0;
    };

    // How request bodies are read: as fast as they come unless pieceMs > 0;
    // then pieceBytes every pieceMs through small socket buffers, so that a
    // client's upload goes at that pace once its system's send buffer is
    // full, until no more than fastTailBytes of the body are left to read.
    // Those are read at once: a client counts a body sent once its system
    // holds the last of it, and a tail of at least transitBound() keeps the
    // answer from coming later than that by the slow pace. Without small
    // buffers the connection has a large receive buffer, and the systems of
    // both sides take in a body of a MiB or so at once: the client's system
    // tells it sent long before it is read.
    struct BodyReading
    {
        int pieceMs = 0;
        qint64 pieceBytes = 0;
        qint64 fastTailBytes = 0;
        bool smallBuffers = true;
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
    // For the connections made from now on (before or after start()).
    void setBodyReading(const BodyReading &reading);
    // The most of a body that can be between a client and this stand-in
    // when read slowly: the largest send buffer this machine gives a TCP
    // socket, the receive side's buffers, and the client's own socket
    // buffer with room to spare.
    static qint64 transitBound();

    // The bytes taken from every connection so far (what was read of the
    // requests, headers included).
    qint64 bytesTaken() const { return m_bytesTaken; }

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
    bool limitSlowConnections();
    void take(QTcpSocket *socket, const QByteArray &bytes);
    void readSlowly(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Request &request);
    Answer answerFor(const QByteArray &path);
    void sendGenerated(QTcpSocket *socket, qint64 remaining);
    static void trickle(QTcpSocket *socket, const QByteArray &body, int intervalMs, int pieceBytes,
                        int firstPieceBytes);

    bool m_tls = false;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QHash<QByteArray, QList<Answer>> m_answers;
    QHash<QByteArray, std::function<Answer(const Request &)>> m_responders;
    QList<Request> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    BodyReading m_bodyReading;
    qint64 m_bytesTaken = 0;
};
