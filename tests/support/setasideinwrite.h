#pragma once

// The other manager sets a manager's SQLite file aside in the middle of one
// of the manager's write transactions, the way it sets aside a file it
// finds damaged (Platform::SqliteGuard::setAside: the file renamed with its
// companions, a fresh one made), then does what it does in the fresh file
// (makes its own table there, say). The transaction is the n-th from now
// on: either the n-th to begin on a named connection (its BEGIN counted),
// or the n-th write of the process's manager as the guard's write hook
// sees them (Platform::SqliteGuard::beforeWrite: every group, and every
// write outside one, which runs as a transaction of its own; the
// connection may be opened after this is made). The set-aside comes as the
// transaction starts its first statement after BEGIN (no journal made yet:
// the file is moved before the transaction writes anything), or as it
// starts its COMMIT (its rows written, its journal made and moved with the
// file). Once.
//
// The manager's connection runs on the test's thread. A test that uses this
// links SQLite::SQLite3 (the library under Qt's driver).

#include "sqliteguard.h"

#include <QSqlDatabase>
#include <QString>

#include <sqlite3.h>

#include <functional>

class SetAsideInWrite
{
public:
    enum class At { FirstStatement, Commit };
    // the manager's writes as the guard's write hook counts them
    static constexpr const char *kWritesOfTheProcess = "";

    // connectionName: the connection whose transactions are counted, or
    // kWritesOfTheProcess. afterwards: what the other manager does in the
    // fresh file.
    SetAsideInWrite(const QString &connectionName, const QString &path, int transaction, At at,
                    const std::function<void()> &afterwards)
        : m_connection(connectionName), m_path(path), m_transaction(transaction), m_at(at), m_afterwards(afterwards)
    {
        if (m_connection.isEmpty()) {
            Platform::SqliteGuard::setWriteHook([this](const QSqlDatabase &connection) { beforeWrite(connection); });
            m_hooked = true;
            return;
        }
        attach(handleOf(QSqlDatabase::database(m_connection, false)));
    }
    ~SetAsideInWrite()
    {
        if (m_hooked)
            Platform::SqliteGuard::setWriteHook(nullptr);
        detach();
    }
    SetAsideInWrite(const SetAsideInWrite &) = delete;
    SetAsideInWrite &operator=(const SetAsideInWrite &) = delete;

    // Watching a connection (or the manager's writes).
    bool attached() const { return m_handle != nullptr || m_hooked; }
    // The file was set aside (renamed, and a fresh one made) in the write.
    bool done() const { return m_done; }
    // Where the file set aside is now.
    QString setAsideAs() const { return m_setAsideAs; }
    // Write transactions begun so far (the manager's writes, when counted
    // through the write hook).
    int begun() const { return m_hooked ? m_writes : m_begun; }

private:
    static sqlite3 *handleOf(const QSqlDatabase &connection) { return Platform::SqliteGuard::handleOf(connection); }

    void attach(sqlite3 *handle)
    {
        m_handle = handle;
        if (m_handle)
            sqlite3_trace_v2(m_handle, SQLITE_TRACE_STMT, &SetAsideInWrite::statement, this);
    }

    // The n-th write of the manager: its transaction is the next to begin
    // on the connection that writes.
    void beforeWrite(const QSqlDatabase &connection)
    {
        if (++m_writes != m_transaction || m_acted)
            return;
        detach();
        m_begun = m_transaction - 1;
        attach(handleOf(connection));
    }

    // A connection opened again since (on the file now at the path) is
    // left alone.
    void detach()
    {
        if (!m_handle)
            return;
        for (const QString &name : QSqlDatabase::connectionNames()) {
            if (handleOf(QSqlDatabase::database(name, false)) == m_handle) {
                sqlite3_trace_v2(m_handle, 0, nullptr, nullptr);
                break;
            }
        }
        m_handle = nullptr;
    }

    static int statement(unsigned, void *self, void *, void *text)
    {
        auto *watch = static_cast<SetAsideInWrite *>(self);
        const QString sql = QString::fromUtf8(static_cast<const char *>(text)).trimmed();
        if (watch->m_acted)
            return 0;
        if (sql.startsWith(QLatin1String("BEGIN"), Qt::CaseInsensitive)) {
            ++watch->m_begun;
            return 0;
        }
        if (watch->m_begun != watch->m_transaction)
            return 0;
        const bool commit = sql.startsWith(QLatin1String("COMMIT"), Qt::CaseInsensitive);
        if (watch->m_at == At::Commit && !commit)
            return 0;
        watch->m_acted = true;
        const Platform::SqliteGuard::Outcome moved = Platform::SqliteGuard::setAside(watch->m_path);
        watch->m_done = moved.setAside;
        watch->m_setAsideAs = moved.damagedPath;
        if (watch->m_afterwards)
            watch->m_afterwards();
        return 0;
    }

    QString m_connection;
    QString m_path;
    int m_transaction;
    At m_at;
    std::function<void()> m_afterwards;
    sqlite3 *m_handle = nullptr;
    bool m_hooked = false;
    int m_writes = 0;
    int m_begun = 0;
    bool m_acted = false;
    bool m_done = false;
    QString m_setAsideAs;
};
