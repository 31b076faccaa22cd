#include "activityconfigremover.h"

#include "logger.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace TOV {

ActivityConfigRemover::ActivityConfigRemover(const QUrl &deleteUrl, QObject *parent)
    : QObject(parent), m_url(deleteUrl)
{
}

void ActivityConfigRemover::slotSendHttpDelete()
{
    {
        QNetworkAccessManager manager;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);

        QNetworkRequest request(m_url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = manager.deleteResource(request);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        timer.start(kTimeoutMs);
        loop.exec();

        if (!reply->isFinished()) {
            if (!timer.isActive())
                LOG_ERROR() << "Delete request is timeout";
            else
                LOG_ERROR() << "Delete request is interrupted";
            disconnect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            reply->abort();
            delete reply;
        } else {
            timer.stop();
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
    emit signalFinished();
}

} // namespace TOV
