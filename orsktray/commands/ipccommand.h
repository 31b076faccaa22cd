#pragma once

#include "basecommand.h"
#include "skarrowmessages.h"

#include <memory>

// A command that the transmitter sends as a message of the tray.
class IpcCommand : public BaseCommand
{
public:
    int kind() const override { return 1; }
    virtual quint8 frameType() const { return 10; }
};

// A command that sends a CommandQuery.
class IpcAgentCommand : public IpcCommand
{
public:
    SkarrowMessage *message() override { return m_query.get(); }
    IpcCommandQuery *query() const { return m_query.get(); }

protected:
    // Replaces (and deletes) the query of an earlier call.
    void setQuery(IpcCommandQuery *query) { m_query.reset(query); }

private:
    std::unique_ptr<IpcCommandQuery> m_query;
};

// An agent command that carries only its code.
template <GpbVexaIpc::CommandQuery_Command Code>
class IpcCodeCommand : public IpcAgentCommand
{
public:
    bool prepare() override
    {
        setQuery(new IpcCommandQuery(Code));
        return true;
    }
};
