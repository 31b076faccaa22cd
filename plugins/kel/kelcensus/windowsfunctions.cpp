/*
 * Implements the registry helpers over the platform registry layer. The bitness probe forwards
 * directly, ReadRegistryValue turns a raw value into text, and FindKeys lists the subkeys of a
 * path with their last-write dates. The one-value ReadRegistryValue only queries the value and
 * hands the result to the overload that takes a result, so both follow the same conversion rules.
 */
#include "windowsfunctions.h"

#include "agentcorelog.h"

#include <QStringBuilder>

int isWow64Os()
{
    return Platform::Registry::bitness();
}

namespace AgentCore {
namespace WindowsUtils {

bool CWindowsFunctions::ReadRegistryValue(const HKEY &key, const QString &name, QString &out)
{
    Platform::RegistryValue value;
    const long result = key.queryValue(name, &value);
    return ReadRegistryValue(result, value, out);
}

bool CWindowsFunctions::ReadRegistryValue(long result, const Platform::RegistryValue &value, QString &out)
{
    // A failed lookup or empty data counts as success and leaves out unchanged, so callers can
    // read optional values without treating their absence as an error.
    if (result != Platform::RegSuccess || value.data.isEmpty())
        return true;
    switch (value.type) {
    case Platform::RegSz:
    case Platform::RegExpandSz:
        out = value.utf16();
        return true;
    case Platform::RegDword:
    case Platform::RegQword: {
        // Little-endian, a short value read as if padded with zero bytes.
        const int size = qMin(value.data.size(), value.type == Platform::RegDword ? 4 : 8);
        quint64 number = 0;
        for (int i = size - 1; i >= 0; --i)
            number = (number << 8) | uchar(value.data.at(i));
        out = QString::number(number);
        return true;
    }
    default:
        // Any other type returns false and leaves out unchanged.
        ACLOG_ERROR() << "There is a different type, type: " << value.type;
        return false;
    }
}

bool CWindowsFunctions::FindKeys(int root, const QString &path, QList<RegistryKeyEntry> &list, REGSAM access)
{
    HKEY rootKey;
    long error = Platform::RegSuccess;
    // The current-user root is opened through its own hive constant and logs its own failure.
    // Other roots fail silently here and are reported only by the check below.
    if (root == RegistryCurrentUser) {
        rootKey = HKEY::open(Platform::HiveCurrentUser, QString(), access, &error);
        if (!rootKey.isValid()) {
            ACLOG_ERROR() << "[CApplicationsLister::FindKeys]RegOpenCurrentUser could not be opended. Error is "
                          << error;
        }
    } else {
        // Any other root number is passed through unchanged as a platform hive.
        rootKey = HKEY::open(Platform::RegistryHive(root), QString(), access, &error);
    }
    // An unopened root skips the subkey open, so both failures reach the same log line and the
    // same false return.
    const HKEY key = rootKey.isValid() ? rootKey.openSubKey(path, &error) : HKEY();
    if (!key.isValid()) {
        ACLOG_ERROR() << "[CApplicationsLister::FindKeys] Root key path could not be opended. Path is " << root
                      << path;
        return false;
    }
    ACLOG_ERROR() << "Root key path is " << path;

    // Indexes run from 0 until the enumeration reports no more items. A failing index is logged
    // and skipped, so one unreadable subkey does not end the list.
    for (int index = 0;; ++index) {
        QString name;
        QDateTime lastWrite;
        const long result = key.enumKey(index, &name, &lastWrite);
        if (result == Platform::RegNoMoreItems)
            break;
        if (result != Platform::RegSuccess) {
            ACLOG_ERROR() << "[CApplicationsLister::FindKeys] Key could not be opened. Key is " << name;
            if (result == Platform::RegKeyDeleted || result == Platform::RegInvalidHandle)
                break;  // every further index would fail the same way
            continue;
        }
        RegistryKeyEntry entry;
        entry.root = root;
        entry.access = access;
        // A path Software\X with subkey App gives Software\X\App.
        entry.keyPath = path % QLatin1Char('\\') % name;
        // The date is taken in UTC, so the same write gives the same day whatever the local time
        // zone.
        entry.lastWriteDate = lastWrite.toUTC().date();
        list.append(entry);
    }
    // True even when the key has no subkeys or some indexes failed.
    return true;
}

} // namespace WindowsUtils
} // namespace AgentCore
