#pragma once

#include "tovexport.h"

#include <QString>

namespace TOV {

// Sets up the manager library's own log file in "tovlogs" beside the
// running program (the first call wins, later calls do nothing).
TOV_EXPORT void setupLogging(const QString &fileName);

} // namespace TOV
