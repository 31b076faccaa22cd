/*
 * Decodes a tray IPC message and renders it as one line: the enum names of its type and direction,
 * then details picked by type. Commands add the command name and any reboot timeout. Log commands
 * add the log type and text. Settings queries say whether settings came along.
 */
#include "trayipctext.h"

#include "GpbVexaIpc.pb.h"

QString trayMessageText(const QByteArray &payload)
{
    GpbVexaIpc::IpcMessage message;
    // A payload that does not parse still yields a line, not an empty string.
    if (!message.ParseFromArray(payload.constData(), payload.size()))
        return QStringLiteral("message does not parse, dropped");
    QString text = QString::fromStdString(GpbVexaIpc::IpcMessageType_Name(message.type())) + ' '
        + QString::fromStdString(GpbVexaIpc::MessageDirection_Name(message.direction()));
    // Protobuf accessors return default sub-messages when unset, so taking the query before the
    // type is known reads nothing invalid.
    const GpbVexaIpc::Query &query = message.query();
    switch (message.type()) {
    case GpbVexaIpc::COMMAND:
        text += ' ' + QString::fromStdString(
                          GpbVexaIpc::CommandQuery::Command_Name(query.command().command()));
        // The timeout appears only when the field is present, so a reboot timeout of 30 adds "
        // timeout=30".
        if (query.command().has_reboottimeout())
            text += QStringLiteral(" timeout=%1").arg(query.command().reboottimeout());
        break;
    case GpbVexaIpc::LOG_COMMAND:
        text += QStringLiteral(" [%1] %2")
                    .arg(QString::fromStdString(
                             GpbVexaIpc::LogCommandQuery::Type_Name(query.logcommand().type())),
                         QString::fromStdString(query.logcommand().msg()));
        break;
    case GpbVexaIpc::SETTINGS:
        // Settings messages in other directions show only type and direction.
        if (message.direction() == GpbVexaIpc::QUERY)
            text += query.settings().has_settings() ? QStringLiteral(" with settings")
                                                    : QStringLiteral(" request");
        break;
    default:
        break;
    }
    return text;
}
