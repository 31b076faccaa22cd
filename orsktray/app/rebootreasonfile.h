#pragma once

#include <QString>

// The hand-over of a reboot reason from a later start to the running tray:
// the file "skguwbs" in the user's private runtime folder, holding one byte
// array in data-stream form (32-bit big-endian length, then the reason's
// UTF-8 bytes).
namespace RebootReasonFile {

QString path();

// Writes the reason (truncating the file); false when it cannot be written.
bool write(const QString &reason);

enum ReadResult { Read, Missing, Unreadable };
// Reads the reason and removes the file. A missing file gives Missing and an
// empty reason; a file that exists but cannot be opened gives Unreadable.
ReadResult take(QString *reason);

void remove();

} // namespace RebootReasonFile
