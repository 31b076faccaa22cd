/*
 * Gives the shared logger trace level and a file, unless it is already set up.
 */
#include "kellogsetup.h"

#include "logger.h"

void kelLogSetup(const QString &folder, const QString &file)
{
    Logger &logger = Logger::instance();
    if (logger.isSetUp())
        return;
    logger.setLevel(Logger::Trace);
    logger.setupLogFile(folder, file);
}
