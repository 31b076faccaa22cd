#pragma once

#include <QObject>

// Handles the messages a bridge receives from the agent service. The message
// belongs to the caller and lives only for the call.
template <class Message>
class AIpcMessageHandler : public QObject
{
public:
    explicit AIpcMessageHandler(QObject *parent = nullptr) : QObject(parent) {}
    virtual void processMessage(Message *message) = 0;
};
