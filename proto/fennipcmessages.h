#pragma once

#include "fenn.pb.h"

#include <cstdint>
#include <string>

// The messages the patch bridge and the agent service build.
namespace FennIpc {

// Frame type of the patch bridge.
constexpr std::uint8_t FrameType = 110;

// PYLO_COMMAND / QUERY / READY_FOR_WORK.
IpcMessage readyForWork();
// PYLO_COMMAND / QUERY / REBOOT with the manager's reboot settings.
IpcMessage rebootRequest(std::uint32_t timeout, const std::string &reason,
                         RebootCommandQuery_Action action);
// FENN_COMMAND / QUERY carrying a serialized patch task.
IpcMessage command(const std::string &task);
// FENN_EXIT / QUERY.
IpcMessage exitRequest();

} // namespace FennIpc
