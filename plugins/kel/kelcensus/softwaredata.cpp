/*
 * Gives the installed-software entry a field-by-field equality and a one-line text form, which the
 * QDebug stream operator prints unquoted. Equality compares all eleven fields, but the summary
 * shows only the name, publisher, version and architecture.
 */
#include "softwaredata.h"

#include <QStringBuilder>

namespace KEL {

bool SoftwareData::operator==(const SoftwareData &other) const
{
    return displayName == other.displayName && publisher == other.publisher
        && installationPath == other.installationPath && installDate == other.installDate
        && displayVersion == other.displayVersion && uninstallString == other.uninstallString
        && quietUninstallString == other.quietUninstallString && estimatedSize == other.estimatedSize
        && arch == other.arch && softwareId == other.softwareId && availableUpdate == other.availableUpdate;
}

QString SoftwareData::summary() const
{
    // Architecture 1 prints as x86 and 2 as x64; 0 or any other number prints as unknown, so arch
    // 5 gives "arch: unknown ".
    const char *archWord = arch == 1 ? "x86" : arch == 2 ? "x64" : "unknown";
    return QLatin1String("displayName: ") % displayName % QLatin1String(" | publisher: ") % publisher
        % QLatin1String(" | displayVersion: ") % displayVersion % QLatin1String(" | arch: ")
        % QLatin1String(archWord) % QLatin1Char(' ');
}

} // namespace KEL

QDebug operator<<(QDebug debug, const KEL::SoftwareData &entry)
{
    // The saver restores the stream's quoting when it goes out of scope, so noquote affects only
    // this entry.
    QDebugStateSaver saver(debug);
    debug.noquote() << entry.summary();
    return debug;
}
