/*
 * Holds the tables the single-instance channel and the command line share. A word's position in
 * words() is the byte that travels over the socket. The accepted arguments are a separate list
 * without "new_instance", plus any "userownermessage" prefix. messageWord falls back to
 * "new_instance".
 */
#include "messagetable.h"

namespace MessageTable {

const QStringList &words()
{
    // The order is the wire format: index 0 must stay "exit", which the sender treats as not
    // delivered.
    static const QStringList table = {
        QStringLiteral("exit"),       QStringLiteral("settings"),
        QStringLiteral("new_instance"), QStringLiteral("removed"),
        QStringLiteral("updateardo"), QStringLiteral("quickratingscan"),
        QStringLiteral("fullratingscan"), QStringLiteral("reboot")};
    return table;
}

int indexOf(const QString &word)
{
    return words().indexOf(word);
}

bool argumentAccepted(const QString &argument)
{
    static const QStringList accepted = {
        QStringLiteral("settings"),   QStringLiteral("exit"),
        QStringLiteral("removed"),    QStringLiteral("updateardo"),
        QStringLiteral("quickratingscan"), QStringLiteral("fullratingscan"),
        QStringLiteral("reboot")};
    // For example "userownermessage42" is accepted, yet indexOf gives -1 for it, so the socket
    // cannot carry it.
    return accepted.contains(argument) || argument.startsWith(QLatin1String("userownermessage"));
}

QString messageWord(const QStringList &arguments)
{
    // For example {"tray"} and {"tray", "bogus"} both give "new_instance".
    if (arguments.size() < 2 || !argumentAccepted(arguments.at(1)))
        return QStringLiteral("new_instance");
    return arguments.at(1);
}

} // namespace MessageTable
