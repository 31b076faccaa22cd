#pragma once

#include "sqliteguard.h"

#include <QList>
#include <QSqlError>
#include <QString>
#include <QStringList>

#include <memory>

#include <sys/types.h>

class QSqlDatabase;

namespace Platform {

// The file a connection had open before it reached another one. It is held
// by a descriptor taken while the connection still had it open (found by
// the device and inode the connection opened), never by a name: it is read
// where it is, renamed aside or removed, and nothing at the database's path
// (the file now there, its journal) is looked at through it. The descriptor
// is the process's one of that file, shared by every LeftFile of it, and is
// closed once no connection of the process can hold a lock on the file
// (closing any descriptor of a file drops all the process's locks on it):
// when no connection of the process refers to the file and it has left its
// path, whichever comes last.
class LeftFile
{
public:
    enum class Why {
        Moved,   // another process renamed, replaced or removed it: it may still be read
        Damaged, // found damaged (or without a table it had) and set aside: it is not read
    };
    LeftFile(const QString &path, Why why);
    ~LeftFile();
    LeftFile(const LeftFile &) = delete;
    LeftFile &operator=(const LeftFile &) = delete;

    // Takes the process's descriptor of the file of that device and inode
    // (an open of its own of the file, through one of the process's
    // descriptors, closed on exec); none when it has none.
    void keep(dev_t device, ino_t inode);

    QString path; // the database's path, where the connection is now
    Why why;
    bool known = false; // the device and inode are those the connection opened
    dev_t device = 0;
    ino_t inode = 0;
    int descriptor = -1; // given back as it ends
    QString setAsideAs;  // the name this process set it aside under
    QString detail;      // what was found wrong with it

    // Where the file is now, for a log line: the name this process set it
    // aside under; else the entry of the database's folder that is this
    // file (by device and inode, whatever its name); else that it was
    // removed, or is no longer in that folder.
    QString whereNow() const;
};

// Carries a manager's own rows over from the files its connection left into
// the file it has open now, so that no task queued in a file set aside or
// replaced is lost while that file can still be read:
// - every file left is carried once, oldest first, before its owner reads
//   or writes rows in the file now at the path (until then the owner's
//   statements of rows fail with failure(), and the carry is tried again
//   before each of them);
// - only the owner's tables, the columns both files' tables have; each row
//   keeps its number (the owner's copies of its rows name them), and a row
//   whose number (or another unique value) the file at the path holds
//   already is not carried: nothing there is overwritten. A file's rows are
//   stored all together or not at all;
// - a file left that cannot be read (not a database, its integrity check
//   fails, or the owner found it damaged and set it aside) is carried from
//   no more: a warning line says that the tasks queued in it are lost and
//   names it where it is now, so that they can be recovered from there.
// The file left is read through a descriptor and a read-only SQLite file
// layer that looks at no journal and takes no lock; the rows are stored by
// the owner's connection, under its lock, as any write of the owner.
class CarryOver
{
public:
    // The lines for the owner's log (sqliteguardlog.h).
    struct Report
    {
        QStringList info;
        QStringList warnings;
    };

    // The connection was opened on another file: what it left (if anything)
    // waits to be carried.
    void add(const SqliteGuard::Outcome &outcome);
    bool waiting() const { return !m_left.isEmpty(); }
    // Why the rows of a file left could not be stored yet (SQLite's error).
    QSqlError failure() const { return m_failure; }

    // Carries the tables' rows of every file left into the file the
    // connection has open now, where the owner has made its tables. True
    // when nothing waits any more.
    bool carry(const QSqlDatabase &connection, const QStringList &tables, Report *report);

    enum class Result { Carried, Unreadable, NotStored };
    // One file left. NotStored: nothing of it was stored; failure says why.
    static Result carryFrom(const LeftFile &left, const QSqlDatabase &connection, const QStringList &tables,
                            Report *report, QSqlError *failure);

private:
    QList<std::shared_ptr<const LeftFile>> m_left;
    QSqlError m_failure;
};

} // namespace Platform
