#include "kellogsetup.h"

#include "logger.h"

#include <QCoreApplication>
#include <QDir>

void kelLogSetup(const QString &folder, const QString &file)
{
    Logger &logger = Logger::instance();
    if (logger.isSetUp())
        return;
    logger.setLevel(Logger::Trace);
    logger.setupFileDestination(QDir(QCoreApplication::applicationDirPath()).filePath(folder), file,
                                1024 * 1024, 3);
}
