/*
 * Passes the library's log-file setup on to the shared Logger singleton.
 */
#include "tovlogging.h"

#include "logger.h"

namespace TOV {

void setupLogging(const QString &fileName)
{
    Logger::instance().setupLogFile(fileName);
}

} // namespace TOV
