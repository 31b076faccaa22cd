#pragma once

#include "eventlogapi.h"

namespace TOV {

// The event-log functions the channel back-end calls, bound at run time by
// name from the event-log library, so that the monitor still loads (and
// stays silent) where the library or one of its functions is missing.
struct EventLogApi {
    using EvtCloseFunction = int (*)(EVT_HANDLE);
    using EvtNextFunction = int (*)(EVT_HANDLE, uint32_t, EVT_HANDLE *, uint32_t, uint32_t, uint32_t *);
    using EvtGetChannelConfigPropertyFunction = int (*)(EVT_HANDLE, int, uint32_t, uint32_t,
                                                        EVT_VARIANT *, uint32_t *);
    using EvtNextChannelPathFunction = int (*)(EVT_HANDLE, uint32_t, char16_t *, uint32_t *);
    using EvtOpenChannelEnumFunction = EVT_HANDLE (*)(EVT_HANDLE, uint32_t);
    using EvtOpenChannelConfigFunction = EVT_HANDLE (*)(EVT_HANDLE, const char16_t *, uint32_t);
    using EvtRenderFunction = int (*)(EVT_HANDLE, EVT_HANDLE, uint32_t, uint32_t, void *, uint32_t *,
                                      uint32_t *);
    using EvtSubscribeFunction = EVT_HANDLE (*)(EVT_HANDLE, int, const char16_t *, const char16_t *,
                                                EVT_HANDLE, void *, void *, uint32_t);
    using EvtCreateRenderContextFunction = EVT_HANDLE (*)(uint32_t, const char16_t **, uint32_t);

    // In the order of kFunctionNames.
    EvtCloseFunction evtClose = nullptr;
    EvtNextFunction evtNext = nullptr;
    EvtGetChannelConfigPropertyFunction evtGetChannelConfigProperty = nullptr;
    EvtNextChannelPathFunction evtNextChannelPath = nullptr;
    EvtOpenChannelEnumFunction evtOpenChannelEnum = nullptr;
    EvtOpenChannelConfigFunction evtOpenChannelConfig = nullptr;
    EvtRenderFunction evtRender = nullptr;
    EvtSubscribeFunction evtSubscribe = nullptr;
    EvtCreateRenderContextFunction evtCreateRenderContext = nullptr;
    void *module = nullptr;

    static const char *const kFunctionNames[9];

    // All nine functions are bound.
    bool isLoaded() const;

    // Loads the library and binds the nine names; when the library or any
    // name is missing, every pointer stays empty and the library is let go.
    static EventLogApi load(const char *libraryName);

    // The table of this plug-in, loaded from AGENT_EVENTLOG_LIBRARY when the
    // plug-in is loaded, read-only afterwards.
    static const EventLogApi &instance();
};

} // namespace TOV
