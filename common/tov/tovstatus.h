#pragma once

namespace TOV {

// Result codes of the plug-in interfaces (init of workers and plug-ins,
// release through the plug-in factory). Not to be confused with the ON/OFF
// state TovProtoMessage::TovStatus of the message set.
enum TovStatus : int {
    TOV_SUCCESS = 0,
    // init called again on a worker that only initialises once (the
    // online-activity monitor on its way out)
    TOV_ALREADY_INITIALIZED = 5,
    // the plug-in object was not created by, or was already released through,
    // this factory
    TOV_PLUGIN_NOT_REGISTERED = 9,
    // the monitor kind's rule is present but invalid
    TOV_INVALID_RULE = 10,
    // the monitor carries no MsgMonitorRule
    TOV_NO_MONITOR_RULE = 11,
    // the MsgMonitorRule carries no rule of the worker's own kind
    TOV_NO_KIND_RULE = 12,
    // the worker's measuring instance cannot be made or initialised
    TOV_MEASURE_INIT_FAILED = 13,
    // the procedure carries no MsgProcedureRule
    TOV_NO_PROCEDURE_RULE = 14,
};

} // namespace TOV
