// Child program of the guard's test: another process that tries to write an
// SQLite file at once, without waiting for a lock.
//   sqlitewriteprobe <file> <rows>
// BEGIN IMMEDIATE, <rows> rows into the table t (its column v), COMMIT.
// Exit 0: committed; 3: another process holds the file's write lock (busy
// at BEGIN); 4: busy at COMMIT (rolled back); 1: another failure (on
// stderr); 2: wrong arguments.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace {

int failed(sqlite3 *db, const char *what)
{
    std::fprintf(stderr, "%s: %s (%d)\n", what, sqlite3_errmsg(db), sqlite3_extended_errcode(db));
    sqlite3_close(db);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const int rows = std::atoi(argv[2]);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return failed(db, "open");
    sqlite3_extended_result_codes(db, 1);
    int status = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if ((status & 0xff) == SQLITE_BUSY) {
        sqlite3_close(db);
        return 3;
    }
    if (status != SQLITE_OK)
        return failed(db, "begin");
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES ('the other process''s')", -1, &insert, nullptr)
        != SQLITE_OK)
        return failed(db, "prepare");
    for (int i = 0; i < rows; ++i) {
        if (sqlite3_step(insert) != SQLITE_DONE) {
            sqlite3_finalize(insert);
            return failed(db, "insert");
        }
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    status = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if ((status & 0xff) == SQLITE_BUSY) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return 4;
    }
    if (status != SQLITE_OK)
        return failed(db, "commit");
    sqlite3_close(db);
    return 0;
}
