#pragma once

#include <QtGlobal>

// A client transport of the local IPC connection.
class IpcTransportLayer
{
public:
    virtual ~IpcTransportLayer() = default;
    // Starts connecting; false when a connection is already open or under way.
    virtual bool open(const char *host, quint16 port) = 0;
    // Asks an open connection to close; false when none is open.
    virtual bool close() = 0;
    virtual bool isOpen() = 0;
    // Writes one frame; the bytes accepted, or -1.
    virtual qint64 send(const char *data, int length, quint8 type) = 0;
};
