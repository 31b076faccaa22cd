/*
 * Reads and writes the file-backed event log under one root folder: a JSON channel list and one
 * append-only file per channel, holding one JSON object per line. readChannels and findChannel
 * both read the list's bytes first. They then parse them into EventLogChannelConfig values and
 * share one process-wide cached reading, guarded by a mutex, so findChannel parses again, and
 * warns again, only when the bytes differ. appendRecord writes lines built by recordLine.
 * EventLogReader follows a channel file by byte offset, numbers complete lines and turns each into
 * a record with parseRecordLine. Warnings go to the sink list that EventLog::addLogSink and
 * removeLogSink manage.
 */
#include "eventlogstore.h"

#include "logsinklist.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSet>
#include <QUrl>
#include <QtDebug>

#include <climits>
#include <cmath>
#include <utility>

namespace Platform {

namespace {

// The layer's log lines (EventLog::addLogSink).
LogSinkList &logSinks()
{
    // Allocated once and never deleted, so a warning issued during static destruction still finds
    // a valid list.
    static LogSinkList *const sinks = new LogSinkList;
    return *sinks;
}

template <typename... Items>
void warn(const Items &...items)
{
    logSinks().warn(items...);
}

// The index in each array is the stored number: readEnumValue turns a matched name into its index
// and enumValue turns an index back into a name, so the order must follow
// EventLogChannelConfig::Isolation and Type.
const char *const kIsolationNames[] = {"Application", "System", "Custom"};
const char *const kTypeNames[] = {"Admin", "Operational", "Analytic", "Debug"};

// A name of the list (any case) or a non-negative whole number.
bool readEnumValue(const QJsonValue &value, const char *const *names, int nameCount,
                   quint32 defaultValue, quint32 *out)
{
    // A missing or null value takes the default, e.g. an entry without "type" gets TypeAdmin (0).
    if (value.isUndefined() || value.isNull()) {
        *out = defaultValue;
        return true;
    }
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Only whole numbers within quint32 pass: 2 is accepted, while 2.5 and -1 make the entry
        // fail.
        if (d < 0 || d > double(UINT_MAX) || d != std::floor(d))
            return false;
        *out = quint32(d);
        return true;
    }
    if (!value.isString())
        return false;
    const QString text = value.toString();
    // Names match in any case: "operational" in kTypeNames gives 1.
    for (int i = 0; i < nameCount; ++i) {
        if (text.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0) {
            *out = quint32(i);
            return true;
        }
    }
    return false;
}

QJsonValue enumValue(quint32 value, const char *const *names, int nameCount)
{
    // A value with a name is written as that name; any other, e.g. isolation 7, is written as a
    // plain number, which readEnumValue accepts back.
    if (value < quint32(nameCount))
        return QString::fromLatin1(names[value]);
    return double(value);
}

// Only JSON numbers that are whole and within 0..max pass; a string such as "7" fails.
bool readWholeNumber(const QJsonValue &value, double max, double *out)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    if (d < 0 || d > max || d != std::floor(d))
        return false;
    *out = d;
    return true;
}

} // namespace

EventLogStore::EventLogStore() : m_root(defaultRoot()) {}

EventLogStore::EventLogStore(const QString &root) : m_root(root) {}

QString EventLogStore::defaultRoot()
{
    // An empty variable counts as unset.
    const QString fromEnvironment = qEnvironmentVariable("AGENT_EVENTLOG_ROOT");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // Without a QCoreApplication, the program's folder comes from the /proc link to the running
    // executable.
    const QString programDir = QCoreApplication::instance()
        ? QCoreApplication::applicationDirPath()
        : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    return QDir(programDir).filePath(QStringLiteral("eventlog"));
}

QString EventLogStore::channelsFilePath() const
{
    return QDir(m_root).filePath(QStringLiteral("channels.json"));
}

QString EventLogStore::recordFilePath(const QString &channelPath) const
{
    // "/" and every other character that is not safe in a file name are
    // percent-encoded: "Microsoft-Windows-Foo%2FOperational.log".
    const QByteArray encoded = QUrl::toPercentEncoding(channelPath, QByteArrayLiteral(" "));
    return QDir(m_root).filePath(QString::fromLatin1(encoded) + QStringLiteral(".log"));
}

namespace {

// The last reading of a channel list: the file, the bytes it held and the
// channels read from them. A look-up of one channel uses it while the file
// holds the same bytes, so an entry left out is warned about once per
// reading of the list, not once per look-up (a monitor looks up each
// channel of the list several times as it starts).
struct ChannelListReading
{
    // Guards path, bytes and channels. readChannels and findChannel both hold it while they parse
    // and store a reading, so threads never see a reading that is half replaced.
    QMutex mutex;
    QString path;
    QByteArray bytes;
    QList<EventLogChannelConfig> channels;
};

ChannelListReading &lastReading()
{
    static ChannelListReading *const reading = new ChannelListReading;
    return *reading;
}

// The bytes of a channel list; false with *error set when it cannot be
// read, true with *exists false when there is no file.
bool readListFile(const QString &path, QByteArray *bytes, bool *exists, QString *error)
{
    // Checked before opening, so a missing file is an empty list rather than an open error.
    QFile file(path);
    *exists = file.exists();
    if (!*exists)
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    *bytes = file.readAll();
    return true;
}

// The channels of a list's bytes, each entry left out told once.
bool parseChannels(const QByteArray &bytes, const QString &path, QList<EventLogChannelConfig> *channels,
                   QString *error)
{
    // Cleared first, so a failed parse leaves no partial list.
    channels->clear();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    // Only a document that is not an object holding a "channels" array fails the whole list; a bad
    // entry inside it is only left out.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()
        || !document.object().value(QStringLiteral("channels")).isArray()) {
        if (error)
            *error = QStringLiteral("%1 is not a channel list: %2").arg(path, parseError.errorString());
        return false;
    }
    // Paths are kept case-folded, so "application" after "Application" counts as a repeat; the
    // first entry of a path wins.
    QSet<QString> seen;
    const QJsonArray entries = document.object().value(QStringLiteral("channels")).toArray();
    for (const QJsonValue &entry : entries) {
        // A non-object entry becomes an empty object and so fails the path check.
        const QJsonObject object = entry.toObject();
        EventLogChannelConfig config;
        config.path = object.value(QStringLiteral("path")).toString();
        if (config.path.isEmpty() || seen.contains(config.path.toCaseFolded())) {
            warn("Event log: channel entry without a path or repeated, left out:", config.path);
            continue;
        }
        const QJsonValue enabled = object.value(QStringLiteral("enabled"));
        const QJsonValue classic = object.value(QStringLiteral("classic"));
        // A present key of the wrong type fails the entry, e.g. "enabled": "yes".
        if ((!enabled.isUndefined() && !enabled.isBool())
            || (!classic.isUndefined() && !classic.isBool())
            || !readEnumValue(object.value(QStringLiteral("isolation")), kIsolationNames, 3,
                              EventLogChannelConfig::IsolationApplication, &config.isolation)
            || !readEnumValue(object.value(QStringLiteral("type")), kTypeNames, 4,
                              EventLogChannelConfig::TypeAdmin, &config.type)) {
            warn("Event log: channel entry with unknown values, left out:", config.path);
            continue;
        }
        // Missing keys take the defaults of EventLogChannelConfig: enabled true, classic false.
        config.enabled = enabled.toBool(true);
        config.classic = classic.toBool(false);
        seen.insert(config.path.toCaseFolded());
        channels->append(config);
    }
    return true;
}

} // namespace

bool EventLogStore::readChannels(QList<EventLogChannelConfig> *channels, QString *error) const
{
    // Cleared first, so a missing file returns true with an empty list.
    channels->clear();
    const QString path = channelsFilePath();
    QByteArray bytes;
    bool exists = false;
    if (!readListFile(path, &bytes, &exists, error))
        return false;
    if (!exists)
        return true;
    ChannelListReading &reading = lastReading();
    // The parse runs under the lock, and its result is stored as the last reading, so a later
    // findChannel on the same bytes neither parses nor warns again.
    QMutexLocker locker(&reading.mutex);
    if (!parseChannels(bytes, path, channels, error))
        return false;
    reading.path = path;
    reading.bytes = bytes;
    reading.channels = *channels;
    return true;
}

bool EventLogStore::findChannel(const QString &channelPath, EventLogChannelConfig *config) const
{
    if (channelPath.isEmpty())
        return false;
    const QString path = channelsFilePath();
    QByteArray bytes;
    bool exists = false;
    // A read error and a missing file both mean the channel is not found.
    if (!readListFile(path, &bytes, &exists, nullptr) || !exists)
        return false;
    // The list as last read while the file holds the same bytes; read again
    // (a new reading) once it changed.
    ChannelListReading &reading = lastReading();
    QMutexLocker locker(&reading.mutex);
    // The whole byte content is compared, so any edit to the file, even one of whitespace, starts
    // a new reading with new warnings.
    if (reading.path != path || reading.bytes != bytes) {
        QList<EventLogChannelConfig> channels;
        if (!parseChannels(bytes, path, &channels, nullptr))
            return false;
        reading.path = path;
        reading.bytes = bytes;
        reading.channels = channels;
    }
    // Repeats were already left out, so at most one entry matches in any case.
    for (const EventLogChannelConfig &channel : qAsConst(reading.channels)) {
        if (channel.path.compare(channelPath, Qt::CaseInsensitive) == 0) {
            *config = channel;
            return true;
        }
    }
    return false;
}

bool EventLogStore::writeChannels(const QList<EventLogChannelConfig> &channels, QString *error) const
{
    QJsonArray entries;
    for (const EventLogChannelConfig &channel : channels) {
        QJsonObject object;
        object.insert(QStringLiteral("path"), channel.path);
        object.insert(QStringLiteral("enabled"), channel.enabled);
        object.insert(QStringLiteral("classic"), channel.classic);
        object.insert(QStringLiteral("isolation"), enumValue(channel.isolation, kIsolationNames, 3));
        object.insert(QStringLiteral("type"), enumValue(channel.type, kTypeNames, 4));
        entries.append(object);
    }
    QJsonObject root;
    root.insert(QStringLiteral("channels"), entries);

    // Creates the root folder if needed, so the save file can be opened inside it.
    QDir().mkpath(m_root);
    // QSaveFile writes to a temporary file and replaces channels.json only on commit.
    QSaveFile file(channelsFilePath());
    const QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Indented);
    // A write cut short shows at the flush; the old list stays then.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.flush()
        || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool EventLogStore::appendRecord(const QString &channelPath, const EventLogRecord &record,
                                 QString *error) const
{
    // The root is created on the first append, so a feeder needs no prior setup.
    QDir().mkpath(m_root);
    QFile file(recordFilePath(channelPath));
    const QByteArray line = recordLine(record);
    // One write of the whole line, so concurrent appenders do not interleave.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)
        || file.write(line) != line.size()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

// Neither recordId nor channel is written. Empty data and an invalid time leave out their keys,
// which parseRecordLine reads back as empty data and a missing time.
QByteArray EventLogStore::recordLine(const EventLogRecord &record)
{
    QJsonObject object;
    object.insert(QStringLiteral("Provider"), record.provider);
    object.insert(QStringLiteral("EventID"), int(record.eventId));
    object.insert(QStringLiteral("Level"), int(record.level));
    if (!record.data.isEmpty())
        object.insert(QStringLiteral("Data"), record.data);
    if (record.timeCreated.isValid())
        object.insert(QStringLiteral("TimeCreated"),
                      record.timeCreated.toUTC().toString(Qt::ISODateWithMs));
    // Compact output holds no line feed, so each record stays on a single line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

bool EventLogStore::parseRecordLine(const QByteArray &line, EventLogRecord *record)
{
    QJsonParseError parseError;
    // Trimmed, so a trailing "\n" or "\r\n" is accepted.
    const QJsonDocument document = QJsonDocument::fromJson(line.trimmed(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();

    // Works on a copy, so a failed parse leaves *record as it was. recordId, channel and, when
    // TimeCreated is absent, timeCreated keep their values.
    EventLogRecord parsed = *record;
    const QJsonValue provider = object.value(QStringLiteral("Provider"));
    const QJsonValue eventId = object.value(QStringLiteral("EventID"));
    const QJsonValue level = object.value(QStringLiteral("Level"));
    const QJsonValue data = object.value(QStringLiteral("Data"));
    const QJsonValue time = object.value(QStringLiteral("TimeCreated"));
    double number = 0;

    // An absent Provider becomes an empty string; a non-string one rejects the line.
    if (!provider.isUndefined() && !provider.isString())
        return false;
    parsed.provider = provider.toString();
    // An absent EventID becomes 0; 70000 is beyond 65535 and rejects the line.
    if (eventId.isUndefined())
        parsed.eventId = 0;
    else if (readWholeNumber(eventId, 65535, &number))
        parsed.eventId = quint16(number);
    else
        return false;
    // An absent Level becomes 4; 300 is beyond 255 and rejects the line.
    if (level.isUndefined())
        parsed.level = 4;
    else if (readWholeNumber(level, 255, &number))
        parsed.level = quint8(number);
    else
        return false;
    if (!data.isUndefined() && !data.isString())
        return false;
    parsed.data = data.toString();
    if (!time.isUndefined()) {
        // A non-string time converts to an empty text, which gives an invalid moment, so both
        // checks below reject it.
        const QDateTime moment = QDateTime::fromString(time.toString(), Qt::ISODateWithMs);
        if (!time.isString() || !moment.isValid())
            return false;
        parsed.timeCreated = moment.toUTC();
    }
    *record = parsed;
    return true;
}

EventLogReader::EventLogReader(const QString &filePath, const QString &channelPath)
    : m_path(filePath), m_channel(channelPath)
{
}

void EventLogReader::seekToEnd()
{
    // Starts from the beginning, so the line count becomes the number of complete lines now in the
    // file. It then reads them all with no record list, which counts lines without parsing them
    // and leaves the offset at the end of the last complete line.
    m_offset = 0;
    m_lineCount = 0;
    m_skipping = false;
    readNext(INT_MAX, nullptr);
}

bool EventLogReader::hasNewData() const
{
    // Only the size is compared, so a file rewritten to the same size reads as unchanged.
    return QFileInfo(m_path).size() != m_offset;
}

int EventLogReader::readNext(int max, QList<EventLogRecord> *records)
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        // When the file exists but cannot be opened, the position is kept and a later call tries
        // again.
        if (!file.exists()) {
            // removed: a new file starts from its beginning
            m_offset = 0;
            m_lineCount = 0;
            m_skipping = false;
        }
        return 0;
    }
    // A file shorter than the position was cleared, so counting restarts and the first line again
    // gets record id 1.
    if (file.size() < m_offset) {
        m_offset = 0;
        m_lineCount = 0;
        m_skipping = false;
    }
    if (file.size() == m_offset || max <= 0 || !file.seek(m_offset))
        return 0;

    const qint64 limit = EventLogStore::kMaxRecordLine;
    int count = 0;
    while (count < max) {
        // At most limit + 1 bytes: a longer line is oversized.
        const QByteArray line = file.readLine(limit + 2);
        if (line.isEmpty())
            break;
        // A chunk without a line feed is either an unfinished tail of at most limit bytes, left
        // for a later call, or the start of an oversized line. The oversized line and every later
        // chunk of it are skipped, and the offset moves past them so the next call resumes inside
        // the line.
        if (!line.endsWith('\n')) {
            if (line.size() <= limit && !m_skipping)
                break; // still being written
            if (!m_skipping)
                warn("Event log: oversized record line dropped in", m_path);
            m_skipping = true;
            m_offset += line.size();
            continue;
        }
        m_offset += line.size();
        // This chunk ends the oversized line. It still takes a line number, so later record ids
        // keep matching line positions.
        if (m_skipping) {
            m_skipping = false;
            ++m_lineCount;
            continue;
        }
        if (line.trimmed().isEmpty())
            continue;
        ++m_lineCount;
        // With no record list (seekToEnd), lines are counted but not parsed, and count stays 0, so
        // the loop runs to the end of the complete lines.
        if (!records)
            continue;
        EventLogRecord record;
        // A malformed line keeps its line number, so the records after it keep their positions as
        // ids.
        if (!EventLogStore::parseRecordLine(line, &record)) {
            warn("Event log: malformed record line", m_lineCount, "dropped in", m_path);
            continue;
        }
        record.recordId = m_lineCount;
        record.channel = m_channel;
        // A line without a time gets the moment it was read.
        if (!record.timeCreated.isValid())
            record.timeCreated = QDateTime::currentDateTimeUtc();
        records->append(record);
        ++count;
    }
    return count;
}

namespace EventLog {

int addLogSink(LogSink sink)
{
    // Returns the id that removeLogSink takes.
    return logSinks().add(std::move(sink));
}

void removeLogSink(int id)
{
    logSinks().remove(id);
}

} // namespace EventLog

} // namespace Platform
