#pragma once

// Acts on a manager's SQLite file just as the manager is about to write, at
// the first write for which the test's condition holds (what the file holds
// then tells which write it is): damages it, say. Once only; the hook goes
// with the object. And the damage itself: SQLite's header overwritten in
// place, the rest of the file as it was.

#include "sqliteguard.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>
#include <memory>

class ActAtWrite
{
public:
    ActAtWrite(const std::function<bool()> &when, const std::function<void()> &act)
        : m_done(std::make_shared<bool>(false))
    {
        const std::shared_ptr<bool> done = m_done;
        Platform::SqliteGuard::setWriteHook([done, when, act](const QSqlDatabase &) {
            if (*done || !when())
                return;
            *done = true;
            act();
        });
    }
    // And a second act, once, at the next write after the first one (the
    // manager has mended the file in between, say: the second act puts a
    // row into the file it made afresh).
    ActAtWrite(const std::function<bool()> &when, const std::function<void()> &act,
               const std::function<void()> &atNextWrite)
        : m_done(std::make_shared<bool>(false)), m_nextDone(std::make_shared<bool>(false))
    {
        const std::shared_ptr<bool> done = m_done;
        const std::shared_ptr<bool> nextDone = m_nextDone;
        Platform::SqliteGuard::setWriteHook([done, nextDone, when, act, atNextWrite](const QSqlDatabase &) {
            if (*done) {
                if (!*nextDone) {
                    *nextDone = true;
                    atNextWrite();
                }
                return;
            }
            if (!when())
                return;
            *done = true;
            act();
        });
    }
    ~ActAtWrite() { Platform::SqliteGuard::setWriteHook(nullptr); }
    ActAtWrite(const ActAtWrite &) = delete;
    ActAtWrite &operator=(const ActAtWrite &) = delete;

    bool done() const { return *m_done; }
    bool nextDone() const { return m_nextDone && *m_nextDone; }

private:
    std::shared_ptr<bool> m_done;
    std::shared_ptr<bool> m_nextDone;
};

// The first 100 bytes (SQLite's header: its name, the page size, the change
// counter...) overwritten in place: a connection open on the file finds the
// change and reads the header again, and the file is no database.
inline bool overwriteSqliteHeader(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray header;
    while (header.size() < 100)
        header += "not a database! ";
    header.truncate(100);
    return file.write(header) == header.size() && file.flush();
}
