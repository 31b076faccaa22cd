#pragma once

class SkarrowMessage;

// Receives what arrives on the tray's IPC connection.
class IMessageObserver
{
public:
    virtual ~IMessageObserver() = default;
    // Takes ownership of the wrapper.
    virtual void onMessageReceived(SkarrowMessage *pMessage) = 0;
    virtual void onConnected() = 0;
    virtual void onError(int errorCode, const char *errorString) = 0;
};
