/*
 * Turns SIGTERM and SIGINT into event-loop calls: the handler writes one byte into a non-blocking
 * pipe, and a notifier on its read end, owned by context, empties it and calls onQuit.
 */
#include "quitsignal.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace Platform {

namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int)
{
    // Saved and restored so the interrupted code sees its own errno after write.
    const int saved = errno;
    const char byte = 1;
    ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

} // namespace

bool QuitSignal::watch(QObject *context, const std::function<void()> &onQuit)
{
    // The pipe is made only on the first call; later calls share it.
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [onQuit] {
        char bytes[16];
        // Reads until empty, so signals that arrived together give one call.
        while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
        }
        onQuit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
}

} // namespace Platform
