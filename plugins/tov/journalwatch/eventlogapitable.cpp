/*
 * Binds the event-log functions by name from a shared library into a table that is built once
 * while the plug-in loads. load() either fills every pointer and keeps the library open, or
 * returns an empty table and closes the library.
 */
#include "eventlogapitable.h"

#include <dlfcn.h>

namespace TOV {

const char *const EventLogApi::kFunctionNames[9] = {
    "EvtClose", "EvtNext", "EvtGetChannelConfigProperty", "EvtNextChannelPath", "EvtOpenChannelEnum",
    "EvtOpenChannelConfig", "EvtRender", "EvtSubscribe", "EvtCreateRenderContext"};

namespace {

// Filled while the plug-in loads.
const EventLogApi g_eventLogApi = EventLogApi::load(AGENT_EVENTLOG_LIBRARY);

// Casts the looked-up symbol to the pointer type. A missing name leaves the pointer null and
// returns false.
template <class F>
bool bind(void *module, const char *name, F *function)
{
    *function = reinterpret_cast<F>(dlsym(module, name));
    return *function != nullptr;
}

} // namespace

bool EventLogApi::isLoaded() const
{
    return evtClose && evtNext && evtGetChannelConfigProperty && evtNextChannelPath
        && evtOpenChannelEnum && evtOpenChannelConfig && evtRender && evtSubscribe
        && evtCreateRenderContext;
}

EventLogApi EventLogApi::load(const char *libraryName)
{
    EventLogApi api;
    // The module stays loaded while the table is in use, which is for the
    // life of the process.
    void *module = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return api;
    // Bitwise & is used instead of && so every name is still looked up after one fails; the result
    // is checked only once all nine have been tried.
    const bool all = bind(module, kFunctionNames[0], &api.evtClose)
        & bind(module, kFunctionNames[1], &api.evtNext)
        & bind(module, kFunctionNames[2], &api.evtGetChannelConfigProperty)
        & bind(module, kFunctionNames[3], &api.evtNextChannelPath)
        & bind(module, kFunctionNames[4], &api.evtOpenChannelEnum)
        & bind(module, kFunctionNames[5], &api.evtOpenChannelConfig)
        & bind(module, kFunctionNames[6], &api.evtRender)
        & bind(module, kFunctionNames[7], &api.evtSubscribe)
        & bind(module, kFunctionNames[8], &api.evtCreateRenderContext);
    if (!all) {
        dlclose(module);
        // A fresh table is returned rather than api, so pointers already bound into the closed
        // library are not handed out.
        return EventLogApi();
    }
    api.module = module;
    return api;
}

const EventLogApi &EventLogApi::instance()
{
    return g_eventLogApi;
}

} // namespace TOV
