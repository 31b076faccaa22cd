/*
 * Maps Qt's CPU architecture name and the product version onto what the package side reports.
 */
#include "osinfo.h"

#include <QSysInfo>

namespace Platform {

OsInfo::Arch OsInfo::arch()
{
    const QString cpu = QSysInfo::currentCpuArchitecture();
    // Any name ending in "64" counts as 64-bit, so "mips64" is caught here before the "mips"
    // prefix test below.
    if (cpu == QLatin1String("x86_64") || cpu == QLatin1String("arm64") || cpu.endsWith(QLatin1String("64")))
        return X64;
    if (cpu == QLatin1String("i386") || cpu == QLatin1String("arm") || cpu.startsWith(QLatin1String("mips"))
        || cpu == QLatin1String("power"))
        return X86;
    return ArchUnknown;
}

QString OsInfo::versionText()
{
    const QString product = QSysInfo::productVersion();
    if (!product.isEmpty() && product != QLatin1String("unknown"))
        return product;
    return QSysInfo::kernelVersion();
}

} // namespace Platform
