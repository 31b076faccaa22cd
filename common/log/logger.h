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
// (tag, blank, local time, blank, the items).

#include <QDebug>
#include <QMutex>
#include <QString>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

class LogDestination
{
public:
    virtual ~LogDestination() = default;
    virtual void write(const QString &line, int level) = 0;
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

    // For signal handlers: formats "<tag> <local time> <message> " like a
    // statement streaming one text, without allocation and without the
    // mutex (the interrupted thread may hold it), and appends it to every
    // destination through LogDestination::writeFromSignalHandler.
    void writeFromSignalHandler(int level, const char *message) noexcept;

    // The path of the log file, empty before the set-up.
    QString filePath() const { return m_filePath; }

    static QString tag(int level);

    // Mode 0700 for a folder of this user's that others cannot write to
    // (never a shared one such as /tmp); others are left as they are.
    static void makeFolderPrivate(const QByteArray &path);

    // The text with the value of every credential it names replaced by
    // "***": query parameters ("mdmToken=abc&" -> "mdmToken=***&") and JSON
    // members ("\"password\": \"abc\"" -> "\"password\": \"***\""). Every
    // statement goes through it.
    static QString maskSecrets(const QString &text);

private:
    friend class LogLine;
    Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    static const char *tagText(int level);

    QMutex m_mutex;
    std::atomic<int> m_level{Trace};
    // Local time offset seen by the last statement; a signal handler
    // cannot ask the time-zone code.
    std::atomic<int> m_utcOffsetSeconds{0};
    bool m_includeTimestamp = true;
    bool m_includeLevel = true;
    bool m_setupDone = false;
    QString m_filePath;
    std::vector<std::shared_ptr<LogDestination>> m_destinations;
};

// One log statement; its destruction formats the line and writes it.
class LogLine
{
public:
    explicit LogLine(int level);
    ~LogLine();
    QDebug &stream() { return m_debug; }

private:
    int m_level;
    QString m_buffer;
    QDebug m_debug;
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
