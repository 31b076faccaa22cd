#pragma once

#include "agentcorelog.h"

#include <QAuthenticator>
#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QQueue>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QSaveFile;

namespace Platform {
class TransferSpeedFloor;
}

#if defined(kelnetwork_EXPORTS)
#define KELNETWORK_EXPORT Q_DECL_EXPORT
#else
#define KELNETWORK_EXPORT Q_DECL_IMPORT
#endif

#if defined(__GNUC__)
#define KELNETWORK_MODULE_LOCAL __attribute__((visibility("hidden")))
#else
#define KELNETWORK_MODULE_LOCAL
#endif

namespace KEL {

class DownloadHasher;

// The HTTP(S) client of the package side. It posts a serialized message to
// a portal URL with one raw header, and downloads one file into a folder
// with an MD5 check. Results arrive as signals, one per post and one per
// download.
//
// Posts are sent one at a time in the order given; each completion is read
// from its own reply. A download fails when nothing arrives for the transfer
// time-out, or when it falls below a speed floor for a stretch (it may take
// long, but not at a trickle). A post's body is held to the floor's pace
// while it is sent, and counts as sent once the system has all of it and
// its time at the floor is over (the system may hold all of it while the
// portal reads it); the post then fails when nothing comes back for the
// transfer time-out, or when its answer is not complete by its deadline,
// counted from then or from the answer's first bytes, however steadily
// the answer trickles (see Platform::PortalReplyReader). TLS
// certificates are verified (an extra authority can be trusted through
// AGENT_CA_FILE); a certificate error fails the request. A download streams
// into a private temporary file beside the target, which replaces the
// target only after the MD5 check passes; the MD5 is computed on a thread
// of its own while the file is written.
//
// Lines are written into the log of the module that created the instance.
class KELNETWORK_EXPORT NetworkAccesser : public QObject
{
    Q_OBJECT
public:
    using LogFunction = void (*)(int level, const QByteArray &prefix, const QString &text);

    KELNETWORK_MODULE_LOCAL explicit NetworkAccesser(QObject *parent = nullptr)
        : NetworkAccesser(&logInThisModule, parent)
    {
    }
    ~NetworkAccesser() override;

    // Queues the post; always 0.
    int postHttpRequest(const QByteArray &body, const QString &url, const QByteArray &headerName,
                        const QByteArray &headerValue);

    // The installer's download entry: stores the settings and calls
    // download(); 0. Credentials are used only when the flag is set, and
    // only to answer a server over an encrypted connection.
    int startDownload(const QString &url, bool useCredentials, const QString &user, const QString &password,
                      const QString &saveFolder, const QString &md5);
    int startDownload(const QString &url, const QString &saveFolder, const QString &md5);

    // The silence allowed to every request, 120 s unless set: a download
    // fails when nothing arrives for this long, a post when nothing comes
    // back for this long once its body has been sent.
    void setTransferTimeout(int milliseconds) { m_transferTimeout = milliseconds; }
    int transferTimeout() const { return m_transferTimeout; }
    // Deadline of every post's answer as a whole, from the moment the
    // post's body has been sent, or from the answer's first bytes when that
    // is sooner; 5 min unless set.
    void setReplyDeadline(int milliseconds) { m_replyDeadline = milliseconds; }
    int replyDeadline() const { return m_replyDeadline; }
    // A download fails when less than bytesPerSecond arrived on average
    // over the last stretch, a post's body when less than bytesPerSecond
    // over all but the first stretch of the time since the post was sent
    // went out; 1 KiB/s over 120 s unless set. Applies from the next
    // download or post on.
    void setSpeedFloor(qint64 bytesPerSecond, int stretchMilliseconds)
    {
        m_speedFloor = bytesPerSecond;
        m_speedStretch = stretchMilliseconds;
    }

    // The file name a download of the URL is saved under (its last path
    // segment, or "download.txt" when it has none or an unusable one).
    static QString fileNameFor(const QUrl &url, const QString &saveFolder);

signals:
    void downloadStatus(qint64 percentage);
    void downloadFinished(QString savedFileName);
    void downloadFailed(QString reason);
    void httpRequestFailed();
    void httpRequestFinished(QByteArray result);
    void uploadRequestCompleted();
    void abortHttpRequest();
    void abortCurrentDownload();
    void signalDeleteDownloaderLater();

public slots:
    void download();
    bool abortDownload();
    bool abortRequest();

private slots:
    void downloadCompleted();
    void error(QNetworkReply::NetworkError error);
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void httpRequestCompleted();
    void requestFinished(QNetworkReply *reply);
    void sslErrors(QNetworkReply *reply, QList<QSslError> errors);
    void onAuthenticationRequestSlot(QNetworkReply *networkReply, QAuthenticator *authenticator);
    void slotDeleteDownloaderLater();
    void onDownloadReadyRead();
    void checkDownloadSpeed();

private:
    struct PendingPost
    {
        QByteArray body;
        QUrl url;
        QByteArray headerName;
        QByteArray headerValue;
    };

    NetworkAccesser(LogFunction log, QObject *parent);
    void sendNextPost();
    void finishDownload(QNetworkReply *reply);
    void writeReceived(QNetworkReply *reply);

    // text: the formatted items without the last item's blank
    KELNETWORK_MODULE_LOCAL static void logInThisModule(int level, const QByteArray &prefix, const QString &text)
    {
        AGENT_LOG_AT(level).noquote() << prefix.constData() << text;
    }

    friend class NetworkLogLine;

    LogFunction m_log;
    QNetworkAccessManager *m_manager;
    QNetworkReply *m_postReply = nullptr;
    QNetworkReply *m_downloadReply = nullptr;
    QNetworkRequest m_request;
    QByteArray m_postBody;
    QQueue<PendingPost> m_pendingPosts;
    QUrl m_url;
    QString m_user;
    QString m_password;
    bool m_useCredentials = false;
    QString m_saveFolder;
    QString m_md5;
    int m_transferTimeout;
    int m_replyDeadline;
    qint64 m_speedFloor;
    int m_speedStretch;
    // the download being received
    std::unique_ptr<QSaveFile> m_file;
    QString m_fileError;
    std::unique_ptr<DownloadHasher> m_hasher;
    // the speed of the download being received: bytes read from it, and
    // its floor
    QTimer m_speedCheck;
    qint64 m_downloadReceived = 0;
    std::unique_ptr<Platform::TransferSpeedFloor> m_downloadFloor;
    bool m_tooSlow = false;
};

} // namespace KEL
