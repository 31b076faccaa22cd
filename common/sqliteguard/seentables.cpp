/*
 * Reads the table names of the open file from sqlite_master, SQLite's own left out. look() adds
 * them to the set seen, and lost() checks the owner's tables against them. When the schema cannot
 * be read, the set stays as it was, or Unreadable is reported.
 */
#include "seentables.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace Platform {

bool SeenTables::tablesIn(const QSqlDatabase &connection, QStringList *tables)
{
    tables->clear();
    if (!connection.isOpen())
        return false;
    QSqlQuery query(connection);
    // The backslash escapes the underscore, which LIKE would take as any one character:
    // sqliteX_data stays in the list.
    if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' "
                                   "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")))
        return false;
    while (query.next())
        tables->append(query.value(0).toString());
    query.finish();
    return true;
}

bool SeenTables::look(const QSqlDatabase &connection)
{
    QStringList now;
    if (!tablesIn(connection, &now))
        return false;
    for (const QString &table : qAsConst(now))
        m_tables.insert(table);
    return true;
}

SeenTables::Lost SeenTables::lost(const QSqlDatabase &connection, const QStringList &own) const
{
    Lost found;
    QStringList now;
    if (!tablesIn(connection, &now)) {
        found.loss = Loss::Unreadable;
        return found;
    }
    // Only the first missing table in the order of own is named: with own = {a, b} and neither
    // present, the result is Dropped with a.
    for (const QString &table : own) {
        if (!now.contains(table)) {
            found.loss = Loss::Dropped;
            found.table = table;
            break;
        }
    }
    return found;
}

QString SeenTables::remadeLine(const QString &path, const QString &table)
{
    return QStringLiteral("The table %1 is gone from the database %2: it is "
                          "made again in place (nothing is set aside), and the rows of the run going on are "
                          "stored again.")
        .arg(table, path);
}

} // namespace Platform
