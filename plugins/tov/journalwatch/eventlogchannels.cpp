/*
 * Reads every event-log channel of the machine once, in the constructor, through the bound
 * function table. enumeratePaths() lists the paths, and for each path the enabled, classic,
 * isolation and type properties are read, each through its own open of the channel's
 * configuration. Raw isolation and type values are turned into single flag bits, so
 * filteredChannels() can test them against masks. With an unloaded table the list stays empty.
 */
#include "eventlogchannels.h"

#include "logger.h"
#include "scopedhandle.h"

#include <cstring>
#include <vector>

namespace TOV {

namespace {

using EventLogHandle = veltan::core::win::GenericScopedHandle<core::win::EventLogHandleTraits>;

// Gives lower-case hexadecimal without padding, for the error codes printed after "0x".
QString hex(uint32_t code)
{
    return QString::number(code, 16);
}

} // namespace

EventLogChannels::EventLogChannels(const EventLogApi &api) : m_api(api)
{
    // Unless every function is bound, no call is made and no channel is listed.
    if (!m_api.isLoaded())
        return;
    for (const QString &path : enumeratePaths()) {
        ChannelInfo channel;
        channel.path = path;
        channel.enabled = readBooleanProperty(path, EvtChannelConfigEnabled);
        channel.classic = readBooleanProperty(path, EvtChannelConfigClassicEventlog);
        channel.isolationFlags = isolationFlags(readIntegerProperty(path, EvtChannelConfigIsolation));
        channel.typeFlags = typeFlags(readIntegerProperty(path, EvtChannelConfigType));
        m_channels.append(channel);
    }
}

QList<QString> EventLogChannels::enumeratePaths() const
{
    QList<QString> paths;
    EventLogHandle channelEnum(m_api.evtOpenChannelEnum(nullptr, 0));
    if (!channelEnum.isValid()) {
        LOG_ERROR() << qUtf8Printable(QStringLiteral("EvtOpenChannelEnum failed. Error code = 0x")
                                      + hex(Platform::EventLog::lastError()));
        return paths;
    }
    std::vector<char16_t> buffer;
    // The first call passes an empty buffer to learn the needed size in used. After the resize the
    // same path is asked for again, and each success appends one path and moves on to the next.
    for (;;) {
        uint32_t used = 0;
        if (m_api.evtNextChannelPath(channelEnum.get(), uint32_t(buffer.size()),
                                     buffer.empty() ? nullptr : buffer.data(), &used)) {
            paths.append(QString::fromUtf16(buffer.data()));
            continue;
        }
        const uint32_t error = Platform::EventLog::lastError();
        if (error == Platform::EventLog::ErrorNoMoreItems)
            break;
        // The check used > buffer.size() stops an unchanged size from being retried forever.
        if (error == Platform::EventLog::ErrorInsufficientBuffer && used > buffer.size()) {
            try {
                buffer.resize(used);
            } catch (const std::bad_alloc &) {
                LOG_ERROR() << "Realloc failed.";
                break;
            }
            continue;
        }
        // Any other failure ends the enumeration with what was read so far,
        // so a failing call can neither add a path nor loop.
        LOG_ERROR() << qUtf8Printable(QStringLiteral("EvtNextChannelPath failed. Error code = 0x")
                                      + hex(error));
        break;
    }
    return paths;
}

bool EventLogChannels::readBooleanProperty(const QString &path, int propertyId) const
{
    EventLogHandle config(m_api.evtOpenChannelConfig(
        nullptr, reinterpret_cast<const char16_t *>(path.utf16()), 0));
    if (!config.isValid())
        return false;
    EVT_VARIANT value;
    std::memset(&value, 0, sizeof value);
    uint32_t used = 0;
    // Only an insufficient-buffer failure returns false early. Any other failure falls through and
    // reads the zeroed variant, which also gives false.
    if (!m_api.evtGetChannelConfigProperty(config.get(), propertyId, 0, sizeof value, &value, &used)
        && Platform::EventLog::lastError() == Platform::EventLog::ErrorInsufficientBuffer)
        return false;
    return value.BooleanVal == 1;
}

quint32 EventLogChannels::readIntegerProperty(const QString &path, int propertyId) const
{
    EventLogHandle config(m_api.evtOpenChannelConfig(
        nullptr, reinterpret_cast<const char16_t *>(path.utf16()), 0));
    if (!config.isValid())
        return 0;
    EVT_VARIANT value;
    std::memset(&value, 0, sizeof value);
    uint32_t used = 0;
    if (!m_api.evtGetChannelConfigProperty(config.get(), propertyId, 0, sizeof value, &value, &used)
        && Platform::EventLog::lastError() == Platform::EventLog::ErrorInsufficientBuffer)
        return 0xFFFFFFFFu;
    return value.UInt32Val;
}

// Gives one flag bit per raw value. For instance, 2 gives IsolationCustom (4), and every unknown
// value gives IsolationOther.
quint32 EventLogChannels::isolationFlags(quint32 isolation)
{
    switch (isolation) {
    case 0: return ChannelInfo::IsolationApplication;
    case 1: return ChannelInfo::IsolationSystem;
    case 2: return ChannelInfo::IsolationCustom;
    default: return ChannelInfo::IsolationOther;
    }
}

quint32 EventLogChannels::typeFlags(quint32 type)
{
    switch (type) {
    case 0: return ChannelInfo::TypeAdmin;
    case 1: return ChannelInfo::TypeOperational;
    default: return ChannelInfo::TypeOther;
    }
}

QList<ChannelInfo> EventLogChannels::classicChannels() const
{
    QList<ChannelInfo> picked;
    for (const ChannelInfo &channel : m_channels) {
        if (channel.classic)
            picked.append(channel);
    }
    return picked;
}

QList<ChannelInfo> EventLogChannels::filteredChannels(const ChannelFilter &filter) const
{
    QList<ChannelInfo> picked;
    for (const ChannelInfo &channel : m_channels) {
        // A flag outside the mask excludes the channel. With the default masks, TypeOther (4) & ~3
        // is 4, so channels of other types never pass.
        if ((channel.typeFlags & ~filter.typeMask) == 0
            && (channel.isolationFlags & ~filter.isolationMask) == 0
            && channel.enabled == filter.enabled && !channel.classic)
            picked.append(channel);
    }
    return picked;
}

} // namespace TOV
