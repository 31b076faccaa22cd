#include "logger.h"
#include "rotatingfiledestination.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>

namespace {
constexpr qint64 kMaxFileSize = 32768;
constexpr int kMaxBackups = 10;
}

Logger::Logger()
{
    m_destinations.reserve(2);
}

Logger &Logger::instance()
{
    static Logger logger;
    return logger;
}

void Logger::setupLogFile(const QString &fileName)
{
    if (m_setupDone)
        return;
    const QString folder = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tovlogs"));
    QDir().mkpath(folder);
    setLevel(Trace);
    if (!fileName.isEmpty()) {
        m_filePath = QDir(folder).filePath(fileName);
        addDestination(std::make_shared<RotatingFileDestination>(m_filePath, kMaxFileSize, kMaxBackups));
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

QString Logger::tag(int level)
{
    switch (level) {
    case Trace: return QStringLiteral("[TRACE]");
    case Debug: return QStringLiteral("[DEBUG]");
    case Info: return QStringLiteral("[INFO] ");
    case Warn: return QStringLiteral("[WARN] ");
    case Error: return QStringLiteral("[ERROR]");
    case Fatal: return QStringLiteral("[FATAL]");
    case Off: return QString();
    default: return QStringLiteral("[INFO] ");
    }
}

LogLine::LogLine(int level) : m_level(level), m_debug(&m_buffer) {}

LogLine::~LogLine()
{
    Logger &logger = Logger::instance();
    QString line;
    if (logger.m_includeLevel)
        line += Logger::tag(m_level) + QLatin1Char(' ');
    if (logger.m_includeTimestamp)
        line += QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")) + QLatin1Char(' ');
    line += m_buffer;
    logger.write(line, m_level);
}
