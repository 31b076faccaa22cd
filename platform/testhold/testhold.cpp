/*
 * Blocks the calling thread once, at the moment AGENT_TEST_HOLD names, until standard input yields
 * a byte or ends.
 */
#include "testhold.h"

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace Platform {

void TestHold::at(const char *moment)
{
    static const QByteArray wanted = qgetenv("AGENT_TEST_HOLD");
    static std::atomic<bool> held{false};
    // The exchange lets only the first matching call hold.
    if (wanted.isEmpty() || wanted != moment || held.exchange(true))
        return;
    std::fprintf(stderr, "held at %s\n", moment);
    std::fflush(stderr);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
}

} // namespace Platform
