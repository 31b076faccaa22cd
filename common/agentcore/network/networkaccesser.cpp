/*
 * NetworkAccesser sends protobuf POSTs one at a time and downloads a file into a folder, checking
 * it against an expected MD5. Posts are queued by postHttpRequest, sent by sendNextPost with a
 * PortalReplyReader bounding each answer, and reported by httpRequestCompleted, which then sends
 * the next one. A download starts in startDownload and download(); readyRead streams chunks
 * through writeReceived into a QSaveFile and a DownloadHasher thread, a timer enforces a speed
 * floor, and finishDownload classifies the result and commits the file. Log lines go to the
 * owner's log function through NetworkLogLine.
 */
#include "networkaccesser.h"

#include "messagebounds.h"
#include "portalreplyreader.h"
#include "portalsettings.h"
#include "portaltimeouts.h"
#include "transferspeedfloor.h"

#include <QCryptographicHash>
#include <QDir>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSaveFile>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace KEL {

// One log statement of this library, handed to the owner module's logger.
class NetworkLogLine
{
public:
    // Captures the owner's log function and a prefix built from the calling function and line; the
    // QDebug writes into m_text, which is therefore declared before m_debug.
    NetworkLogLine(const NetworkAccesser *owner, int level, const char *function, int line)
        : m_log(owner->m_log), m_level(level), m_prefix(AgentCore::logPrefix(function, line)), m_debug(&m_text)
    {
    }
    // The temporary dies at the end of its statement, which hands the line over; the trailing
    // space that QDebug's spacing leaves after the last item is cut first.
    ~NetworkLogLine()
    {
        if (m_text.endsWith(QLatin1Char(' ')))
            m_text.chop(1);
        m_log(m_level, m_prefix, m_text);
    }
    QDebug &stream() { return m_debug; }

private:
    // Held by value, so the line does not depend on the owner after construction.
    NetworkAccesser::LogFunction m_log;
    int m_level;
    QByteArray m_prefix;
    QString m_text;
    QDebug m_debug;
};

} // namespace KEL

// Each use builds a temporary NetworkLogLine that sends its text when the statement ends; `this`
// must convert to a const NetworkAccesser pointer.
#define NALOG(lvl) KEL::NetworkLogLine(this, lvl, __PRETTY_FUNCTION__, __LINE__).stream()

namespace KEL {

namespace {

// Both the size limit of the download reply's read buffer and the largest chunk read from it at
// once.
constexpr qint64 kReadBufferSize = 64 * 1024;
// Bytes of a download waiting to be hashed before the receiving side waits.
constexpr qint64 kHashBacklog = 256 * 1024;

// Registers the types carried by the string-based connects below, so that queued deliveries of
// those signals can pass them.
void registerTypes()
{
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    qRegisterMetaType<QNetworkReply *>("QNetworkReply*");
}

// The URL fully percent-encoded, as used in log and failure texts.
QString encodedUrl(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded);
}

// A last path segment that could leave the folder or confuse a reader is
// no name at all.
bool usableFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // Any slash, backslash or control character makes the name unusable, e.g. "a\b.txt" fails
    // while "pkg-1.0.tar.gz" passes.
    for (const QChar c : name) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('/') || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

} // namespace

// The MD5 of one download, computed on a thread of its own so that hashing
// and writing the file overlap. At most kHashBacklog bytes wait; add()
// waits for the thread beyond that, so memory stays bounded.
class DownloadHasher
{
public:
    // run() begins at once on its own thread and waits for chunks; the destructor closes the queue
    // and joins, so the thread never outlives the object.
    DownloadHasher() : m_thread([this] { run(); }) {}
    ~DownloadHasher() { finish(); }

    // Blocks while m_queued is at or above kHashBacklog; one chunk may still push past it, e.g.
    // 200 kB queued plus a 64 kB chunk gives 264 kB, and the next add() waits until run() drains
    // it below 256 kB.
    void add(const QByteArray &chunk)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [this] { return m_queued < kHashBacklog; });
        m_chunks.push_back(chunk);
        m_queued += chunk.size();
        m_ready.notify_one();
    }

    // The digest of everything added.
    QByteArray result()
    {
        // Joins the thread first, so every queued chunk is in m_hash before the digest is read;
        // chunks added after this call are never hashed.
        finish();
        return m_hash.result();
    }

private:
    // m_closing is set under the lock so run() cannot miss it between its check and its wait;
    // joinable() turns a second call, from result() then the destructor, into no join at all.
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closing = true;
        }
        m_ready.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Keeps draining in order after m_closing is set and returns only once the queue is empty. The
    // lock is released while hashing so add() can queue more meanwhile, and m_queued drops only
    // after the chunk is hashed.
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [this] { return !m_chunks.empty() || m_closing; });
            // An empty queue here means closing, so every queued chunk has been hashed before the
            // thread ends.
            if (m_chunks.empty())
                return;
            const QByteArray chunk = std::move(m_chunks.front());
            m_chunks.pop_front();
            lock.unlock();
            m_hash.addData(chunk);
            lock.lock();
            m_queued -= chunk.size();
            m_room.notify_one();
        }
    }

    // Touched only by run() until the thread is joined, so result() reads it without the lock.
    QCryptographicHash m_hash{QCryptographicHash::Md5};
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_room;
    std::deque<QByteArray> m_chunks;
    // Bytes queued but not yet hashed, including the chunk being hashed until it is done.
    qint64 m_queued = 0;
    bool m_closing = false;
    std::thread m_thread; // last: starts once the rest is set up
};

// The limits start from the platform's portal time-outs; the speed timer is a child of this object
// and runs only while a download is being received.
NetworkAccesser::NetworkAccesser(LogFunction log, QObject *parent)
    : QObject(parent),
      m_log(log),
      m_manager(new QNetworkAccessManager(this)),
      m_transferTimeout(Platform::PortalTimeouts::kTransferTimeoutMs),
      m_replyDeadline(Platform::PortalTimeouts::kReplyDeadlineMs),
      m_speedFloor(Platform::PortalTimeouts::kSpeedFloorBytesPerSecond),
      m_speedStretch(Platform::PortalTimeouts::kSpeedStretchMs),
      m_speedCheck(this)
{
    registerTypes();
    connect(&m_speedCheck, &QTimer::timeout, this, &NetworkAccesser::checkDownloadSpeed);
    connect(m_manager, SIGNAL(sslErrors(QNetworkReply*,QList<QSslError>)), this,
            SLOT(sslErrors(QNetworkReply*,QList<QSslError>)));
    connect(m_manager, SIGNAL(authenticationRequired(QNetworkReply*,QAuthenticator*)), this,
            SLOT(onAuthenticationRequestSlot(QNetworkReply*,QAuthenticator*)));
    // The finished download reply is released through this signal and slot pair, after
    // downloadCompleted has used it.
    connect(this, SIGNAL(signalDeleteDownloaderLater()), this, SLOT(slotDeleteDownloaderLater()));
}

NetworkAccesser::~NetworkAccesser()
{
    // Replies go with the manager; an unfinished download leaves no file.
    if (m_file)
        m_file->cancelWriting();
}

// Starts the post only when none is in flight, so posts go out one at a time in the order given;
// the return is always 0 and the outcome comes later as httpRequestFinished or httpRequestFailed.
int NetworkAccesser::postHttpRequest(const QByteArray &body, const QString &url, const QByteArray &headerName,
                                     const QByteArray &headerValue)
{
    m_pendingPosts.enqueue({body, QUrl(url, QUrl::TolerantMode), headerName, headerValue});
    if (!m_postReply)
        sendNextPost();
    return 0;
}

void NetworkAccesser::sendNextPost()
{
    // Called again after each post completes; while one is in flight or the queue is empty it does
    // nothing.
    if (m_postReply || m_pendingPosts.isEmpty())
        return;
    const PendingPost post = m_pendingPosts.dequeue();
    // The request and body are kept in members, which holds only because one post at a time is in
    // flight.
    m_request = QNetworkRequest(post.url);
    m_request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-protobuf"));
    m_request.setRawHeader(post.headerName, post.headerValue);
    Platform::PortalSettings::setTlsFor(m_request);
    Platform::PortalReplyReader::prepare(m_request);
    m_postBody = post.body;
    // No transfer time-out of Qt's: it would cut a body that the system
    // holds while the portal reads it. The body goes out above the speed
    // floor; the answer is read as it comes, within the bound of one portal
    // reply, the deadline of one request and the silence allowed.
    m_postReply = m_manager->post(m_request, m_postBody);
    // The reader is not stored here; it is found again through PortalReplyReader::of(reply) when
    // the reply finishes.
    new Platform::PortalReplyReader(m_postReply, MessageBounds::kMaxPortalReplyBytes, m_replyDeadline, m_speedFloor,
                                    m_speedStretch, m_transferTimeout);
    connect(m_postReply, SIGNAL(finished()), this, SLOT(httpRequestCompleted()));
    connect(m_postReply, SIGNAL(errorOccurred(QNetworkReply::NetworkError)), this,
            SLOT(error(QNetworkReply::NetworkError)));
    // abortRequest() reaches only the reply connected here; the connection is removed on
    // completion, and queued posts still go out afterwards.
    connect(this, SIGNAL(abortHttpRequest()), m_postReply, SLOT(abort()));
    NALOG(Logger::Info) << QStringLiteral("KEL REST api request sent. reply: Code: %1 Reason: %2")
                               .arg(m_postReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
                               .arg(m_postReply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())
                               .toUtf8()
                               .constData();
}

// Runs on each post reply's finished(): it unblocks the queue, schedules the reply's deletion,
// takes the body from its reader, sends the next queued post and then reports this one.
void NetworkAccesser::httpRequestCompleted()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    disconnect(this, SIGNAL(abortHttpRequest()), reply, SLOT(abort()));
    // Only the matching reply clears m_postReply, so an unrelated reply cannot unblock the queue.
    if (reply == m_postReply)
        m_postReply = nullptr;
    reply->deleteLater();
    // A reply over its bound was aborted, or turns out over it now; one
    // past its deadline or silent for too long, or whose body went out
    // below the floor, was aborted.
    Platform::PortalReplyReader *reader = Platform::PortalReplyReader::of(reply);
    QByteArray body;
    // The body is taken only when Qt saw no error; without a reader the body stays empty.
    if (reader && reply->error() == QNetworkReply::NoError)
        body = reader->takeBody();
    const QString givenUp = reader ? reader->givenUpText() : QString();
    if (!givenUp.isEmpty())
        NALOG(Logger::Error).noquote() << givenUp;
    // A reader's give-up fails the post even when Qt itself reported no error.
    if (reply->error() != QNetworkReply::NoError || !givenUp.isEmpty()) {
        NALOG(Logger::Info) << "HTTP request finished with error";
        NALOG(Logger::Info) << encodedUrl(reply->url()) << reply->errorString();
        // The next post is sent before emitting, so a post made by a receiver of the signal goes
        // behind those already queued.
        sendNextPost();
        emit httpRequestFailed();
        return;
    }
    NALOG(Logger::Info) << "HTTP request finished successfully";
    sendNextPost();
    emit httpRequestFinished(body);
}

// Reports a reply with its body read whole by readAll(), without the reader's bounds; it neither
// deletes the reply nor sends the next queued post.
void NetworkAccesser::requestFinished(QNetworkReply *reply)
{
    if (!reply)
        return;
    NALOG(Logger::Info) << "HTTP request finished";
    if (reply->error() != QNetworkReply::NoError) {
        const QString text = QStringLiteral("Post Request of ") + encodedUrl(reply->url())
            + QStringLiteral(" failed: ") + reply->errorString();
        NALOG(Logger::Info) << text;
        emit httpRequestFailed();
        return;
    }
    emit httpRequestFinished(reply->readAll());
}

// Logs the enum key, e.g. "ConnectionRefusedError"; the failure itself is reported by the finished
// handler.
void NetworkAccesser::error(QNetworkReply::NetworkError error)
{
    NALOG(Logger::Info) << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
}

void NetworkAccesser::sslErrors(QNetworkReply *reply, QList<QSslError> errors)
{
    // Not ignored: the request fails through its ordinary completion.
    QStringList texts;
    for (const QSslError &sslError : errors)
        texts << sslError.errorString();
    NALOG(Logger::Error) << "SSL Errors occured: " << (reply ? encodedUrl(reply->url()) : QString()) << texts;
}

void NetworkAccesser::onAuthenticationRequestSlot(QNetworkReply *networkReply, QAuthenticator *authenticator)
{
    // Credentials go only to a server that asked over an encrypted
    // connection, and only when the caller gave some.
    if (!m_useCredentials || !networkReply || !authenticator
        || networkReply->url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return;
    authenticator->setUser(m_user);
    authenticator->setPassword(m_password);
}

int NetworkAccesser::startDownload(const QString &url, bool useCredentials, const QString &user,
                                   const QString &password, const QString &saveFolder, const QString &md5)
{
    // clearAccessCache drops kept connections and cached authentication data, so each download
    // starts afresh.
    m_manager->clearAccessCache();
    m_url = QUrl(url, QUrl::TolerantMode);
    m_useCredentials = useCredentials;
    // Without credentials the earlier user and password stay in the members but are not sent,
    // since m_useCredentials is false.
    if (useCredentials) {
        m_user = user;
        m_password = password;
    }
    m_saveFolder = saveFolder;
    m_md5 = md5;
    download();
    // Always 0; the result arrives as downloadFinished or downloadFailed.
    return 0;
}

int NetworkAccesser::startDownload(const QString &url, const QString &saveFolder, const QString &md5)
{
    return startDownload(url, false, QString(), QString(), saveFolder, md5);
}

// Takes the text after the last '/' of the folder joined with the decoded path, e.g. folder
// "/tmp/dl" with path "/pkgs/a-1.0.deb" gives "a-1.0.deb"; a path ending in '/' gives an empty,
// unusable name, and a decoded "%2F" splits the name too.
QString NetworkAccesser::fileNameFor(const QUrl &url, const QString &saveFolder)
{
    const QString joined = saveFolder + url.path(QUrl::FullyDecoded);
    const QString name = joined.mid(joined.lastIndexOf(QLatin1Char('/')) + 1);
    return usableFileName(name) ? name : QString();
}

// Signals of a running download are cut before abort(), so its finished() never reaches
// downloadCompleted; its unfinished temporary file is then discarded.
void NetworkAccesser::download()
{
    if (m_downloadReply) {
        // a new download replaces the one being received
        disconnect(m_downloadReply, nullptr, this, nullptr);
        m_downloadReply->abort();
        m_downloadReply->deleteLater();
        m_downloadReply = nullptr;
    }
    if (m_file)
        m_file->cancelWriting();
    m_file.reset();
    m_fileError.clear();
    // Assigning a new hasher destroys the previous one, which joins its thread first.
    m_hasher = std::make_unique<DownloadHasher>();

    QNetworkRequest request(m_url);
    request.setTransferTimeout(m_transferTimeout);
    Platform::PortalSettings::setTlsFor(request);
    // Redirects are not followed; a 3xx answer fails in finishDownload.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_downloadReply = m_manager->get(request);
    // Bounded: the body is written out as it comes, never held whole.
    m_downloadReply->setReadBufferSize(kReadBufferSize);
    connect(m_downloadReply, SIGNAL(finished()), this, SLOT(downloadCompleted()));
    connect(m_downloadReply, SIGNAL(errorOccurred(QNetworkReply::NetworkError)), this,
            SLOT(error(QNetworkReply::NetworkError)));
    connect(m_downloadReply, SIGNAL(downloadProgress(qint64,qint64)), this,
            SLOT(onDownloadProgress(qint64,qint64)));
    connect(m_downloadReply, SIGNAL(readyRead()), this, SLOT(onDownloadReadyRead()));
    connect(this, SIGNAL(abortCurrentDownload()), m_downloadReply, SLOT(abort()));

    // The speed floor: the transfer time-out alone would let a byte now and
    // then keep the download going for good.
    m_tooSlow = false;
    // Counts every body byte read, including those of non-200 answers that are dropped; the speed
    // check compares it with the floor.
    m_downloadReceived = 0;
    m_downloadFloor = std::make_unique<Platform::TransferSpeedFloor>(m_speedFloor, m_speedStretch);
    m_downloadFloor->start();
    m_speedCheck.start(m_downloadFloor->checkIntervalMs());
}

// Gives the download up when, over the last stretch, less than the floor
// arrived on average; it then fails through its ordinary completion.
void NetworkAccesser::checkDownloadSpeed()
{
    // The timer stops itself once the reply is gone or has finished, so it never aborts a
    // completed download.
    if (!m_downloadReply || !m_downloadReply->isRunning()) {
        m_speedCheck.stop();
        return;
    }
    if (!m_downloadFloor->isBelow(m_downloadReceived))
        return;
    // Makes finishDownload report the low speed rather than the abort error the reply then
    // carries.
    m_tooSlow = true;
    m_speedCheck.stop();
    // Emits the reply's finished() before it returns.
    m_downloadReply->abort();
}

// The abort reaches the reply through the connection made in download(); the result is always true
// and the failure arrives through downloadCompleted.
bool NetworkAccesser::abortDownload()
{
    emit abortCurrentDownload();
    return true;
}

bool NetworkAccesser::abortRequest()
{
    emit abortHttpRequest();
    return true;
}

// For example, 512000 of 2048000 bytes emits 25.
void NetworkAccesser::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    // An unknown total (-1) gives no percentage at all.
    if (bytesReceived == 0 || bytesTotal <= 0)
        return;
    emit downloadStatus(bytesReceived * 100 / bytesTotal);
}

// Only the current reply's data is written, so a replaced download never touches the new file.
void NetworkAccesser::onDownloadReadyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (reply && reply == m_downloadReply)
        writeReceived(reply);
}

// Moves what has arrived into the temporary file and the hash. Only the
// body of a 200 answer is kept; anything else is read and dropped.
void NetworkAccesser::writeReceived(QNetworkReply *reply)
{
    // Non-200 bodies are still read out, so the bounded read buffer never fills and stalls the
    // reply; this also happens once the hasher is gone.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!m_hasher || status != 200 || reply->error() != QNetworkReply::NoError) {
        m_downloadReceived += reply->readAll().size();
        return;
    }
    // The file opens on the first 200 chunk; after an open failure m_fileError blocks further
    // attempts and the body is only hashed.
    if (!m_file && m_fileError.isEmpty()) {
        QString name = fileNameFor(reply->url(), m_saveFolder);
        if (name.isEmpty())
            name = QStringLiteral("download.txt");
        // QSaveFile writes to a temporary file and replaces the target only on commit(), so a
        // failed download leaves any earlier file of that name in place.
        m_file = std::make_unique<QSaveFile>(QDir(m_saveFolder).filePath(name));
        if (!m_file->open(QIODevice::WriteOnly)) {
            m_fileError = m_file->errorString();
            m_file.reset();
        }
    }
    while (reply->bytesAvailable() > 0) {
        // At most 64 kB per chunk, so each add() to the hasher stays within one buffer size.
        const QByteArray chunk = reply->read(kReadBufferSize);
        if (chunk.isEmpty())
            break;
        m_downloadReceived += chunk.size();
        m_hasher->add(chunk);
        // Only the first write error is kept; later chunks are still written and hashed.
        if (m_file && m_file->write(chunk) != chunk.size() && m_fileError.isEmpty())
            m_fileError = m_file->errorString();
    }
}

void NetworkAccesser::downloadCompleted()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // A reply other than the current one is ignored.
    if (!reply || reply != m_downloadReply)
        return;
    m_speedCheck.stop();
    finishDownload(reply);
    emit signalDeleteDownloaderLater();
}

// Tests in order, too slow, Qt error, no status, the status classes, then the file and the hash;
// the first failure reports and returns, so each call emits exactly one of downloadFailed or
// downloadFinished.
void NetworkAccesser::finishDownload(QNetworkReply *reply)
{
    NALOG(Logger::Info) << "Download operation finished";
    const QString url = encodedUrl(reply->url());
    QString text;
    // Discards the temporary file, so nothing lands in the folder on any failure.
    auto fail = [&](const QString &reason) {
        if (m_file)
            m_file->cancelWriting();
        m_file.reset();
        NALOG(Logger::Info) << reason;
        emit downloadFailed(reason);
    };

    // Checked first, because the abort from checkDownloadSpeed also leaves an error on the reply.
    if (m_tooSlow) {
        fail(QStringLiteral("Download of %1 failed, reason: less than %2 bytes a second arrived over %3 s")
                 .arg(url)
                 .arg(m_downloadFloor->bytesPerSecond())
                 .arg(m_downloadFloor->measuredSeconds()));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        NALOG(Logger::Error) << reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        fail(QStringLiteral("Download of %1 failed, reason: %2").arg(url, reply->errorString()));
        return;
    }
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        fail(QStringLiteral("Download failed since we cannot get statusCode."));
        return;
    }
    const int s = statusAttribute.toInt();
    // For example, 404 fails as a client error, 302 as a redirect that is never followed, and 204
    // as a non-200 success; codes outside the listed ranges, such as 309 or 103, fall to the
    // unknown reason.
    if (s >= 500 && s <= 599) {
        fail(QStringLiteral("Download failed since 5xx Server error, statusCode : %1.").arg(s));
        return;
    }
    if (s >= 400 && s <= 499) {
        fail(QString::fromUtf8("Download failed since 4\u00d7\u00d7 Client Error, statusCode : %1.").arg(s));
        return;
    }
    if (s >= 300 && s <= 308) {
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (target.isValid() && !target.isEmpty())
            fail(QStringLiteral("Download failed since url redirect from %1 , statusCode: %2.")
                     .arg(target.toString())
                     .arg(s));
        else
            fail(QStringLiteral("Download url redirect to somewhere that we don't know, statusCode: %1.").arg(s));
        return;
    }
    if (s >= 100 && s <= 102) {
        fail(QString::fromUtf8("Download failed since  1\u00d7\u00d7 Informational, statusCode : %1.").arg(s));
        return;
    }
    if (s >= 201 && s <= 226) {
        fail(QString::fromUtf8("Download failed since  2\u00d7\u00d7 Success(except 200 OK), statusCode : %1.")
                 .arg(s));
        return;
    }
    if (s != 200) {
        fail(QStringLiteral("Download failed since unknown reason."));
        return;
    }

    // A plain http download does not fail on that account; the warning only starts the final
    // message.
    if (!reply->attribute(QNetworkRequest::ConnectionEncryptedAttribute).toBool())
        text = QStringLiteral("File is not obtained through an encrypted(secure) connection.");
    // Worked out again with the same rule and fallback as writeReceived, so target is the path of
    // the file it opened.
    QString name = fileNameFor(reply->url(), m_saveFolder);
    QString target = QDir(m_saveFolder).filePath(name);
    NALOG(Logger::Info) << "Path: " + target + " Basename:" + name;
    if (name.isEmpty()) {
        name = QStringLiteral("download.txt");
        target = QDir(m_saveFolder).filePath(name);
        NALOG(Logger::Info) << "No base name identified, file saved as donwload.txt";
    }
    // the rest of the body, and the file of an empty body
    writeReceived(reply);
    // Any open or write error, or no file at all, fails before the hash is checked.
    if (!m_fileError.isEmpty() || !m_file) {
        fail(QStringLiteral("Download failed. Could not open ") + name + QStringLiteral(" for writing: ")
             + (m_fileError.isEmpty() ? QStringLiteral("no file") : m_fileError));
        return;
    }
    // result() joins the hash thread, so the digest covers every chunk, including those just
    // written above.
    const QString calculated = QString::fromLatin1(m_hasher->result().toHex());
    m_hasher.reset();
    // An empty expected MD5 always fails; the comparison ignores case, so an expected value in
    // capitals matches the lower-case hex digest.
    if (m_md5.isEmpty() || calculated.compare(m_md5, Qt::CaseInsensitive) != 0) {
        fail(text + QStringLiteral(" Download of %1 failed because md5 hash mismatch. Calculated: %2 , Expected: %3")
                        .arg(url, calculated, m_md5));
        return;
    }
    // commit() moves the temporary file into place; only then is the download reported, with the
    // full path in target.
    if (!m_file->commit()) {
        const QString reason = QStringLiteral("Download failed. Could not open ") + name
            + QStringLiteral(" for writing: ") + m_file->errorString();
        m_file.reset();
        NALOG(Logger::Info) << reason;
        emit downloadFailed(reason);
        return;
    }
    m_file.reset();
    text += QStringLiteral(" Download of %1 successfully saved to %2").arg(url, name);
    NALOG(Logger::Info) << text;
    emit downloadFinished(target);
}

// Clears m_downloadReply as well, so a later download() finds nothing to abort and
// checkDownloadSpeed stops at its null test.
void NetworkAccesser::slotDeleteDownloaderLater()
{
    if (!m_downloadReply)
        return;
    m_downloadReply->deleteLater();
    m_downloadReply = nullptr;
}

} // namespace KEL
