#pragma once

// Another connection that holds an SQLite file for as long as the test
// wants, as an administrator's shell or a slow commit of another process
// would. With an exclusive lock no other connection reads or writes the
// file; with a write lock (BEGIN IMMEDIATE) others still read it, and no
// other writes. Theirs fail once their busy time-out has passed.

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

class HeldSqliteFile
{
public:
    explicit HeldSqliteFile(const QString &path, const QString &name = QStringLiteral("held-sqlite-file"))
        : m_name(name)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        db.open();
    }
    ~HeldSqliteFile()
    {
        release();
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    HeldSqliteFile(const HeldSqliteFile &) = delete;
    HeldSqliteFile &operator=(const HeldSqliteFile &) = delete;

    enum class Lock { Exclusive, Write };

    // False when the lock could not be taken.
    bool hold(Lock lock = Lock::Exclusive)
    {
        m_held = QSqlQuery(QSqlDatabase::database(m_name, false))
                     .exec(lock == Lock::Exclusive ? QStringLiteral("BEGIN EXCLUSIVE") : QStringLiteral("BEGIN IMMEDIATE"));
        return m_held;
    }
    bool isHeld() const { return m_held; }
    void release()
    {
        if (m_held)
            QSqlQuery(QSqlDatabase::database(m_name, false)).exec(QStringLiteral("ROLLBACK"));
        m_held = false;
    }

    // Shortens the busy time-out of a program's open connection (by its
    // name), so that its reads and writes meet the held file at once.
    static bool shortenBusyTimeout(const QString &connectionName, int milliseconds)
    {
        return QSqlQuery(QSqlDatabase::database(connectionName, false))
            .exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(milliseconds));
    }

private:
    QString m_name;
    bool m_held = false;
};
