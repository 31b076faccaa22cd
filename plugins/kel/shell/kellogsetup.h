#pragma once

#include <QString>

// Sets up the module's own log file once (later calls do nothing): the
// folder <program folder>/<folder>, made when missing, the file <file> in
// it, every level written, rotated at 1 MiB keeping three old files.
void kelLogSetup(const QString &folder, const QString &file);
