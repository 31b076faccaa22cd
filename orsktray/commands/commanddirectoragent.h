#pragma once

#include "basecommanddirector.h"

class IpcTransmitterClient;
class ITransmitter;

// The tray's director: sends its commands through the IPC transmitter and
// offers the waiting commands to a new connection before announcing it.
class CommandDirectorAgent : public BaseCommandDirector
{
    Q_OBJECT
public:
    explicit CommandDirectorAgent(QObject *parent = nullptr, int tickInterval = DefaultTickInterval);

    ITransmitter *transmitter() const;
    IpcTransmitterClient *transmitterClient() const { return m_transmitter; }

signals:
    void sigIpcConnected();
    void sigIpcDisconected();

private slots:
    void slIpcReady();

protected:
    void createTransmitter() override;
    void connectTransmitter() override;
    bool sendCommand(BaseCommand *command) override;

private:
    IpcTransmitterClient *m_transmitter = nullptr;
};
