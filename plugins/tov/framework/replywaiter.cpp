#include "replywaiter.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QTimer>

namespace TOV {

ReplyWaiter::Outcome ReplyWaiter::wait(QNetworkReply *reply, int timeoutMs)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    loop.exec();

    if (reply->isFinished())
        return Finished;
    const bool timedOut = !timer.isActive();
    // Aborting finishes the reply: the loop must not hear of it.
    QObject::disconnect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    reply->abort();
    delete reply;
    return timedOut ? TimedOut : Interrupted;
}

} // namespace TOV
