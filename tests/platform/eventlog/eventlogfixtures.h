#pragma once

// Channel lists and records of the event-log store, for the tests of the
// store, of the layer above it and of the monitor.

#include "eventlogstore.h"

#include <QString>

namespace TestFixtures {

inline Platform::EventLogChannelConfig channel(const QString &path, bool classic, bool enabled = true,
                                               quint32 type = 0, quint32 isolation = 0)
{
    Platform::EventLogChannelConfig config;
    config.path = path;
    config.classic = classic;
    config.enabled = enabled;
    config.type = type;
    config.isolation = isolation;
    return config;
}

inline Platform::EventLogRecord record(const QString &provider, quint16 eventId, quint8 level)
{
    Platform::EventLogRecord r;
    r.provider = provider;
    r.eventId = eventId;
    r.level = level;
    return r;
}

} // namespace TestFixtures
