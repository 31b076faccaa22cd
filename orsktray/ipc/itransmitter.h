#pragma once

#include <QObject>

class BaseCommand;
class IMessageObserver;

// What the command director sends its commands through.
class ITransmitter : public QObject
{
public:
    explicit ITransmitter(QObject *parent = nullptr) : QObject(parent) {}
    // True when the command is done with (sent, or nothing to send), false
    // when it is to be sent later.
    virtual bool send(BaseCommand *command) = 0;
    virtual IMessageObserver *observer() = 0;
    virtual bool isConnected() = 0;
    virtual void reconnectSignals() = 0;
    // Applies a configuration command; always true.
    virtual bool configure(BaseCommand *command) = 0;
};
