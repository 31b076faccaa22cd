#pragma once

// The hive files of the registry root: reading them when they changed,
// writing them atomically under a lock file. Internal to the registry
// layer; RegistryKey is the interface.

#include "registrynode.h"

#include <map>
#include <QMutex>

#include <functional>

namespace Platform {

class RegistryStore
{
public:
    static RegistryStore &instance();

    // The hive file of a file id ("HKLM", "HKU/<name>") under the root.
    static QString filePath(const QString &root, const QString &fileId);
    // True when a name can be the file of a user hive.
    static bool validUserHiveName(const QString &name);

    // Runs f on the hive's current content; a hive without a file is empty.
    long read(const QString &fileId, const std::function<long(const RegistryNode &)> &f);
    // Runs f on the hive under its lock and writes the hive when f returns
    // RegSuccess and set *changed.
    long write(const QString &fileId, const std::function<long(RegistryNode &, bool *changed)> &f);

    void reset();

    // Called after a new hive file has been written and before it replaces
    // the old one (tests stop the process there).
    static void setBeforeCommitHook(void (*hook)());

private:
    struct Hive
    {
        std::unique_ptr<RegistryNode> root;
        bool exists = false;
        bool broken = false;  // the file holds lines that could not be read
        qint64 mtimeNs = -1;
        qint64 size = -1;
        quint64 inode = 0;
    };

    Hive &refresh(const QString &path, long *error);

    QMutex m_mutex;
    std::map<QString, Hive> m_hives;  // by file path
};

} // namespace Platform
