// A module with its own copy of the logger, like a monitor plug-in.
#include "logger.h"

extern "C" Q_DECL_EXPORT void logmodule_write(const char *fileName, const char *message)
{
    Logger::instance().setupLogFile(QString::fromUtf8(fileName));
    LOG_INFO() << message;
}
