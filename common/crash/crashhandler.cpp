#include "crashhandler.h"
#include "crashdumpwriter.h"

#include "logger.h"

namespace TOV {

namespace {

// Runs in the signal handler: no allocation, no lock.
void logCrash()
{
    Logger::instance().writeFromSignalHandler(Logger::Error, "Application is crashed!");
}

} // namespace

struct CrashHandler::Private
{
    bool installedHere = false;
};

CrashHandler::CrashHandler() : d(std::make_unique<Private>()) {}

CrashHandler &CrashHandler::instance()
{
    static CrashHandler handler;
    return handler;
}

CrashHandler::~CrashHandler()
{
    if (d->installedHere)
        CrashDumpWriter::uninstall();
}

void CrashHandler::init(const QString &dumpDir)
{
    if (isInstalled())
        return;
    // The logger must exist before a crash: creating it in the signal
    // handler would allocate.
    Logger::instance();
    d->installedHere = CrashDumpWriter::install(dumpDir, &logCrash);
    if (!d->installedHere)
        LOG_ERROR() << "Crash handler could not be installed for the folder" << dumpDir;
}

bool CrashHandler::isInstalled() const
{
    return CrashDumpWriter::isInstalled();
}

void CrashHandler::onClickFail()
{
    LOG_ERROR() << "Aw snap!";
}

} // namespace TOV
