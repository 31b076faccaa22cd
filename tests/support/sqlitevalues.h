#pragma once

// What an SQLite file holds, read on a connection of the test's own: the
// first column of each row a statement gives, or "failed: <reason>" first
// where the statement fails. options are the connection's (QSQLITE_*).

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

inline QStringList valuesIn(const QString &path, const QString &statement,
                            const QString &options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"))
{
    QStringList values;
    const QString name = QStringLiteral("test-reader");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(options);
        if (db.open()) {
            QSqlQuery query(db);
            if (!query.exec(statement))
                values << QStringLiteral("failed: ") + query.lastError().databaseText();
            while (query.next())
                values << query.value(0).toString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return values;
}
