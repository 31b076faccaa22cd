#pragma once

// What the file guard did, written into the log of the module that includes
// this header: the guard has no log of its own, and each module has its own
// logger (agentcorelog.h), so this is compiled into each owner.
//   damaged (set aside or not)           -> one error line naming both files
//   opened again, or set aside elsewhere -> one warning line
//   replaced, not opened again           -> one error line
//   not made owner-only                  -> one warning line

#include "agentcorelog.h"
#include "sqliteguard.h"

namespace Platform {

// Internal linkage: each module's copy writes into that module's logger.
static inline void logGuardOutcome(const SqliteGuard::Outcome &outcome)
{
    if (outcome.damaged || (!outcome.reopened && !outcome.problem.isEmpty()))
        ACLOG_ERROR() << outcome.logLine();
    else if (outcome.reopened || outcome.setAsideElsewhere)
        ACLOG_WARN() << outcome.logLine();
    if (!outcome.accessProblem.isEmpty())
        ACLOG_WARN() << "The database file could not be made owner-only:" << outcome.path << outcome.accessProblem;
}

} // namespace Platform
