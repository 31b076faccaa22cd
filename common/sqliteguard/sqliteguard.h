#pragma once

#include <QDateTime>
#include <QString>

#include <sys/types.h>

class QSqlDatabase;
class QSqlError;

namespace Platform {

// Keeps an SQLite file of the agent usable:
// - owner-only (0600) whoever makes it; a missing file is created that way
//   before SQLite opens it;
// - checked before it is used (the file's own integrity check) and again
//   after a write failed;
// - set aside once when damaged: renamed to "<file>.damaged-<yyyyMMdd-hhmmss>"
//   (owner-only), with its -journal/-wal/-shm companions, so that a fresh
//   file takes its place. The damaged copy is kept for whoever looks into it.
// A busy or locked file is never taken for a damaged one: it stays as it is.
//
// The guard logs nothing itself: its outcome carries the line that the
// owner writes into its own log.
class SqliteGuard
{
public:
    static constexpr int kBusyTimeoutMs = 5000;

    enum class Health {
        Sound,    // the integrity check says "ok" (or there is no file yet)
        Damaged,  // not an SQLite file, or its integrity check finds faults
        Busy,     // another connection holds the lock beyond the busy time-out
        Unusable, // cannot be read for another reason (no access, a folder...)
    };

    struct Inspection
    {
        Health health = Health::Sound;
        QString detail;   // what the check found
        dev_t device = 0; // the file that was checked
        ino_t inode = 0;
    };

    struct Outcome
    {
        QString path;         // the database file
        bool damaged = false; // the file was found damaged
        bool setAside = false; // ... and moved to damagedPath; a fresh file took its place
        bool reopened = false; // the connection was opened again (a fresh file or one set aside elsewhere)
        QString damagedPath;
        QString detail;  // what the check found
        QString problem; // why the damaged file could not be set aside
        QString accessProblem; // why the file could not be made owner-only

        // The connection now reaches another file: the write may run again.
        bool writeAgain() const { return setAside || reopened; }
        // The error line for the owner's log: names both files.
        QString logLine() const;
    };

    // SQLite result codes in a driver error (extended codes reduced).
    static bool isBusy(const QSqlError &error);
    static bool isDamage(const QSqlError &error);

    // Runs the integrity check on a connection of its own.
    static Inspection inspect(const QString &path, int busyTimeoutMs = kBusyTimeoutMs);

    // Creates a missing file empty and owner-only, or takes the group and
    // other rights off an existing one. False (with the reason) when the
    // path is not a plain file or cannot be changed.
    static bool makeOwnerOnly(const QString &path, QString *problem = nullptr);

    // Renames the file and its companions aside, owner-only. When device and
    // inode are given and the file at the path is another one (set aside
    // and made afresh by another process meanwhile), nothing is moved.
    static Outcome setAside(const QString &path, const QDateTime &when = QDateTime::currentDateTime(),
                            dev_t device = 0, ino_t inode = 0);

    // Opens the connection (driver, name, options and database name set by
    // the caller): a damaged file is set aside first, the file is made
    // owner-only, then the connection opens.
    static Outcome open(QSqlDatabase &connection);

    // After a write on the connection failed with the given error (the
    // caller has rolled back): a busy file is left as it is; a damaged one
    // is set aside and the connection opened on a fresh file; a connection
    // left on a file that another process set aside is opened again.
    static Outcome recover(QSqlDatabase &connection, const QSqlError &failure);
};

} // namespace Platform
