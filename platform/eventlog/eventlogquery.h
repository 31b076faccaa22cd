#pragma once

#include "eventlogstore.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

namespace Platform {

// The event-log query language that subscriptions understand: an XPath
// filter over the System part of an event, alone or inside a structured
// query.
//
//   filter     *  |  *[System[condition]]
//   condition  term, joined by "and" / "or", grouped with ( )
//   term       Provider[@Name='name']       (or "name")
//              EventID <op> number, Level <op> number, EventRecordID <op> number
//              with <op> one of = != < <= > >=
//   structured <QueryList><Query Id="0" Path="channel">
//                <Select Path="channel">filter</Select> ...
//              </Query></QueryList>
//
// Anything else is not understood.
class EventLogQuery
{
public:
    struct Node;

    // One Select: the events of one channel that pass its filter.
    struct Selection {
        QString channelPath;
        QSharedPointer<const Node> condition; // null: every event
    };

    // Parses a query. A text starting with "<" is a structured query and
    // names its own channels; otherwise the text is a filter for
    // channelPath. A null text selects every event of channelPath.
    static bool parse(const QString &text, bool isNull, const QString &channelPath,
                      EventLogQuery *query, QString *error = nullptr);

    // Parses a filter alone ("*" or "*[System[...]]").
    static bool parseFilter(const QString &filter, QSharedPointer<const Node> *condition,
                            QString *error = nullptr);
    static bool matches(const QSharedPointer<const Node> &condition, const EventLogRecord &record);

    QList<Selection> selections() const { return m_selections; }
    QStringList channelPaths() const;

private:
    QList<Selection> m_selections;
};

} // namespace Platform
