#pragma once

class QNetworkReply;

namespace TOV {

// Waits for a network reply of the calling thread on a local event loop:
// until the reply finishes, the time-out passes, or the thread is told to
// quit, which ends every event loop of the thread, this one included.
class ReplyWaiter
{
public:
    enum Outcome { Finished, TimedOut, Interrupted };

    // Finished: the reply finished before the time-out; it stays the
    // caller's. Otherwise (the time-out ran out, or the loop ended early)
    // the reply is aborted and deleted before wait() returns.
    static Outcome wait(QNetworkReply *reply, int timeoutMs);
};

} // namespace TOV
