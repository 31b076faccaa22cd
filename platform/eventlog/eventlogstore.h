#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

namespace Platform {

// One event-log channel and the configuration properties a reader of the
// channel list sees, in the values the Windows event log uses.
struct EventLogChannelConfig {
    enum Isolation : quint32 { IsolationApplication = 0, IsolationSystem = 1, IsolationCustom = 2 };
    enum Type : quint32 { TypeAdmin = 0, TypeOperational = 1, TypeAnalytic = 2, TypeDebug = 3 };

    QString path;
    bool enabled = true;
    bool classic = false;
    quint32 isolation = IsolationApplication;
    quint32 type = TypeAdmin;
};

// One record of a channel.
struct EventLogRecord {
    // 1 for the first record line of the channel's file, 2 for the next, ...
    quint64 recordId = 0;
    QString channel;
    QString provider;
    quint16 eventId = 0;
    // 0 log always, 1 critical, 2 error, 3 warning, 4 information, 5 verbose
    quint8 level = 4;
    QString data;
    // UTC; the moment the record was read when the line carries no time
    QDateTime timeCreated;
};

// The event log of this machine, kept as plain files that a test, a tool or
// an administrator can read and extend:
//
//   <root>/channels.json     the channels, in enumeration order:
//     {"channels": [
//       {"path": "Application", "enabled": true, "classic": true,
//        "isolation": "Application", "type": "Admin"},
//       {"path": "Microsoft-Windows-Foo/Operational", "enabled": false,
//        "isolation": "System", "type": "Operational"}]}
//     isolation: Application, System, Custom (or the numbers 0, 1, 2, ...);
//     type: Admin, Operational, Analytic, Debug (or 0, 1, 2, 3); missing
//     values: enabled true, classic false, Application, Admin.
//   <root>/<channel path, percent-encoded>.log   the channel's records, one
//     JSON object a line, appended at the end:
//     {"Provider": "Service Control Manager", "EventID": 7036, "Level": 4,
//      "Data": "The service entered the running state.",
//      "TimeCreated": "2024-05-01T10:00:00.000Z"}
//     Provider, Data and TimeCreated may be left out; Level defaults to 4.
//
// The root is AGENT_EVENTLOG_ROOT when set, else the folder "eventlog"
// beside the running program. Channel paths are compared without regard to
// case, as the Windows event log does.
class EventLogStore
{
public:
    // Lines longer than this are dropped as malformed.
    static constexpr int kMaxRecordLine = 64 * 1024;

    EventLogStore();
    explicit EventLogStore(const QString &root);

    static QString defaultRoot();

    QString root() const { return m_root; }
    QString channelsFilePath() const;
    // The record file of a channel path (whether or not the channel exists).
    QString recordFilePath(const QString &channelPath) const;

    // The channels of channels.json in their order. A missing file is an
    // empty list; an unreadable or malformed file gives false with *error
    // set. Entries without a path, with an unknown isolation or type name,
    // or repeating an earlier path are left out, each with one warning per
    // call (a reading of the list).
    bool readChannels(QList<EventLogChannelConfig> *channels, QString *error = nullptr) const;
    // The channel of this path (any case); false when there is none. Looked
    // up in the list as last read while channels.json holds the same bytes,
    // so a look-up warns about no entry that its reading has told already;
    // a changed file is read again (a new reading).
    bool findChannel(const QString &channelPath, EventLogChannelConfig *config) const;

    // Writers for tests, tools and feeders. writeChannels replaces
    // channels.json; appendRecord adds one line to the channel's file (the
    // record id is not written: it is the line's position).
    bool writeChannels(const QList<EventLogChannelConfig> &channels, QString *error = nullptr) const;
    bool appendRecord(const QString &channelPath, const EventLogRecord &record,
                      QString *error = nullptr) const;

    // One record line, line feed included.
    static QByteArray recordLine(const EventLogRecord &record);
    // Parses one record line (with or without its line feed); false when it
    // is not a record. Leaves recordId, channel and a missing time alone.
    static bool parseRecordLine(const QByteArray &line, EventLogRecord *record);

private:
    QString m_root;
};

// Reads the records appended to one channel's file after a position. Only
// complete lines count: a line still being written is read once its line
// feed arrives. A file that became shorter than the position was cleared;
// reading then starts again at its beginning. Not thread-safe.
class EventLogReader
{
public:
    EventLogReader(const QString &filePath, const QString &channelPath);

    // Skips every complete line the file holds now (future records only).
    void seekToEnd();
    // Up to max records after the position, oldest first; blank lines are
    // skipped, malformed and oversized lines are dropped with a warning.
    // Returns the number appended to *records (0 when nothing new).
    int readNext(int max, QList<EventLogRecord> *records);
    // Whether the file changed size since the position (new bytes, or a
    // cleared file).
    bool hasNewData() const;

    QString channelPath() const { return m_channel; }
    qint64 position() const { return m_offset; }

private:
    QString m_path;
    QString m_channel;
    qint64 m_offset = 0;
    quint64 m_lineCount = 0;
    // inside an oversized line whose end has not been read yet
    bool m_skipping = false;
};

namespace EventLog {

// Where the warnings of the store and its readers go (a channel entry left
// out, a record line dropped). The layer is one library per process and
// each module keeps its own log file, so a module that reads the event log
// adds a sink that writes into its own logger while it is loaded
// (eventloglog.h does that for a monitor module). Each line goes to every
// sink added and not removed; while there is none, to qWarning (standard
// error). level is numbered as the logger's levels (3: warning). A sink is
// called with a lock held and must not use the event log.
using LogSink = std::function<void(int level, const QString &line)>;
// Returns the id that removes the sink.
int addLogSink(LogSink sink);
void removeLogSink(int id);

} // namespace EventLog

} // namespace Platform
