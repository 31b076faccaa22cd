#pragma once

#include <QString>

namespace Platform {

// What the package side reports about the operating system.
class OsInfo
{
public:
    enum Arch { ArchUnknown = 0, X86 = 1, X64 = 2 };

    // X64 on a 64-bit system, X86 on a 32-bit one, ArchUnknown when the
    // machine's architecture cannot be told.
    static Arch arch();
    // The product version text, or the kernel version when there is none.
    static QString versionText();
};

} // namespace Platform
