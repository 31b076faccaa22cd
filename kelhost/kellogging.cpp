#include "kellogging.h"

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

} // namespace KEL
