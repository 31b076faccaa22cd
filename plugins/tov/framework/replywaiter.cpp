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

    // A timer that has run out means a time-out, even when the reply
    // finished in the same pass of the loop.
    const bool timedOut = !timer.isActive();
    if (!timedOut && reply->isFinished())
        return Finished;
    // Aborting finishes the reply: the loop must not hear of it.
    QObject::disconnect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    reply->abort();
    delete reply;
    return timedOut ? TimedOut : Interrupted;
}

} // namespace TOV
