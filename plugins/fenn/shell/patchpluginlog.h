#pragma once

#include "logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>

namespace FENN {

// The log of a patch plug-in: "fennlogs/<file>" beside the running program,
// rotated at 1 MiB keeping 3 old files. The first set-up of the plug-in's
// own logger wins.
inline void setupPatchPluginLog(const QString &fileName)
{
    Logger::instance().setupFileDestination(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("fennlogs")), fileName,
        1024 * 1024, 3);
}

} // namespace FENN
