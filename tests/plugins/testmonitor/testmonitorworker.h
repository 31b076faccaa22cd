#pragma once

#include "workerinterface.h"

#include "msgtypes.pb.h"

#include <QObject>
#include <memory>

namespace TOV {

// Reports the statuses it is told to report, as a measuring worker reports
// its readings.
class TestMonitorWorker : public QObject, public WorkerInterface
{
    Q_OBJECT
public:
    TestMonitorWorker();
    ~TestMonitorWorker() override;

    // Keeps a copy of the MsgMonitor.
    void setMonitor(google::protobuf::Message *monitor);
    TovStatus init() override;

signals:
    void signalEvent(TovProtoMessage::MsgMonitorEvent *message);

public slots:
    // The status of the rule's msgLoadGaugeRule.threshold, when it is 1 or 2.
    void slotStart();
    void report(int status);

private:
    std::unique_ptr<TovProtoMessage::MsgMonitor> m_monitor;
};

} // namespace TOV
