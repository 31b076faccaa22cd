#pragma once

// The segments between the script plug-in and the script runner are named by
// native keys: files in a folder beside the runner ("procedure-exchange")
// that only the account running them may write, so no other user can make a
// key file (or the segment behind it) before a run, or read the key's
// segment. A runner started as another user cannot reach the folder and uses
// its fallback files instead. The segments carry no lock: the runner starts
// after the rule is written and ends before its outputs are read.

#include <QString>

class QSharedMemory;

namespace ProcedureExchange {

// "<folder of the runner program>/procedure-exchange".
QString folderBesideRunner(const QString &runnerFolder);

// Makes the folder when missing (mode 0700) and checks it: a real folder
// (not a link) of this account that nobody else may write or read. False
// when it is not so; segments are then not used.
bool preparePrivateFolder(const QString &folder);

// Points the segment at the key's file in the folder.
void setKey(QSharedMemory &segment, const QString &folder, const QString &key);

// Removes the segments of the folder's key files whose creator is gone and
// that nobody has attached, with their files. Returns how many segments
// went.
int removeStale(const QString &folder);

} // namespace ProcedureExchange
