#pragma once

namespace Platform {

// Tests: holds a program at a named moment (a bridge's stop, its last
// pass), so that a test can act while the program is there: send a frame,
// a signal, close a connection. The environment variable AGENT_TEST_HOLD
// names the moment; it is never set outside tests, and then nothing is
// held.
class TestHold
{
public:
    // The first time the moment named by AGENT_TEST_HOLD comes: the line
    // "held at <moment>" goes to standard error, and the calling thread
    // waits until standard input gives a byte or ends. Otherwise nothing.
    static void at(const char *moment);
};

} // namespace Platform
