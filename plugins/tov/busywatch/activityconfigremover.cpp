/*
 * Sends one blocking HTTP DELETE to the URL given at construction, logs how it ended, and then
 * emits signalFinished; the thread that runs the slot is left to the caller.
 */
#include "activityconfigremover.h"

#include "logger.h"
#include "replywaiter.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace TOV {

ActivityConfigRemover::ActivityConfigRemover(const QUrl &deleteUrl, QObject *parent)
    : QObject(parent), m_url(deleteUrl)
{
}

void ActivityConfigRemover::slotSendHttpDelete()
{
    {
        // The manager lives in an inner scope so that it is gone before signalFinished is emitted.
        QNetworkAccessManager manager;
        QNetworkRequest request(m_url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = manager.deleteResource(request);
        const ReplyWaiter::Outcome outcome = ReplyWaiter::wait(reply, kTimeoutMs);
        if (outcome == ReplyWaiter::TimedOut) {
            LOG_ERROR() << "Delete request is timeout";
        } else if (outcome == ReplyWaiter::Interrupted) {
            LOG_ERROR() << "Delete request is interrupted";
        } else {
            // A status of 0 here means the reply carried no HTTP status.
            const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            LOG_INFO() << "return code:" << code;
            LOG_INFO() << "return str:" << QString::number(code);
            if (reply->error() != QNetworkReply::NoError)
                LOG_ERROR() << "Delete request is unsuccessfull. Error string:" << reply->errorString();
            else
                LOG_INFO() << "Delete request is successfull";
            delete reply;
        }
    }
    // Emitted on every outcome, a timeout included, so whoever waits on it is always told.
    emit signalFinished();
}

} // namespace TOV
