#pragma once

// The runner's side of the exchange with the script plug-in.
//
// Every channel is named by a key from the command line. Its key file in the
// private folder beside this program (see procedureexchange.h) says whether
// it is a shared-memory segment or a private file in that folder; without a
// key file this runner can read (a runner started in a user's session
// cannot reach the folder), or when the segment cannot be attached, it is
// a fallback file named by the key in the generic data location of the
// account that runs the runner. A segment holds a signed 32-bit length in
// the machine's byte order, then that many bytes; a file holds the bytes
// alone. Files are read and written only as regular files, never through a
// link nor a FIFO in their place (see procedureexchange.h), and reads are
// bounded.

#include <QByteArray>
#include <QString>

#include <optional>

namespace ScriptPilot {

// Exit codes of the runner besides 0 (script run, outputs handed back).
enum ExitCode {
    ExitRuleOrScriptFailed = -1,
    ExitOutputNotHandedBack = -2,
    ExitErrorNotHandedBack = -3,
    ExitNoOutputKey = -4,
    ExitNoErrorKey = -5,
};

// <generic data location>/<key>
QString fallbackFilePath(const QString &key);

// The serialized rule from the input segment (attached read-only) or the
// private input file, else the fallback input file (at most 1 GiB of it).
// Nothing when none can be read.
std::optional<QByteArray> readInput(const QString &inputKey);

// Hands one text back through the segment of the key (cut to the segment's
// size minus 4; no text is written as length 0) or its private file, else
// through its fallback file (one of this account's, made owner-only,
// replaced whole; left empty for no text).
// False when that fails. A text ends at its first zero byte, like the C
// string it stands for.
bool writeChannel(const QString &key, const std::optional<QByteArray> &text);

// Output first, then error text: 0, ExitOutputNotHandedBack (the error text
// is then not handed back either) or ExitErrorNotHandedBack.
int writeScriptOutput(const QString &outputKey, const QString &errorKey,
                      const std::optional<QByteArray> &output,
                      const std::optional<QByteArray> &error);

} // namespace ScriptPilot
