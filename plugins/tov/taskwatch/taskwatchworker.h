#pragma once

#include "monitorworker.h"
#include "processsnapshot.h"

#include <QSharedPointer>
#include <QString>

#include <memory>

namespace TOV {

// Watches whether a process with a given executable name runs: ON while
// the observed state is the one the rule waits for, OFF otherwise; one
// event per change.
class TaskWatchWorker : public MonitorWorker
{
    Q_OBJECT
public:
    static constexpr quint32 kDefaultInterval = 10000;

    class ProcessStatus
    {
    public:
        enum Result { Running, NotRunning, Unreadable };
        // Looks the exact executable file name up in the process list,
        // the snapshot shared by the process monitors of this process.
        Result lookup(const QString &processName) const;
    };

    TaskWatchWorker();

    TovStatus init() override;

public slots:
    void slotTimeOut() override;

private:
    QSharedPointer<ProcessStatus> m_processStatus;
    const TovProtoMessage::MsgTaskWatchRule *m_rule = nullptr;
    std::unique_ptr<SharedProcessSnapshot::Interval> m_sharedInterval;
};

} // namespace TOV
