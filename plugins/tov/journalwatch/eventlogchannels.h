#pragma once

#include "eventlogapitable.h"

#include <QList>
#include <QString>

namespace TOV {

// One event-log channel as the channel back-end sees it.
struct ChannelInfo {
    enum TypeFlag : quint32 { TypeAdmin = 1, TypeOperational = 2, TypeOther = 4 };
    enum IsolationFlag : quint32 {
        IsolationApplication = 1,
        IsolationSystem = 2,
        IsolationCustom = 4,
        IsolationOther = 8
    };

    QString path;
    quint32 typeFlags = TypeOther;
    quint32 isolationFlags = IsolationOther;
    bool classic = false;
    bool enabled = false;
};

// Which channels pass EventLogChannels::filteredChannels(): type and
// isolation flags inside the masks, enabled as required, and never a
// classic log.
struct ChannelFilter {
    quint32 typeMask = ChannelInfo::TypeAdmin | ChannelInfo::TypeOperational;
    quint32 isolationMask =
        ChannelInfo::IsolationApplication | ChannelInfo::IsolationSystem | ChannelInfo::IsolationCustom;
    bool enabled = true;
};

// The channels of the machine with their type, isolation, classic and
// enabled properties, read once when the object is made.
class EventLogChannels
{
public:
    explicit EventLogChannels(const EventLogApi &api = EventLogApi::instance());

    QList<ChannelInfo> channels() const { return m_channels; }
    // Every classic log, enabled or not.
    QList<ChannelInfo> classicChannels() const;
    // The enabled administrative and operational channels of a known
    // isolation that are not classic logs.
    QList<ChannelInfo> filteredChannels() const { return filteredChannels(ChannelFilter()); }
    QList<ChannelInfo> filteredChannels(const ChannelFilter &filter) const;

    static quint32 isolationFlags(quint32 isolation);
    static quint32 typeFlags(quint32 type);

private:
    QList<QString> enumeratePaths() const;
    bool readBooleanProperty(const QString &path, int propertyId) const;
    quint32 readIntegerProperty(const QString &path, int propertyId) const;

    EventLogApi m_api;
    QList<ChannelInfo> m_channels;
};

} // namespace TOV
