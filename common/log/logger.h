#pragma once

// The logger of one deliverable. It is linked as a static library with
// hidden symbols into each module, so every module (the manager library and
// each plug-in) has its own instance, its own set-up and its own file.
//
//   LOG_INFO() << "LCT is received / LCT:" << lct;
//
// Items go through QDebug in its default mode: a blank after every item,
// QString values in double quotes. A line reads
//   "[INFO]  2024-05-01T10:00:00.000 LCT is received / LCT: \"abc\" "
// (tag, blank, local time, blank, the items). Values of credentials are
// masked (maskSecrets); control characters are escaped ("\r", "\x1b") and
// the lines after a line end are indented, so whatever a value holds, only
// the logger begins a line of a log file.
//
// A line costs no system call beyond the write of its destination: the
// local time comes from LogTimestamp. Code that writes a burst of lines
// (a line per field of every update of a search) may gather them in a
// LogBatch, which writes them together.

#include "logdebug.h"
#include "logfields.h"

#include <QDebug>
#include <QMutex>
#include <QString>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

// One line of a block of finished lines: where it ends (just past its line
// end) and its level.
struct LogLineEnd
{
    std::size_t end;
    int level;
};

class LogDestination
{
public:
    virtual ~LogDestination() = default;
    virtual void write(const QString &line, int level) = 0;
    // Finished lines in order: UTF-8 text, each line followed by '\n'. The
    // default hands them to write() one by one.
    virtual void writeLines(const char *utf8, const LogLineEnd *lines, std::size_t count);
    // Called from a signal handler (a crash): appends one finished line,
    // line end included, using only async-signal-safe calls. Destinations
    // that cannot do that ignore it.
    virtual void writeFromSignalHandler(const char *line, std::size_t size) noexcept
    {
        Q_UNUSED(line);
        Q_UNUSED(size);
    }
};

class Logger
{
public:
    enum Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Fatal = 5, Off = 6 };

    static Logger &instance();

    // One-time set-up: folder "tovlogs" beside the running program, a file
    // rotated at 32768 bytes keeping 10 old files. Later calls do nothing;
    // an empty name leaves the logger without destination.
    void setupLogFile(const QString &fileName);
    // The agent-core set-up: folder (made with its missing parents) beside
    // the running program, a file rotated at 1 MiB keeping 3 old files.
    // Later calls do nothing.
    void setupLogFile(const QString &folder, const QString &fileName);
    // The same one-time set-up for any folder (made with its missing
    // parents), file size limit and count of old files.
    void setupFileDestination(const QString &folderPath, const QString &fileName,
                              qint64 maxFileSize, int maxBackups);

    int level() const { return m_level.load(std::memory_order_relaxed); }
    void setLevel(int level) { m_level.store(level, std::memory_order_relaxed); }
    bool isSetUp() const { return m_setupDone; }

    // Not locked: called only from the set-up, before other threads log.
    void addDestination(std::shared_ptr<LogDestination> destination);
    // Hands the finished line to every destination, holding the mutex.
    void write(const QString &line, int level);
    // The same for a block of finished lines (LogDestination::writeLines).
    void writeLines(const char *utf8, const LogLineEnd *lines, std::size_t count);

    // For signal handlers: formats "<tag> <local time> <message> " like a
    // statement streaming one text, without allocation and without the
    // mutex (the interrupted thread may hold it), and appends it to every
    // destination through LogDestination::writeFromSignalHandler. Before
    // it, the lines that open batches still keep are written, those of the
    // other modules' loggers too (each to its own destinations) where the
    // process lets the modules find each other (see logger.cpp).
    void writeFromSignalHandler(int level, const char *message) noexcept;

    // The path of the log file, empty before the set-up.
    QString filePath() const { return m_filePath; }

    static QString tag(int level);

    // Mode 0700 for a folder of this user's that others cannot write to
    // (never a shared one such as /tmp); others are left as they are.
    static void makeFolderPrivate(const QByteArray &path);

    // The text with the value of every credential it names replaced by
    // "***" (SecretMask says what is masked and where a value ends), in
    // text logged as it is and in the QString items the stream quoted.
    // Every statement goes through it.
    static QString maskSecrets(const QString &text);
    // The same in place; true when something was masked.
    static bool maskSecretsIn(QString &text);

private:
    friend class LogLine;
    friend class LogBatch;
    Logger();
    ~Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    static const char *tagText(int level);
    // Writes what this logger's open batches keep through
    // LogDestination::writeFromSignalHandler.
    static void writeKeptLines(void *logger) noexcept;

    // The lines a batch keeps, in a buffer that lives as long as the
    // logger, so a signal handler may read it whatever the batch's thread
    // is doing.
    struct BatchSlot
    {
        std::atomic<bool> taken{false};
        std::unique_ptr<char[]> data;
        std::atomic<std::size_t> size{0};
        std::vector<LogLineEnd> lines;
    };
    static constexpr int kBatchSlots = 8;
    static constexpr std::size_t kBatchBytes = 16 * 1024;

    QMutex m_mutex;
    std::atomic<int> m_level{Trace};
    BatchSlot m_batchSlots[kBatchSlots];
    bool m_includeTimestamp = true;
    bool m_includeLevel = true;
    bool m_setupDone = false;
    QString m_filePath;
    std::vector<std::shared_ptr<LogDestination>> m_destinations;
};

// One log statement; its destruction formats the line and writes it. The
// statement streams into a debug stream and text kept by its thread for
// all its statements (reset to the stream's first state each time), so a
// line allocates nothing for them; a statement whose items log themselves
// gets a stream of its own.
class LogLine
{
public:
    explicit LogLine(int level);
    // A statement whose message begins with the prefix (Latin-1) and a
    // blank, as if the prefix were streamed as its first item.
    LogLine(int level, const QByteArray &prefix);
    ~LogLine();
    LogLine(const LogLine &) = delete;
    LogLine &operator=(const LogLine &) = delete;
    LogDebug &stream() { return m_debug; }
    // The items of the statement straight into its text (LogFields).
    LogFields fields() { return LogFields(m_shared ? sharedText() : m_own); }

private:
    static QString &sharedText();

    int m_level;
    bool m_shared;
    QString m_own;
    LogDebug m_debug;
};

// Gathers the lines that this module's statements write on this thread
// while it lives, and writes them to the destinations together: whenever
// 16 KiB are kept, at flush() and at its end. Each line keeps its text, time
// stamp and order; lines of other threads go on being written at once, so
// they may come before the kept ones. A crash line writes the kept lines
// first (Logger::writeFromSignalHandler). A batch inside another one adds nothing;
// when eight batches are open in the module at once, further ones write
// each line at once.
class LogBatch
{
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch &) = delete;
    LogBatch &operator=(const LogBatch &) = delete;

    void flush();

private:
    friend class LogLine;
    bool keeps() const { return m_slot != nullptr; }
    // Keeps the finished line (UTF-8 and its line end); false when it
    // goes on its own (longer than a batch holds).
    bool add(const QByteArray &line, int level);

    Logger::BatchSlot *m_slot = nullptr;
    bool m_owner = false;
};

// A loop that runs once or never (the form Qt's own logging macros use), so
// "if (x) LOG_ERROR() << y; else ..." neither warns nor binds the wrong else.
#define AGENT_LOG_AT(lvl) \
    for (bool agentLogEnabled = Logger::instance().level() <= (lvl); agentLogEnabled; agentLogEnabled = false) \
        LogLine(lvl).stream()

#define LOG_TRACE() AGENT_LOG_AT(Logger::Trace)
#define LOG_DEBUG() AGENT_LOG_AT(Logger::Debug)
#define LOG_INFO() AGENT_LOG_AT(Logger::Info)
#define LOG_WARN() AGENT_LOG_AT(Logger::Warn)
#define LOG_ERROR() AGENT_LOG_AT(Logger::Error)
#define LOG_FATAL() AGENT_LOG_AT(Logger::Fatal)
