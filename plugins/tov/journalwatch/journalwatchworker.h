#pragma once

#include "abstracteventlogtracker.h"
#include "monitorworker.h"

#include <QSharedPointer>
#include <QString>

namespace TOV {

// Watches the event log: at init it picks the capture back-end by the
// Windows version and subscribes it to the rule; each tick takes at most one
// captured event and reports it as an ON event whose monitor data names the
// rule's condition. It never reports OFF.
class JournalWatchWorker : public MonitorWorker
{
    Q_OBJECT
public:
    static constexpr quint32 kDefaultInterval = 1000;

    // The active capture back-end.
    class JournalWatch
    {
    public:
        // Makes the back-end of this Windows version (instrumentation on XP
        // and 2003, the channel subscriber on Vista to 10, none otherwise)
        // and subscribes it. Always true.
        bool open(const TovProtoMessage::MsgEventMonitorRule &rule);
        // The oldest captured event, or the empty text.
        QString takeEvent();
        QSharedPointer<AbstractEventLogTracker> tracker() const { return m_tracker; }

    private:
        QSharedPointer<AbstractEventLogTracker> m_tracker;
    };

    JournalWatchWorker();

    TovStatus init() override;

    QSharedPointer<JournalWatch> journal() const { return m_journal; }

    // "Condition: <part> is occurred - Event is occurred."
    static QString conditionText(const TovProtoMessage::MsgEventMonitorRule &rule);
    // 40 Error, 50 Warning, 80 Information, 100 Verbose, else Critical Error.
    static QString levelName(int eventLevel);

public slots:
    void slotTimeOut() override;

private:
    QSharedPointer<JournalWatch> m_journal;
    const TovProtoMessage::MsgEventMonitorRule *m_rule = nullptr;
    TovProtoMessage::MsgEventMonitorData m_monitorData;
};

} // namespace TOV
