#pragma once

#include <QObject>
#include <QSqlDatabase>
#include <QString>

class QTimer;

namespace Orm {

// Opens the settings database "pylo.db" of an installation folder: brings an
// older installation's file over, repairs a damaged file from its backup
// "pylo.db.bck", keeps the backup fresh (hourly and after each passed check),
// creates the model tables, adds the columns older tables lack and imports
// the settings older versions kept in the registry.
class DatabaseManager : public QObject
{
    Q_OBJECT

public:
    explicit DatabaseManager(const QString &folder, QObject *parent = nullptr);
    ~DatabaseManager() override;

    void open();
    // Imports the older settings kept in the registry into the settings row.
    void importLegacySettings();

    QString databasePath() const { return m_databasePath; }
    QString backupPath() const { return m_backupPath; }

    // The machine's program-data folder, where an older version kept its
    // own copy of the data ("/var/lib" here); tests point it elsewhere.
    static QString programDataFolder();
    static void setProgramDataFolder(const QString &folder);

    // Closes and forgets the default connection, if any.
    static void closeDefaultConnection();
    // Whether the models have an open settings database to work on.
    static bool isReady();

private slots:
    void slTimeout();

private:
    enum CheckResult { CheckPassed, CheckBusy, CheckDamaged };

    void moveOlderInstallation(const QString &folder);
    bool openConnection();
    void closeConnection();
    CheckResult integrityCheck();
    bool backup();
    void applySchemaChanges();

    QSqlDatabase m_database;
    QTimer *m_backupTimer = nullptr;
    QString m_databasePath;
    QString m_backupPath;
};

} // namespace Orm
