#include "agentcorecrashhandler.h"
#include "crashdumpwriter.h"

#include "agentcorelog.h"

#define AGENTCORE_STRINGIFY2(x) #x
#define AGENTCORE_STRINGIFY(x) AGENTCORE_STRINGIFY2(x)

bool DumpCallback(const char *, const char *, void *, void *, void *, bool)
{
    // Pre-formatted: a signal handler may neither allocate nor take the
    // logger's mutex, which the crashed thread may hold.
    Logger::instance().writeFromSignalHandler(
        Logger::Error, "[DumpCallback-" AGENTCORE_STRINGIFY(__LINE__) "] Application is crashed!");
    return true;
}

namespace AgentCore {

namespace {

bool g_installedHere = false;

void afterDump()
{
    DumpCallback(nullptr, nullptr, nullptr, nullptr, nullptr, true);
}

} // namespace

struct CrashHandler::Private
{
};

CrashHandler::CrashHandler() : d(std::make_unique<Private>()) {}

CrashHandler *CrashHandler::instance()
{
    static CrashHandler handler;
    return &handler;
}

CrashHandler::~CrashHandler()
{
    if (d && g_installedHere) {
        CrashDumpWriter::uninstall();
        g_installedHere = false;
    }
}

void CrashHandler::init(const QString &dumpDir)
{
    if (CrashDumpWriter::isInstalled())
        return;
    // The logger must exist before a crash: creating it in the signal
    // handler would allocate.
    Logger::instance();
    g_installedHere = CrashDumpWriter::install(dumpDir, &afterDump);
    if (!g_installedHere)
        ACLOG_ERROR() << "Crash handler could not be installed for the folder" << dumpDir;
}

bool CrashHandler::isInstalled()
{
    return CrashDumpWriter::isInstalled();
}

void CrashHandler::onClickFail()
{
    ACLOG_ERROR() << "Aw snap!";
}

} // namespace AgentCore
