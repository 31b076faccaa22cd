#pragma once

#include <QByteArray>
#include <QString>

// One line about a message of the tray: its kind, direction and, for a
// command, the command's name. Secrets the tray sends (enrolment token,
// passwords, proxy settings) are never part of the line.
QString trayMessageText(const QByteArray &payload);
