#pragma once

// The states of PATCH_MANAGEMENT's rows in the patch manager's file, in the
// order they were numbered, read over a connection of the test's own (none
// when the file or the table is not there).

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

inline QStringList rowStates(const QString &file)
{
    const QString name = QStringLiteral("fenn-row-states");
    QStringList states;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        db.open();
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT OPERATION_STATE FROM PATCH_MANAGEMENT ORDER BY entry_ID"));
        while (q.next())
            states << q.value(0).toString();
    }
    QSqlDatabase::removeDatabase(name);
    return states;
}
