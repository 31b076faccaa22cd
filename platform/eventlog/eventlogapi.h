#pragma once

// The event-log functions of this machine over the channel store of
// eventlogstore.h, with the calling contract of the Windows Event Log
// functions of the same names: handles closed with EvtClose, a thread's last
// error (Platform::EventLog::lastError()) set by every call, 0 on success,
// 122 with the needed size when a buffer is too small, 259 when nothing is
// left. They are plain C symbols of this library so that a caller may bind
// them at run time by name (dlopen of kEventLogLibrary, then dlsym).
//
// What is emulated:
//  - EvtOpenChannelEnum / EvtNextChannelPath: the channels of channels.json.
//  - EvtOpenChannelConfig / EvtGetChannelConfigProperty: properties 0
//    enabled and 4 classic (Boolean), 1 isolation and 2 type (UInt32) in one
//    16-byte variant; properties 3 and 5..20 read as a Null variant.
//  - EvtSubscribe: pull subscriptions only (a signal event, no callback),
//    future events (flag 1) or from the oldest record (flag 2), with the
//    query language of eventlogquery.h. Unknown channel 15007, query not
//    understood 15001. The signal event (an EventObject) is set whenever the
//    channel's file grows: a watcher thread hears of changes through inotify
//    and looks at every subscription at least once a second.
//  - EvtNext: the pending matching events, up to the count asked; it never
//    waits, whatever the time-out.
//  - EvtCreateRenderContext / EvtRender: value contexts (flag 0) over the
//    paths Event/System/Provider/@Name (String), Event/System/EventID
//    (UInt16), Event/System/Level (Byte), Event/EventData/Data (String),
//    Event/System/EventRecordID (UInt64), Event/System/Channel (String) and
//    Event/System/TimeCreated/@SystemTime (FileTime); other paths give Null.
//    The variants are followed by their UTF-16 strings in the same buffer.

#include <cstdint>

extern "C" {

typedef void *EVT_HANDLE;

typedef struct EVT_VARIANT {
    union {
        int32_t BooleanVal;
        int8_t SByteVal;
        int16_t Int16Val;
        int32_t Int32Val;
        int64_t Int64Val;
        uint8_t ByteVal;
        uint16_t UInt16Val;
        uint32_t UInt32Val;
        uint64_t UInt64Val;
        uint64_t FileTimeVal;
        const char16_t *StringVal;
        EVT_HANDLE EvtHandleVal;
    };
    uint32_t Count;
    uint32_t Type;
} EVT_VARIANT;

enum EVT_VARIANT_TYPE {
    EvtVarTypeNull = 0,
    EvtVarTypeString = 1,
    EvtVarTypeByte = 4,
    EvtVarTypeUInt16 = 6,
    EvtVarTypeUInt32 = 8,
    EvtVarTypeUInt64 = 10,
    EvtVarTypeBoolean = 13,
    EvtVarTypeFileTime = 17
};

enum EVT_CHANNEL_CONFIG_PROPERTY_ID {
    EvtChannelConfigEnabled = 0,
    EvtChannelConfigIsolation = 1,
    EvtChannelConfigType = 2,
    EvtChannelConfigOwningPublisher = 3,
    EvtChannelConfigClassicEventlog = 4
};

enum EVT_SUBSCRIBE_FLAGS {
    EvtSubscribeToFutureEvents = 1,
    EvtSubscribeStartAtOldestRecord = 2
};

enum EVT_RENDER_CONTEXT_FLAGS { EvtRenderContextValues = 0 };
enum EVT_RENDER_FLAGS { EvtRenderEventValues = 0 };

// BOOL results: 1 success, 0 failure.
int EvtClose(EVT_HANDLE object);
int EvtNext(EVT_HANDLE resultSet, uint32_t eventsSize, EVT_HANDLE *events, uint32_t timeout,
            uint32_t flags, uint32_t *returned);
int EvtGetChannelConfigProperty(EVT_HANDLE channelConfig, int propertyId, uint32_t flags,
                                uint32_t propertyValueBufferSize, EVT_VARIANT *propertyValueBuffer,
                                uint32_t *propertyValueBufferUsed);
// Sizes in characters, the terminating zero included.
int EvtNextChannelPath(EVT_HANDLE channelEnum, uint32_t channelPathBufferSize,
                       char16_t *channelPathBuffer, uint32_t *channelPathBufferUsed);
EVT_HANDLE EvtOpenChannelEnum(EVT_HANDLE session, uint32_t flags);
EVT_HANDLE EvtOpenChannelConfig(EVT_HANDLE session, const char16_t *channelPath, uint32_t flags);
// Sizes in bytes.
int EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, uint32_t flags, uint32_t bufferSize,
              void *buffer, uint32_t *bufferUsed, uint32_t *propertyCount);
// signalEvent: an EventObject handle; the subscription keeps its own
// reference to the event, so the caller may close its handle at any time.
EVT_HANDLE EvtSubscribe(EVT_HANDLE session, int signalEvent, const char16_t *channelPath,
                        const char16_t *query, EVT_HANDLE bookmark, void *context,
                        void *callback, uint32_t flags);
EVT_HANDLE EvtCreateRenderContext(uint32_t valuePathsCount, const char16_t **valuePaths,
                                  uint32_t flags);

} // extern "C"

// The file a caller loads to bind the functions above by name.
#define AGENT_EVENTLOG_LIBRARY "libagenteventlog.so"

namespace Platform {
namespace EventLog {

enum Error : uint32_t {
    ErrorSuccess = 0,
    ErrorAccessDenied = 5,
    ErrorInvalidHandle = 6,
    ErrorInvalidData = 13,
    ErrorInvalidParameter = 87,
    ErrorInsufficientBuffer = 122,
    ErrorNoMoreItems = 259,
    ErrorEvtInvalidQuery = 15001,
    ErrorEvtChannelNotFound = 15007
};

// The calling thread's last error of the functions above.
uint32_t lastError();
void setLastError(uint32_t error);

// Handles that are open now, of every kind (for leak checks in tests).
int openHandleCount();

} // namespace EventLog
} // namespace Platform
