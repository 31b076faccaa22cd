#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>

#include <sys/types.h>

class QSqlDatabase;
class QSqlError;
struct sqlite3;

namespace Platform {

class LeftFile;

// Keeps an SQLite file of the agent usable:
// - owner-only (0600) whoever makes it; a missing file is created that way
//   before SQLite opens it;
// - checked before it is used (the file's own integrity check) and again
//   after a write failed;
// - set aside once when damaged: renamed to "<file>.damaged-<yyyyMMdd-hhmmss>"
//   (owner-only), with its -journal/-wal/-shm companions, so that a fresh
//   file takes its place. The damaged copy is kept for whoever looks into it;
// - followed when another process sets it aside (or replaces it) while a
//   connection is open on it: the connection is opened again on the file now
//   at the path, before its next read or transaction (follow()) and after a
//   write that failed on the old file (recover()).
// - whenever a connection leaves the file it had open for another one (it
//   follows a file moved away, or sets a damaged one aside), what it left is
//   kept (Outcome::left: a descriptor of that file, never its name) for its
//   owner to carry its own rows over from (CarryOver, carryover.h).
// A busy or locked file is never taken for a damaged one: it stays as it is.
// The guard never closes a descriptor of a database file while a connection
// of the process may hold a lock on it: closing any descriptor of a file
// drops every POSIX lock the process holds on it. It makes a missing file
// without opening it, looks into a file through SQLite's own layer (which
// keeps such a descriptor open until the locks are gone), and keeps what a
// connection left as LeftFile does (carryover.h).
// Damage is judged by SQLite's result codes (CORRUPT, NOTADB) and the
// integrity check, never by the words of a message.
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
        bool setAsideElsewhere = false; // another process set the damaged file aside first
        QString damagedPath;
        QString detail;  // what the check found
        QString problem; // why the damaged file could not be set aside, or the connection not opened again
        QString accessProblem; // why the file could not be made owner-only
        // The file the connection had open before it reached the one now at
        // the path (none when it stayed on its file): its rows are carried
        // over from there (CarryOver).
        std::shared_ptr<const LeftFile> left;

        // The connection now reaches another file: the write may run again.
        bool writeAgain() const { return setAside || reopened; }
        // The error line for the owner's log: names both files.
        QString logLine() const;
    };

    // SQLite result codes in a driver error (extended codes reduced).
    static bool isBusy(const QSqlError &error);
    static bool isDamage(const QSqlError &error);
    // A fault that may pass by itself (busy, an I/O error, a statement not
    // run because the file changed), where a full disk or a read-only file
    // stays until someone acts.
    static bool mayPass(const QSqlError &error);
    // The write failed because the file was renamed or replaced under the
    // connection (the extended code READONLY_DBMOVED).
    static bool isMoved(const QSqlError &error);
    // A statement the owner did not run: the file at the path changed since
    // the rows it was built from were read (or since the step began), so it
    // would reach rows of another file. Its own code ("fileChanged"), never
    // an SQLite one; it passes by itself: the step runs again in the file
    // now at the path.
    static QSqlError fileChanged(const QString &detail);
    static bool isFileChanged(const QSqlError &error);
    // The file at the connection's path is no longer the one it opened
    // (another inode, or none): SQLite's own comparison of the inode it
    // opened with the one stat(2) finds at the path.
    static bool hasMoved(const QSqlDatabase &connection);
    // A failed write that recover() may mend: the file is damaged, or it
    // was moved away under the connection.
    static bool mayRecover(const QSqlDatabase &connection, const QSqlError &failure);
    // The connection's latest SQLite error, with its extended code: for
    // callers whose statements keep their error to themselves (a model
    // layer). No error when the latest call succeeded.
    static QSqlError lastError(const QSqlDatabase &connection);
    // The SQLite connection under a Qt connection (the driver links the
    // same library), or none.
    static sqlite3 *handleOf(const QSqlDatabase &connection);
    // Why a write failed whose statement kept its error to itself and was
    // followed by another statement that cleared it (a model layer that
    // looks a row up before it updates it): the connection's latest error
    // when it has one; else, when the file at the path is no longer the one
    // opened, the error SQLite gives a write there (READONLY_DBMOVED);
    // else an error that says that SQLite gave no reason.
    static QSqlError writeError(const QSqlDatabase &connection);

    // Whether the file the connection has open holds the table; Unreadable
    // when the schema could not be read (the file held by another process
    // beyond the busy time-out, an I/O error): that says nothing about the
    // table.
    enum class Table { Present, Missing, Unreadable };
    static Table findTable(const QSqlDatabase &connection, const QString &table);

    // Runs the integrity check on a connection of its own.
    static Inspection inspect(const QString &path, int busyTimeoutMs = kBusyTimeoutMs);

    // Creates a missing file empty and owner-only, or takes the group and
    // other rights off an existing one. False (with the reason) when the
    // path is not a plain file or cannot be changed.
    static bool makeOwnerOnly(const QString &path, QString *problem = nullptr);

    // Renames the file and its companions aside, owner-only. When device and
    // inode are given and the file at the path is another one, or there is
    // none (set aside, and perhaps made afresh, by another process
    // meanwhile), nothing is moved: setAsideElsewhere.
    static Outcome setAside(const QString &path, const QDateTime &when = QDateTime::currentDateTime(),
                            dev_t device = 0, ino_t inode = 0);

    // Opens the connection (driver, name, options and database name set by
    // the caller): a damaged file is set aside first, the file is made
    // owner-only, then the connection opens, with extended result codes.
    static Outcome open(QSqlDatabase &connection);

    // Before a read or a transaction starts on the connection: when the
    // file at its path is no longer the one it opened (set aside or
    // replaced by another process), the connection is opened again on the
    // file now at the path (made when there is none). Left on the old file,
    // it would read rows that are no longer kept, and take the journal of
    // the file now at the path for one of its own: SQLite would play it back
    // into the old file and delete it under the other's open transaction.
    // Two stat(2) when nothing moved (SQLite's, and the guard's own, which
    // keeps the file the connection opened known). Never inside a
    // transaction or while a statement still reads: the write or read runs
    // on, and a write that then fails goes to recover(). What the
    // connection left is in the outcome (left).
    static Outcome follow(QSqlDatabase &connection);

    // After a write (or a read) on the connection failed with the given
    // error (the caller has rolled back): a busy file is left as it is; a
    // connection left on a file that another process renamed or replaced is
    // opened again on the file now at the path (made when there is none); a
    // damaged file is set aside and the connection opened on a fresh one.
    // When writeAgain() the caller makes its tables if they are missing,
    // carries its rows over from the file left (left), and runs the write
    // (or the read) once more.
    static Outcome recover(QSqlDatabase &connection, const QSqlError &failure);

    // The owner found the file the connection has open damaged by a sign
    // that the file's own check cannot see: a table the owner had in it is
    // gone (the file was emptied or cut to a size that still reads as a
    // database). Outside a transaction only. The file is set aside as a
    // damaged one is, and the connection opened on a fresh file; when
    // another process moved it first, the connection follows to the file
    // now at the path.
    static Outcome setAsideOpenFile(QSqlDatabase &connection, const QString &detail);

    // Called by the owners before each write transaction starts, with the
    // connection that writes. Tests set a hook here to take the file from
    // another connection at a chosen write; none is set otherwise.
    using WriteHook = std::function<void(const QSqlDatabase &connection)>;
    static void setWriteHook(const WriteHook &hook);
    static void beforeWrite(const QSqlDatabase &connection);
};

} // namespace Platform
