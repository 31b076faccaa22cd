#pragma once

// SQLite's default file layer with one change, for the life of the object:
// while armed, the removal of a "-journal" file removes it and then says it
// was already gone (SQLITE_IOERR_DELETE_NOENT), as when another process
// moved it away first. Connections opened while it lives use it (it is the
// default); they must be closed before it goes. One at a time. And a
// journal left beside a file as a writer killed in its transaction leaves
// it (leaveHotJournal()). A test that uses this links SQLite::SQLite3 (the
// library under Qt's driver).

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <sqlite3.h>

#include <atomic>
#include <cstring>

class JournalGoneVfs
{
public:
    JournalGoneVfs()
    {
        s_base = sqlite3_vfs_find(nullptr);
        m_vfs = *s_base;
        m_vfs.zName = "journal-gone";
        m_vfs.pNext = nullptr;
        m_vfs.xDelete = &JournalGoneVfs::remove;
        m_registered = sqlite3_vfs_register(&m_vfs, 1) == SQLITE_OK;
    }
    ~JournalGoneVfs()
    {
        if (m_registered) {
            sqlite3_vfs_unregister(&m_vfs);
            sqlite3_vfs_register(s_base, 1);
        }
        s_armed = false;
    }
    JournalGoneVfs(const JournalGoneVfs &) = delete;
    JournalGoneVfs &operator=(const JournalGoneVfs &) = delete;

    bool registered() const { return m_registered; }
    void arm(bool armed) { s_armed = armed; }
    // The removals of a journal answered so while armed.
    static int answered() { return s_answered; }

    // Beside the SQLite file at path, the journal of a writer killed in its
    // transaction (which changed a row of the table given): the next
    // connection to take the file rolls it back and removes it. No
    // connection may be in a transaction on the file meanwhile.
    static bool leaveHotJournal(const QString &path, const QString &table)
    {
        QByteArray journal;
        bool made = false;
        const QString name = QStringLiteral("the-killed-writer");
        {
            QSqlDatabase writer = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            writer.setDatabaseName(path);
            QSqlQuery q(writer);
            // unsynced, its journal bears its header at once (synced, the
            // header is written only as the commit begins)
            made = writer.open() && q.exec(QStringLiteral("PRAGMA synchronous = OFF"))
                && q.exec(QStringLiteral("BEGIN IMMEDIATE"))
                && q.exec(QStringLiteral("DELETE FROM \"%1\" WHERE rowid = (SELECT min(rowid) FROM \"%1\")")
                              .arg(table));
            QFile hot(path + QStringLiteral("-journal"));
            made = made && hot.open(QIODevice::ReadOnly);
            journal = made ? hot.readAll() : QByteArray();
            q.exec(QStringLiteral("ROLLBACK"));
            q = QSqlQuery();
            writer.close();
        }
        QSqlDatabase::removeDatabase(name);
        QFile left(path + QStringLiteral("-journal"));
        return made && !journal.isEmpty() && left.open(QIODevice::WriteOnly)
            && left.write(journal) == journal.size();
    }

private:
    static int remove(sqlite3_vfs *, const char *name, int syncDir)
    {
        const int rc = s_base->xDelete(s_base, name, syncDir);
        const std::size_t length = name ? std::strlen(name) : 0;
        const bool journal = length > 8 && std::strcmp(name + length - 8, "-journal") == 0;
        if (rc != SQLITE_OK || !journal || !s_armed)
            return rc;
        ++s_answered;
        return SQLITE_IOERR_DELETE_NOENT;
    }

    sqlite3_vfs m_vfs{};
    bool m_registered = false;
    static inline sqlite3_vfs *s_base = nullptr;
    static inline std::atomic<bool> s_armed{false};
    static inline std::atomic<int> s_answered{0};
};
