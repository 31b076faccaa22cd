// A module with its own copy of the logger, like a monitor plug-in.
#include "logger.h"

extern "C" Q_DECL_EXPORT void logmodule_write(const char *fileName, const char *message)
{
    Logger::instance().setupLogFile(QString::fromUtf8(fileName));
    LOG_INFO() << message;
}

static int *volatile g_null = nullptr;

// Keeps the line in a batch and crashes before the batch ends.
extern "C" Q_DECL_EXPORT __attribute__((no_sanitize("undefined"))) void
logmodule_batch_then_crash(const char *fileName, const char *message)
{
    Logger::instance().setupLogFile(QString::fromUtf8(fileName));
    LogBatch batch;
    LOG_INFO() << message;
    *g_null = 1;
}
