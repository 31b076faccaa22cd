#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <deque>
#include <functional>

// The file in which an upload queue keeps the bodies the portal has not
// accepted yet, so that they outlive the process. After an 8-byte header it
// is a log of records, each its kind (a body, or the acceptance of the first
// body held), its length and a CRC-32:
// - keeping a body appends its record and syncs it (fdatasync); an
//   acceptance appends a mark, unsynced (lost at a power cut, it only posts
//   that body again). Neither cost grows with the number of bodies held;
// - when nothing is held the file is cut back to its header, and when most
//   of it is marks and accepted bodies it is written anew (a new file, synced,
//   renamed over it), so the file stays within twice what it holds;
// - a record cut short at the end (the process ended while writing it) reads
//   as the end of the file: what came before is kept and the file is cut
//   there. Only the record written last can end short: one whose length
//   runs past the end with a record that reads anywhere after its start is
//   damage. A file that does not read otherwise (garbage, a record that
//   fails its checksum, a length over the bound of one body or past the
//   end before a record that reads, not a plain file: a link, a folder) is
//   set aside as "<name>.damaged-<yyyyMMdd-hhmmss>" (owner-only) with an
//   error line naming it; the bodies that read before the damage, and those
//   from the first record that reads after it on, are kept in a fresh file
//   (which body an acceptance past the damage was for is not known: none is
//   applied, so a body the portal took may be posted again). Reading costs
//   no more memory than the file's size: a count or a length is believed
//   only as far as the file holds; the search for a record past damage
//   reads each byte once and takes checksums of at most four times the
//   bytes it searches;
// - a file of the earlier format (the whole list, count first) is read once
//   and written anew in this one;
// - the file is opened relative to its folder, never through a symbolic
//   link, and only in a folder of root's (or of the process's own account)
//   that no one else may write; it is owner-only (0600). Where it cannot be
//   kept, an error line says so and the queue holds its bodies in memory.
// A write that fails is logged; the file is then written anew at the next
// change (the bodies not in it included), until that succeeds.
class KeptQueueFile
{
public:
    // The largest body the file keeps, written or read: one IPC frame.
    static constexpr qint64 kMaxBodyBytes = 64 * 1024 * 1024;
    // The file is written anew once its marks and accepted bodies are at
    // least as large as what it holds, and at least this large.
    static constexpr qint64 kRewriteBytes = 1024 * 1024;

    // A held body as the file keeps it, by its place among those held; read
    // only for a body the file does not hold yet when it is written anew.
    using BodyAt = std::function<QByteArray(int index)>;

    KeptQueueFile() = default;
    ~KeptQueueFile();
    KeptQueueFile(const KeptQueueFile &) = delete;
    KeptQueueFile &operator=(const KeptQueueFile &) = delete;

    // Opens the file at path (made when there is none) and returns the
    // bodies it holds, first first: they are held from now on, before any
    // appended later.
    QList<QByteArray> open(const QString &path);
    bool isOpen() const { return m_fd >= 0; }
    QString path() const { return m_path; }

    // A body is held after the others.
    void append(const QByteArray &body, const BodyAt &bodyAt);
    // The first body held was accepted.
    void dropFirst(const BodyAt &bodyAt);
    // Nothing is held any more.
    void dropAll();

    // The file's size in bytes, as this process wrote it (tests, bench).
    qint64 size() const { return m_size; }

private:
    // Where a held body's record is in the file.
    struct Slot
    {
        qint64 offset = -1; // -1: not in the file (a write failed, or over the bound)
        qint64 bytes = 0;
        bool storable = true; // false: over the bound, never written
    };
    struct Reading;

    bool openFile(int *error);
    Reading read();
    Reading readLog();
    Reading readList();
    // The first place from `from` on where a whole record reads (a known
    // kind, a length the file holds, its checksum); -1 where none does, -2
    // where telling would take more checksums than its bound.
    qint64 nextRecord(qint64 from, int *error);
    QString setAside(QString *problem);
    void writeHeader();
    void rewrite(const BodyAt &bodyAt);
    void cutToHeader();
    bool appendRecord(char kind, const QByteArray &payload, bool sync, qint64 *written);
    void failed(const QString &what, int error);
    void close();

    QString m_path;
    QByteArray m_name; // the file's name in its folder
    int m_folder = -1;
    int m_fd = -1;
    qint64 m_size = 0;      // bytes of the file that hold records (or the header)
    qint64 m_heldBytes = 0; // bytes of the records of the bodies held
    bool m_rewrite = false; // a write failed: the file is written anew at the next change
    std::deque<Slot> m_slots; // one per body held, first first
};
