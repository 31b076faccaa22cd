#pragma once

#include <QString>

// File name of a dialog plug-in module on this platform, for the programs
// that load it ("Gui" gives "Gui.so" here and "Gui.dll" on Windows).
inline QString guiLibraryName(const QString& name)
{
#if defined(Q_OS_WIN)
    return QStringLiteral("%1.dll").arg(name);
#else
    return QStringLiteral("%1.so").arg(name);
#endif
}
