#pragma once

namespace Platform {

// The Windows version that version checks read, as Qt's WinVersion codes
// (0x30 XP, 0x40 2003, 0x80 Vista, 0x90 7, 0xC0 10). This machine is not
// Windows: the value comes from AGENT_WINDOWS_VERSION (decimal or 0x hex)
// and defaults to Windows 10.
class WinVersion
{
public:
    enum Code {
        XP = 0x30,
        Server2003 = 0x40,
        Vista = 0x80,
        Seven = 0x90,
        Eight = 0xa0,
        EightOne = 0xb0,
        Ten = 0xc0
    };

    static int current();
    // Major version number as GetVersionEx reports it (5 for XP/2003, 6 for
    // Vista to 8.1, 10 for 10).
    static int majorVersion();
};

} // namespace Platform
