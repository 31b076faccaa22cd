#pragma once

// Receives what a transport reads and the events of its connection. Called
// synchronously from the socket's signals, on the socket's thread; must not
// block.
class ITransportLayerDelegate
{
public:
    virtual ~ITransportLayerDelegate() = default;
    // A frame of an accepted type (the program's own or 255) has been read.
    // The data is valid only during the call.
    virtual void dataReceived(const char *data, int length, int type) = 0;
    // Never called by the transport.
    virtual void reserved(void *first, void *second) = 0;
    virtual void connected() = 0;
    virtual void disconnected() = 0;
    virtual void error(const char *text, int code) = 0;
};
