#pragma once

#include <QByteArray>

// Where the transmitter connects to.
class IIpcTransmitterConfig
{
public:
    virtual ~IIpcTransmitterConfig() = default;
    virtual QByteArray host() const = 0;
    virtual quint16 port() const = 0;
};
