#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

class QSqlDatabase;

namespace Platform {

// The tables a connection has seen in the SQLite file it has open: its
// owner's and any other (the other manager's, in the file both share).
// A file is set aside only when SQLite says it is damaged or not a
// database. A readable file that lacks a table of the owner's gets it made
// again in place, whatever other tables it holds, seen here or not: the
// other manager's rows stay where it looks for them, and the owner stores
// the rows of its run going on again. SQLite's own tables
// (sqlite_sequence, ...) are not counted.
class SeenTables
{
public:
    // The connection was opened on another file: nothing seen there yet.
    void forget() { m_tables.clear(); }
    // Takes in every table the file holds now. False when its schema could
    // not be read (held by another process beyond the busy time-out, an
    // I/O error): nothing is learnt then.
    bool look(const QSqlDatabase &connection);
    void saw(const QString &table) { m_tables.insert(table); }
    bool has(const QString &table) const { return m_tables.contains(table); }

    enum class Loss {
        None,       // every table of the owner's is there
        Dropped,    // one is gone from the readable file: made again in place
        Unreadable, // the schema could not be read: nothing is known
    };
    struct Lost
    {
        Loss loss = Loss::None;
        QString table; // the owner's table that is gone
    };
    // Which of the owner's tables the file does not hold.
    Lost lost(const QSqlDatabase &connection, const QStringList &own) const;

    // The tables of the file the connection has open, SQLite's own left
    // out; false when the schema could not be read.
    static bool tablesIn(const QSqlDatabase &connection, QStringList *tables);
    // The error line of a table made again in place.
    static QString remadeLine(const QString &path, const QString &table);

private:
    QSet<QString> m_tables;
};

} // namespace Platform
