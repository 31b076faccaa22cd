#pragma once

// What a run leaves behind when its host is killed: the System V segments
// and semaphores of its keys and the files (under the temporary folder) that
// their system keys come from. Removed at the next start of the plug-in.

#include <QString>

namespace TOV {

class LeftoverExchange
{
public:
    // Removes the segments of the plug-in's keys (braced UUIDs) whose
    // creator is gone and that nobody has attached, with their lock
    // semaphores and key files. Only this user's are touched. Returns how
    // many segments were removed.
    static int removeStale(const QString &tempFolder);

    // The once-per-process call of removeStale on the temporary folder.
    static void removeStaleOnce();
};

} // namespace TOV
