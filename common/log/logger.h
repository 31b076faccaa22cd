#pragma once

// The logger of one deliverable. It is linked as a static library with
// hidden symbols into each module, so every module (the manager library and
// each plug-in) has its own instance, its own set-up and its own file.
//
//   LOG_INFO() << "LCT is received / LCT:" << lct;
//
// Items go through QDebug in its default mode: a blank after every item,
// QString values in double quotes.

#include <QDebug>
#include <QMutex>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

class LogDestination
{
public:
    virtual ~LogDestination() = default;
    virtual void write(const QString &line, int level) = 0;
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

    int level() const { return m_level.load(std::memory_order_relaxed); }
    void setLevel(int level) { m_level.store(level, std::memory_order_relaxed); }
    bool isSetUp() const { return m_setupDone; }

    // Not locked: called only from the set-up, before other threads log.
    void addDestination(std::shared_ptr<LogDestination> destination);
    // Hands the finished line to every destination, holding the mutex.
    void write(const QString &line, int level);

    // The path of the log file, empty before the set-up.
    QString filePath() const { return m_filePath; }

    static QString tag(int level);

private:
    friend class LogLine;
    Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    QMutex m_mutex;
    std::atomic<int> m_level{Trace};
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

#define AGENT_LOG_AT(lvl) \
    if (Logger::instance().level() > (lvl)) {} else LogLine(lvl).stream()

#define LOG_TRACE() AGENT_LOG_AT(Logger::Trace)
#define LOG_DEBUG() AGENT_LOG_AT(Logger::Debug)
#define LOG_INFO() AGENT_LOG_AT(Logger::Info)
#define LOG_WARN() AGENT_LOG_AT(Logger::Warn)
#define LOG_ERROR() AGENT_LOG_AT(Logger::Error)
#define LOG_FATAL() AGENT_LOG_AT(Logger::Fatal)
