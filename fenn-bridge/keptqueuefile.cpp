/*
 * Keeps the portal's outgoing queue on disk as an append-only log: a header, then checksummed
 * records, each either a message body or an empty acceptance that retires the oldest body still
 * held. open() checks the folder and file, reads this log or the earlier whole-list format, sets
 * aside a damaged file, and returns the bodies still to post. append() and dropFirst() then add
 * records and track them in m_slots, one Slot per body, in the same order as the caller's list.
 * rewrite() compacts the file into a new one through a temporary file and a rename; it takes
 * bodies it has no record for from the caller by index through BodyAt. Any failed write marks the
 * file for a full rewrite at its next change.
 */
#include "keptqueuefile.h"

#include "agentcorelog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every file in the log format begins with these eight bytes; a file that matches only a leading
// part of them is taken as cut short in its header.
constexpr char kMagic[8] = {'\x89', 'K', 'Q', '1', '\r', '\n', '\x1a', '\n'};
constexpr qint64 kHeaderBytes = sizeof(kMagic);
// That is 1 kind byte, then a 4-byte big-endian length, then a 4-byte big-endian checksum over the
// first 5 bytes followed by the payload.
constexpr qint64 kRecordHeadBytes = 9; // kind, length, CRC-32 of kind, length and payload
constexpr char kBody = 'B';
// An acceptance must have length 0, and each one retires the oldest body still held, so
// acceptances pair with bodies strictly in order.
constexpr char kAccepted = 'A';
// rewrite() writes out its buffer each time it grows to this size, so memory is bounded by about
// one chunk plus one record.
constexpr int kWriteChunk = 1024 * 1024;
// what KeptQueueFile::nextRecord finds other than a place
constexpr qint64 kNotSearched = -3;
// The search stopped because checking more payloads would pass its byte budget.
constexpr qint64 kUndecided = -2;
// No record checks out before the end, or a read failed (the error is then set).
constexpr qint64 kNoRecord = -1;

// Table-driven CRC-32 in reflected form. The result is inverted on the way in and on the way out,
// so passing an earlier result as crc continues the sum over more bytes. That lets the 5 head
// bytes and the payload be summed without joining them. The table is built once, on first use.
quint32 crc32(quint32 crc, const char *data, qint64 size)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (qint64 i = 0; i < size; ++i)
        crc = table[(crc ^ quint8(data[i])) & 0xffu] ^ (crc >> 8);
    return ~crc;
}

// Lays out one record: the kind at byte 0, the length at bytes 1 to 4, the checksum at bytes 5 to
// 8, and the payload from byte 9. For example, an acceptance is exactly 9 bytes, and its checksum
// covers only its first 5 bytes.
QByteArray record(char kind, const QByteArray &payload)
{
    QByteArray out(int(kRecordHeadBytes) + payload.size(), Qt::Uninitialized);
    out[0] = kind;
    qToBigEndian<quint32>(quint32(payload.size()), out.data() + 1);
    const quint32 sum = crc32(crc32(0, out.constData(), 5), payload.constData(), payload.size());
    qToBigEndian<quint32>(sum, out.data() + 5);
    std::memcpy(out.data() + kRecordHeadBytes, payload.constData(), size_t(payload.size()));
    return out;
}

// 0, or why size bytes at offset could not all be read (EIO where the file
// ends before them).
int readAt(int fd, char *to, qint64 size, qint64 offset)
{
    // pread may return fewer bytes than asked for, so this loops until all are in. An interrupted
    // call is retried, and a return of 0 means the file ended early.
    while (size > 0) {
        const ssize_t got = ::pread(fd, to, size_t(size), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return EIO;
        to += got;
        size -= got;
        offset += got;
    }
    return 0;
}

int writeAt(int fd, const char *from, qint64 size, qint64 offset)
{
    // Loops over short writes and retries interrupted calls; any other failure returns its errno.
    while (size > 0) {
        const ssize_t put = ::pwrite(fd, from, size_t(size), off_t(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return errno;
        from += put;
        size -= put;
        offset += put;
    }
    return 0;
}

// The system's text for an errno, as used in the log lines.
QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// The outcome of one pass over the file. From it, open() decides whether to start fresh, set the
// file aside, write it anew or cut off a torn end.
struct KeptQueueFile::Reading
{
    QList<QByteArray> bodies;
    std::deque<Slot> places; // where each body is in the file (none in the earlier format)
    // The whole record bytes (head plus payload) of the bodies still held. dropFirst() compares
    // this with the file's size to decide when to compact.
    qint64 heldBytes = 0;
    qint64 end = 0;          // where what read ends
    QString damage;          // why the file does not read past end
    int readError = 0;       // the file could not be read
    bool torn = false;       // a record cut short at the end
    qint64 resumedAt = -1;   // where reading went on past the damage
    int bodiesPast = 0;      // of bodies, those read past the damage
    int acceptancesPast = 0; // acceptances read past the damage (not applied)
    bool earlierFormat = false;
    bool fresh = false;      // no header yet (a file just made, or cut short in its header)
};

KeptQueueFile::~KeptQueueFile()
{
    close();
}

// Resets every piece of per-file state, so open() can run again; m_path and m_name are kept for
// later log lines.
void KeptQueueFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_folder >= 0)
        ::close(m_folder);
    m_fd = -1;
    m_folder = -1;
    m_size = 0;
    m_heldBytes = 0;
    m_rewrite = false;
    m_slots.clear();
}

// Returns the bodies still to post. The list is empty both for a fresh file and when the queue
// cannot be kept at all; in the latter case the object is closed and holds everything in memory
// only.
QList<QByteArray> KeptQueueFile::open(const QString &path)
{
    close();
    m_path = path;
    const QFileInfo info(path);
    m_name = QFile::encodeName(info.fileName());
    const QString folder = info.absolutePath();
    const QString memoryOnly = QStringLiteral("; the messages the portal has not taken are held in memory only");
    // Every later openat, fstatat, renameat and fsync works through this folder descriptor rather
    // than resolving the path again.
    m_folder = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat seen {};
    if (m_folder < 0 || ::fstat(m_folder, &seen) != 0) {
        ACLOG_ERROR() << qUtf8Printable(QStringLiteral("The folder %1 of the portal's queue cannot be opened: %2")
                                            .arg(folder, reason(errno)) + memoryOnly);
        close();
        return {};
    }
    // The folder must be owned by root or by this process's effective user, with no group or other
    // write bit; otherwise nothing is kept on disk.
    if ((seen.st_uid != 0 && seen.st_uid != ::geteuid()) || (seen.st_mode & (S_IWGRP | S_IWOTH))) {
        ACLOG_ERROR() << qUtf8Printable(QStringLiteral("The folder %1 is not root's (or this process's account's) "
                                                       "alone to write: the portal's queue is not kept in %2")
                                            .arg(folder, path) + memoryOnly);
        close();
        return {};
    }
    int error = 0;
    // A false result with error 0 means the name holds something other than a plain file of this
    // account's. That thing is renamed away and a fresh file is made. A nonzero error means the
    // open itself failed, and nothing is moved.
    if (!openFile(&error)) {
        QString problem;
        const QString aside = error == 0 ? setAside(&problem) : QString();
        if (error == 0 && aside.isEmpty()) {
            ACLOG_ERROR() << qUtf8Printable(
                QStringLiteral("The portal's queue %1 is not a plain file of this account's and could not be set "
                               "aside: %2")
                    .arg(path, problem) + memoryOnly);
            close();
            return {};
        }
        if (error == 0) {
            ACLOG_ERROR() << qUtf8Printable(QStringLiteral("The portal's queue %1 is not a plain file of this "
                                                           "account's: it was set aside as %2 and a fresh one made")
                                                .arg(path, aside));
            // If this second attempt also fails, m_fd stays below 0 and the branch below reports
            // it.
            openFile(&error);
        }
        if (m_fd < 0) {
            ACLOG_ERROR() << qUtf8Printable(QStringLiteral("The portal's queue %1 cannot be opened: %2")
                                                .arg(path, error ? reason(error) : QStringLiteral("not a plain file"))
                                            + memoryOnly);
            close();
            return {};
        }
    }

    // read() sets m_size to the file's size. That size is saved here because m_size is then moved
    // back to where reading ended.
    Reading reading = read();
    const qint64 fileSize = m_size;
    if (reading.readError != 0) {
        ACLOG_ERROR() << qUtf8Printable(QStringLiteral("The portal's queue %1 cannot be read: %2; it is left as it is")
                                            .arg(path, reason(reading.readError))
                                        + memoryOnly);
        close();
        return {};
    }
    // For example, an empty file compares 0 header bytes equal, so it counts as fresh: it gets its
    // header and holds nothing to post.
    if (reading.fresh) {
        writeHeader();
        return {};
    }
    // The slots take over the places of the bodies that remain after applying acceptances, so
    // their indexes match the returned list.
    m_slots = std::move(reading.places);
    m_heldBytes = reading.heldBytes;
    m_size = reading.end;
    const QList<QByteArray> bodies = reading.bodies;
    // rewrite() takes bodies from this local list, because the caller has not yet built its own
    // list from the return value.
    const BodyAt bodyAt = [&bodies](int index) { return bodies.at(index); };
    // The body count includes those read past the damage, so the count before the damage is the
    // total minus bodiesPast.
    if (!reading.damage.isEmpty()) {
        QString past;
        if (reading.resumedAt >= 0)
            past = QStringLiteral("; reading went on at byte %1, the next record that reads: the %2 message(s) "
                                  "read from there on are posted and kept too")
                       .arg(reading.resumedAt)
                       .arg(reading.bodiesPast);
        if (reading.acceptancesPast > 0)
            past += QStringLiteral(" (%1 acceptance(s) read there are not applied, as which message each was for is "
                                   "not known: a message the portal took may be posted again)")
                        .arg(reading.acceptancesPast);
        QString problem;
        // The open descriptor still reads the renamed file, and rewrite() copies the records from
        // it. rewrite()'s own rename then puts a fresh file under the queue's name.
        const QString aside = setAside(&problem);
        if (aside.isEmpty()) {
            ACLOG_ERROR() << qUtf8Printable(QStringLiteral("The portal's queue %1 does not read (%2) and could not be "
                                                           "set aside: %3; the message(s) read before the damage (%4) "
                                                           "are posted")
                                                .arg(path, reading.damage, problem)
                                                .arg(bodies.size() - reading.bodiesPast)
                                            + past + memoryOnly);
            close();
            return bodies;
        }
        ACLOG_ERROR() << qUtf8Printable(QStringLiteral("The portal's queue %1 does not read (%2): it was set aside as "
                                                       "%3; the message(s) read before the damage (%4) are posted and "
                                                       "kept in a fresh file")
                                            .arg(path, reading.damage, aside)
                                            .arg(bodies.size() - reading.bodiesPast)
                                        + past);
        rewrite(bodyAt);
    } else if (reading.earlierFormat) {
        ACLOG_WARN() << qUtf8Printable(QStringLiteral("The portal's queue %1 is in the earlier format: its %2 "
                                                      "messages are written anew in the current one")
                                           .arg(path)
                                           .arg(bodies.size()));
        // The earlier format's slots carry no record to copy, so every body is encoded anew from
        // bodyAt.
        rewrite(bodyAt);
    } else if (reading.torn) {
        ACLOG_WARN() << qUtf8Printable(QStringLiteral("The portal's queue %1 ends in a record cut short (the process "
                                                      "ended while writing it): its first %2 of %3 bytes are read, "
                                                      "the rest is dropped")
                                           .arg(path)
                                           .arg(reading.end)
                                           .arg(fileSize));
        // For example, in a 100-byte file whose last record starts at byte 90 but claims 50 bytes,
        // with no valid record after byte 90, reading ends at 90. The file is cut to 90 bytes so
        // the next append lands right after the last good record.
        if (::ftruncate(m_fd, off_t(m_size)) != 0)
            failed(QStringLiteral("cutting off its end"), errno);
    }
    return bodies;
}

// Sets m_fd and returns true only for a regular file owned by the effective user. The descriptor's
// non-blocking flag is cleared again, and the mode is forced to 0600.
bool KeptQueueFile::openFile(int *error)
{
    *error = 0;
    // Never through a link; a FIFO does not block the open.
    const int fd =
        ::openat(m_folder, m_name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int openError = errno;
        struct stat seen {};
        // a link, a folder, a socket: set aside
        if (::fstatat(m_folder, m_name.constData(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(seen.st_mode))
            return false;
        *error = openError;
        return false;
    }
    struct stat seen {};
    if (::fstat(fd, &seen) != 0) {
        *error = errno;
        ::close(fd);
        return false;
    }
    // A plain file owned by another account also returns false with error 0, so it is set aside
    // rather than used.
    if (!S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid()) {
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if ((seen.st_mode & 07777) != 0600)
        ::fchmod(fd, 0600);
    m_fd = fd;
    return true;
}

// Chooses the reader by the leading bytes. All eight header bytes lead to the log reader. A
// shorter file that matches the header as far as it goes (say 3 bytes) is fresh. Anything else is
// read as the earlier list format.
KeptQueueFile::Reading KeptQueueFile::read()
{
    Reading reading;
    struct stat seen {};
    if (::fstat(m_fd, &seen) != 0) {
        reading.readError = errno;
        return reading;
    }
    m_size = seen.st_size;
    char head[kHeaderBytes];
    const qint64 headBytes = qMin<qint64>(m_size, kHeaderBytes);
    reading.readError = readAt(m_fd, head, headBytes, 0);
    if (reading.readError != 0)
        return reading;
    if (std::memcmp(head, kMagic, size_t(headBytes)) == 0) {
        if (headBytes < kHeaderBytes) {
            reading.fresh = true;
            return reading;
        }
        return readLog();
    }
    return readList();
}

// Walks the records after the header. Body records are queued, and each acceptance drops the front
// of the queue. At the first damage, reading moves on once to the next record that checks out; a
// second damage ends the reading. end is where reading stopped.
KeptQueueFile::Reading KeptQueueFile::readLog()
{
    Reading reading;
    qint64 at = kHeaderBytes;
    while (at < m_size) {
        const qint64 left = m_size - at;
        if (left < kRecordHeadBytes) {
            // a header cut short: no record can follow it
            reading.torn = reading.damage.isEmpty();
            break;
        }
        char head[kRecordHeadBytes];
        reading.readError = readAt(m_fd, head, kRecordHeadBytes, at);
        if (reading.readError != 0)
            return reading;
        const char kind = head[0];
        const quint32 length = qFromBigEndian<quint32>(head + 1);
        const quint32 sum = qFromBigEndian<quint32>(head + 5);
        QString damage;
        qint64 next = kNotSearched;
        // An acceptance carrying a payload is not a valid record.
        if ((kind != kBody && kind != kAccepted) || (kind == kAccepted && length != 0)) {
            damage = QStringLiteral("a record of no known kind at byte %1").arg(at);
        } else if (length > kMaxBodyBytes) {
            damage = QStringLiteral("a message of %1 bytes at byte %2, over the bound of %3 bytes")
                         .arg(length).arg(at).arg(kMaxBodyBytes);
        } else if (qint64(length) > left - kRecordHeadBytes) {
            // The last write cut short, or a length damaged: only the
            // record last written can end short, so a record that reads
            // after this one makes it damage.
            if (!reading.damage.isEmpty())
                break;
            // If any later record checks out, this length is damage rather than a torn tail. The
            // position found is kept, so the damage handling below does not search again.
            next = nextRecord(at + 1, &reading.readError);
            if (reading.readError != 0)
                return reading;
            if (next == kNoRecord) {
                reading.torn = true;
                break;
            }
            damage = QStringLiteral("a message of %1 bytes at byte %2, past the end of the file's %3 bytes, %4")
                         .arg(length)
                         .arg(at)
                         .arg(m_size)
                         .arg(next >= 0 ? QStringLiteral("and a record that reads at byte %1").arg(next)
                                        : QStringLiteral("and more after it than the search for a record that "
                                                         "reads may take"));
        } else {
            // No more than the file holds: the length was checked against it.
            QByteArray payload(int(length), Qt::Uninitialized);
            reading.readError = readAt(m_fd, payload.data(), length, at + kRecordHeadBytes);
            if (reading.readError != 0)
                return reading;
            const qint64 bytes = kRecordHeadBytes + length;
            // The checksum covers the 5 head bytes and the payload, matching record().
            if (crc32(crc32(0, head, 5), payload.constData(), length) != sum) {
                damage = QStringLiteral("a record at byte %1 that fails its checksum").arg(at);
            } else if (kind == kBody) {
                reading.bodies.append(payload);
                reading.places.push_back(Slot{at, bytes, true});
                reading.heldBytes += bytes;
                if (!reading.damage.isEmpty())
                    ++reading.bodiesPast;
            } else if (!reading.damage.isEmpty()) {
                // which message an acceptance past the damage was for is
                // not known: all are posted again
                ++reading.acceptancesPast;
            } else if (reading.places.empty()) {
                damage = QStringLiteral("an acceptance at byte %1 with no message held").arg(at);
            } else {
                // An acceptance always retires the oldest body held, so the front is popped along
                // with its byte count.
                reading.heldBytes -= reading.places.front().bytes;
                reading.places.pop_front();
                reading.bodies.removeFirst();
            }
            if (damage.isEmpty()) {
                at += bytes;
                continue;
            }
        }
        // Damage: reading goes on at the next record that reads, once.
        if (!reading.damage.isEmpty())
            break;
        reading.damage = damage;
        // Only the past-the-end branch has already searched, so every other kind of damage
        // searches here.
        if (next == kNotSearched) {
            next = nextRecord(at + 1, &reading.readError);
            if (reading.readError != 0)
                return reading;
        }
        // With no record found, or the search stopping undecided, reading ends at the damaged
        // record's start.
        if (next < 0)
            break;
        reading.resumedAt = next;
        at = next;
    }
    reading.end = at;
    return reading;
}

// Scans byte by byte from `from` for a head with a known kind and a length that fits the file,
// then confirms it by summing its payload in 64 KiB pieces. Consecutive windows overlap by 8
// bytes, so a head that straddles a window boundary is still seen.
qint64 KeptQueueFile::nextRecord(qint64 from, int *error)
{
    constexpr qint64 kWindow = 64 * 1024;
    // Limits the total payload bytes checked. For example, with 1 MiB left the budget is 4 ×
    // 1048576 + 65536 = 4259840 bytes, so a span full of plausible heads cannot make the search
    // read without end.
    qint64 budget = 4 * (m_size - from) + kWindow;
    std::vector<char> window(size_t(kWindow + kRecordHeadBytes - 1));
    std::vector<char> payload(static_cast<size_t>(kWindow));
    for (qint64 base = from; m_size - base >= kRecordHeadBytes; base += kWindow) {
        const qint64 bytes = qMin<qint64>(qint64(window.size()), m_size - base);
        *error = readAt(m_fd, window.data(), bytes, base);
        if (*error != 0)
            return kNoRecord;
        // Stopping at kWindow means each start offset is looked at in exactly one window, and a
        // full 9-byte head must lie in the buffer.
        for (qint64 i = 0; i < kWindow && bytes - i >= kRecordHeadBytes; ++i) {
            const char *head = window.data() + i;
            if (head[0] != kBody && head[0] != kAccepted)
                continue;
            const quint32 length = qFromBigEndian<quint32>(head + 1);
            const qint64 at = base + i;
            if ((head[0] == kAccepted && length != 0) || length > kMaxBodyBytes
                || qint64(length) > m_size - at - kRecordHeadBytes)
                continue;
            // The search gives up, undecided, rather than go past the budget.
            if (budget < qint64(length))
                return kUndecided;
            budget -= length;
            quint32 sum = crc32(0, head, 5);
            for (qint64 done = 0; done < length;) {
                const qint64 chunk = qMin<qint64>(kWindow, length - done);
                *error = readAt(m_fd, payload.data(), chunk, at + kRecordHeadBytes + done);
                if (*error != 0)
                    return kNoRecord;
                sum = crc32(sum, payload.data(), chunk);
                done += chunk;
            }
            if (sum == qFromBigEndian<quint32>(head + 5))
                return at;
        }
    }
    return kNoRecord;
}

// The earlier format: the whole list as a QDataStream writes it (a 32-bit
// count, then each body's 32-bit length, 0xffffffff for none, and bytes).
KeptQueueFile::Reading KeptQueueFile::readList()
{
    Reading reading;
    reading.earlierFormat = true;
    qint64 at = 0;
    // Reads a big-endian 32-bit word at `at`, advances past it, and reports whether the read
    // worked.
    const auto word = [this, &at, &reading](quint32 *value) {
        char bytes[4];
        reading.readError = readAt(m_fd, bytes, 4, at);
        *value = qFromBigEndian<quint32>(bytes);
        at += 4;
        return reading.readError == 0;
    };
    quint32 count = 0;
    if (m_size < 4) {
        reading.damage = QStringLiteral("%1 bytes, cut short in its count").arg(m_size);
    } else if (!word(&count)) {
        return reading;
    } else if (qint64(count) > (m_size - at) / 4) {
        reading.damage = QStringLiteral("a count of %1 messages, more than its %2 bytes hold").arg(count).arg(m_size);
    }
    for (quint32 i = 0; reading.damage.isEmpty() && i < count; ++i) {
        quint32 length = 0;
        if (m_size - at < 4) {
            reading.damage = QStringLiteral("cut short after %1 of its %2 messages").arg(i).arg(count);
            break;
        }
        if (!word(&length))
            return reading;
        if (length == 0xffffffffu) {
            // A length of 0xffffffff marks a null entry, which is kept as an empty body so the
            // indexes stay aligned.
            reading.bodies.append(QByteArray());
            reading.places.push_back(Slot{});
            continue;
        }
        if (length > kMaxBodyBytes) {
            reading.damage = QStringLiteral("message %1 of %2 bytes, over the bound of %3 bytes")
                                 .arg(i + 1).arg(length).arg(kMaxBodyBytes);
            break;
        }
        if (qint64(length) > m_size - at) {
            reading.damage = QStringLiteral("message %1 of %2 bytes, past the end of its %3 bytes")
                                 .arg(i + 1).arg(length).arg(m_size);
            break;
        }
        QByteArray payload(int(length), Qt::Uninitialized);
        reading.readError = readAt(m_fd, payload.data(), length, at);
        if (reading.readError != 0)
            return reading;
        at += length;
        reading.bodies.append(payload);
        reading.places.push_back(Slot{});
    }
    // Bytes left over after the last entry also count as damage, which sends the file aside.
    if (reading.damage.isEmpty() && at != m_size)
        reading.damage = QStringLiteral("%1 bytes past the end of its list").arg(m_size - at);
    reading.end = at;
    return reading;
}

// Renames the file in place to its name plus ".damaged-" and the local time. If that is taken,
// "-2" up to "-999" is appended. The result is the full new path, or an empty string with problem
// set.
QString KeptQueueFile::setAside(QString *problem)
{
    const QByteArray base =
        m_name + ".damaged-" + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss")).toLatin1();
    for (int n = 1; n < 1000; ++n) {
        const QByteArray target = n == 1 ? base : base + '-' + QByteArray::number(n);
        int renamed = ::renameat2(m_folder, m_name.constData(), m_folder, target.constData(), RENAME_NOREPLACE);
        if (renamed != 0 && errno == EINVAL) {
            // a file system that cannot refuse to replace: the folder is this
            // process's alone, so a look first does
            struct stat seen {};
            if (::fstatat(m_folder, target.constData(), &seen, AT_SYMLINK_NOFOLLOW) == 0)
                errno = EEXIST;
            else
                renamed = ::renameat(m_folder, m_name.constData(), m_folder, target.constData());
        }
        if (renamed == 0)
            return QFileInfo(m_path).dir().filePath(QFile::decodeName(target));
        if (errno != EEXIST) {
            *problem = reason(errno);
            return QString();
        }
    }
    *problem = QStringLiteral("every name for it is taken");
    return QString();
}

// Truncating right after the header drops any partial content the file held.
void KeptQueueFile::writeHeader()
{
    const int error = writeAt(m_fd, kMagic, kHeaderBytes, 0);
    if (error != 0 || ::ftruncate(m_fd, kHeaderBytes) != 0) {
        failed(QStringLiteral("writing its header"), error ? error : errno);
        return;
    }
    m_size = kHeaderBytes;
}

// Writes at m_size, the tracked end, not at the file's end, so after a failed write the next one
// lands at the same place. Only bodies are synced: an acceptance lost to a crash means only that
// its body is read back and posted again.
bool KeptQueueFile::appendRecord(char kind, const QByteArray &payload, bool sync, qint64 *written)
{
    const QByteArray bytes = record(kind, payload);
    int error = writeAt(m_fd, bytes.constData(), bytes.size(), m_size);
    if (error == 0 && sync && ::fdatasync(m_fd) != 0)
        error = errno;
    if (error != 0) {
        failed(kind == kBody ? QStringLiteral("keeping a message") : QStringLiteral("marking a message taken"), error);
        return false;
    }
    m_size += bytes.size();
    *written = bytes.size();
    return true;
}

// A slot is pushed for every body, oversized ones too, so m_slots stays index-aligned with the
// caller's list. bodyAt must already return this body at its new index, since a rewrite may encode
// it from there.
void KeptQueueFile::append(const QByteArray &body, const BodyAt &bodyAt)
{
    if (!isOpen())
        return;
    Slot slot;
    if (body.size() > kMaxBodyBytes) {
        // what the file would refuse to read is not written
        slot.storable = false;
        ACLOG_ERROR() << qUtf8Printable(QStringLiteral("A message of %1 bytes is over the bound of %2 bytes of one "
                                                       "message in %3: it is held in memory only, and lost should "
                                                       "the process end before the portal takes it")
                                            .arg(body.size())
                                            .arg(kMaxBodyBytes)
                                            .arg(m_path));
        m_slots.push_back(slot);
        return;
    }
    m_slots.push_back(slot);
    if (m_rewrite) {
        rewrite(bodyAt);
        return;
    }
    qint64 written = 0;
    if (appendRecord(kBody, body, true, &written)) {
        // appendRecord() has already advanced m_size, so subtracting the record's size gives where
        // the record starts.
        m_slots.back().offset = m_size - written;
        m_slots.back().bytes = written;
        m_heldBytes += written;
    }
}

// When the last slot goes, the file is cut back to its header instead of getting an acceptance. A
// first slot with no record (offset below 0) needs no acceptance. Otherwise an unsynced acceptance
// is appended, and the file is compacted once the dead bytes reach kRewriteBytes and at least
// equal the live ones.
void KeptQueueFile::dropFirst(const BodyAt &bodyAt)
{
    if (!isOpen() || m_slots.empty())
        return;
    const Slot first = m_slots.front();
    m_slots.pop_front();
    if (m_rewrite) {
        rewrite(bodyAt);
        return;
    }
    if (m_slots.empty()) {
        cutToHeader();
        return;
    }
    if (first.offset < 0)
        return;
    m_heldBytes -= first.bytes;
    qint64 written = 0;
    if (!appendRecord(kAccepted, QByteArray(), false, &written))
        return;
    // The file past its header is dead bytes plus live ones, so this gives the bytes of accepted
    // bodies and acceptances.
    const qint64 dropped = m_size - kHeaderBytes - m_heldBytes;
    if (dropped >= kRewriteBytes && dropped >= m_heldBytes)
        rewrite(bodyAt);
}

void KeptQueueFile::dropAll()
{
    if (!isOpen())
        return;
    m_slots.clear();
    // With no slots left, a rewrite never calls bodyAt, so an empty BodyAt is enough.
    if (m_rewrite)
        rewrite(BodyAt());
    else
        cutToHeader();
}

void KeptQueueFile::cutToHeader()
{
    if (::ftruncate(m_fd, kHeaderBytes) != 0) {
        failed(QStringLiteral("dropping what it held"), errno);
        return;
    }
    m_size = kHeaderBytes;
    m_heldBytes = 0;
}

// Builds the file anew under the temporary name. Records already in the file are copied byte for
// byte from their slots' offsets, and the others are encoded from bodyAt. The result is synced,
// renamed over the queue's name, and the folder is synced. On failure the temporary file is
// removed and the old file and state stay as they were, with m_rewrite still set, so the next
// change tries again.
void KeptQueueFile::rewrite(const BodyAt &bodyAt)
{
    const QByteArray temporary = m_name + ".new";
    int error = 0;
    const int fd = ::openat(m_folder, temporary.constData(),
                            O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat seen {};
    if (fd < 0)
        error = errno;
    else if (::fstat(fd, &seen) != 0)
        error = errno;
    else if (!S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid())
        error = EEXIST;
    std::deque<Slot> places = m_slots;
    qint64 size = kHeaderBytes;
    qint64 held = 0;
    if (error == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if ((seen.st_mode & 07777) != 0600)
            ::fchmod(fd, 0600);
        QByteArray buffer(kMagic, int(kHeaderBytes));
        qint64 flushed = 0;
        for (int i = 0; error == 0 && i < int(places.size()); ++i) {
            Slot &slot = places[size_t(i)];
            // A body over the bound gets no record, and its slot keeps its place in the order.
            if (!slot.storable)
                continue;
            if (slot.offset >= 0) {
                // a record of the file as it is: copied as it stands
                const int start = buffer.size();
                buffer.resize(start + int(slot.bytes));
                error = readAt(m_fd, buffer.data() + start, slot.bytes, slot.offset);
            } else {
                const QByteArray bytes = record(kBody, bodyAt(i));
                buffer += bytes;
                slot.bytes = bytes.size();
            }
            // Offsets are positions in the new file, computed as it is built, so they hold once
            // the rename lands.
            slot.offset = size;
            size += slot.bytes;
            held += slot.bytes;
            if (error == 0 && buffer.size() >= kWriteChunk) {
                error = writeAt(fd, buffer.constData(), buffer.size(), flushed);
                flushed += buffer.size();
                buffer.clear();
            }
        }
        if (error == 0)
            error = writeAt(fd, buffer.constData(), buffer.size(), flushed);
        if (error == 0 && ::fdatasync(fd) != 0)
            error = errno;
        if (error == 0 && ::renameat(m_folder, temporary.constData(), m_folder, m_name.constData()) != 0)
            error = errno;
    }
    if (error != 0) {
        if (fd >= 0) {
            ::close(fd);
            ::unlinkat(m_folder, temporary.constData(), 0);
        }
        failed(QStringLiteral("writing it anew"), error);
        return;
    }
    // the new name lasts a power cut too
    ::fsync(m_folder);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_slots = std::move(places);
    m_size = size;
    m_heldBytes = held;
    m_rewrite = false;
}

// Setting m_rewrite makes the next append or drop rewrite the whole file from m_slots and bodyAt
// instead of appending to a file whose end may not match m_size.
void KeptQueueFile::failed(const QString &what, int error)
{
    m_rewrite = true;
    ACLOG_ERROR() << qUtf8Printable(QStringLiteral("The portal's queue could not be stored in %1 (%2): %3 - what it "
                                                   "holds is lost should the process end before the portal takes "
                                                   "it; it is written anew at its next change")
                                        .arg(m_path, what, reason(error)));
}
