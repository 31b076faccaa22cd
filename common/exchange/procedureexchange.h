#pragma once

// The channels between the script plug-in and the script runner.
//
// Each channel is named by a key (a fresh braced UUID per run) and goes
// through a System V shared-memory segment or, when no segment can be made,
// through a private file. What a channel uses is written down in the
// channel's key file "<folder>/<key>", in a folder beside the runner
// ("procedure-exchange") that only the account running them may write or
// read:
//   "segment <System V key>"  the segment under that key (made by the
//                             plug-in, mode 0600, owner-only)
//   "file <pid of its maker>" the private file "<folder>/<key>.data"
// No key file: the runner's fallback file in its generic data location.
//
// The System V key is drawn at random over the whole key space for every
// segment, so no other user can know it before the segment exists, and a
// segment is only ever made new (never one that exists already); with the
// folder private, nobody else can read the key either. A runner started as
// another user cannot reach the folder and uses its fallback files. The
// segments carry no lock: the runner starts after the rule is written and
// ends before its outputs are read.

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/types.h>

namespace ProcedureExchange {

// "<folder of the runner program>/procedure-exchange".
QString folderBesideRunner(const QString &runnerFolder);

// Makes the folder when missing (mode 0700) and checks it: a real folder
// (not a link) of this account that nobody else may write or read. False
// when it is not so; segments are then not used.
bool preparePrivateFolder(const QString &folder);
// The same check without making anything.
bool isPrivateFolder(const QString &folder);

// Set to "off", segment creation fails as if the system had no room for
// another segment (tests of the file way).
constexpr char kSegmentsSwitch[] = "AGENT_EXCHANGE_SEGMENTS";

// How many random keys a new segment tries before it gives up; only a key
// that is taken already leads to another try.
constexpr int kKeyAttempts = 64;

// What a channel's key file says.
struct Record
{
    enum Way { None, Segment, File };
    Way way = None;
    // The System V key (Segment) or the maker's process id (File).
    qint64 value = 0;
};

// The key file of the key when it is one of this account's, private, and
// well formed; None otherwise.
Record readRecord(const QString &folder, const QString &key);

// "<folder>/<key>.data"
QString privateFilePath(const QString &folder, const QString &key);

// Writes the key file that sends the channel through its private file.
bool recordPrivateFile(const QString &folder, const QString &key);

// Removes the key file and the private file of a channel.
void removeChannelFiles(const QString &folder, const QString &key);

// The first maxBytes of a regular file, never through a link nor held by
// a FIFO in its place; nothing when there is no such file.
std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes);
// The private file's bytes (a regular file of this account, never through
// a link), at most maxBytes.
std::optional<QByteArray> readPrivateFile(const QString &path, qint64 maxBytes);
// Replaces the file's content; made with mode 0600, never through a link.
bool writePrivateFile(const QString &path, const QByteArray &bytes);

// One attachment of a channel's segment. The side that made the segment
// removes it when it lets it go (by its id, never by its key); the side that
// attached it only detaches.
class Segment
{
public:
    Segment() = default;
    ~Segment();
    Segment(const Segment &) = delete;
    Segment &operator=(const Segment &) = delete;

    // A new segment of size bytes, zero-filled, attached read-write, under
    // a random key that no segment had; its key file records it. False
    // (with errno) when none could be made; no key file is left then.
    bool create(const QString &folder, const QString &key, int size);
    // Attaches the segment that the key's file records, when it belongs to
    // this account and nobody else may use it.
    bool attach(const QString &folder, const QString &key, bool readOnly);
    void release();

    bool isAttached() const { return m_data != nullptr; }
    char *data() const { return static_cast<char *>(m_data); }
    int size() const { return m_size; }

private:
    int m_id = -1;
    void *m_data = nullptr;
    int m_size = 0;
    bool m_made = false;
    QByteArray m_keyFile;
};

// Removes what runs whose maker is gone left in the folder: segments this
// account made that nobody has attached, with their key files, and key
// files and private files without a living run. Never touches a segment of
// another account. Returns how many segments went.
int removeStale(const QString &folder);

} // namespace ProcedureExchange
