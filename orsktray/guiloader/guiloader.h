#pragma once

#include <QString>

class GuiInterface;

// Loads the dialog plug-in "Gui" from the given folder, else from the
// running program's folder (never from the working folder). A missing or
// foreign plug-in shows its message, logs it and ends the process.
namespace GuiLoader {

// The file the loader looks for in a folder ("" gives the program's folder).
QString guiPluginPath(const QString &dir);

GuiInterface *loadGui(const QString &dir);

// Shows the text in a message box, logs it and ends with "Fatal error".
[[noreturn]] void failGuiLoad(const QString &text);

} // namespace GuiLoader
