/*
 * Thin wrappers over the shared Logger instance for the library's log file and single lines from
 * its host.
 */
#include "kellogging.h"

#include "agentcorelog.h"
#include "logger.h"

namespace KEL {

void setupLogging(const QString &folder, const QString &fileName)
{
    Logger::instance().setupLogFile(folder, fileName);
}

QString logFilePath()
{
    return Logger::instance().filePath();
}

void logError(const QString &line)
{
    // Each line sets up the manager's default file first; if a file is already set up, the earlier
    // set-up stays.
    setupLogging(QStringLiteral("kellogs"), QStringLiteral("KelHost.log"));
    ACLOG_ERROR() << qUtf8Printable(line);
}

void logWarning(const QString &line)
{
    setupLogging(QStringLiteral("kellogs"), QStringLiteral("KelHost.log"));
    ACLOG_WARN() << qUtf8Printable(line);
}

} // namespace KEL
