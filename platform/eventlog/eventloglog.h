#pragma once

// The event-log layer's log lines (EventLog::addLogSink), written into the
// log of the module that includes this header: the layer is one library
// per process and has no log of its own, and each module has its own logger
// (logger.h; the module links agentlog), so this is compiled into each
// module that reads the event log. Call it once at the module's set-up,
// after its logger's:
//   Platform::routeEventLogToThisModule();
// The lines go there until the module's statics go (its unloading, or the
// end of the process).

#include "eventlogstore.h"
#include "logger.h"

namespace Platform {

// Internal linkage: each module's copy writes into that module's logger.
static inline void writeEventLogLine(int level, const QString &line)
{
    AGENT_LOG_AT(level).noquote() << line;
}

static inline void routeEventLogToThisModule()
{
    struct Route
    {
        const int id = EventLog::addLogSink(writeEventLogLine);
        ~Route() { EventLog::removeLogSink(id); }
    };
    static const Route route;
}

} // namespace Platform
