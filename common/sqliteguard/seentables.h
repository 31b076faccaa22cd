#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

class QSqlDatabase;

namespace Platform {

// The tables a connection has seen in the SQLite file it has open: its
// owner's and any other (the other manager's, in the file both share).
// When a table of the owner's is gone from the file, they tell the two
// cases apart:
// - another table seen here is still there: the table was dropped from the
//   live shared file; it is made again in place, and whatever else the file
//   holds stays where it is;
// - none is: the file was emptied, or replaced in place, or all of its
//   tables were dropped; it is set aside as a damaged one.
// A table never seen in this file counts for neither. SQLite's own tables
// (sqlite_sequence, ...) are not counted: they outlive the tables they
// serve.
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
        None,       // every table of the owner's seen here is still there
        Dropped,    // one is gone, another table seen here is still there
        Emptied,    // one is gone, and so is every other table seen here
        Unreadable, // the schema could not be read: nothing is known
    };
    struct Lost
    {
        Loss loss = Loss::None;
        QString table; // the owner's table that is gone
    };
    // Which of the owner's tables, seen here, the file no longer holds.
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
