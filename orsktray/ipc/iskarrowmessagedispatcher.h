#pragma once

#include <QByteArray>

class SkarrowMessage;

// Turns received bytes into a wrapper and a wrapper into bytes to send.
class ISkarrowMessageDispatcher
{
public:
    virtual ~ISkarrowMessageDispatcher() = default;
    // A new wrapper, or null when the bytes do not parse or the message
    // type has no wrapper.
    virtual SkarrowMessage *parse(const char *data, int length, int frameType) = 0;
    // The serialized IpcMessage; empty when the wrapper's kind has none.
    virtual QByteArray build(const SkarrowMessage &message) = 0;
};
