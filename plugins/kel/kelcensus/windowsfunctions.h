#pragma once

// Registry helpers of the inventory scan: the 32/64-bit probe, one value
// as text, and the subkeys of a key with their last-write dates. They work
// on the registry emulation (platform/registry) and log into the module's
// own log file.

#include "registry.h"

#include <QDate>
#include <QList>
#include <QString>

using REGSAM = quint32;
using HKEY = Platform::RegistryKey;

// The root of a key path.
enum RegistryRoot {
    RegistryClassesRoot = 0,
    RegistryCurrentUser = 1,  // the hive of the user the thread acts as
    RegistryLocalMachine = 2,
    RegistryUsers = 3
};

// One subkey found by FindKeys.
struct RegistryKeyEntry
{
    int root = RegistryLocalMachine;
    REGSAM access = 0;   // the mask the parent was enumerated with
    QString keyPath;     // parent path, a backslash, the subkey name
    QDate lastWriteDate; // UTC date of the subkey's last write
};

// 0 unknown, 1 a 32-bit system, 2 a 64-bit system (the module runs as a
// 32-bit program there).
int isWow64Os();

namespace AgentCore {
namespace WindowsUtils {

class CWindowsFunctions
{
public:
    static constexpr REGSAM KeyRead = 0x20019;
    static constexpr REGSAM KeyRead64 = 0x20119;

    // Strings come with every stored character, terminators included (the
    // caller removes them), environment references unexpanded; numbers as
    // unsigned decimal text. A value that is missing or has no data gives
    // true and leaves out alone; another type gives false and a log line.
    static bool ReadRegistryValue(const HKEY &key, const QString &name, QString &out);
    // The same for a value looked up already (RegistryKey::queryValues, with
    // the result it gave).
    static bool ReadRegistryValue(long result, const Platform::RegistryValue &value, QString &out);

    // Appends one entry per subkey of path under root; false only when the
    // path cannot be opened.
    static bool FindKeys(int root, const QString &path, QList<RegistryKeyEntry> &list, REGSAM access);
};

} // namespace WindowsUtils
} // namespace AgentCore
