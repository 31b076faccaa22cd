#pragma once

#include <QtGlobal>

// Where the agent service listens: loopback, port 20777. AGENT_IPC_PORT
// names another port (tests run their own service on a free one).
namespace IpcEndpoint {

constexpr const char *Host = "127.0.0.1";
constexpr quint16 DefaultPort = 20777;

// AGENT_IPC_PORT when it holds a port number (0 included: "any free port"
// for a listener), else 20777.
quint16 port();

} // namespace IpcEndpoint
