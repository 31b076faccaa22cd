#pragma once

#include <QString>
#include <QStringList>

// The words a later start of the program hands to the running one, and the
// check of the first command-line argument.
namespace MessageTable {

// "exit", "settings", "new_instance", "removed", "updateardo",
// "quickratingscan", "fullratingscan", "reboot"; the index is what travels.
const QStringList &words();
int indexOf(const QString &word);  // -1 when not in the table

// The words accepted on the command line: the seven words exactly, or any
// text that begins with "userownermessage".
bool argumentAccepted(const QString &argument);

// The word a start with these arguments (program path first) stands for.
QString messageWord(const QStringList &arguments);

} // namespace MessageTable
