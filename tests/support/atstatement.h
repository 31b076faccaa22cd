#pragma once

// Runs a test's action just as a manager's connection starts a chosen
// statement, before that statement takes its lock on the file: the first
// statement whose text holds `at` once a statement whose text holds `after`
// has started. What the action does to the file (damages it, sets it aside)
// then meets the statement, and whatever the manager does after it, in the
// middle of a step. Once, and only on the connection as it was opened.
//
// The manager's connection runs on the test's thread. A test that uses this
// links SQLite::SQLite3 (the library under Qt's driver).

#include "sqliteguard.h"

#include <QSqlDatabase>
#include <QString>

#include <sqlite3.h>

#include <functional>

// The SQLite connection under a Qt connection of that name, or none.
inline sqlite3 *sqliteHandleOf(const QString &connectionName)
{
    return Platform::SqliteGuard::handleOf(QSqlDatabase::database(connectionName, false));
}

class AtStatement
{
public:
    AtStatement(const QString &connectionName, const QString &after, const QString &at,
                const std::function<void()> &action)
        : m_connection(connectionName), m_after(after), m_at(at), m_action(action)
    {
        m_handle = handleOf(m_connection);
        if (m_handle)
            sqlite3_trace_v2(m_handle, SQLITE_TRACE_STMT, &AtStatement::statement, this);
    }
    ~AtStatement() { detach(); }
    AtStatement(const AtStatement &) = delete;
    AtStatement &operator=(const AtStatement &) = delete;

    bool attached() const { return m_handle != nullptr; }
    bool done() const { return m_done; }

    // No longer watched (a connection opened again since is left alone).
    void detach()
    {
        if (m_handle && handleOf(m_connection) == m_handle)
            sqlite3_trace_v2(m_handle, 0, nullptr, nullptr);
        m_handle = nullptr;
    }

private:
    static sqlite3 *handleOf(const QString &connectionName) { return sqliteHandleOf(connectionName); }

    static int statement(unsigned, void *self, void *, void *text)
    {
        auto *watch = static_cast<AtStatement *>(self);
        const QString sql = QString::fromUtf8(static_cast<const char *>(text));
        if (watch->m_done)
            return 0;
        if (!watch->m_armed) {
            watch->m_armed = sql.contains(watch->m_after);
        } else if (sql.contains(watch->m_at)) {
            watch->m_done = true;
            watch->m_action();
        }
        return 0;
    }

    QString m_connection;
    QString m_after;
    QString m_at;
    std::function<void()> m_action;
    sqlite3 *m_handle = nullptr;
    bool m_armed = false;
    bool m_done = false;
};
