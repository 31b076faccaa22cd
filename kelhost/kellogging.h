#pragma once

#include "kelhostexport.h"

#include <QString>

namespace KEL {

// Sets up the package manager library's own log file in the folder beside
// the running program (the first set-up wins). The manager does this with
// "kellogs"/"KelHost.log"; a host that wants another file calls it first.
KELHOST_EXPORT void setupLogging(const QString &folder, const QString &fileName);
// The path of the library's log file, empty before the set-up.
KELHOST_EXPORT QString logFilePath();
// An ERROR line in the library's log file (set up as the manager does when
// it is not yet): for its host, which says there why it ends before or
// without its manager's work.
KELHOST_EXPORT void logError(const QString &line);
// A WARN line there, the same way.
KELHOST_EXPORT void logWarning(const QString &line);

} // namespace KEL
