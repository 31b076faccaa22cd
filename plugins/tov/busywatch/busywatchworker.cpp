/*
 * Builds a JSON body and the PUT and DELETE URLs of one activity configuration from the monitor's
 * online rule. Each timer tick then PUTs the body until the server answers 201. On stopping, a
 * second thread sends the DELETE when a repeated init() asked for it. The body, URLs and flags are
 * written by init() on the host's thread and read by the slots on the worker's thread.
 */
#include "busywatchworker.h"

#include "activityconfigremover.h"
#include "logger.h"
#include "replywaiter.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

namespace TOV {

namespace {

QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

// Every query value is percent-encoded, so no value can add a parameter or
// end the query.
QString queryValue(const std::string &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text(value)));
}

} // namespace

BusyWatchWorker::BusyWatchWorker() : MonitorWorker(kDefaultInterval) {}

TovStatus BusyWatchWorker::init()
{
    if (m_initialized) {
        m_deleteOnStop = true;
        return TOV_ALREADY_INITIALIZED;
    }
    if (!m_monitor || !m_monitor->has_msgmonitorrule()) {
        LOG_ERROR() << "Monitor rule could not found";
        return TOV_NO_MONITOR_RULE;
    }
    if (!m_monitor->msgmonitorrule().has_msgonlinemonitorrule()) {
        LOG_ERROR() << "Activity monitor rule could not found.";
        return TOV_NO_KIND_RULE;
    }
    // m_rule points into the kept copy of the monitor, so it stays valid only while setMonitor()
    // does not replace that copy.
    m_rule = &m_monitor->msgmonitorrule().msgonlinemonitorrule();

    QJsonObject object;
    object.insert(QStringLiteral("mdmToken"), text(m_rule->mdmtoken()));
    object.insert(QStringLiteral("subdomain"), text(m_rule->subdomain()));
    object.insert(QStringLiteral("monitorId"), text(m_monitor->monitorid()));
    object.insert(QStringLiteral("monitorSetId"), text(m_rule->monitorsetid()));
    object.insert(QStringLiteral("alertHandlerId"), text(m_rule->alerthandlerid()));
    object.insert(QStringLiteral("duration"), qint64(m_rule->period()));
    object.insert(QStringLiteral("type"), int(m_rule->onlinestatus()));
    object.insert(QStringLiteral("monitorSetName"), text(m_rule->name()));
    m_body = QJsonDocument(object).toJson();

    // The server address ends in three characters that the endpoint path
    // replaces; a shorter address leaves no base.
    QString base = text(m_rule->serveraddress());
    // For example, an address of 12 characters keeps its first 9, and the endpoint path is
    // appended to those.
    base.chop(3);
    const QString path = base + QStringLiteral("activity/configuration");
    m_putUrl = QUrl(path, QUrl::TolerantMode);

    // Each part starts with '&' because the token parameter comes first after the '?'.
    const QString query = QStringLiteral("&subdomain=") + queryValue(m_rule->subdomain())
        + QStringLiteral("&monitorId=") + queryValue(m_monitor->monitorid())
        + QStringLiteral("&monitorSetId=") + queryValue(m_rule->monitorsetid());
    m_deleteUrl = QUrl(path + QStringLiteral("?mdmToken=") + queryValue(m_rule->mdmtoken()) + query,
                       QUrl::TolerantMode);
    // Same path and query as the DELETE URL, but with the token masked so that this string can go
    // into the log.
    m_loggableDeleteUrl = path + QStringLiteral("?mdmToken=***") + query;

    LOG_INFO() << "put URL:" << m_putUrl.toString();
    LOG_INFO() << "delete URL:" << m_loggableDeleteUrl;
    LOG_INFO() << "Activity Monitor is initialized";
    m_initialized = true;
    return TOV_SUCCESS;
}

void BusyWatchWorker::slotTimeOut()
{
    // Once registered, later ticks send nothing; until then every tick tries again.
    if (!m_initialized || m_registered)
        return;

    QNetworkAccessManager manager;
    QNetworkRequest request(m_putUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply = manager.put(request, m_body);
    switch (ReplyWaiter::wait(reply, kPutTimeoutMs)) {
    case ReplyWaiter::TimedOut:
        LOG_ERROR() << "Put request is timeout, will be tried again";
        return;
    case ReplyWaiter::Interrupted:
        LOG_INFO() << "Put request is interrupted, the monitor stops";
        return;
    case ReplyWaiter::Finished:
        break;
    }
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    LOG_INFO() << "return code:" << code;
    LOG_INFO() << "return str:" << QString::number(code);
    if (reply->error() != QNetworkReply::NoError) {
        LOG_ERROR() << "Put request is unsuccessfull. Error string:" << reply->errorString();
    } else if (code == 201) {
        LOG_INFO() << "Put request is successfull";
        m_registered = true;
    } else {
        LOG_ERROR() << "Put request is unsuccessfull. Error string:" << reply->errorString();
        m_registered = false;
    }
    delete reply;
}

void BusyWatchWorker::slotFinish()
{
    if (!m_deleteOnStop) {
        LOG_INFO() << "Activity Monitor is about to be deleted";
    } else {
        LOG_INFO() << "Activity Monitor is about to be deleted along with Server Configuration";
        // It has no parent, since an object with a parent cannot be moved to another thread.
        auto *remover = new ActivityConfigRemover(m_deleteUrl);
        auto *thread = new QThread;
        remover->moveToThread(thread);
        connect(thread, &QThread::started, remover, &ActivityConfigRemover::slotSendHttpDelete);
        // The connection is direct, so quit() is called from the remover's thread as soon as its
        // slot ends, without needing this thread's event loop.
        connect(remover, &ActivityConfigRemover::signalFinished, thread, &QThread::quit,
                Qt::DirectConnection);
        thread->start(QThread::InheritPriority);
        // This thread sleeps the full wait even when the DELETE finishes sooner; the remover's own
        // 2000 ms timeout fits inside it.
        QThread::msleep(kRemovalWaitMs);
        thread->quit();
        // wait() returns only after slotSendHttpDelete has returned, so the remover is no longer
        // running when it is deleted.
        thread->wait();
        delete thread;
        delete remover;
    }
    // The base stops and deletes the timer last, in both branches.
    MonitorWorker::slotFinish();
}

} // namespace TOV
