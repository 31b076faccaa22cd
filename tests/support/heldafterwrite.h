#pragma once

// Another process takes a manager's SQLite file (an exclusive lock: no read
// passes) just after a write the test names has been stored: as the
// manager's connection starts its next statement, before that statement
// takes its own lock. It keeps the file until the test gives it back; the
// manager's reads then fail once their busy time-out (shortened by the
// test) has passed. This reaches the reads that a step makes after its
// write, which a lock taken before the write never lets run.
//
// The write is named by the table, the kind of change (SQLITE_UPDATE,
// SQLITE_INSERT, SQLITE_DELETE) and the row's number; the first one that
// matches arms the hold, which comes at the first statement to start
// outside a transaction after it (its own COMMIT is inside, and the
// manager keeps its lock until that has run). The manager's connection
// runs on the test's thread. A test that uses this links SQLite::SQLite3
// (the library under Qt's driver).

#include "heldsqlitefile.h"
#include "sqliteguard.h"

#include <QSqlDatabase>
#include <QString>

#include <sqlite3.h>

#include <functional>

class HeldAfterWrite
{
public:
    using Match = std::function<bool(int change, const QString &table, qint64 row)>;

    // connectionName: the manager's open connection; path: its file.
    HeldAfterWrite(const QString &connectionName, const QString &path, const Match &match)
        : m_file(path, QStringLiteral("held-after-write")), m_match(match)
    {
        m_handle = Platform::SqliteGuard::handleOf(QSqlDatabase::database(connectionName, false));
        if (!m_handle)
            return;
        sqlite3_update_hook(m_handle, &HeldAfterWrite::changed, this);
        sqlite3_trace_v2(m_handle, SQLITE_TRACE_STMT, &HeldAfterWrite::statement, this);
    }
    ~HeldAfterWrite()
    {
        detach();
        m_file.release();
    }
    HeldAfterWrite(const HeldAfterWrite &) = delete;
    HeldAfterWrite &operator=(const HeldAfterWrite &) = delete;

    bool attached() const { return m_handle != nullptr; }
    // The write came and the file was taken after it.
    bool taken() const { return m_taken; }
    void release()
    {
        detach();
        m_file.release();
    }

private:
    void detach()
    {
        if (!m_handle)
            return;
        sqlite3_update_hook(m_handle, nullptr, nullptr);
        sqlite3_trace_v2(m_handle, 0, nullptr, nullptr);
        m_handle = nullptr;
    }

    static void changed(void *self, int change, const char *, const char *table, sqlite3_int64 row)
    {
        auto *held = static_cast<HeldAfterWrite *>(self);
        if (!held->m_armed && !held->m_taken && held->m_match(change, QString::fromUtf8(table), row))
            held->m_armed = true;
    }

    static int statement(unsigned, void *self, void *, void *)
    {
        auto *held = static_cast<HeldAfterWrite *>(self);
        // the write's transaction has ended: this is the next statement
        if (held->m_armed && !held->m_taken && sqlite3_get_autocommit(held->m_handle)) {
            held->m_armed = false;
            held->m_taken = held->m_file.hold(HeldSqliteFile::Lock::Exclusive);
        }
        return 0;
    }

    HeldSqliteFile m_file;
    Match m_match;
    sqlite3 *m_handle = nullptr;
    bool m_armed = false;
    bool m_taken = false;
};
