#pragma once

#include "fennhostexport.h"

#include <QDateTime>
#include <QObject>
#include <QString>

namespace FENNProtoMessage {
class MsgFENN;
class MsgSchedule;
} // namespace FENNProtoMessage

namespace core {
class DatabaseInterface;
}

namespace FENN {

class PatchServicePluginInterface;
class PluginFactory;

// Base of the two task handlers: the job the scheduler is armed for, the
// plug-in instance in use, the plug-in factory (the manager's) and the
// handler's database connection; and the one place where a schedule becomes
// a trigger time.
class FENNHOST_EXPORT IPatchHandler : public QObject
{
    Q_OBJECT
public:
    IPatchHandler();
    ~IPatchHandler() override;

    // Files the task or clears stored profile procedures.
    virtual void organizeSchedule(FENNProtoMessage::MsgFENN *message) = 0;
    // Opens the handler's connection under its own name.
    virtual void databaseInit() = 0;

    // The next trigger instant of the schedule, in ms since 1970-01-01 UTC
    // (local-time arithmetic), or 0 when the schedule yields none. The
    // caller's message is left as it is.
    static qint64 calculateTimeStampFromSchedule(FENNProtoMessage::MsgSchedule schedule);
    // The same from a given local "now".
    static qint64 calculateTimeStampFromSchedule(FENNProtoMessage::MsgSchedule schedule, const QDateTime &now);

signals:
    void deleThisSignal();
    void signalDeleteTask(QString scheduledTaskId);

public slots:
    virtual void recvTask(QString scheduledTaskId, bool deleteAfter);

protected:
    QString m_scheduledTaskId;
    PatchServicePluginInterface *m_activePlugin = nullptr;
    PluginFactory *m_pluginFactory = nullptr;
    core::DatabaseInterface *m_database = nullptr;
};

} // namespace FENN
