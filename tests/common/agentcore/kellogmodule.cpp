// A module with its own copy of the logger, like a package plug-in.
#include "agentcorelog.h"

extern "C" Q_DECL_EXPORT void kellogmodule_write(const char *fileName)
{
    Logger::instance().setupLogFile(QStringLiteral("kellogs"), QString::fromUtf8(fileName));
    ACLOG_INFO() << "line from" << fileName;
}
