#pragma once

#include <QObject>

#include <functional>

namespace Platform {

// SIGTERM (how a service manager stops a service) and SIGINT reach the
// program as a call of onQuit on the thread of context, from its event loop,
// so that the program ends through its normal stop (its reports, its files)
// rather than being cut off. The signal handler only writes a byte into a
// pipe; everything else runs in the event loop. A second signal while the
// stop goes on calls onQuit again (the owner's stop is idempotent).
// Call once, from the main thread, before the event loop starts; the watch
// ends with context. False (with SIGTERM and SIGINT left as they were) when
// the pipe could not be made.
class QuitSignal
{
public:
    static bool watch(QObject *context, const std::function<void()> &onQuit);
};

} // namespace Platform
