#pragma once

// What the file guard did, written into the log of the module that includes
// this header: the guard has no log of its own, and each module has its own
// logger (agentcorelog.h), so this is compiled into each owner.
//   damaged (set aside or not)           -> one error line naming both files
//   opened again, or set aside elsewhere -> one warning line
//   replaced, not opened again           -> one error line
//   not made owner-only                  -> one warning line
// What a carry-over of the owner's rows from a file left did (CarryOver):
//   rows carried                         -> one info line a table
//   rows not carried, tasks lost, or the
//   rows not stored yet                  -> one warning line each

#include "agentcorelog.h"
#include "carryover.h"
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

static inline void logCarry(const CarryOver::Report &report)
{
    for (const QString &line : report.info)
        ACLOG_INFO() << line;
    for (const QString &line : report.warnings)
        ACLOG_WARN() << line;
}

} // namespace Platform
