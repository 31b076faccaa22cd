#pragma once

// The registry's log lines (Registry::addLogSink), written into the log of
// the module that includes this header: the registry is one library per
// process and has no log of its own, and each module has its own logger
// (agentcorelog.h; the module links agentlog), so this is compiled into
// each module that uses the registry. Call it once at the module's set-up,
// after its logger's:
//   Platform::routeRegistryLogToThisModule();
// The lines go there until the module's statics go (its unloading, or the
// end of the process).

#include "agentcorelog.h"
#include "registry.h"

namespace Platform {

// Internal linkage: each module's copy writes into that module's logger.
static inline void writeRegistryLine(int level, const QString &line)
{
    ACLOG_AT(level).noquote() << line;
}

static inline void routeRegistryLogToThisModule()
{
    struct Route
    {
        const int id = Registry::addLogSink(writeRegistryLine);
        ~Route() { Registry::removeLogSink(id); }
    };
    static const Route route;
}

} // namespace Platform
