// Preloaded into a program under test (LD_PRELOAD), this library holds the
// program at a chosen moment of its write transactions on "fenn.db", so
// that a test can act there (end the program, take the file from another
// process, set it aside) on a program it did not start itself. It stands
// in for SQLite's sqlite3_step() and passes every call on.
//
//   AGENT_TEST_SQLITE_HOLD     "<moment> <n>": the moment of the n-th write
//                              transaction on a file named "fenn.db" (its
//                              BEGIN counted from the program's start):
//                              after-begin, before-commit, after-commit
//                              (once its COMMIT has stored it)
//   AGENT_TEST_SQLITE_RELEASE  a FIFO: the line "held at <moment> <n>"
//                              goes to standard error, and the thread that
//                              writes waits until a byte comes through it
//   AGENT_TEST_SQLITE_TRACE    set: a line "sqlite <BEGIN|COMMIT> <n>" on
//                              standard error for each
//
// Unset, nothing is held. Once held, never again.

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

using StepFunction = int (*)(sqlite3_stmt *);

StepFunction realStep()
{
    static const auto step = reinterpret_cast<StepFunction>(dlsym(RTLD_NEXT, "sqlite3_step"));
    return step;
}

std::atomic<int> g_begun{0};
std::atomic<bool> g_held{false};

bool onTheFile(sqlite3_stmt *statement)
{
    const char *name = sqlite3_db_filename(sqlite3_db_handle(statement), "main");
    const std::size_t length = name ? std::strlen(name) : 0;
    return length >= 8 && std::strcmp(name + length - 8, "/fenn.db") == 0;
}

void say(const std::string &line)
{
    const std::string text = line + '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

void holdAt(const char *moment, int transaction)
{
    const char *wanted = std::getenv("AGENT_TEST_SQLITE_HOLD");
    const char *release = std::getenv("AGENT_TEST_SQLITE_RELEASE");
    if (!wanted || !release)
        return;
    const std::string here = std::string(moment) + ' ' + std::to_string(transaction);
    if (here != wanted || g_held.exchange(true))
        return;
    // Open before it says so, the test's writer then finds a reader; read
    // and write (on Linux), so that the open does not wait for the writer
    // and the read waits for its byte. A signal meanwhile does not end it.
    int fifo = -1;
    while ((fifo = ::open(release, O_RDWR)) < 0 && errno == EINTR) {
    }
    if (fifo < 0)
        return;
    say("held at " + here);
    char byte = 0;
    while (::read(fifo, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fifo);
}

void trace(const char *what, int transaction)
{
    if (std::getenv("AGENT_TEST_SQLITE_TRACE"))
        say(std::string("sqlite ") + what + ' ' + std::to_string(transaction));
}

} // namespace

extern "C" int sqlite3_step(sqlite3_stmt *statement)
{
    const char *sql = statement ? sqlite3_sql(statement) : nullptr;
    const bool begin = sql && strncasecmp(sql, "BEGIN", 5) == 0 && onTheFile(statement);
    const bool commit = sql && strncasecmp(sql, "COMMIT", 6) == 0 && onTheFile(statement);
    if (commit)
        holdAt("before-commit", g_begun);
    const int result = realStep()(statement);
    if (begin && result == SQLITE_DONE) {
        trace("BEGIN", ++g_begun);
        holdAt("after-begin", g_begun);
    } else if (commit && result == SQLITE_DONE) {
        trace("COMMIT", g_begun);
        holdAt("after-commit", g_begun);
    }
    return result;
}
