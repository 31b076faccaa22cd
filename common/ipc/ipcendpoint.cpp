/*
 * Reads the service port from AGENT_IPC_PORT, falling back to the default when unset, unparsable
 * or above 65535.
 */
#include "ipcendpoint.h"

#include <QByteArray>

quint16 IpcEndpoint::port()
{
    const QByteArray text = qgetenv("AGENT_IPC_PORT").trimmed();
    if (text.isEmpty())
        return DefaultPort;
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535)
        return DefaultPort;
    return quint16(value);
}
