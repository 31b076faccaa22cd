#include "logger.h"
#include "logtext.h"
#include "logtimestamp.h"
#include "rotatingfiledestination.h"
#include "secretmask.h"
#include "signalsafetext.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qint64 kMaxFileSize = 32768;
constexpr int kMaxBackups = 10;
constexpr qint64 kAgentCoreMaxFileSize = 1048576;
constexpr int kAgentCoreMaxBackups = 3;
// One statement writes at most this many characters of its items, so a
// huge value (a set id, a script) cannot take the logs past their
// rotation bound.
constexpr int kMaxLineCharacters = 64 * 1024;

} // namespace

bool Logger::maskSecretsIn(QString &text)
{
    return SecretMask::maskIn(text);
}

// The loggers of the process's modules, for a crash line. One module
// installs the crash handler; the lines that batches of the other modules
// keep must not be lost with the process. Each module carries this
// function, and the dynamic linker resolves its exported name to the first
// module that defines it (the manager library a program is linked with),
// so the modules it loads share that module's list. A module outside its
// reach (loaded by a program that exports nothing) keeps a list of its own.
struct AgentLogCrashList
{
    struct Entry
    {
        std::atomic<void (*)(void *) noexcept> write;
        std::atomic<void *> logger;
    };
    Entry entries[32];
};

extern "C" __attribute__((visibility("default"))) AgentLogCrashList *agent_log_crash_list()
{
    // Trivially destructible: valid until the process ends.
    static AgentLogCrashList list;
    return &list;
}

QString Logger::maskSecrets(const QString &text)
{
    return SecretMask::masked(text);
}

void Logger::makeFolderPrivate(const QByteArray &path)
{
    struct stat info {};
    if (::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && !(info.st_mode & S_IWOTH))
        ::chmod(path.constData(), 0700);
}

Logger::Logger()
{
    m_destinations.reserve(2);
    // A crash line before the first statement needs the offset too.
    LogTimestamp::utcOffsetSeconds(LogTimestamp::currentUtcMsecs());
    for (AgentLogCrashList::Entry &entry : agent_log_crash_list()->entries) {
        void *expected = nullptr;
        if (entry.logger.compare_exchange_strong(expected, this)) {
            entry.write.store(&Logger::writeKeptLines);
            break;
        }
    }
}

Logger::~Logger()
{
    for (AgentLogCrashList::Entry &entry : agent_log_crash_list()->entries) {
        void *expected = this;
        if (entry.logger.compare_exchange_strong(expected, nullptr)) {
            entry.write.store(nullptr);
            break;
        }
    }
}

Logger &Logger::instance()
{
    static Logger logger;
    return logger;
}

void Logger::setupLogFile(const QString &fileName)
{
    setupFileDestination(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tovlogs")),
                         fileName, kMaxFileSize, kMaxBackups);
}

void Logger::setupLogFile(const QString &folder, const QString &fileName)
{
    setupFileDestination(QDir(QCoreApplication::applicationDirPath()).filePath(folder), fileName,
                         kAgentCoreMaxFileSize, kAgentCoreMaxBackups);
}

void Logger::setupFileDestination(const QString &folderPath, const QString &fileName,
                                  qint64 maxFileSize, int maxBackups)
{
    if (m_setupDone)
        return;
    // A folder that cannot be made is not reported here: the file
    // destination reports the file it cannot open.
    QDir().mkpath(folderPath);
    // Root's logs are root's alone: the folder is made private even when an
    // earlier version left it open (never a shared folder such as /tmp).
    // The programs' own folder is never made private: other users' processes
    // (a procedure run in a user's session) start programs from it.
    const QString folder = QFileInfo(folderPath).canonicalFilePath();
    if (::geteuid() == 0 && folder != QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath())
        makeFolderPrivate(QFile::encodeName(folderPath));
    setLevel(Trace);
    if (!fileName.isEmpty()) {
        m_filePath = QDir(folderPath).filePath(fileName);
        addDestination(std::make_shared<RotatingFileDestination>(m_filePath, maxFileSize, maxBackups));
    }
    m_setupDone = true;
}

void Logger::addDestination(std::shared_ptr<LogDestination> destination)
{
    m_destinations.push_back(std::move(destination));
}

void Logger::write(const QString &line, int level)
{
    QMutexLocker lock(&m_mutex);
    for (const auto &destination : m_destinations)
        destination->write(line, level);
}

void Logger::writeLines(const char *utf8, const LogLineEnd *lines, std::size_t count)
{
    QMutexLocker lock(&m_mutex);
    for (const auto &destination : m_destinations)
        destination->writeLines(utf8, lines, count);
}

void LogDestination::writeLines(const char *utf8, const LogLineEnd *lines, std::size_t count)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        write(QString::fromUtf8(utf8 + start, int(lines[i].end - start - 1)), lines[i].level);
        start = lines[i].end;
    }
}

void Logger::writeKeptLines(void *logger) noexcept
{
    Logger *self = static_cast<Logger *>(logger);
    for (BatchSlot &slot : self->m_batchSlots) {
        if (!slot.taken.load(std::memory_order_acquire) || !slot.data)
            continue;
        const std::size_t size = slot.size.load(std::memory_order_acquire);
        if (size == 0)
            continue;
        for (const auto &destination : self->m_destinations)
            destination->writeFromSignalHandler(slot.data.get(), size);
    }
}

void Logger::writeFromSignalHandler(int level, const char *message) noexcept
{
    // What open batches keep comes first: it was logged before. A batch
    // being written out this moment may appear twice, never be lost.
    bool listed = false;
    for (AgentLogCrashList::Entry &entry : agent_log_crash_list()->entries) {
        void *logger = entry.logger.load(std::memory_order_acquire);
        void (*write)(void *) noexcept = entry.write.load(std::memory_order_acquire);
        if (logger && write)
            write(logger);
        listed = listed || logger == this;
    }
    if (!listed)
        writeKeptLines(this);
    char buffer[1024];
    SignalSafeText line(buffer, sizeof buffer - 1);
    if (m_includeLevel)
        line.append(tagText(level)).append(" ");
    if (m_includeTimestamp) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const long long msecs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000
            + static_cast<long long>(LogTimestamp::lastUtcOffsetSeconds()) * 1000;
        line.appendTimestamp(msecs).append(" ");
    }
    line.append(message).append(" ");
    // The spare byte keeps room for the line end even when the text was cut.
    buffer[line.size()] = '\n';
    for (const auto &destination : m_destinations)
        destination->writeFromSignalHandler(buffer, line.size() + 1);
}

const char *Logger::tagText(int level)
{
    switch (level) {
    case Trace: return "[TRACE]";
    case Debug: return "[DEBUG]";
    case Info: return "[INFO] ";
    case Warn: return "[WARN] ";
    case Error: return "[ERROR]";
    case Fatal: return "[FATAL]";
    case Off: return "";
    default: return "[INFO] ";
    }
}

QString Logger::tag(int level)
{
    return QString::fromLatin1(tagText(level));
}

namespace {

// The batch open on this thread for this module's logger, if any.
thread_local LogBatch *t_batch = nullptr;

} // namespace

LogBatch::LogBatch()
{
    if (t_batch)
        return;  // the outer batch keeps the lines
    t_batch = this;
    m_owner = true;
    Logger &logger = Logger::instance();
    for (Logger::BatchSlot &slot : logger.m_batchSlots) {
        bool expected = false;
        if (slot.taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            if (!slot.data)
                slot.data.reset(new char[Logger::kBatchBytes]);
            m_slot = &slot;
            break;
        }
    }
}

LogBatch::~LogBatch()
{
    if (!m_owner)
        return;
    flush();
    t_batch = nullptr;
    if (m_slot)
        m_slot->taken.store(false, std::memory_order_release);
}

void LogBatch::flush()
{
    if (!m_slot || m_slot->lines.empty())
        return;
    Logger::instance().writeLines(m_slot->data.get(), m_slot->lines.data(), m_slot->lines.size());
    m_slot->lines.clear();
    m_slot->size.store(0, std::memory_order_release);
}

bool LogBatch::add(const QByteArray &line, int level)
{
    const std::size_t size = std::size_t(line.size());
    if (m_slot->size.load(std::memory_order_relaxed) + size > Logger::kBatchBytes)
        flush();
    if (size > Logger::kBatchBytes)
        return false;  // a line this long goes on its own
    const std::size_t at = m_slot->size.load(std::memory_order_relaxed);
    std::memcpy(m_slot->data.get() + at, line.constData(), size);
    m_slot->lines.push_back({at + size, level});
    // Published after the bytes: a signal handler reads whole lines only.
    m_slot->size.store(at + size, std::memory_order_release);
    return true;
}

namespace {

// The statement text and stream of a thread, and the text and bytes its
// lines are finished in.
struct ThreadStream
{
    // Reserved, so the bytes keep their allocation from line to line (a
    // QByteArray resized to nothing lets it go otherwise).
    ThreadStream() { bytes.reserve(1024); }

    QString text;
    LogDebug debug{&text};
    QString line;
    QByteArray bytes;
    bool inUse = false;
};

// Plain values, usable until the thread is gone: a statement of a static
// destructor runs after the thread's own objects have been destroyed.
thread_local ThreadStream *t_stream = nullptr;
thread_local bool t_streamGone = false;

struct ThreadStreamOwner
{
    ~ThreadStreamOwner()
    {
        delete t_stream;
        t_stream = nullptr;
        t_streamGone = true;
    }
};

// The thread's stream, or null when it is in use by an outer statement or
// already destroyed.
ThreadStream *freeThreadStream()
{
    if (!t_stream && !t_streamGone) {
        thread_local ThreadStreamOwner owner;
        t_stream = new ThreadStream;
    }
    return t_stream && !t_stream->inUse ? t_stream : nullptr;
}

} // namespace

LogLine::LogLine(int level)
    : m_level(level),
      m_shared(freeThreadStream() != nullptr),
      m_debug(m_shared ? t_stream->debug : LogDebug(&m_own))
{
    if (m_shared) {
        t_stream->inUse = true;
        t_stream->text.resize(0);
        m_debug.resetFormat();
    }
}

QString &LogLine::sharedText()
{
    return t_stream->text;
}

LogLine::LogLine(int level, const QByteArray &prefix) : LogLine(level)
{
    QString &text = m_shared ? t_stream->text : m_own;
    text += QLatin1String(prefix.constData(), prefix.size());
    text += QLatin1Char(' ');
}

LogLine::~LogLine()
{
    Logger &logger = Logger::instance();
    // The statement's text is its own: cut and masked in place.
    QString &text = m_shared ? t_stream->text : m_own;
    const int fullSize = text.size();
    const bool cut = fullSize > kMaxLineCharacters;
    if (cut)
        text.truncate(kMaxLineCharacters);
    Logger::maskSecretsIn(text);
    if (cut)
        text += QStringLiteral(" [... cut: %1 characters in all]").arg(fullSize);
    char stamp[LogTimestamp::kMaxLength];
    std::size_t stampLength = 0;
    if (logger.m_includeTimestamp)
        stampLength = LogTimestamp::format(LogTimestamp::currentUtcMsecs(), stamp);

    // The line is made in UTF-8 at once, in the thread's bytes.
    QByteArray ownBytes;
    QByteArray &bytes = m_shared ? t_stream->bytes : ownBytes;
    bytes.resize(0);
    if (logger.m_includeLevel) {
        bytes += Logger::tagText(m_level);
        bytes += ' ';
    }
    if (logger.m_includeTimestamp) {
        bytes.append(stamp, int(stampLength));
        bytes += ' ';
    }
    // Text from outside (a procedure's output, a server's identifiers)
    // cannot start a line of its own nor steer a terminal.
    LogText::appendEscapedUtf8(text, &bytes);
    bytes += '\n';
    if (!t_batch || !t_batch->keeps() || !t_batch->add(bytes, m_level)) {
        if (t_batch)
            t_batch->flush();  // what it keeps came first
        const LogLineEnd end{std::size_t(bytes.size()), m_level};
        logger.writeLines(bytes.constData(), &end, 1);
    }
    if (m_shared)
        t_stream->inUse = false;
}
