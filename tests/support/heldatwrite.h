#pragma once

// Another process takes a manager's SQLite file just as the manager is about
// to write, at the first write for which the test's condition holds (what
// the file holds then tells which write it is), and keeps it for a while.
// The manager's busy time-out is cut short at each of its writes, so that a
// write meets the held file at once. The lock is given back after holdMs on
// the test's event loop (the manager's steps run again meanwhile; how often
// is not counted).

#include "heldsqlitefile.h"
#include "sqliteguard.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>

#include <functional>
#include <memory>

class HeldAtWrite
{
public:
    HeldAtWrite(const QString &path, const std::function<bool()> &when,
                HeldSqliteFile::Lock lock = HeldSqliteFile::Lock::Write, int holdMs = 300, int busyMs = 50)
        : m_state(std::make_shared<State>(path))
    {
        m_state->release.setSingleShot(true);
        m_state->release.setInterval(holdMs);
        State *state = m_state.get();
        QObject::connect(&state->release, &QTimer::timeout, &state->release, [state] {
            if (state->atRelease)
                state->atRelease();
            state->file.release();
        });
        Platform::SqliteGuard::setWriteHook([state, when, lock, busyMs](const QSqlDatabase &connection) {
            QSqlQuery(connection).exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(busyMs));
            if (state->taken || !when())
                return;
            state->taken = state->file.hold(lock);
            state->release.start();
        });
    }
    ~HeldAtWrite()
    {
        Platform::SqliteGuard::setWriteHook(nullptr);
        m_state->file.release();
    }
    HeldAtWrite(const HeldAtWrite &) = delete;
    HeldAtWrite &operator=(const HeldAtWrite &) = delete;

    // Called on the test's thread just before the file is given back: what
    // the manager did while it was held.
    void atRelease(const std::function<void()> &look) { m_state->atRelease = look; }

    // The file was taken at a write, and has been given back since.
    bool taken() const { return m_state->taken; }
    bool released() const { return m_state->taken && !m_state->file.isHeld(); }

private:
    struct State
    {
        explicit State(const QString &path) : file(path, QStringLiteral("held-at-write")) {}
        HeldSqliteFile file;
        QTimer release;
        std::function<void()> atRelease;
        bool taken = false;
    };
    std::shared_ptr<State> m_state;
};
