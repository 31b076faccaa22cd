#pragma once

#include "kel.pb.h"

#include <cstdint>
#include <string>

// The messages the package bridge and the agent service build.
namespace KelIpc {

// Frame type of the package bridge.
constexpr std::uint8_t FrameType = 111;

// PYLO_COMMAND / QUERY / READY_FOR_WORK.
IpcMessage readyForWork();
// PYLO_COMMAND / QUERY / REBOOT with the manager's reboot settings.
IpcMessage rebootRequest(std::uint32_t timeout, const std::string &reason,
                         RebootCommandQuery_Action action);
// KEL_LOG / QUERY with one line for the agent service's log.
IpcMessage logLine(const std::string &text, LogCommandQuery_Type type = LogCommandQuery_Type_I);
// KEL_COMMAND / QUERY carrying a serialized package task.
IpcMessage command(const std::string &task, KelCommand_Type type = KelCommand_Type_UPDATE_KEL_DATA);
// KEL_EXIT / QUERY.
IpcMessage exitRequest();

} // namespace KelIpc
