/*
 * Gives the emulated Windows version, read from the environment, and its major version number.
 */
#include "winversion.h"

#include <QByteArray>

namespace Platform {

int WinVersion::current()
{
    const QByteArray text = qgetenv("AGENT_WINDOWS_VERSION").trimmed();
    if (text.isEmpty())
        return Ten;
    bool ok = false;
    const int value = text.toInt(&ok, 0);
    // Zero, negative or unparsable text gives Ten.
    return ok && value > 0 ? value : Ten;
}

int WinVersion::majorVersion()
{
    const int v = current();
    if (v <= Server2003)
        return 5;
    if (v < Ten)
        return 6;
    return 10;
}

} // namespace Platform
