#include "logger.h"
#include "rotatingfiledestination.h"
#include "signalsafetext.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qint64 kMaxFileSize = 32768;
constexpr int kMaxBackups = 10;
constexpr qint64 kAgentCoreMaxFileSize = 1048576;
constexpr int kAgentCoreMaxBackups = 3;
const char kTimestampFormat[] = "yyyy-MM-ddThh:mm:ss.zzz";
// One statement writes at most this many characters of its items, so a
// huge value (a set id, a script) cannot take the logs past their
// rotation bound.
constexpr int kMaxLineCharacters = 64 * 1024;

// Credentials in URLs and in JSON texts ("?mdmToken=...", "password=...",
// "\"mdmToken\": \"...\""), wherever a line carries them: a request URL, or
// a network error text that repeats it.
const char kSecretPattern[] =
    R"((\b(?:mdmToken|orskToken|token|access_token|apiKey|api_key|password|passwd|secret)(?:=|\\?"\s*:\s*\\?"))([^&\s"\\#]+))";
}

QString Logger::maskSecrets(const QString &text)
{
    if (!text.contains(QLatin1Char('=')) && !text.contains(QLatin1Char(':')))
        return text;
    // One compiled pattern per thread: lines are formatted on many threads.
    thread_local const QRegularExpression pattern(QString::fromLatin1(kSecretPattern),
                                                  QRegularExpression::CaseInsensitiveOption);
    QString masked = text;
    masked.replace(pattern, QStringLiteral("\\1***"));
    return masked;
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
    m_utcOffsetSeconds.store(QDateTime::currentDateTime().offsetFromUtc(), std::memory_order_relaxed);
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

void Logger::writeFromSignalHandler(int level, const char *message) noexcept
{
    char buffer[1024];
    SignalSafeText line(buffer, sizeof buffer - 1);
    if (m_includeLevel)
        line.append(tagText(level)).append(" ");
    if (m_includeTimestamp) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const long long msecs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000
            + static_cast<long long>(m_utcOffsetSeconds.load(std::memory_order_relaxed)) * 1000;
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

LogLine::LogLine(int level) : m_level(level), m_debug(&m_buffer) {}

LogLine::~LogLine()
{
    Logger &logger = Logger::instance();
    QString line;
    if (logger.m_includeLevel)
        line += Logger::tag(m_level) + QLatin1Char(' ');
    if (logger.m_includeTimestamp) {
        const QDateTime now = QDateTime::currentDateTime();
        logger.m_utcOffsetSeconds.store(now.offsetFromUtc(), std::memory_order_relaxed);
        line += now.toString(QLatin1String(kTimestampFormat)) + QLatin1Char(' ');
    }
    if (m_buffer.size() > kMaxLineCharacters) {
        line += Logger::maskSecrets(m_buffer.left(kMaxLineCharacters));
        line += QStringLiteral(" [... cut: %1 characters in all]").arg(m_buffer.size());
    } else {
        line += Logger::maskSecrets(m_buffer);
    }
    logger.write(line, m_level);
}
