// Tests: loaded into a program with LD_PRELOAD, it acts once at a chosen
// moment of the patch manager's file, in the process that writes it, before
// anything else of that process runs:
//   AGENT_TEST_COMMIT_AFTER   the states of PATCH_MANAGEMENT's rows (in the
//                             order they were numbered, joined by ",") just
//                             after a commit leaves them so; "none": the
//                             table emptied after it held rows;
//   AGENT_TEST_COMMIT_BEFORE  or a text that a statement about to run holds,
//                             its values bound;
//   AGENT_TEST_COMMIT_DO      "kill": SIGKILL; "stop": SIGSTOP, until the
//                             test sends SIGCONT;
//   AGENT_TEST_COMMIT_NOTE    a file that gets the process's id first.
//   AGENT_TEST_KEPT_WRITE     or the next write to the bridge's file of
//                             kept reports ("fennreports.queue": a write to
//                             it, at its end or at a place, or a file put in
//                             its place by a rename or a link) once a file
//                             of this name exists (the test makes it when
//                             the moment has come: the portal answered, say).
// Without a moment nothing is watched.

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

thread_local bool inside = false;
std::atomic<bool> acted{false};
std::mutex totalsLock;
std::vector<std::pair<sqlite3 *, int>> totals; // changes by connection at its last commit
bool hadRows = false;

std::string setting(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

void act()
{
    if (acted.exchange(true))
        return;
    if (FILE *note = std::fopen(setting("AGENT_TEST_COMMIT_NOTE").c_str(), "a")) {
        std::fprintf(note, "%d\n", int(::getpid()));
        std::fclose(note);
    }
    ::raise(setting("AGENT_TEST_COMMIT_DO") == "stop" ? SIGSTOP : SIGKILL);
}

// The rows' states as a connection of its own reads them.
std::string rowStates(const char *path)
{
    std::string states;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt *query = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT OPERATION_STATE FROM PATCH_MANAGEMENT ORDER BY entry_ID", -1, &query,
                               nullptr)
            == SQLITE_OK) {
            while (sqlite3_step(query) == SQLITE_ROW) {
                const unsigned char *state = sqlite3_column_text(query, 0);
                states += (states.empty() ? "" : ",") + std::string(state ? reinterpret_cast<const char *>(state) : "");
            }
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return states;
}

// True once per commit: the statement that just ended left the connection
// outside a transaction with changes it had not committed before.
bool committed(sqlite3 *db, sqlite3_stmt *statement)
{
    if (!sqlite3_get_autocommit(db))
        return false;
    const char *text = sqlite3_sql(statement);
    const bool rolledBack = text && strncasecmp(text, "ROLLBACK", 8) == 0;
    std::lock_guard<std::mutex> lock(totalsLock);
    const int now = sqlite3_total_changes(db);
    for (auto &known : totals) {
        if (known.first == db) {
            const bool changed = known.second != now;
            known.second = now;
            return changed && !rolledBack;
        }
    }
    totals.emplace_back(db, now);
    return now != 0 && !rolledBack;
}

// The descriptor is open on the file of kept reports.
bool onKeptReports(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    return std::strstr(target, "fennreports.queue") != nullptr;
}

// The moment of a write to the kept reports has come (their file is the
// one written, or put in place).
bool keptWriteDue()
{
    static const std::string marker = setting("AGENT_TEST_KEPT_WRITE");
    return !marker.empty() && !inside && !acted && ::access(marker.c_str(), F_OK) == 0;
}

void atKeptTarget(const char *target)
{
    if (target && keptWriteDue() && std::strstr(target, "fennreports.queue"))
        act();
}

template <typename Function>
Function realFunction(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    static const auto real = realFunction<ssize_t (*)(int, const void *, size_t)>("write");
    if (keptWriteDue()) {
        inside = true;
        const bool now = onKeptReports(fd);
        inside = false;
        if (now)
            act();
    }
    return real(fd, data, size);
}

// The file is appended to at its place with pwrite.
extern "C" ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    static const auto real = realFunction<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    if (keptWriteDue()) {
        inside = true;
        const bool now = onKeptReports(fd);
        inside = false;
        if (now)
            act();
    }
    return real(fd, data, size, offset);
}

extern "C" ssize_t pwrite64(int fd, const void *data, size_t size, off_t offset)
{
    return pwrite(fd, data, size, offset);
}

extern "C" int rename(const char *from, const char *to)
{
    static const auto real = realFunction<int (*)(const char *, const char *)>("rename");
    atKeptTarget(to);
    return real(from, to);
}

extern "C" int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    static const auto real = realFunction<int (*)(int, const char *, int, const char *)>("renameat");
    atKeptTarget(to);
    return real(fromDir, from, toDir, to);
}

extern "C" int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    static const auto real = realFunction<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    atKeptTarget(to);
    return real(fromDir, from, toDir, to, flags);
}

extern "C" int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    static const auto real = realFunction<int (*)(int, const char *, int, const char *, int)>("linkat");
    atKeptTarget(to);
    return real(fromDir, from, toDir, to, flags);
}

extern "C" int sqlite3_step(sqlite3_stmt *statement)
{
    using Step = int (*)(sqlite3_stmt *);
    static const Step real = reinterpret_cast<Step>(dlsym(RTLD_NEXT, "sqlite3_step"));
    if (inside || acted)
        return real(statement);
    inside = true;
    const std::string before = setting("AGENT_TEST_COMMIT_BEFORE");
    if (!before.empty()) {
        char *text = sqlite3_expanded_sql(statement);
        if (text && std::strstr(text, before.c_str()))
            act();
        sqlite3_free(text);
    }
    const int result = real(statement);
    const std::string after = setting("AGENT_TEST_COMMIT_AFTER");
    sqlite3 *db = sqlite3_db_handle(statement);
    const char *path = sqlite3_db_filename(db, "main");
    if (!after.empty() && path && *path && committed(db, statement)) {
        const std::string states = rowStates(path);
        if (states == after || (after == "none" && hadRows && states.empty()))
            act();
        hadRows = hadRows || !states.empty();
    }
    inside = false;
    return result;
}
